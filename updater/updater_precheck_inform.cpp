// The informing checks of the compatibility precheck: findings that the
// user is told about but that never block the update. Their texts are
// joined into the answer "yes".
#include <libgen.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "ccc.h"
#include "internal/scoped.h"
#include "olibc_error.h"
#include "olibc_file.h"
#include "olibc_list.h"
#include "olibc_string.h"
#include "updater.h"
#include "updater_precheck.h"
#include "updater_util.h"

namespace {

// Every exit with something to tell, and every internal failure, returns this one code.
constexpr int kReport = UPDT_PRECHECK_REPORT;

// name is the directory under /var/packages whose "enabled" file is checked; shown is the text put
// into the list item.
struct Package {
    const char* name;
    const char* shown;
};

// Packages that will not run after the update.
constexpr Package kIncompatiblePackages[] = {{"MarvelCrate", "MarvelCrate"},
                                             {"yNimbus", "yNimbus"}};
// Packages that no system after the update supports.
constexpr Package kNeverSupportedPackages[] = {{"Switchboard", "Switchboard"},
                                               {"TrafficSplit", "TrafficSplit"},
                                               {"ClockArchive", "Clock Archive"},
                                               {"SkyLocker", "Sky Locker"},
                                               {"ThreatShield", "Threat Shield"}};

constexpr const char* kSuiteInfo = "/var/packages/Sheetwork/INFO";
constexpr const char* kCloudInfo = "/var/packages/DriveSync/INFO";
// Suite versions up to this major version get the note.
constexpr long long kLastOldSuiteMajor = 2;

// Pushes the list item of each enabled package onto *list.
void ListEnabled(const Package* packages, size_t count, OLIBCSzList** list) {
    // Packages are checked in table order. One without an "enabled" file is skipped. A failed push
    // is only logged, so that package is left out of the text.
    for (size_t i = 0; i < count; ++i) {
        char path[1024];
        std::snprintf(path, sizeof(path), "/var/packages/%s/enabled", packages[i].name);
        if (!OLIBCFileExist(path)) continue;
        char item[1024];
        std::snprintf(item, sizeof(item), "<li style=\"list-style-position: inside;\">%s</li>",
                      packages[i].shown);
        if (OLIBCSzListPush(list, item) < 0) OLIBC_LOG_ERR("Failed to append %s to list", item);
    }
}

// The packages text: each non-empty list under its heading.
void PackagesText(const char* strings, const OLIBCSzList* incompatible,
                  const OLIBCSzList* neverSupported, char* out, size_t size) {
    // With both lists empty, out is left as the caller set it, which is zeroed to an empty text.
    if (incompatible->nItem == 0 && neverSupported->nItem == 0) return;
    char incompatibleHead[512];
    char neverSupportedHead[512];
    UPDTPrecheckReadText(strings, "incompatible_desc", incompatibleHead, sizeof(incompatibleHead));
    UPDTPrecheckReadText(strings, "never_support_desc", neverSupportedHead,
                         sizeof(neverSupportedHead));
    char incompatibleItems[2048] = {};
    char neverSupportedItems[2048] = {};
    // Items are joined with an empty separator, so the <li> elements follow each other directly
    // under their heading.
    if (OLIBCSzListDump2Str(incompatible, "", incompatibleItems, sizeof(incompatibleItems)) < 0)
        OLIBC_LOG_ERR("Failed to dump incompatible list to string");
    if (OLIBCSzListDump2Str(neverSupported, "", neverSupportedItems,
                            sizeof(neverSupportedItems)) < 0)
        OLIBC_LOG_ERR("Failed to dump never_support list to string");
    // Example: with only ClockArchive enabled, only the never-supported list has an item, and out
    // becomes the never_support_desc text, then "<li ...>Clock Archive</li><br>".
    if (incompatible->nItem > 0 && neverSupported->nItem > 0) {
        UPDTPrecheckPrint(out, size, "%s%s<br>%s%s<br>", incompatibleHead, incompatibleItems,
                      neverSupportedHead, neverSupportedItems);
    } else if (neverSupported->nItem > 0) {
        UPDTPrecheckPrint(out, size, "%s%s<br>", neverSupportedHead, neverSupportedItems);
    } else {
        UPDTPrecheckPrint(out, size, "%s%s<br>", incompatibleHead, incompatibleItems);
    }
}

// The note for an old version of the suite package.
void SuiteText(const char* strings, char* out, size_t size) {
    // Without the suite's INFO file the package is taken as absent and no note is made.
    if (::access(kSuiteInfo, F_OK) != 0) return;
    char version[32] = {};
    // A version that cannot be read, or reads as empty, gives no note; it is only logged.
    if (OLIBCFileGetKeyValue(kSuiteInfo, "version", version, sizeof(version), 0) < 1) {
        OLIBC_LOG_ERR("Failed to get Suite version " OLIBC_ERR_FMT, OLIBC_ERR_ARGS);
        return;
    }
    UPDTPrecheckList parts(OLIBCSzListAlloc(32));
    if (parts.list == nullptr) {
        OLIBC_LOG_ERR("Failed to allocate memory " OLIBC_ERR_FMT, OLIBC_ERR_ARGS);
        return;
    }
    // &parts.list is passed because the tokenizer may replace the list while parts still owns it.
    // count is the number of "."-separated tokens.
    const int count = OLIBCStrTok(version, ".", &parts.list);
    if (count < 0) {
        OLIBC_LOG_ERR("Failed to get Suite token from %s. " OLIBC_ERR_FMT, version, OLIBC_ERR_ARGS);
        return;
    }
    if (count == 0) {
        OLIBC_LOG_ERR("Failed to get Suite version from %s", version);
        return;
    }
    // strtoll gives 0 for a first token that does not start with digits, so such a version gets no
    // note. Example: "2.1.3" gives major 2, which is not above 2, so the note is made; "3.0" gives
    // 3 and none.
    const long long major = std::strtoll(OLIBCSzListGet(parts.list, 0), nullptr, 10);
    if (major == 0 || major > kLastOldSuiteMajor) return;
    char text[512];
    // The text key depends only on whether the DriveSync INFO file exists.
    UPDTPrecheckReadText(strings,
                         OLIBCFileExist(kCloudInfo) ? "update_to_suite3_and_replace_cloud"
                                                    : "update_to_suite3",
                         text, sizeof(text));
    UPDTPrecheckPrint(out, size, "%s<br>", text);
}

// The note for a virtual-machine cluster that the update makes incompatible.
void ClusterText(const char* strings, char* out, size_t size) {
    if (!CCCIsRunning()) return;
    const int soft = CCCUpgradeSoftCheck();
    // The unsigned cast lets one test cover negatives: any result other than 0 or 1 is logged.
    // Only 1 leads to the note.
    if (static_cast<unsigned>(soft) > 1) OLIBC_LOG_ERR("HVS precheck softcheck error: [%d].", soft);
    if (soft != 1) return;
    char text[512];
    UPDTPrecheckReadText(strings, "hvs_will_enter_incompatible_after_update_desc", text,
                         sizeof(text));
    UPDTPrecheckPrint(out, size, "%s<br>", text);
}

}  // namespace

// Each part fills its own zeroed buffer, so a check with nothing to tell adds an empty string to
// the joined reason.
int UPDTPrecheckInform(const char* strings) {
    char packagesText[8192] = {};
    char volumeText[512] = {};
    char suiteText[512] = {};
    char clusterText[512] = {};

    UPDTPrecheckList incompatible(OLIBCSzListAlloc(512));
    // The second list is allocated only if the first was, so one null test covers both. The owners
    // free whatever was allocated.
    UPDTPrecheckList neverSupported(incompatible.list ? OLIBCSzListAlloc(512) : nullptr);
    if (neverSupported.list == nullptr) {
        OLIBC_LOG_ERR("Failed to allocate list");
        OLIBC_LOG_ERR("soft check failed");
        return kReport;
    }
    ListEnabled(kIncompatiblePackages, std::size(kIncompatiblePackages), &incompatible.list);
    ListEnabled(kNeverSupportedPackages, std::size(kNeverSupportedPackages), &neverSupported.list);
    PackagesText(strings, incompatible.list, neverSupported.list, packagesText,
                 sizeof(packagesText));

    // dirname may modify its argument, so it works on a malloc'd copy of the program path.
    orva::UniqueMalloc<char> program(strdup(g_updateContext.programPath));
    if (!program) {
        OLIBC_LOG_ERR("Failed to strdup, err=%m");
        OLIBC_LOG_ERR("soft check failed");
        return kReport;
    }
    PatchVersionInfo patch = {};
    int32_t error = -1;
    // This and the earlier failure returns leave before any verdict is written by this function.
    if (UPDTGetPatchVersion(::dirname(program.get()), &patch, &error) < 0) {
        OLIBC_LOG_ERR("Failed to get patch info, errorNum = %d", error);
        OLIBC_LOG_ERR("soft check failed");
        return kReport;
    }

    // The packages need twice their unpacked size on a volume, whatever the
    // system's build.
    const int64_t neededKB =
        static_cast<int64_t>(2 * static_cast<uint64_t>(patch.packageExtractSize));
    // Any result other than passed adds the full-volume note, including a check that failed to
    // run.
    if (UPDTCheckVolumeSpace(neededKB, "CheckPackageSizeFullVolume") != UPDT_VOLUME_SPACE_PASSED) {
        char text[512];
        UPDTPrecheckReadText(strings, "full_volume_desc", text, sizeof(text));
        UPDTPrecheckPrint(volumeText, sizeof(volumeText), "%s<br>", text);
    }

    SuiteText(strings, suiteText, sizeof(suiteText));
    ClusterText(strings, clusterText, sizeof(clusterText));

    // The join is cut to fit 8192 bytes, the same size as the packages text alone.
    char reason[8192] = {};
    UPDTPrecheckPrint(reason, sizeof(reason), "%s%s%s%s", packagesText, volumeText, suiteText,
                  clusterText);
    // The verdict here is always "yes": these findings never block. A finding whose key cannot be
    // read still adds "<br>", so reason is not empty and 62 is returned.
    UPDTPrecheckWriteVerdict("yes", reason);
    if (reason[0] == '\0') return 0;
    OLIBC_LOG_ERR("Inform user or block update flow");
    return kReport;
}
