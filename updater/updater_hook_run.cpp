// The hook tables and their runner: every eligible hook runs in a child of
// its own, one after the other in table order, so that a crashing hook
// cannot take the runner with it.
#include <cerrno>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

#include "olibc_error.h"
#include "olibc_file.h"
#include "olibc_proc.h"
#include "updater_hook.h"

const UPDTHookEntry UPDTPreHookTable[] = {
    {0, UPDTPreHookVMCluster, UPDT_HOOK_HARD},
    {0, UPDTPreHookFailoverPair, UPDT_HOOK_HARD},
    {23722, UpdateOrvaPKIVaultKey, UPDT_HOOK_SOFT},
    {0, nullptr, 0},
};

const UPDTHookEntry UPDTPostHookTable[] = {
    {0, UPDTPostHookVMCluster, UPDT_HOOK_HARD},
    {0, nullptr, 0},
};

namespace {

constexpr const char* kVersionFile = "/etc.defaults/VERSION";

// The installed system's build number; 0 when it cannot be read.
uint32_t InstalledBuildNumber() {
    char value[16] = {};
    if (OLIBCFileGetKeyValue(kVersionFile, "buildnumber", value, sizeof(value), 0) < 0) {
        OLIBC_LOG_ERR("Failed to get buildnum from %s", kVersionFile);
    }
    return static_cast<uint32_t>(std::strtol(value, nullptr, 10));
}

int RunPreHooks(uint32_t buildNumber) {
    for (const UPDTHookEntry* entry = UPDTPreHookTable; entry->action != nullptr; ++entry) {
        int result = UPDTHookEntryRun(entry, buildNumber);
        if (result != 0 && entry->type == UPDT_HOOK_HARD) {
            OLIBC_LOG_ERR("upgrade flow is interruptted by hard type pre-hook, err=%d", result);
            return result;
        }
    }
    return 0;
}

void RunPostHooks(uint32_t buildNumber) {
    for (const UPDTHookEntry* entry = UPDTPostHookTable; entry->action != nullptr; ++entry) {
        int result = UPDTHookEntryRun(entry, buildNumber);
        if (result != 0) {
            OLIBC_LOG_ERR("post-hook of version %d failed, err=%d", static_cast<int>(entry->version),
                          result);
        }
    }
}

}  // namespace

int UPDTHookRun(int32_t pre) {
    uint32_t buildNumber = InstalledBuildNumber();
    if (pre == 1) return RunPreHooks(buildNumber);
    RunPostHooks(buildNumber);
    return 0;
}

int UPDTHookEntryRun(const UPDTHookEntry* entry, uint32_t buildNumber) {
    if (entry == nullptr) {
        OLIBC_LOG_ERR("bad parameter");
        return -1;
    }
    if (entry->version != 0) {
        if (entry->version < buildNumber) return 0;
        OLIBC_LOG_ERR("execute hook action for version: %d", static_cast<int>(entry->version));
    }
    int result = UPDTHookActionExec(entry->action);
    if (result != 0) {
        OLIBC_LOG_ERR("failed to execute action: %d", static_cast<int>(entry->version));
        return result;
    }
    return 0;
}

int UPDTHookActionExec(UPDTHookAction action) {
    // A child calling a null action would die by its signal, which counts as
    // success.
    if (action == nullptr) {
        OLIBC_LOG_ERR("bad parameter");
        return -1;
    }
    pid_t pid = OLIBCProcForkCloseIO();
    if (pid < 0) {
        OLIBC_LOG_ERR("fork failed");
        return -1;
    }
    if (pid == 0) ::_exit(action());

    int status = 0;
    pid_t rc;
    do {
        rc = ::waitpid(pid, &status, 0);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return 0;
    // A hook that crashed did not do its work: it fails as a shell counts a
    // command ended by a signal.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    if (!WIFEXITED(status)) return 0;
    return WEXITSTATUS(status);
}
