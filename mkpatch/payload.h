// The system payload "hda1.tgz": an xz-compressed tar of a folder, or of a
// tar archive given as it is.
#pragma once

#include <cstdint>
#include <string>

namespace mkpatch {

struct Compression {
    int level = 6;    // xz preset, 0 to 9
    int threads = 1;  // xz threads; 0: one per core
    // Size of the payload's xz blocks in MiB; 0: one block. The updater's xz
    // decompresses blocks side by side, one thread per core: blocks of 16
    // MiB give a payload of a few hundred MiB several blocks per core, and
    // keep each decompressing thread at about 50 MiB.
    int blockMiB = 16;
};

// Writes the compressed payload made from source (a folder or an
// uncompressed tar archive) into the new file out. *tarBytes receives the
// size of the tar, which is what the appliance unpacks. False with *error.
bool MakePayload(const std::string& source, const std::string& out, const Compression& compression,
                 int64_t* tarBytes, std::string* error);

}  // namespace mkpatch
