// The compatibility precheck (-p): before the web interface starts an
// update it asks whether anything blocks it and what the user should be
// told. The blocking checks run here in a fixed order; the first that fires
// writes its verdict "no" and ends the run. Then the informing checks run
// (updater_precheck_inform.cpp).
#include <libgen.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "ccc.h"
#include "internal/scoped.h"
#include "internal/shared_dir.h"
#include "olibc_error.h"
#include "olibc_file.h"
#include "olibc_list.h"
#include "olibc_platform.h"
#include "olibc_proc.h"
#include "olibc_service.h"
#include "olibc_volume.h"
#include "updater.h"
#include "updater_precheck.h"
#include "updater_util.h"

namespace {

constexpr int kReport = UPDT_PRECHECK_REPORT;

// Systems of this build or older must first take an intermediate version.
constexpr int32_t kLastBuildBeforeMinimum = 7320;
// A volume with this much free space or less is looked at for iSCSI LUNs.
constexpr uint64_t kFullVolumeBytes = 104857600;
// Systems of this build or older cannot keep an LDAP server on a pair.
constexpr int32_t kLastBuildLdapOnPair = 15016;

constexpr uint32_t kInternalAndExpansionVolumes =
    OLIBC_VOLUME_LOC_INTERNAL | OLIBC_VOLUME_LOC_EUNIT;
constexpr const char* kLunFiles[] = {"%s/@iSCSITrg/iscsi_lun.conf",
                                     "%s/@iSCSI/LUN/iscsi_lun.conf"};

constexpr const char* kPackageTool = "/usr/orva/bin/orvapkg";
// Packages that cannot run on a failover pair.
constexpr const char* kPairConflictPackages[] = {"GuestHost", "StandbySite", "MailRelay-Server",
                                                 "ScaleVolume"};

constexpr const char* kSkipDrCheck = "/tmp/.skip_dr_upgrade_check";

struct VolumeListOwner {
    VolumeInfo* head = nullptr;
    ~VolumeListOwner() { OLIBCVolumeInfoListFree(head); }
};

// The version the system has to reach before it can take this update.
const char* RequiredVersion(const SystemVersionInfo& system) {
    if (system.versionNumber <= 200) return "2.1";
    if (system.versionNumber <= 402) return "4.3";
    if (system.versionNumber <= 499) return "5.0";
    if (system.buildNumber <= 5564) return "5.2-5565";
    return "6.0-7321";
}

void Block(const char* reason) { UPDTPrecheckWriteVerdict("no", reason); }

// Blocking check: the virtual-machine cluster would not survive the update.
bool ClusterBlocks(const char* strings) {
    if (!CCCIsRunning()) return false;
    const int hard = CCCUpgradeHardCheck();
    if (hard == 1 || hard == 2) {
        char reason[8192];
        UPDTPrecheckReadText(strings, "hvs_incompatible_upgrade_suggest", reason, sizeof(reason));
        Block(reason);
        OLIBC_LOG_ERR("hvs related check fail %d.", hard);
        return true;
    }
    if (hard < 0 || hard > 2) OLIBC_LOG_ERR("Unknown error %d when precheck", hard);
    return false;
}

enum class Outcome { kPass, kBlocked, kFailed };

// Blocking check: the system is too old to take the update directly.
Outcome VersionBlocks(const char* strings) {
    SystemVersionInfo system = {};
    int32_t error = -1;
    if (UPDTGetSystemVersion("/", &system, &error) < 0) {
        OLIBC_LOG_ERR("Failed to get system info, errorNum = %d", error);
        OLIBC_LOG_ERR("Failed to parse version to update");
        return Outcome::kFailed;
    }
    char reason[8192] = {};
    if (system.buildNumber <= kLastBuildBeforeMinimum) {
        OLIBC_LOG_ERR("orgGXMVersion=%d", system.versionNumber);
        char text[512];
        UPDTPrecheckReadText(strings, "not_enough_version", text, sizeof(text));
        char required[128];
        std::snprintf(required, sizeof(required), "%s %s", system.osName,
                      RequiredVersion(system));
        UPDTPrecheckFormatText(reason, sizeof(reason), text, required);
        UPDTPrecheckWriteVerdict("no", reason, false);
    }
    if (reason[0] == '\0') return Outcome::kPass;
    OLIBC_LOG_ERR("Version not enough");
    return Outcome::kBlocked;
}

// 1 when the LUN file at path holds at least one LUN (one section each),
// 0 when not, -1 when the section list could not be allocated.
int HoldsLuns(const char* path) {
    UPDTPrecheckList sections(OLIBCSzListAlloc(1024));
    if (sections.list == nullptr) return -1;
    return OLIBCFileExist(path) && OLIBCFileEnumSection(path, &sections.list) > 0 ? 1 : 0;
}

// Blocking check: a nearly full volume holds iSCSI LUNs.
Outcome FullLunVolumeBlocks(const char* strings) {
    VolumeListOwner volumes;
    volumes.head = OLIBCVolumeMountVolAllEnum(0, kInternalAndExpansionVolumes, 0);
    for (const VolumeInfo* v = volumes.head; v != nullptr; v = v->next) {
        if (OLIBCFSGetFSAvailSize(v->mountPath) > kFullVolumeBytes) continue;
        bool blocks = false;
        for (const char* format : kLunFiles) {
            char path[1024];
            std::snprintf(path, sizeof(path), format, v->mountPath);
            const int luns = HoldsLuns(path);
            if (luns < 0) {
                OLIBC_LOG_ERR("Failed to allocate memory for list. " OLIBC_ERR_FMT, OLIBC_ERR_ARGS);
                OLIBC_LOG_ERR("Failed to pass free volume space hard check for iSCSI LUN updater.");
                return Outcome::kFailed;
            }
            if (luns > 0) {
                blocks = true;
                break;
            }
        }
        if (!blocks) continue;
        OLIBC_LOG_ERR("Out of free space for iSCSI LUN updater. root path: %s", v->mountPath);
        char name[32];
        std::snprintf(name, sizeof(name), "%s", v->mountPath);
        char text[512];
        UPDTPrecheckReadText(strings, "full_volume_desc", text, sizeof(text));
        char reason[512];
        UPDTPrecheckPrint(reason, sizeof(reason), "%s<br>[%s]", text, name);
        Block(reason);
        OLIBC_LOG_ERR("Failed to pass free volume space hard check for iSCSI LUN updater.");
        return Outcome::kBlocked;
    }
    return Outcome::kPass;
}

// Blocking check: an LDAP server runs on a failover pair of an old system.
Outcome LdapOnPairBlocks(const char* strings) {
    if (!OLIBCIsHARunning()) return Outcome::kPass;
    SystemVersionInfo system = {};
    int32_t error = -1;
    if (UPDTGetSystemVersion("/", &system, &error) < 0) {
        OLIBC_LOG_ERR("Failed to get system info, errorNum = %d", error);
        OLIBC_LOG_ERR("Failed to check ldap server enable state.");
        return Outcome::kFailed;
    }
    if (system.buildNumber > kLastBuildLdapOnPair || !OLIBCServiceIsEnabled("ldap-server"))
        return Outcome::kPass;
    char text[512];
    UPDTPrecheckReadText(strings, "ldap_with_duo_desc", text, sizeof(text));
    char reason[512];
    UPDTPrecheckPrint(reason, sizeof(reason), "%s<br>", text);
    Block(reason);
    OLIBC_LOG_ERR("Failed to check ldap server enable state.");
    return Outcome::kBlocked;
}

// Blocking check: packages that cannot run on a failover pair are installed.
bool PairConflictBlocks(const char* strings) {
    if (!OLIBCIsHARunning()) return false;
    char names[512] = {};
    for (const char* package : kPairConflictPackages) {
        if (OLIBCExec(kPackageTool, "version", package, nullptr, nullptr) != 0) continue;
        const size_t len = std::strlen(names);
        std::snprintf(names + len, sizeof(names) - len, names[0] == '\0' ? "%s" : ", %s", package);
    }
    if (names[0] == '\0') return false;
    char text[512];
    UPDTPrecheckReadText(strings, "not_supported_pkg_for_duo", text, sizeof(text));
    char reason[512];
    UPDTPrecheckFormatText(reason, sizeof(reason), text, names);
    Block(reason);
    OLIBC_LOG_ERR("Failed to check if any conflict pkg exists.");
    return true;
}

// Blocking check: a system disaster recovery runs.
bool DisasterRecoveryBlocks(const char* strings) {
    if (!OLIBCIsSystemDRRunning() || orva::TrustedEntry(kSkipDrCheck, 0)) return false;
    char text[512];
    UPDTPrecheckReadText(strings, "block_new_gxm_dr_desc", text, sizeof(text));
    char reason[512];
    UPDTPrecheckPrint(reason, sizeof(reason), "%s<br>", text);
    Block(reason);
    OLIBC_LOG_ERR("Failed to upgrade due to some reason in Z7DR.");
    return true;
}

}  // namespace

int CheckPackageSizeFullVolume() {
    // Only the active node of a failover pair answers.
    if (OLIBCIsHARunning() && !OLIBCIsHARoleActive()) return 0;

    orva::UniqueMalloc<char> program(strdup(g_updateContext.programPath));
    if (!program) {
        OLIBC_LOG_ERR("Failed to strdup, err=%m");
        return kReport;
    }
    char strings[1024];
    const int len = std::snprintf(strings, sizeof(strings), "%s/texts/%s/strings",
                                  ::dirname(program.get()), g_updateContext.language);
    orva::RemoveEntry(UPDT_PRECHECK_RESULT_FILE);
    // A path cut to fit would name some other file.
    if (len < 0 || static_cast<size_t>(len) >= sizeof(strings) || !OLIBCFileExist(strings)) {
        OLIBC_LOG_ERR("Failed to get strings! %s" OLIBC_ERR_FMT, strings, OLIBC_ERR_ARGS);
        return kReport;
    }

    if (ClusterBlocks(strings)) return kReport;
    if (VersionBlocks(strings) != Outcome::kPass) return kReport;
    if (FullLunVolumeBlocks(strings) != Outcome::kPass) return kReport;
    if (LdapOnPairBlocks(strings) != Outcome::kPass) return kReport;
    if (PairConflictBlocks(strings)) return kReport;
    if (DisasterRecoveryBlocks(strings)) return kReport;
    return UPDTPrecheckInform(strings);
}
