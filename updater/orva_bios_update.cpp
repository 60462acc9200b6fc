// Flashing the BIOS image of a patch with the vendor's flash tool, which
// needs its kernel module, "/dev/mem" and the EFI system partition mounted.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include "olibc_error.h"
#include "olibc_proc.h"
#include "orva_boot.h"
#include "updater.h"

namespace {

constexpr const char* kBiosImage = "bios.ROM";
constexpr const char* kFlashTool = "H2OFFT-Lx64";
constexpr const char* kFlashConfig = "platform.ini";
constexpr const char* kModuleFile = "phy_alloc_0815_x64.ko";
constexpr const char* kModuleName = "phy_alloc";

bool Exists(const char* path) { return ::access(path, F_OK) == 0; }

// Exit code of a shell command line. A shell that cannot be started counts
// as -1, a command ended by a signal as 128 + the signal: neither is one of
// the flash tool's success codes.
int RunShell(const char* command) {
    int status = OLIBCShellRun(command);
    if (status == -1) return -1;
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return (status >> 8) & 0xFF;
}

// Everything between the image check and the module unload.
int Flash() {
    char hwVersion[32] = {};
    if (OLIBCHwVersionGet(hwVersion, sizeof(hwVersion)) != 0) {
        OLIBC_LOG_ERR("Failed to get model");
        return -1;
    }
    struct utsname uts = {};
    if (::uname(&uts) != 0) {
        OLIBC_LOG_ERR("fail to get architecture type");
        return -1;
    }
    char modulePath[256] = {};
    std::snprintf(modulePath, sizeof(modulePath), "/lib/modules/%s", kModuleFile);
    if (!Exists(kFlashConfig) || !Exists(kFlashTool) || !Exists(modulePath)) {
        OLIBC_LOG_ERR("Bios upgrade needed file not exist, skip BIOS updating");
        return -1;
    }
    if (::mknod("/dev/mem", S_IFCHR | 0640, makedev(1, 1)) != 0 && errno != EEXIST) {
        OLIBC_LOG_ERR("fail to mknod /dev/mem, errno=%d", errno);
        return -1;
    }
    // A run that died between loading and unloading the module left it
    // loaded, and loading it again would fail: it is unloaded first (a
    // module that is not loaded only makes this call fail).
    OLIBCExec("/sbin/rmmod", kModuleName, nullptr, nullptr, nullptr);
    if (OLIBCExec("/sbin/insmod", modulePath, nullptr, nullptr, nullptr) != 0) {
        OLIBC_LOG_ERR("insert module failed!");
        return -1;
    }
    if (ORVABootMountESP(1) != 0) {
        OLIBC_LOG_ERR("fail to mount ESP");
        return -1;
    }

    int result = 0;
    char command[256] = {};
    std::snprintf(command, sizeof(command), "./%s %s -BIOS -ALL -N",
                  UPDTShellQuote(kFlashTool).c_str(), UPDTShellQuote(kBiosImage).c_str());
    int code = RunShell(command);
    if (code != 0 && code != 4) {
        OLIBC_ERR_SET(OLIBC_ERR_EXEC_FAILED);
        OLIBC_LOG_ERR("%s failed! %d", command, code);
        result = -1;
    }
    if (ORVABootMountESP(0) != 0) OLIBC_LOG_ERR("fail to umount ESP");
    return result;
}

}  // namespace

int ORVABiosUpdate() {
    int result = 0;
    if (!Exists(kBiosImage))
        OLIBC_LOG_ERR("No image provided, skip BIOS updating. System updating sequence continue...\n");
    else
        result = Flash();
    // Unloaded on every path, also when it was never loaded.
    OLIBCExec("/sbin/rmmod", kModuleName, nullptr, nullptr, nullptr);
    return result;
}
