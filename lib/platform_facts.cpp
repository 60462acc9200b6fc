// Yes/no facts about the appliance: model facts from the defaults settings
// file, running states from the live settings file and marker files in /tmp.
#include <cstring>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/shared_dir.h"
#include "olibc_error.h"
#include "olibc_file.h"
#include "olibc_platform.h"

namespace {

constexpr const char* kDefaultsConf = "/etc.defaults/orvainfo.conf";
constexpr const char* kLiveConf = "/etc/orvainfo.conf";

constexpr const char* kDualHeadYes = "/tmp/.dualhead";
constexpr const char* kDualHeadNo = "/tmp/.not.dualhead";
constexpr const char* kSystemDRYes = "/tmp/.systemdr.running";
constexpr const char* kSystemDRNo = "/tmp/.systemdr.not.running";
constexpr const char* kHAYes = "/tmp/.ha.running";
constexpr const char* kHANo = "/tmp/.ha.not.running";
constexpr const char* kHARoleActive = "/tmp/ha_role_active";

// Answers fixed for the life of the process once asked.
bool g_portcubeAsked = false;
int g_portcube = 0;
bool g_supportRAIDAsked = false;
int g_supportRAID = 0;
int g_dualHead = -1;

// Markers lie in the shared "/tmp": one counts only when root made it (see
// orva::TrustedEntry); anything else there is logged and counts as absent.
// The answer markers may be of any type, the pair's markers are regular files.
bool MarkerExists(const char* path) { return orva::TrustedEntry(path, 0); }
bool MarkerFileExists(const char* path) { return orva::TrustedEntry(path, S_IFREG); }

// Records a known answer for later queries of any process.
void WriteMarker(const char* path) {
    if (OLIBCFileTouch(path) != 0) OLIBC_LOG_ERR("Failed to touch '%s'", path);
}

}  // namespace

int OLIBCConfIsYes(const char* key) {
    if (key == nullptr) return 0;
    char value[5] = {};
    if (OLIBCFileGetKeyValue(kDefaultsConf, key, value, sizeof(value), 0) < 0) return 0;
    return ::strcasecmp(value, "yes") == 0 ? 1 : 0;
}

int OLIBCIsPortcube() {
    if (!g_portcubeAsked) {
        g_portcubeAsked = true;
        g_portcube = OLIBCConfIsYes("portcube");
    }
    return g_portcube;
}

int OLIBCIsSupportRAID() {
    if (!g_supportRAIDAsked) {
        g_supportRAIDAsked = true;
        g_supportRAID = OLIBCConfIsYes("supportraid");
    }
    return g_supportRAID;
}

int OLIBCIsDualHead() {
    if (g_dualHead == 0 || g_dualHead == 1) return g_dualHead;

    int answer;
    if (MarkerExists(kDualHeadYes)) {
        answer = 1;
    } else if (MarkerExists(kDualHeadNo)) {
        answer = 0;
    } else {
        answer = OLIBCFileCheckKeyValue(kDefaultsConf, "support_dual_head", "yes", 0) == 1 ? 1 : 0;
        WriteMarker(answer ? kDualHeadYes : kDualHeadNo);
    }
    g_dualHead = answer;
    return answer;
}

int OLIBCIsSystemDRRunning() {
    if (MarkerExists(kSystemDRYes)) return 1;
    if (MarkerExists(kSystemDRNo)) return 0;
    int answer = OLIBCFileCheckKeyValue(kLiveConf, "runsystemdr", "yes", 0) == 1 ? 1 : 0;
    WriteMarker(answer ? kSystemDRYes : kSystemDRNo);
    return answer;
}

int OLIBCIsHARunning() {
    if (MarkerFileExists(kHAYes)) return 1;
    if (MarkerFileExists(kHANo)) return 0;
    // The pair's own software writes the yes marker.
    if (OLIBCFileCheckKeyValue(kDefaultsConf, "support_ha", "yes", 0) == 1 &&
        OLIBCFileCheckKeyValue(kLiveConf, "runha", "yes", 0) == 1) {
        return 1;
    }
    OLIBCFileTouch(kHANo);
    return 0;
}

int OLIBCIsHARoleActive() {
    return OLIBCIsHARunning() == 1 && MarkerFileExists(kHARoleActive) ? 1 : 0;
}
