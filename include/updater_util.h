// Pre-update checks: version records of system and patch, the version gate,
// the space checks and the compatibility precheck.
#pragma once

#include <cstdint>

struct SystemVersionInfo {
    int32_t majorVersion;
    int32_t minorVersion;
    int32_t versionNumber;
    int32_t buildNumber;
    int32_t buildPhase;
    char productVersion[33];
    char uniqueId[129];
    char osName[9];
};

struct PatchVersionInfo {
    char uniqueId[129];
    char productVersion[33];
    int32_t majorVersion;
    int32_t minorVersion;
    int32_t buildPhase;
    int32_t buildNumber;
    int32_t versionNumber;
    int64_t extractSize;
    int64_t packageExtractSize;
    int64_t indexdbExtractSize;
    int64_t hdpackImgExtractSize;
};

int UPDTGetSystemVersion(const char* root, SystemVersionInfo* info, int32_t* errorCode);
int UPDTGetPatchVersion(const char* patchDir, PatchVersionInfo* info, int32_t* errorCode);
int UPDTCheckUpgradeVersion(const SystemVersionInfo* system, const PatchVersionInfo* patch,
                            int32_t networkInstall, int32_t onDiskSystem, int32_t* errorCode);

// Space checks. Sizes are in KB unless sectors are named.
//
// Whether this patch may be installed here: patch record, system partition
// space, version gate, platform ("unique"), data volume space on old systems
// and, in a network installation, the gate against the system on the disk.
// Fills patch; returns 0 or the program's exit code.
int CheckPackageSize(int32_t networkInstall, PatchVersionInfo* patch);
// 1 when the system partition can hold extractSize plus its margin, else 0.
int UPDTCheckSystemPartitionSpace(int64_t extractSize);
// 1 when partition 1 of the first disk (of this many sectors) is one of the
// old small layouts that the update resizes, else 0.
int UPDTIsSystemPartitionResizable(int64_t partition1Sectors);
// Size in sectors of partition number partition of disk ("sda" or
// "/dev/sda"), with its start sector and type id; -1 on failure. start and
// typeId may be null.
int64_t RCPartitionConfigs(int32_t partition, const char* disk, uint64_t* start, uint64_t* typeId);

// Outcomes of UPDTCheckVolumeSpace.
enum : int {
    UPDT_VOLUME_SPACE_PASSED = 0,
    UPDT_VOLUME_SPACE_NO_ROOM = 1,  // internal volumes exist, none has room
    UPDT_VOLUME_SPACE_ERROR = -1,   // the mount points could not be listed
};
// Whether an internal data volume has more than neededKB free; tag names
// the caller in the log records.
int UPDTCheckVolumeSpace(int64_t neededKB, const char* tag);

// The compatibility precheck (-p). Returns the program's exit code.
int CheckPackageSizeFullVolume();
