// Boot media: the boot file table and the operations on the boot partitions.
#pragma once

#include <cstdint>

// One row of the boot file table.
struct ORVABootFile {
    const char* name;       // name on the boot partition and in the backup folder
    const char* patchName;  // name in the patch directory
    int32_t present;        // the patch directory holds patchName
    int32_t required;       // the patch must bring the file
};

constexpr int ORVA_BOOT_FILE_COUNT = 8;
