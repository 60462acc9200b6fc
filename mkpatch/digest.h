// Everything mkpatch computes from a file's content, from one reading of
// it: its SHA-256 (OpenSSL's libcrypto, with the processor's SHA
// instructions where it has them) for the manifest, and the CRC and size
// of checksum.orva. Files are read side by side by a few threads, each in
// fixed chunks; the CRC of a chunk is taken by a thread that has nothing
// else to do while the file's own thread hashes on, where the CRC is slow
// enough for that to pay, so that one large file also keeps two cores busy.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "cksum_crc.h"

namespace mkpatch {

struct FileDigest {
    std::string error;  // why the file could not be read to its end; empty when it was
    bool hasSha256 = false;
    bool hasCrc = false;
    std::array<uint8_t, 32> sha256{};
    uint32_t crc = 0;   // as "cksum -o 3" prints it
    int64_t size = 0;   // bytes read

    bool ok() const { return error.empty(); }
    // 64 lowercase hex digits.
    std::string Sha256Hex() const;
};

// Digests by the file's relative name.
using Digests = std::map<std::string, FileDigest>;

struct DigestWork {
    bool sha256 = true;
    bool crc = true;
    // Threads reading and hashing; 0: one per processor this process may
    // run on, at most kMaxDigestThreads.
    unsigned threads = 0;
    // A file's CRC pieces are offered to threads without a file of their
    // own: by default only where the CRC is not folded (without carry-less
    // multiplication it costs about as much as SHA-256; folded, a tenth).
    bool crcAside = !CrcIsFolded();
};

constexpr unsigned kMaxDigestThreads = 8;
// Bytes of a file one read takes, and how many of its chunks may be on
// their way at once: a thread holds at most kDigestChunk * kDigestChunks.
constexpr size_t kDigestChunk = 512 * 1024;
constexpr size_t kDigestChunks = 4;

// Reads each of names (relative to dirfd, no link followed on the way, a
// regular file only) once and adds its digest to *digests. An error is the
// file's own (FileDigest::error, "<name>: <why>"); the others are still
// read. Interrupts (see interrupt.h) stop the files still being read with
// the error "<name>: interrupted".
void DigestFiles(int dirfd, const std::vector<std::string>& names, const DigestWork& work, Digests* digests);

// The threads DigestFiles uses when not told.
unsigned DigestThreads();

}  // namespace mkpatch
