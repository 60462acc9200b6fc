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

// The compatibility precheck (-p). Returns the program's exit code.
int CheckPackageSizeFullVolume();
