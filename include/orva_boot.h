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

// Verifies the files of a directory against its "checksum.orva".
// 0 when it verifies, -1 otherwise.
int ORVABootVerifyPatch(const char* dir);

// Updates the factory partition. *stopFlag is always set to 0.
// 0 on success; 21 when stopFlag is null.
int ORVAFactoryUpdate(int32_t* stopFlag);

// Flashes the BIOS image of the patch, if any. 0 or -1.
int ORVABiosUpdate();

// The system disk's root device ("/dev/sda1", or "/dev/md0" on RAID models).
int ORVADiskSysDevicePathGet(char* buf, int32_t size);

// Mounts a device at "/tmpRoot". 0, or the failing command's exit code.
int ORVARootPartitionMount(const char* device);
