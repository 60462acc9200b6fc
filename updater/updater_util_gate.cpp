// The version gate: whether the installed system may take the patch.
#include <cstdint>
#include <cstdio>

#include "olibc_error.h"
#include "olibc_file.h"
#include "updater.h"
#include "updater_util.h"

namespace {

constexpr int32_t kErrMajorVersion = 13;
constexpr int32_t kErrBuildNumber = 10;
constexpr int32_t kErrMinimumVersion = 20;

// Major versions up to this one cannot be updated from or to.
constexpr int32_t kLowestRefusedMajor = 1;
// Systems of this build or older must first take an intermediate version.
constexpr int32_t kLastBuildBeforeMinimum = 7320;

constexpr const char* kMessageKey = "extramsg";
constexpr const char* kMessageFormat = "%s=\"%s\"\n";

// The intermediate version the system has to reach first.
const char* MinimumVersionMessage(const SystemVersionInfo& system) {
    if (system.versionNumber <= 200) return "Please upgrade to GXM 2.1 first.";
    if (system.versionNumber <= 402) return "Please upgrade to GXM 4.3 first.";
    if (system.versionNumber <= 499) return "Please upgrade to GXM 5.0 first.";
    if (system.buildNumber <= 5564) return "Please upgrade to GXM 5.2-5565 first.";
    return "Please upgrade to GXM 6.0-7321 first.";
}

}  // namespace

int UPDTCheckUpgradeVersion(const SystemVersionInfo* system, const PatchVersionInfo* patch,
                            int32_t networkInstall, int32_t onDiskSystem, int32_t* errorCode) {
    if (patch == nullptr || errorCode == nullptr || system == nullptr) {
        OLIBC_LOG_ERR("bad parameters");
        return -1;
    }

    if (system->majorVersion <= kLowestRefusedMajor || patch->majorVersion <= kLowestRefusedMajor) {
        OLIBC_LOG_ERR("orgMajorVersion=%d, patch version: %d", system->majorVersion,
                      patch->majorVersion);
        *errorCode = kErrMajorVersion;
        return -1;
    }

    // A network installation replaces the system, so no intermediate version
    // is needed there.
    if (networkInstall == 0 && system->buildNumber <= kLastBuildBeforeMinimum) {
        OLIBC_LOG_ERR("orgGXMVersion=%d", system->versionNumber);
        if (OLIBCFileSetKeyValue(UPDT_MESSAGE_FILE, kMessageKey, MinimumVersionMessage(*system),
                                 kMessageFormat) < 0) {
            OLIBC_LOG_ERR("Failed to OLIBCFileSetKeyValue" OLIBC_ERR_FMT, OLIBC_ERR_ARGS);
        }
        *errorCode = kErrMinimumVersion;
        return -1;
    }

    OLIBC_LOG_ERR("orgBuildNumber = %d, newBuildNumber=%d", system->buildNumber,
                  patch->buildNumber);
    // The running system takes only a newer build; a network installation or
    // a system on a disk may get the same build again.
    const bool reinstallAllowed = networkInstall != 0 || onDiskSystem != 0;
    const bool accepted = reinstallAllowed ? patch->buildNumber >= system->buildNumber
                                           : patch->buildNumber > system->buildNumber;
    if (!accepted) {
        *errorCode = kErrBuildNumber;
        return -1;
    }

    char line[1024] = {};
    if (system->productVersion[0] != '\0') {
        std::snprintf(line, sizeof(line), "Upgrade from version %s.%d to version %s.%d",
                      system->productVersion, system->buildNumber, patch->productVersion,
                      patch->buildNumber);
    } else {
        std::snprintf(line, sizeof(line), "Upgrade from version %d.%d.%d.%d to version %s.%d",
                      system->majorVersion, system->minorVersion, system->buildPhase,
                      system->buildNumber, patch->productVersion, patch->buildNumber);
    }
    UPDTLogUpdate(line);
    return 0;
}
