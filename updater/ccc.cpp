// Virtual-machine cluster check: asks the cluster package's tools and marker
// files whether this host's update keeps it compatible with the other hosts
// of its cluster, and prepares the cluster (or rolls the preparation back).
#include "ccc.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "internal/shared_dir.h"
#include "olibc_error.h"
#include "olibc_file.h"
#include "olibc_proc.h"

namespace {

constexpr const char* kVersionFile = "/etc.defaults/VERSION";

// Records of the privilege bracket go to the authorisation facility.
#define CCC_AUTH_WARN(fmt, ...) OLIBC_LOG(LOG_AUTH | LOG_INFO, fmt __VA_OPT__(,) __VA_ARGS__)
#define CCC_AUTH_ERR(fmt, ...) OLIBC_LOG(LOG_AUTH | LOG_ERR, fmt __VA_OPT__(,) __VA_ARGS__)

// Gives the process effective user and group id 0 while it lives and puts
// the previous effective ids back when it goes (ENTERCriticalSection and
// LEAVECriticalSection). As root it changes nothing. Failures are logged
// and leave errno at EPERM; they never change the result of the read done
// inside.
class CriticalSection {
public:
    // The ids are captured before Enter runs, so Leave restores these values even when Enter
    // failed partway and left only the group switched.
    CriticalSection() : uid_(::geteuid()), gid_(::getegid()) { Enter(); }
    ~CriticalSection() { Leave(); }
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

private:
    void Enter() {
        // The group is switched before the user. The short-circuit means a failed group step skips
        // the user step entirely.
        if ((gid_ != 0 && !SetId(false, 0, true)) || (uid_ != 0 && !SetId(true, 0, true))) {
            errno = EPERM;
            CCC_AUTH_ERR("ERROR: ENTERCriticalSection");
            return;
        }
        // A successful entry clears errno, so callers can tell it apart from the EPERM left by a
        // failure.
        errno = 0;
    }

    // One step of the way in or back; false (logged) when it failed.
    static bool SetId(bool user, int value, bool warn) {
        const char* name = user ? "resuid" : "resgid";
        // Passing -1 leaves the real and saved ids untouched; only the effective id moves, which
        // is what lets Leave switch back later.
        int rc = user ? ::setresuid(static_cast<uid_t>(-1), static_cast<uid_t>(value),
                                    static_cast<uid_t>(-1))
                      : ::setresgid(static_cast<gid_t>(-1), static_cast<gid_t>(value),
                                    static_cast<gid_t>(-1));
        if (rc != 0) {
            CCC_AUTH_ERR("ERROR: set%s(%d, %d, %d) [%s]", name, -1, value, -1,
                         std::strerror(errno));
            return false;
        }
        // Callers pass warn as true exactly when the target id is 0, so every switch to id 0
        // leaves an authorisation record, while a switch back to a non-zero id does not.
        if (warn) CCC_AUTH_WARN("WARNING: set%s(%d, %d, %d)", name, -1, value, -1);
        return true;
    }

    // Compares the current effective ids with the captured ones. Example: a caller with ids
    // 1000/100, after Enter, sees 0/0. Leave reasserts user 0 (logged), then sets group 100, then
    // user 1000.
    void Leave() {
        const uid_t uid = ::geteuid();
        const gid_t gid = ::getegid();
        if (uid == uid_ && gid == gid_) {
            errno = 0;
            return;
        }
        const bool uidDiffers = uid != uid_;
        const bool gidDiffers = gid != gid_;
        // The group can only be changed back with user id 0.
        bool ok = !uidDiffers || SetId(true, 0, true);
        if (ok && gidDiffers) ok = SetId(false, static_cast<int>(gid_), gid_ == 0);
        // The user id goes back last; after that, the group could no longer be restored.
        if (ok && uidDiffers) ok = SetId(true, static_cast<int>(uid_), uid_ == 0);
        if (!ok) {
            errno = EPERM;
            CCC_AUTH_ERR("ERROR: LEAVECriticalSection");
            return;
        }
        errno = 0;
    }

    uid_t uid_;
    gid_t gid_;
};

// Decimal text to a 32-bit number; garbage gives 0, out-of-range values are
// held at the ends of the range.
int32_t ToNumber(const char* text) {
    // strtoll ignores text after the digits and gives 0 when there are none. So "42abc" becomes
    // 42, and an empty buffer becomes 0.
    long long v = std::strtoll(text, nullptr, 10);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

// Callers read the result as the tool's answer code. In the checks, 255 means an old package that
// does not know the option.
int RunTool(const char* arg) { return OLIBCExec(CCC_TOOL, arg, nullptr, nullptr, nullptr); }

// Chooses the log texts and which outcomes end a check early.
enum class Check { kHard, kSoft, kPrepare };

// How the common opening of the three checks ended.
enum class Opening {
    kDone,          // the check ends with *result
    kAlone,         // this host is the cluster's only member
    kCompatible,    // the new version stays compatible
    kIncompatible,  // the new version will be incompatible
};

// Works in a fixed order. An existing upgrading marker ends the check at once; then the cluster
// size is asked, if the tool exists; then the versions are compared, with the force marker
// overriding the comparison.
Opening OpenCheck(Check check, int* result) {
    switch (check) {
    case Check::kHard:
        OLIBC_LOG_ERR("CCC host upgrade pre-hardchecking...");
        break;
    case Check::kSoft:
        OLIBC_LOG_ERR("CCC host upgrade pre-softchecking...");
        break;
    case Check::kPrepare:
        OLIBC_LOG_ERR("CCC host upgrade preparing...");
        break;
    }

    // An upgrade already under way passes: the checks end with 0, while prepare ends with 1, which
    // CCCUpgradePrepareExitCode also maps to exit code 0.
    if (CCCIsIncompatibleUpgrading()) {
        switch (check) {
        case Check::kHard:
            OLIBC_LOG_ERR("Cluster is already under incompatible upgrading during pre-hardcheck");
            *result = 0;
            break;
        case Check::kSoft:
            OLIBC_LOG_ERR("Cluster is already under incompatible upgrading during pre-softcheck");
            *result = 0;
            break;
        case Check::kPrepare:
            OLIBC_LOG_ERR("Cluster is already under incompatible upgrading...");
            *result = 1;
            break;
        }
        return Opening::kDone;
    }

    // Without the tool the size question is skipped and the version comparison decides.
    if (OLIBCFileExist(CCC_TOOL)) {
        const int size = RunTool("--cluster-size");
        // A single-member cluster needs no compatibility. The checks end with 0 here, but prepare
        // goes on to remove the boot-up flag.
        if (size == 1) {
            *result = 0;
            return check == Check::kPrepare ? Opening::kAlone : Opening::kDone;
        }
        // An answer of 255, and any size above 1, fall through to the version comparison. Only a
        // size of 0 ends the hard check and the prepare with -1; the soft check continues past it.
        if (size == 255) {
            if (check == Check::kSoft)
                OLIBC_LOG_ERR("Old package version, skip softcheck cluster size");
            else
                OLIBC_LOG_ERR("Old package version, skip check cluster size");
        } else if (size == 0) {
            if (check != Check::kSoft) {
                OLIBC_LOG_ERR("Failed to check cluster size");
                *result = -1;
                return Opening::kDone;
            }
            OLIBC_LOG_ERR("Failed to softcheck cluster size");
        } else if (check == Check::kSoft) {
            OLIBC_LOG_ERR("Cluster has %d member, need to softcheck incompatible version", size);
        } else {
            OLIBC_LOG_ERR("Cluster has %d member, need to check incompatible version", size);
        }
    }

    // The comparison runs first, but the force marker decides before its result is looked at. So
    // even a failed comparison (1) becomes incompatible when the marker is present.
    const int v = CCCCheckVersionCompatible();
    if (orva::TrustedEntry(CCC_FORCE_INCOMPATIBLE, S_IFREG)) return Opening::kIncompatible;
    if (v == 0) return Opening::kCompatible;
    if (v == 2) return Opening::kIncompatible;
    if (check == Check::kPrepare)
        OLIBC_LOG_ERR("Failed to check compatible version");
    else
        OLIBC_LOG_ERR("Failed to check compatible version [%d]", v);
    *result = -1;
    return Opening::kDone;
}

// Last step of the preparation: the cluster may boot up normally again.
void RemoveBootupFlag() {
    // When the tool is missing, nothing is done and nothing is logged.
    if (OLIBCFileExist(CCC_TOOL)) RunTool("--bootup-init-flag-remove");
}

}  // namespace

int CCCIsRunning() {
    CriticalSection privileged;
    // Only the key-value read runs inside the privilege bracket. The result is 1 when "runccc" has
    // the value "yes".
    return OLIBCFileCheckKeyValue(CCC_INFO_CONF, "runccc", "yes", 0) ? 1 : 0;
}

int CCCIsIncompatibleUpgrading() {
    CriticalSection privileged;
    return OLIBCFileExist(CCC_INCOMPATIBLE_UPGRADING) ? 1 : 0;
}

// The build number is required. A missing small-fix number is not an error; it yields fix 0.
int CCCGetSystemBuild(int32_t* build, int32_t* fix) {
    if (build == nullptr || fix == nullptr) {
        OLIBC_LOG_ERR("error parameter");
        return -1;
    }
    char buildText[64] = {};
    char fixText[16] = {};
    if (OLIBCFileGetKeyValue(kVersionFile, "buildnumber", buildText, sizeof(buildText), 0) < 0) {
        OLIBC_LOG_ERR("Get buildnumber fail" OLIBC_ERR_FMT, OLIBC_ERR_ARGS);
        return -1;
    }
    if (OLIBCFileGetKeyValue(kVersionFile, "smallfixnumber", fixText, sizeof(fixText), 0) < 0) {
        OLIBC_LOG_ERR("Get smallfixnumber fail" OLIBC_ERR_FMT, OLIBC_ERR_ARGS);
        // Emptied so that ToNumber gives 0 whatever the failed read left in the buffer.
        fixText[0] = '\0';
    }
    *build = ToNumber(buildText);
    *fix = ToNumber(fixText);
    return 0;
}

int CCCGetCompatibleVersion(int32_t* build, int32_t* fix) {
    if (build == nullptr || fix == nullptr) {
        OLIBC_LOG_ERR("error parameter");
        return -1;
    }
    // The override lies in the shared "/tmp": only root's own file counts.
    if (orva::TrustedEntry(CCC_COMPATIBLE_OVERRIDE, S_IFREG)) {
        char buildText[64] = {};
        char fixText[16] = {};
        // A value of its own is at least one character and its terminator.
        const int b = OLIBCFileGetKeyValue(CCC_COMPATIBLE_OVERRIDE, "vernum_compatible", buildText,
                                           sizeof(buildText), 0);
        const int f = OLIBCFileGetKeyValue(CCC_COMPATIBLE_OVERRIDE, "critnum_compatible", fixText,
                                           sizeof(fixText), 0);
        if (b > 1 && f > 1) {
            *build = ToNumber(buildText);
            *fix = ToNumber(fixText);
            OLIBC_LOG_ERR("use compatibility.record.overwrite.qc %d:%d", *build, *fix);
            return 0;
        }
    }
    *build = CCC_COMPATIBLE_BUILD;
    *fix = CCC_COMPATIBLE_FIX;
    return 0;
}

// Returns 1 when either version cannot be read, 2 when the system is older, and 0 otherwise.
// Example: 42218:3 against 42218:4 gives 2; 42219:0 against 42218:4 gives 0, because the build
// number wins.
int CCCCheckVersionCompatible() {
    int32_t build = 0, fix = 0, needBuild = 0, needFix = 0;
    if (CCCGetSystemBuild(&build, &fix) != 0 || CCCGetCompatibleVersion(&needBuild, &needFix) != 0)
        return 1;
    if (build < needBuild) return 2;
    if (build > needBuild) return 0;
    return fix < needFix ? 2 : 0;
}

// A compatible host passes with 0. An incompatible one passes only if the tool reports every VM of
// the cluster stopped; a missing tool gives -1.
int CCCUpgradeHardCheck() {
    int result = 0;
    switch (OpenCheck(Check::kHard, &result)) {
    case Opening::kDone:
    case Opening::kAlone:
        return result;
    case Opening::kCompatible:
        return 0;
    case Opening::kIncompatible:
        break;
    }
    OLIBC_LOG_ERR("New version GXM is INCOMPATIBLE");
    if (!OLIBCFileExist(CCC_TOOL)) return -1;
    const int stopped = RunTool("--is-all-vm-stop-in-cluster");
    switch (stopped) {
    case 0:
        return 0;
    case 1:
        OLIBC_LOG_ERR("Cluster is not health during precheck");
        return 1;
    case 2:
        OLIBC_LOG_ERR("Some vm are still running during precheck");
        return 2;
    // A tool too old to know the option is not allowed to block the upgrade.
    case 255:
        OLIBC_LOG_ERR("Old package version, skip check all vm stop");
        return 0;
    default:
        OLIBC_LOG_ERR("Unknown error %d during precheck vm stop", stopped);
        return -1;
    }
}

int CCCUpgradeSoftCheck() {
    int result = 0;
    switch (OpenCheck(Check::kSoft, &result)) {
    case Opening::kDone:
    case Opening::kAlone:
        return result;
    case Opening::kCompatible:
        return 0;
    case Opening::kIncompatible:
        // The soft check reports incompatibility as 1 and never asks about running VMs.
        return 1;
    }
    return -1;
}

int CCCUpgradePrepare() {
    int result = 0;
    switch (OpenCheck(Check::kPrepare, &result)) {
    case Opening::kDone:
        return result;
    case Opening::kAlone:
        break;
    case Opening::kIncompatible: {
        OLIBC_LOG_ERR("New version GXM is INCOMPATIBLE");
        int rc;
        // The first preparer found is the only one run, even if it fails. Negative results become
        // 4; positive results are passed through unchanged.
        if (OLIBCFileExist(CCC_PREPARE_SYSTEM)) {
            rc = OLIBCExec(CCC_PREPARE_SYSTEM, nullptr, nullptr, nullptr, nullptr);
        } else if (OLIBCFileExist(CCC_PREPARE_PACKAGE)) {
            rc = OLIBCExec(CCC_PREPARE_PACKAGE, nullptr, nullptr, nullptr, nullptr);
        } else if (OLIBCFileExist(CCC_TOOL)) {
            rc = RunTool("--gxm-upgrade-prepare");
        } else {
            OLIBC_LOG_ERR("Failed to find upgrade prepare binary");
            OLIBC_LOG_ERR("CCC upgrade prepare failed");
            return 4;
        }
        if (rc < 0) {
            OLIBC_LOG_ERR("CCC upgrade prepare failed");
            return 4;
        }
        if (rc > 0) {
            OLIBC_LOG_ERR("CCC upgrade prepare result[%d]", rc);
            return rc;
        }
        OLIBC_LOG_ERR("CCC upgrade prepare success");
        break;
    }
    // A failed or impossible guest shutdown is only logged; the preparation still succeeds.
    case Opening::kCompatible:
        OLIBC_LOG_ERR("New version GXM is compatible with current cluster");
        OLIBC_LOG_ERR("Start to shutdown guests before upgrading");
        if (OLIBCFileExist(CCC_GUEST_TOOL)) {
            if (OLIBCExec(CCC_GUEST_TOOL, "-S", nullptr, nullptr, nullptr) < 0)
                OLIBC_LOG_ERR("Failed to shutdown guests before upgrading");
        } else {
            OLIBC_LOG_ERR("Failed to exec %s, file not exist", CCC_GUEST_TOOL);
        }
        break;
    }
    // Reached by the single-member path, a successful incompatible preparation and the compatible
    // path. Early returns skip it.
    RemoveBootupFlag();
    return 0;
}

int CCCUpgradePrepareRollback() {
    if (!OLIBCFileExist(CCC_TOOL)) {
        OLIBC_LOG_ERR("Failed to exec %s, file not exist", CCC_TOOL);
        return -1;
    }
    if (RunTool("--gxm-upgrade-prepare-rollback") < 0) {
        OLIBC_LOG_ERR("CCC upgrade prepare rollback failed");
        return -1;
    }
    OLIBC_LOG_ERR("CCC upgrade prepare rollback result[%d]", 0);
    return 0;
}

// Results 0 and 1 both succeed. Every other value, including 4 and -1, maps to 57.
int CCCUpgradePrepareExitCode(int prepareResult) {
    switch (prepareResult) {
    case 0:
    case 1:
        return 0;
    case 2:
        return 56;
    case 3:
        return 58;
    default:
        return 57;
    }
}
