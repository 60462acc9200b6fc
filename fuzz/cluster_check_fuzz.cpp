// The virtual-machine cluster package's answers, as the cluster check reads
// them: its settings and marker files, the installed system's version file,
// the compatibility override, and the exit codes of its tools.
//
// Input: NUL-separated parts. The first is a control block: byte 0 a set of
// flags (1 force marker, 2 incompatible-upgrade marker, 4 cluster tool,
// 8 system preparation program, 16 package preparation program, 32 guest
// tool), then the exit codes of the cluster tool's "--cluster-size",
// "--is-all-vm-stop-in-cluster", "--gxm-upgrade-prepare" and
// "--gxm-upgrade-prepare-rollback", of the preparation programs and of the
// guest tool. The second to fourth are "cccinfo.conf", "/etc.defaults/VERSION" and
// the compatibility override file (a missing part is a missing file).
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ccc.h"
#include "fuzz_root.h"

namespace {

constexpr const char* kVersionFile = "/etc.defaults/VERSION";
constexpr const char* kCodeDir = "/run/fuzz-ccc";
// Every fake program ends with the code kept for its name (and argument).
constexpr const char kFakeTool[] =
    "#!/bin/sh\n"
    "name=${0##*/}$1\n"
    "read code < /run/fuzz-ccc/$name 2>/dev/null || code=0\n"
    "exit $code\n";

struct Program {
    uint8_t flag;
    const char* path;
};
constexpr Program kPrograms[] = {
    {4, CCC_TOOL},
    {8, CCC_PREPARE_SYSTEM},
    {16, CCC_PREPARE_PACKAGE},
    {32, CCC_GUEST_TOOL},
};
// Code files in the order of the control block.
constexpr const char* kCodeNames[] = {
    "orvaccctool--cluster-size",
    "orvaccctool--is-all-vm-stop-in-cluster",
    "orvaccctool--gxm-upgrade-prepare",
    "orvaccctool--gxm-upgrade-prepare-rollback",
    "orvacccupgradeprepare",
    "orvacccguest-S",
};

void PutOrRemove(const char* path, const std::vector<std::string>& parts, size_t index) {
    if (index < parts.size()) {
        fuzz::Put(path, parts[index]);
    } else {
        fuzz::Remove(path);
    }
}

void Marker(const char* path, bool present) {
    if (present) {
        fuzz::Put(path, "");
    } else {
        fuzz::Remove(path);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::EnterRoot();
    const std::vector<std::string> parts = fuzz::SplitParts(data, size, 4);
    const std::string& control = parts[0];
    const uint8_t flags = control.empty() ? 0 : static_cast<uint8_t>(control[0]);

    Marker(CCC_FORCE_INCOMPATIBLE, flags & 1);
    Marker(CCC_INCOMPATIBLE_UPGRADING, flags & 2);
    for (const Program& program : kPrograms) {
        if (flags & program.flag) {
            fuzz::Put(program.path, std::string(kFakeTool), 0755);
        } else {
            fuzz::Remove(program.path);
        }
    }
    for (size_t i = 0; i < std::size(kCodeNames); ++i) {
        const int code = i + 1 < control.size() ? static_cast<uint8_t>(control[i + 1]) : 0;
        fuzz::Put(std::string(kCodeDir) + "/" + kCodeNames[i], std::to_string(code) + "\n");
    }
    PutOrRemove(CCC_INFO_CONF, parts, 1);
    PutOrRemove(kVersionFile, parts, 2);
    PutOrRemove(CCC_COMPATIBLE_OVERRIDE, parts, 3);

    const int running = CCCIsRunning();
    if (running != 0 && running != 1) __builtin_trap();
    if (CCCIsIncompatibleUpgrading() != ((flags & 2) ? 1 : 0)) __builtin_trap();

    // The comparison agrees with the two numbers it is made of.
    int32_t build = 0, fix = 0, oldestBuild = 0, oldestFix = 0;
    const bool known = CCCGetSystemBuild(&build, &fix) == 0 &&
                       CCCGetCompatibleVersion(&oldestBuild, &oldestFix) == 0;
    const int compatible = CCCCheckVersionCompatible();
    const int expected = !known ? 1
                         : build != oldestBuild ? (build < oldestBuild ? 2 : 0)
                                                : (fix < oldestFix ? 2 : 0);
    if (compatible != expected) __builtin_trap();

    const int hard = CCCUpgradeHardCheck();
    if (hard < -1 || hard > 2) __builtin_trap();
    const int soft = CCCUpgradeSoftCheck();
    if (soft < -1 || soft > 1) __builtin_trap();
    const int prepared = CCCUpgradePrepare();
    const int exitCode = CCCUpgradePrepareExitCode(prepared);
    if (exitCode != 0 && exitCode != 56 && exitCode != 57 && exitCode != 58) __builtin_trap();
    const int rollback = CCCUpgradePrepareRollback();
    if (rollback != 0 && rollback != -1) __builtin_trap();
    return 0;
}
