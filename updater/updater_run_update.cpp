// The full update (default mode): checks the patch, writes the new boot
// images onto the second boot partition with a backup, verification and
// bounded retries, runs the factory partition and BIOS updates, stages the
// payload and closes the update; after a failure it rolls the boot partition
// back and reports the failure.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ccc.h"
#include "olibc_error.h"
#include "olibc_file.h"
#include "olibc_proc.h"
#include "orva_boot.h"
#include "updater.h"
#include "updater_util.h"

namespace {

constexpr int kErrOpenDir = 1;
constexpr int kErrReturnDir = 2;
constexpr int kErrPatchDir = 3;
constexpr int kErrSmallUpdate = 12;
constexpr int kErrBackup = 15;
constexpr int kErrInstall = 16;
constexpr int kErrPrepare = 19;
constexpr int kErrBootMedia = 21;

constexpr int kVerifyAttempts = 5;
constexpr unsigned kSettleSeconds = 5;

constexpr const char* kBootMount = "/tmp/bootmnt";
constexpr const char* kBackupDir = "orvab@ckup";
constexpr const char* kUpdateFolder = "upd@te";
constexpr const char* kManufacturingTool = "updater_manutil";
constexpr const char* kNoFlashMarker = "noflashupdate";
constexpr const char* kBootloaderScript = "uboot_do_upd.sh";
constexpr const char* kFactoryMarker = ".update_orvaboot1";
constexpr const char* kVersionFile = "/etc.defaults/VERSION";
constexpr const char* kResetBuild = "7135";

// Tool packages of older systems that no longer belong on the boot partition.
constexpr const char* kObsoletePackages[] = {"i211Tools.tgz", "i211-tools.txz",
                                             "realtek-r8168-pg-tools.txz"};

// How a step ended: go on, or end the run with the code in the state.
enum class Step { kDone, kFailed };

struct Run {
    UpdateContext* ctx;
    const RunOptions* options;
    UpdateRunState state;
    int code = 0;
    PatchVersionInfo patch = {};
};

bool Exists(const char* path) {
    struct stat st {};
    return ::lstat(path, &st) == 0;
}

// patchDir "/" name; false when it does not fit (cut short it would name
// some other file).
bool PatchPath(const UpdateContext* ctx, const char* name, char (&buf)[4096]) {
    const int len = std::snprintf(buf, sizeof(buf), "%s/%s", ctx->patchDir, name);
    return len >= 0 && static_cast<size_t>(len) < sizeof(buf);
}

bool PatchHas(const UpdateContext* ctx, const char* name) {
    char path[4096];
    return PatchPath(ctx, name, path) && Exists(path);
}

Step Fail(Run* run, int code, char stage) {
    run->code = code;
    run->state.stage = stage;
    return Step::kFailed;
}

// Step 1 and B3: the handle of the current directory replaces the saved one.
Step SaveWorkingDir(Run* run) {
    if (run->state.savedDir >= 0) ::close(run->state.savedDir);
    run->state.savedDir = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (run->state.savedDir < 0) {
        const int err = errno;
        OLIBC_LOG_ERR("fail to open current directory. errno=%d, %s", err, std::strerror(err));
        return Fail(run, kErrOpenDir, 'A');
    }
    return Step::kDone;
}

// Step 2 and B3: the patch directory is the program's directory, or the
// update folder on the volume for a program started without a path.
Step EnterPatchDir(Run* run, const char* programPath) {
    UpdateContext* ctx = run->ctx;
    char dir[sizeof(ctx->patchDir)] = {};
    int len;
    const char* slash = programPath != nullptr ? std::strrchr(programPath, '/') : nullptr;
    if (slash == nullptr) {
        len = std::snprintf(dir, sizeof(dir), "%s/%s", ctx->volumePath, kUpdateFolder);
    } else {
        // A path longer than the buffer is not cut: its cut form would be
        // some other directory.
        const size_t n = static_cast<size_t>(slash - programPath);
        len = n < sizeof(dir) ? std::snprintf(dir, sizeof(dir), "%.*s", static_cast<int>(n), programPath)
                              : -1;
    }
    errno = ENAMETOOLONG;
    if (len < 0 || static_cast<size_t>(len) >= sizeof(dir) || ::chdir(dir) != 0) {
        const int err = errno;
        OLIBC_LOG_ERR("fail to chdir, errno = %d, %s", err, std::strerror(err));
        return Fail(run, kErrPatchDir, 'A');
    }
    if (::getcwd(ctx->patchDir, sizeof(ctx->patchDir)) == nullptr) {
        const int err = errno;
        ctx->patchDir[0] = '\0';
        OLIBC_LOG_ERR("fail to chdir, errno = %d, %s", err, std::strerror(err));
        return Fail(run, kErrPatchDir, 'A');
    }
    return Step::kDone;
}

// B3: the patch directory again, by the absolute path that step 2 found (a
// relative program path now would be taken from inside the patch directory).
Step ReenterPatchDir(Run* run) {
    if (::chdir(run->ctx->patchDir) != 0) {
        const int err = errno;
        OLIBC_LOG_ERR("fail to chdir, errno = %d, %s", err, std::strerror(err));
        return Fail(run, kErrPatchDir, 'A');
    }
    return Step::kDone;
}

// Step 4: a small update must carry the installed system's own "unique".
Step CheckSmallUpdate(Run* run) {
    SystemVersionInfo system = {};
    int32_t error = 0;
    bool same = false;
    char versionPath[4096];
    if (UPDTGetSystemVersion("/", &system, &error) >= 0) {
        struct stat st {};
        const bool pathFits = PatchPath(run->ctx, "VERSION", versionPath);
        if (!pathFits || ::stat(versionPath, &st) != 0 || !S_ISREG(st.st_mode) ||
            !(st.st_mode & S_IRUSR) || st.st_size <= 0) {
            OLIBC_LOG_ERR("the file [%s] is not exist", pathFits ? versionPath : "VERSION");
        } else {
            char unique[129] = {};
            if (OLIBCFileGetKeyValue(versionPath, "unique", unique, sizeof(unique), 0) <= 0 ||
                unique[0] == '\0') {
                OLIBC_LOG_ERR("Fail to Read Patch Unique");
            } else if (std::strncmp(system.uniqueId, unique, 128) == 0) {
                same = true;
            } else {
                OLIBC_LOG_ERR("Org Unique = [%s], New Unique=[%s]", system.uniqueId, unique);
            }
        }
    }
    if (!same) {
        OLIBC_LOG_ERR("fail to analyze smallupdate Unique");
        return Fail(run, kErrSmallUpdate, 'A');
    }
    return Step::kDone;
}

// Step 5: the virtual-machine cluster, where one runs on this host.
Step CheckVmCluster(Run* run) {
    if (!CCCIsRunning()) return Step::kDone;
    const int code = CCCUpgradePrepareExitCode(CCCUpgradePrepare());
    if (code != 0) {
        OLIBC_LOG_ERR("fail to analyze ccc, error = %d", code);
        return Fail(run, code, 'A');
    }
    return Step::kDone;
}

// Step 6: the patch's own manufacturing tool; its outcome is only logged.
void RunManufacturingTool(Run* run) {
    char tool[4096];
    if (!PatchPath(run->ctx, kManufacturingTool, tool) || !Exists(tool)) return;
    OLIBC_LOG_ERR("%s exist, execute %s", kManufacturingTool, kManufacturingTool);
    if (OLIBCExec(tool, run->ctx->patchDir, run->ctx->volumePath, nullptr, nullptr) != 0)
        OLIBC_LOG_ERR("Fail to execute %s", tool);
}

// Exit status of a shell command line: -1 when the shell cannot be started,
// 128 + the signal for a command ended by one.
int ShellStatus(const std::string& command) {
    const int status = OLIBCShellRun(command.c_str());
    if (status == -1) return -1;
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

// B1: old tool packages are removed from the second boot partition, each
// under its own short mount.
Step RemoveObsoletePackages(Run* run) {
    for (const char* name : kObsoletePackages) {
        if (ORVABootMountPartition2() != 0) {
            OLIBC_LOG_ERR("Failed to mount boot partition");
            ORVABootUnmount();
            return Fail(run, kErrBootMedia, 'A');
        }
        char path[4096];
        std::snprintf(path, sizeof(path), "%s/%s", kBootMount, name);
        if (Exists(path)) {
            const int status = ShellStatus("/bin/rm -f " + UPDTShellQuote(path));
            if (status == -1) {
                OLIBC_LOG_ERR("Failed to remove file:%s, Err[%d]", path, 255);
                ORVABootUnmount();
                return Fail(run, kErrBootMedia, 'A');
            }
            if (status != 0) OLIBC_LOG_ERR("Failed to remove file:%s, Err[%d]", path, status);
        }
        ORVABootUnmount();
    }
    return Step::kDone;
}

// B5: the patch's boot loader script; only a shell that cannot be started
// stops the update.
Step RunBootloaderScript(Run* run) {
    constexpr const char* kName = "ORVARedBootUpdCheckAndApply";
    if (!PatchHas(run->ctx, kBootloaderScript)) {
        OLIBC_LOG_ERR("%s(%d): Skip bootloader update, no %s exists", kName, __LINE__,
                      kBootloaderScript);
        return Step::kDone;
    }
    char command[128];
    std::snprintf(command, sizeof(command), run->ctx->groupUpdate ? "/bin/sh %s -g" : "/bin/sh %s",
                  kBootloaderScript);
    if (OLIBCShellRun(command) == -1) {
        OLIBC_LOG_ERR("%s(%d):Execute %s Error", kName, __LINE__, command);
        OLIBC_LOG_ERR("fail to check if the uboot update is needed");
        return Fail(run, kErrPrepare, 'P');
    }
    return Step::kDone;
}

// B9: installs the images and verifies them after a fresh mount, up to five
// times (once in a group update). Runs with the partition mounted; leaves it
// mounted on success. *rollback tells a failure that needs the rollback.
Step InstallAndVerify(Run* run, bool* rollback) {
    UpdateContext* ctx = run->ctx;
    const bool small = run->options->smallUpdate;
    for (int attempt = 0;;) {
        if (ORVABootInstallPatch(ctx->bootFiles, ctx->bootFileCount, small ? 1 : 0) != 0) {
            OLIBC_LOG_ERR("failed to install images");
            if (!ctx->groupUpdate) ORVABootRestorePatch(ctx->bootFiles, ctx->bootFileCount);
            ORVABootUnmount();
            return Fail(run, kErrInstall, 'P');
        }
        UPDTSetProgress('P', 60);
        if (small) return Step::kDone;

        // The images are read back from a fresh mount, not from what the
        // install left in the page cache.
        ORVABootUnmount();
        ::sleep(kSettleSeconds);
        if (ORVABootMountPartition2() != 0) {
            OLIBC_LOG_ERR("fail to unlock boot partition");
            return Fail(run, kErrBootMedia, 'P');
        }
        if (ORVABootVerifyPatch(kBootMount) == 0) return Step::kDone;
        OLIBC_LOG_ERR("failed to verify images, retry %d", attempt);
        if (ctx->groupUpdate) {
            ORVABootUnmount();
            return Fail(run, kErrBootMedia, 'P');
        }
        if (++attempt == kVerifyAttempts) {
            ORVABootUnmount();
            *rollback = true;
            return Fail(run, kErrBootMedia, 'P');
        }
    }
}

// How the boot partition update went wrong.
struct BootFailure {
    bool rollback = false;  // the failure needs the rollback
    bool stopped = false;   // the factory update asked the run to stop
};

// Steps B1 to B14. A failure leaves the partitions unmounted.
Step UpdateBootPartition(Run* run, BootFailure* failure) {
    UpdateContext* ctx = run->ctx;
    OLIBC_LOG_ERR("==== Start flash update ====");
    OLIBC_LOG_ERR("This is X86 platform");

    if (RemoveObsoletePackages(run) != Step::kDone) return Step::kFailed;

    static_assert(sizeof(ctx->bootFiles) == sizeof(ORVA_BOOT_FILE_TABLE));
    std::memcpy(ctx->bootFiles, ORVA_BOOT_FILE_TABLE, sizeof(ctx->bootFiles));
    ctx->bootFileCount = ORVA_BOOT_FILE_COUNT;
    OLIBC_LOG_ERR("The OrvaBoot partitions exist.");

    if (SaveWorkingDir(run) != Step::kDone) return Step::kFailed;
    if (ReenterPatchDir(run) != Step::kDone) return Step::kFailed;

    UPDTSetProgress('A', 10);
    run->state.stage = 'P';
    UPDTSetProgress('P', 0);

    if (RunBootloaderScript(run) != Step::kDone) return Step::kFailed;

    if (ORVABootMountPartition2() != 0) {
        OLIBC_LOG_ERR("fail to unlock boot partition");
        return Fail(run, kErrBootMedia, 'P');
    }
    UPDTSetProgress('P', 10);
    if (ORVABootInitPatch(ctx->bootFiles, ctx->bootFileCount) != 0) {
        OLIBC_LOG_ERR("fail to initialize patch info");
        ORVABootUnmount();
        return Fail(run, kErrPrepare, 'P');
    }
    UPDTSetProgress('P', 30);
    if (!ctx->groupUpdate && ORVABootBackupPatch(ctx->bootFiles, ctx->bootFileCount) != 0) {
        OLIBC_LOG_ERR("failed to backup images");
        ORVABootUnmount();
        return Fail(run, kErrBackup, 'P');
    }
    UPDTSetProgress('P', 40);
    if (InstallAndVerify(run, &failure->rollback) != Step::kDone) return Step::kFailed;

    UPDTSetProgress('P', 70);
    ORVABootUnmount();
    UPDTSetProgress('P', 80);

    int32_t stop = 0;
    const int factory = ORVAFactoryUpdate(&stop);
    if (stop) {
        failure->stopped = true;
        return Fail(run, factory, 'P');
    }
    if (factory != 0) {
        OLIBC_LOG_ERR("fail to upgrade factory partition");
        failure->rollback = true;
        return Fail(run, kErrBootMedia, 'P');
    }

    if (ctx->groupUpdate && PatchHas(ctx, kFactoryMarker) && ORVAFactorySpecialUpdate() != 0) {
        OLIBC_LOG_ERR("fail to specially upgrade factory partition");
        failure->rollback = true;
        return Fail(run, kErrBootMedia, 'P');
    }

    if (ORVABiosUpdate() == -1) {
        OLIBC_LOG_ERR("fail to upgrade BIOS");
        failure->rollback = true;
        return Fail(run, kErrBootMedia, 'P');
    }
    UPDTSetProgress('P', 100);
    return Step::kDone;
}

// The rollback: the backed-up images go back onto the second boot
// partition (unless the boot update was skipped or is part of a group
// update), the staged files and the backup folder are removed (the backup
// stays where the images did not all go back); then the failure end.
int RollBack(Run* run) {
    UpdateContext* ctx = run->ctx;
    bool restored = true;
    if (!run->state.bootUpdateSkipped && !ctx->groupUpdate) {
        if (ORVABootMountPartition2() != 0) {
            OLIBC_LOG_ERR("fail to rollback flash (mount)");
            if (UPDTReturnToSavedDir(&run->state) != 0) run->code = kErrReturnDir;
            return UPDTFailUpdate(&run->state, run->code);
        }
        if (ORVABootRestorePatch(ctx->bootFiles, ctx->bootFileCount) != 0) {
            OLIBC_LOG_ERR("fail to rollback flash (restore)");
            restored = false;
        }
        ORVABootUnmount();
        UPDTRemoveUpgradeFiles();
    }
    char backup[4096];
    std::snprintf(backup, sizeof(backup), "%s/%s", ctx->volumePath, kBackupDir);
    // Where the old images did not all go back, the backup is the only
    // whole copy of them left.
    if (!restored) {
        OLIBC_LOG_ERR("keep %s: the old images are not all back on the boot partition", backup);
    } else if (int result = ORVABootRemoveBackup(); result != 0) {
        OLIBC_LOG_ERR("fail to remove %s [%d]", backup, result);
    }
    if (UPDTReturnToSavedDir(&run->state) != 0) run->code = kErrReturnDir;
    return UPDTFailUpdate(&run->state, run->code);
}

}  // namespace

UpdateRunState::~UpdateRunState() {
    if (savedDir >= 0) ::close(savedDir);
}

int UPDTReturnToSavedDir(UpdateRunState* state) {
    if (state == nullptr || state->savedDir < 0) return -1;
    const int rc = ::fchdir(state->savedDir);
    ::close(state->savedDir);
    state->savedDir = -1;
    return rc == 0 ? 0 : -1;
}

int UPDTFailUpdate(UpdateRunState* state, int code) {
    if (state->savedDir >= 0 && UPDTReturnToSavedDir(state) != 0) code = kErrReturnDir;

    char build[16] = {};
    if (OLIBCFileGetKeyValue(kVersionFile, "buildnumber", build, sizeof(build), 0) < 0)
        OLIBC_LOG_ERR("Failed to get build number " OLIBC_ERR_FMT, OLIBC_ERR_ARGS);
    else if (std::strcmp(build, kResetBuild) == 0)
        UPDTResetServiceReasons(build);
    else
        OLIBC_LOG_ERR("No need to reset reason for v.%s ", build);

    char message[64];
    std::snprintf(message, sizeof(message), "Failed to accomplish the update! (errno = %d)", code);
    OLIBC_LOG_ERR("%s", message);
    UPDTLogUpdate(message);
    UPDTSetProgress(state->stage, -code);
    return code;
}

int UPDTRunUpdate(UpdateContext* ctx, const RunOptions* options, const char* programPath) {
    Run run{ctx, options, {}};

    if (SaveWorkingDir(&run) != Step::kDone) return UPDTFailUpdate(&run.state, run.code);
    if (EnterPatchDir(&run, programPath) != Step::kDone) return UPDTFailUpdate(&run.state, run.code);

    if (!options->smallUpdate && !ctx->groupUpdate) {
        if (int r = CheckPackageSize(ctx->networkInstall, &run.patch); r != 0) {
            const int err = errno;
            OLIBC_LOG_ERR("fail to analyze, error = %d, %s", r, std::strerror(err));
            Fail(&run, r, 'A');
            return UPDTFailUpdate(&run.state, run.code);
        }
    }
    if (options->smallUpdate && CheckSmallUpdate(&run) != Step::kDone)
        return UPDTFailUpdate(&run.state, run.code);
    if (CheckVmCluster(&run) != Step::kDone) return UPDTFailUpdate(&run.state, run.code);
    RunManufacturingTool(&run);

    if (PatchHas(ctx, kNoFlashMarker)) {
        OLIBC_LOG_ERR("==== Skip flash update ====");
        run.state.bootUpdateSkipped = true;
    } else {
        BootFailure failure;
        if (UpdateBootPartition(&run, &failure) != Step::kDone) {
            // A stop asked for by the factory update ends the run here, with
            // no rollback: the backup folder stays.
            if (failure.stopped && UPDTReturnToSavedDir(&run.state) != 0) run.code = kErrReturnDir;
            if (failure.rollback) return RollBack(&run);
            return UPDTFailUpdate(&run.state, run.code);
        }
        OLIBC_LOG_ERR("==== Finish flash update ====");
    }

    if (int r = UPDTStagePayload(ctx, options, &run.patch); r != 0) {
        Fail(&run, r, 'C');
        return RollBack(&run);
    }
    return UPDTPostActions(ctx, options, &run.state);
}
