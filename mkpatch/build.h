// Building a patch folder: VERSION, boot images, the system payload, the
// updater (without its debug information), "checksum.orva" covering those,
// the precheck's texts and, when signed, SHA256SUMS and its signature
// covering everything; made in a scratch folder beside the target and moved
// into place only when complete.
#pragma once

#include <cstdint>
#include <string>

#include "minisign.h"
#include "payload.h"

namespace mkpatch {

struct BuildOptions {
    std::string versionFile;
    std::string imagesDir;
    std::string payload;
    std::string updater;
    bool keepDebug = false;  // the updater as given, else without its debug information
    std::string out;
    Compression compression;
    bool seeded = false;  // sample offsets from seed (reproducible), else random
    uint64_t seed = 0;
    std::string textsDir;            // translated precheck texts, may be empty
    const SecretKey* key = nullptr;  // signs the patch when given
};

// False with *error when an input is unusable or a step fails; the target
// folder then does not exist.
bool BuildPatch(const BuildOptions& options, std::string* error);

}  // namespace mkpatch
