// Entry of the update program: start records, the command line, and the
// choice of exactly one run mode.
#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "olibc_error.h"
#include "olibc_platform.h"
#include "orva_boot.h"
#include "updater.h"
#include "updater_hook.h"
#include "updater_util.h"

namespace {

constexpr const char* kRootMount = "/tmpRoot";
constexpr const char* kDisableNcqScript = "/usr/orva/etc/rc.d/J30DisableNCQ.sh";

// The program runs as root, started by whatever called it. Of what it
// inherits, an ignored SIGCHLD would make every wait for a child report
// success, the environment steers the shell command lines it runs, and the
// umask decides who else may write the status files, the staged payload and
// its record; all are set to known values before anything else happens.
constexpr const char* kFixedPath = "/usr/sbin:/usr/bin:/sbin:/bin";

void ResetInheritedState() {
    ::umask(022);

    struct sigaction action{};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGCHLD, &action, nullptr);

    // Only the time zone is kept, for the time stamps of the update log.
    const char* zone = ::getenv("TZ");
    std::string keptZone = zone ? zone : "";
    ::clearenv();
    ::setenv("PATH", kFixedPath, 1);
    if (zone != nullptr) ::setenv("TZ", keptZone.c_str(), 1);
}

void PrintUsage() {
    OLIBCPrintBuildBanner();
    std::printf("updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]\n");
    std::printf(" -g: for group update\n");
    std::printf(" -v: specify an avaible volume for upgrade task.\n");
    std::printf(" -x: decompress hda1.tgz to OrvaUpgrade.tar, default to mv hda1.tgz to "
                "OrvaUpgrade.tar.gz\n");
    std::printf(" -d: specify an upd@ter path and check version of system on disk.\n");
    std::printf(" -a: check the recover patch is available or not.\n");
    std::printf(" -k: execute pre/post hook\n");
    std::printf(" -f: update factory partition.\n");
    std::printf(" -b: update bios.\n");
    std::fflush(stdout);
}

// -b and -f take their directory from the second word of the command line.
int ChangeToPatchDir(UpdateContext* ctx, int argc, char** argv) {
    std::snprintf(ctx->patchDir, sizeof(ctx->patchDir), "%s", argc > 2 ? argv[2] : "");
    if (::chdir(ctx->patchDir) != 0) {
        int err = errno;
        OLIBC_LOG_ERR("fail to chdir, errno = %d, %s", err, std::strerror(err));
        return -1;
    }
    return 0;
}

int RunBiosUpdate(UpdateContext* ctx, int argc, char** argv) {
    if (ChangeToPatchDir(ctx, argc, argv) != 0) return 3;
    if (ORVABiosUpdate() == -1) {
        OLIBC_LOG_ERR("fail to upgrade BIOS");
        return 21;
    }
    return 0;
}

int RunFactoryUpdate(UpdateContext* ctx, int argc, char** argv) {
    if (ChangeToPatchDir(ctx, argc, argv) != 0) return 3;
    int32_t stop = 0;
    return ORVAFactoryUpdate(&stop);
}

int RunRecoveryCheck(const RunOptions& options) {
    char dir[1024] = {};
    std::snprintf(dir, sizeof(dir), "%s%s", options.recoveryRoot, "/.orva/patch");
    if (ORVABootVerifyPatch(dir) != 0) {
        OLIBC_LOG_ERR("fail to verify recover patch at %s", dir);
        return -1;
    }
    return 0;
}

int CheckVersionsOnDisk(const UpdateContext& ctx) {
    char device[32] = {};
    ORVADiskSysDevicePathGet(device, sizeof(device));
    if (ORVARootPartitionMount(device) != 0) {
        OLIBC_LOG_ERR("fail to mount root partition at %s", kRootMount);
        return 5;
    }
    SystemVersionInfo system = {};
    PatchVersionInfo patch = {};
    int32_t error = 0;
    if (UPDTGetSystemVersion(kRootMount, &system, &error) < 0) return 0;
    if (UPDTGetPatchVersion(ctx.volumePath, &patch, &error) < 0) return error;
    if (UPDTCheckUpgradeVersion(&system, &patch, 1, 1, &error) != 0) return error;
    return 0;
}

int RunDiskVersionCheck(const UpdateContext& ctx) {
    int result = CheckVersionsOnDisk(ctx);
    UPDTUmount(kRootMount);
    return result;
}

int RunInstalledSystemMode(UpdateContext* ctx, const RunOptions& options, const char* program) {
    if (options.diskVersionCheck) {
        OLIBC_LOG_ERR("Bad parameters: is network install: %d", 0);
        return -1;
    }
    if (options.recoveryCheck) return RunRecoveryCheck(options);
    if (options.precheck) return CheckPackageSizeFullVolume();
    if (options.hookPre) return UPDTHookRun(1);
    if (options.hookPost) return UPDTHookRun(0);
    return UPDTRunUpdate(ctx, &options, program);
}

int RunNetworkInstallMode(UpdateContext* ctx, const RunOptions& options, const char* program) {
    if (::access(kDisableNcqScript, F_OK) == 0 && UPDTExecute(kDisableNcqScript) == 0) {
        OLIBC_LOG_ERR("Disable NCQ done");
    }
    if (options.diskVersionCheck) return RunDiskVersionCheck(*ctx);
    if (options.recoveryCheck) return RunRecoveryCheck(options);
    return UPDTRunUpdate(ctx, &options, program);
}

int Run(int argc, char** argv) {
    UpdateContext* ctx = &g_updateContext;
    UPDTContextInit(ctx);
    ctx->emmcBoot = OLIBCConfIsYes("support_emmc_boot");

    OLIBC_LOG_ERR("Start of the updater...");
    UPDTLogUpdate("Start of the update...");

    RunOptions options = {};
    switch (UPDTScanOptions(argc, argv, ctx, &options)) {
    case UPDTImmediate::kUsage:
        PrintUsage();
        return 0;
    case UPDTImmediate::kFactory:
        return RunFactoryUpdate(ctx, argc, argv);
    case UPDTImmediate::kBios:
        return RunBiosUpdate(ctx, argc, argv);
    case UPDTImmediate::kError:
        UPDTSetProgress('A', -21);
        return -1;
    case UPDTImmediate::kNone:
        break;
    }

    ctx->networkInstall = ::access("/initrd", F_OK) != 0;
    if (ctx->networkInstall) return RunNetworkInstallMode(ctx, options, argv[0]);
    return RunInstalledSystemMode(ctx, options, argv[0]);
}

}  // namespace

int main(int argc, char** argv) {
    ResetInheritedState();
    return Run(argc, argv);
}
