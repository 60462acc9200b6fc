// Building a patch folder: VERSION, boot images, the system payload, the
// updater and "checksum.orva" covering every file, made in a scratch folder
// beside the target and moved into place only when complete.
#pragma once

#include <cstdint>
#include <string>

#include "payload.h"

namespace mkpatch {

struct BuildOptions {
    std::string versionFile;
    std::string imagesDir;
    std::string payload;
    std::string updater;
    std::string out;
    Compression compression;
    bool seeded = false;  // sample offsets from seed (reproducible), else random
    uint64_t seed = 0;
};

// False with *error when an input is unusable or a step fails; the target
// folder then does not exist.
bool BuildPatch(const BuildOptions& options, std::string* error);

}  // namespace mkpatch
