// What mkpatch computes from a file's content, from one reading: the cksum
// CRC by slicing-by-8 and in pieces joined afterwards, against the
// appliance code's byte-at-a-time CRC; SHA-256 and CRC of many files read
// side by side, against libsodium's SHA-256 and that CRC, for any number of
// threads; and the bytes mkpatch --sign and --check read, against the size
// of the patch.
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "cksum_crc.h"
#include "digest.h"
#include "internal/scoped.h"
#include "orva_checksum.h"
#include "support/temp_dir.h"

namespace {

using orva::test::TempDir;
using orva::test::WriteFile;

// Deterministic for a given seed, so a failing size can be reproduced. Each byte is the low 8 bits
// of one 64-bit draw.
std::string RandomBytes(size_t size, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::string bytes(size, '\0');
    for (auto& c : bytes) c = static_cast<char>(rng());
    return bytes;
}

// Views a string's bytes as unsigned, as the CRC functions and libsodium take them.
const unsigned char* Data(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// The CRC starts from 0, and the length goes to CksumFinish because cksum's value depends on it as
// well as on the bytes. That is why the empty string below still has a value, all ones, rather
// than 0.
uint32_t Cksum(const std::string& s) { return mkpatch::CksumFinish(mkpatch::CrcUpdate(0, Data(s), s.size()), s.size()); }

// The sizes around every step of the table code and of a digest's chunks
// and its ring of chunks.
const size_t kSizes[] = {0,
                         1,
                         7,
                         8,
                         9,
                         255,
                         256,
                         4097,
                         mkpatch::kDigestChunk - 1,
                         mkpatch::kDigestChunk,
                         mkpatch::kDigestChunk + 1,
                         mkpatch::kDigestChunk * mkpatch::kDigestChunks,
                         mkpatch::kDigestChunk * (mkpatch::kDigestChunks + 3) + 13};

// The same value through CrcUpdatePortable, so the slicing-by-8 path is checked on its own and not
// only through whatever CrcUpdate picks on this processor.
uint32_t CksumPortable(const std::string& s) {
    return mkpatch::CksumFinish(mkpatch::CrcUpdatePortable(0, Data(s), s.size()), s.size());
}

// Both ways of computing it (folded where the processor can, slicing-by-8
// everywhere) against the appliance code's byte at a time.
TEST(MkpatchCrc, IsWhatCksumPrints) {
    // A fixed input whose cksum output is known. Both paths must give it.
    EXPECT_EQ(Cksum("123456789"), 930766865u);  // printf 123456789 | cksum
    EXPECT_EQ(CksumPortable("123456789"), 930766865u);
    EXPECT_EQ(Cksum(""), 4294967295u);
    // ORVABootChecksumCrcAt opens "f" relative to this directory descriptor. The one name is
    // rewritten for each size.
    TempDir dir;
    orva::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    for (size_t size : kSizes) {
        SCOPED_TRACE(size);
        // Seeding with the size gives each size different content.
        const std::string bytes = RandomBytes(size, size);
        ASSERT_TRUE(WriteFile(dir / "f", bytes));
        uint32_t crc = 0;
        // Starts at -1, so a call that leaves the length untouched fails the check below.
        int64_t length = -1;
        // The appliance code's byte-at-a-time reading is the reference. Both mkpatch paths must
        // match it for every size in kSizes, 0 included.
        ASSERT_EQ(ORVABootChecksumCrcAt(fd.get(), "f", &crc, &length), ORVA_CKSUM_OK);
        EXPECT_EQ(Cksum(bytes), crc);
        EXPECT_EQ(CksumPortable(bytes), crc);
        EXPECT_EQ(length, static_cast<int64_t>(size));
    }
}

TEST(MkpatchCrc, PiecesJoinToTheWhole) {
    const std::string bytes = RandomBytes(3 * 4096 + 5, 1);
    // Besides 0, an all-ones and an arbitrary start check that a nonzero incoming CRC carries
    // through pieces and joins.
    const uint32_t starts[] = {0, 0xFFFFFFFFu, 0x12345678u};
    for (uint32_t start : starts) {
        // The reference: the portable CRC of all 12293 bytes (3 * 4096 + 5).
        const uint32_t whole = mkpatch::CrcUpdatePortable(start, Data(bytes), bytes.size());
        // Any start and length, folded or not, from the first byte or not.
        for (size_t from : {size_t{0}, size_t{3}}) {
            // Sizes just below, at and above 64 and 128, read from offset 0 and from the unaligned
            // offset 3. The folded CrcUpdate must equal the portable one in each case.
            for (size_t size : {size_t{63}, size_t{64}, size_t{65}, size_t{80}, size_t{127}, size_t{128}, size_t{1000}}) {
                SCOPED_TRACE(testing::Message() << "start " << start << " from " << from << " size " << size);
                EXPECT_EQ(mkpatch::CrcUpdate(start, Data(bytes) + from, size),
                          mkpatch::CrcUpdatePortable(start, Data(bytes) + from, size));
            }
        }
        // Splits include 0 and the whole length, so one piece is empty. The join is also handed a
        // length of 0 when the split is at the end.
        for (size_t split : {size_t{0}, size_t{1}, size_t{8}, size_t{13}, size_t{4096}, bytes.size() - 1, bytes.size()}) {
            SCOPED_TRACE(testing::Message() << "start " << start << " split " << split);
            const uint32_t a = mkpatch::CrcUpdate(start, Data(bytes), split);
            // The second piece starts from 0, not from a. CrcJoin supplies the carry-over, using
            // only the second piece's length.
            const uint32_t b = mkpatch::CrcUpdate(0, Data(bytes) + split, bytes.size() - split);
            EXPECT_EQ(mkpatch::CrcJoin(a, b, bytes.size() - split), whole);
        }
        // Three pieces, joined left to right.
        const uint32_t a = mkpatch::CrcUpdate(start, Data(bytes), 100);
        // Pieces of 100, 5000 and the remaining 7193 bytes.
        const uint32_t b = mkpatch::CrcUpdate(0, Data(bytes) + 100, 5000);
        const uint32_t c = mkpatch::CrcUpdate(0, Data(bytes) + 5100, bytes.size() - 5100);
        // Joined left to right: the inner join takes the middle piece's length (5000), the outer
        // one the last piece's (7193).
        EXPECT_EQ(mkpatch::CrcJoin(mkpatch::CrcJoin(a, b, 5000), c, bytes.size() - 5100), whole);
    }
}

// Before each test, writes one file of random content per kSizes entry and opens the temp folder
// as fd_. Every third file (i = 0, 3, 6, 9, 12) goes under sub/, so the names span two folders.
class MkpatchDigest : public ::testing::Test {
protected:
    void SetUp() override {
        // crypto_hash_sha256 needs libsodium initialised. sodium_init returns 1 when it already
        // was, hence the check is GE rather than EQ.
        ASSERT_GE(sodium_init(), 0);
        ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
        for (size_t i = 0; i < std::size(kSizes); ++i) {
            // Names are relative to fd_: "sub/f0", "f1", "f2", "sub/f3" and so on.
            const std::string name = (i % 3 == 0 ? "sub/f" : "f") + std::to_string(i);
            ASSERT_TRUE(WriteFile(dir / name, RandomBytes(kSizes[i], 100 + i)));
            names_.push_back(name);
        }
        fd_.reset(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(fd_);
    }

    // libsodium's SHA-256 of the file, in hex.
    std::string Sha256(const std::string& name) {
        // Reads the file back from disk, so the reference does not depend on mkpatch's reading.
        const std::string bytes = orva::test::ReadFile(dir / name);
        unsigned char digest[crypto_hash_sha256_BYTES];
        crypto_hash_sha256(digest, Data(bytes), bytes.size());
        // Two hex digits per digest byte plus the terminating NUL that sodium_bin2hex writes.
        char hex[2 * crypto_hash_sha256_BYTES + 1];
        sodium_bin2hex(hex, sizeof(hex), digest, sizeof(digest));
        return hex;
    }

    TempDir dir;
    orva::UniqueFd fd_;
    std::vector<std::string> names_;
};

// Every thread count and CRC-aside setting, with each combination of SHA-256 and CRC requested,
// must give the same results for every file.
TEST_F(MkpatchDigest, EveryFileWithItsSha256AndCrcOnAnyNumberOfThreads) {
    struct Case {
        unsigned threads;
        bool crcAside;
    } const cases[] = {{1, false}, {1, true}, {2, false}, {2, true}, {3, true}, {8, false}, {8, true}, {0, true}};
    for (const Case& c : cases) {
        for (bool sha : {true, false}) {
            for (bool crc : {true, false}) {
                SCOPED_TRACE(testing::Message() << c.threads << " threads, CRC aside " << c.crcAside << ", sha "
                                                << sha << ", crc " << crc);
                mkpatch::DigestWork work;
                work.threads = c.threads;
                work.crcAside = c.crcAside;
                work.sha256 = sha;
                work.crc = crc;
                mkpatch::Digests digests;
                mkpatch::DigestFiles(fd_.get(), names_, work, &digests);
                // One entry per name, looked up by name below.
                ASSERT_EQ(digests.size(), names_.size());
                for (const auto& name : names_) {
                    SCOPED_TRACE(name);
                    const mkpatch::FileDigest& d = digests.at(name);
                    EXPECT_TRUE(d.ok()) << d.error;
                    // hasSha256 and hasCrc must follow the request exactly, and when neither is
                    // asked for, size and ok() are still checked.
                    EXPECT_EQ(d.hasSha256, sha);
                    EXPECT_EQ(d.hasCrc, crc);
                    EXPECT_EQ(d.size, static_cast<int64_t>(orva::test::ReadFile(dir / name).size()));
                    if (sha) {
                        EXPECT_EQ(d.Sha256Hex(), Sha256(name));
                    }
                    if (crc) {
                        uint32_t expected = 0;
                        int64_t length = 0;
                        // The expected CRC comes from the appliance's reader, not from mkpatch's
                        // own functions.
                        ASSERT_EQ(ORVABootChecksumCrcAt(fd_.get(), name.c_str(), &expected, &length), ORVA_CKSUM_OK);
                        EXPECT_EQ(d.crc, expected);
                    }
                }
            }
        }
    }
}

// A name that is no regular file reached without links is that file's
// error; the others are read all the same.
TEST_F(MkpatchDigest, AFileThatCannotBeReadIsItsOwnError) {
    // "link" points at a regular file but must still fail, since links are not followed. "via" is
    // a link to a folder, so "via/f0" fails partway through its path.
    ASSERT_EQ(::symlink("f1", (dir / "link").c_str()), 0);
    ASSERT_EQ(::symlink("sub", (dir / "via").c_str()), 0);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
    struct Case {
        std::string name;
        std::string error;
    } const cases[] = {
        {"missing", "missing: No such file or directory"},
        {"sub", "sub: not a regular file"},
        {"link", "link: Too many levels of symbolic links"},
        {"via/f0", "via/f0: Not a directory"},
        {"fifo", "fifo: not a regular file"},
    };
    // The failing names go in the same call as the readable ones. Each failure must stay in its
    // own entry, formatted "name: reason", while every other file still gets its digest, with 1
    // thread and with 4.
    std::vector<std::string> names = names_;
    for (const Case& c : cases) names.push_back(c.name);
    for (unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(threads);
        mkpatch::DigestWork work;
        work.threads = threads;
        work.crcAside = true;
        mkpatch::Digests digests;
        mkpatch::DigestFiles(fd_.get(), names, work, &digests);
        for (const Case& c : cases) EXPECT_EQ(digests.at(c.name).error, c.error);
        for (const auto& name : names_) {
            EXPECT_TRUE(digests.at(name).ok()) << name;
            EXPECT_EQ(digests.at(name).Sha256Hex(), Sha256(name)) << name;
        }
    }
}

// The bytes a run of mkpatch read (its own read calls: /proc/<pid>/io,
// taken before it is reaped).
long long BytesRead(const std::vector<std::string>& args, int* exitCode) {
    // The child's stdout goes to /dev/null. exit code 127 means execv failed.
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    // WNOWAIT leaves the exited child unreaped, so /proc/<pid>/io can still be read. The waitpid
    // below then reaps it.
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    // Stays -1 if the io file cannot be read or has no rchar line.
    long long bytes = -1;
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    // Each line is "key: value", so the key is read with its colon. rchar counts the bytes the
    // process got from its read calls.
    for (std::string key; io >> key;) {
        long long value = 0;
        io >> value;
        if (key == "rchar:") bytes = value;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return bytes;
}

// Signing a patch and checking it each read every file once (for its
// SHA-256 and the CRC of checksum.orva together): the bytes read are the
// patch's size and little more (keys, the small files the appliance's
// readers read by their own, the four-byte samples).
TEST(MkpatchReads, SignAndCheckReadEveryFileOnce) {
    TempDir dir;
    ASSERT_EQ(::mkdir((dir / "images").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir / "payload").c_str(), 0755), 0);
    // Random content does not shrink under xz, so the patch holds over 17 MiB, which the check on
    // the size below relies on.
    ASSERT_TRUE(WriteFile(dir / "images/zImage", RandomBytes(3 << 20, 1)));
    ASSERT_TRUE(WriteFile(dir / "images/rd.gz", RandomBytes(2 << 20, 2)));
    ASSERT_TRUE(WriteFile(dir / "images/grub_cksum.orva", "grub\n"));
    ASSERT_TRUE(WriteFile(dir / "payload/data", RandomBytes(12 << 20, 3)));
    ASSERT_TRUE(WriteFile(dir / "VERSION.in", "unique=\"orvanas_x86_64_gxm4\"\nmajorversion=\"7\"\nminorversion=\"2\"\n"
                                              "buildphase=\"3\"\nproductversion=\"7.2.1\"\nbuildnumber=\"64571\"\n"));
    // minisign makes a key pair with no password (-W), then mkpatch builds the patch from these
    // images, payload and version file.
    const std::string make = "/usr/bin/minisign -G -W -p " + (dir / "k.pub") + " -s " + (dir / "k.key") +
                             " >/dev/null && " MKPATCH_BINARY " --version-file " + (dir / "VERSION.in") +
                             " --images " + (dir / "images") + " --payload " + (dir / "payload") +
                             " --updater " UPDATER_BINARY " --xz-level 0 --out " + (dir / "patch") + " >/dev/null";
    ASSERT_EQ(std::system(make.c_str()), 0);
    long long size = 0;
    // The sum of the patch's files is the least that a run reading each file whole must read.
    for (const char* name : {"zImage", "rd.gz", "grub_cksum.orva", "hda1.tgz", "updater", "VERSION", "checksum.orva",
                             "texts/enu/strings"}) {
        struct stat st {};
        ASSERT_EQ(::stat((dir / "patch/" + name).c_str(), &st), 0) << name;
        size += st.st_size;
    }
    ASSERT_GT(size, 17 << 20);
    // Room for the keys, the small files read again and the samples. A second read of any file
    // over 1 MiB would exceed it.
    const long long slack = 1 << 20;

    int exitCode = -1;
    const long long sign =
        BytesRead({MKPATCH_BINARY, "--sign", dir / "k.key", "--patch", dir / "patch"}, &exitCode);
    EXPECT_EQ(exitCode, 0);
    EXPECT_GE(sign, size);
    EXPECT_LT(sign, size + slack) << "read " << sign << " bytes of a patch of " << size;

    // The check reads with the public key of the same pair, and is held to the same bounds as
    // signing.
    const long long check =
        BytesRead({MKPATCH_BINARY, "--check", dir / "patch", "--public-key", dir / "k.pub"}, &exitCode);
    EXPECT_EQ(exitCode, 0);
    EXPECT_GE(check, size);
    EXPECT_LT(check, size + slack) << "read " << check << " bytes of a patch of " << size;
}

}  // namespace
