// The boot partition lock: the semaphore shared by all writers of the boot
// partitions and the kernel's install count, run inside the appliance (its
// own IPC namespace, so every test starts without a semaphore set).
#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "orva_boot.h"
#include "sandbox/appliance.h"
#include "support/boot_state.h"

namespace {

using orva::test::SemValue;

constexpr key_t kBootSemKey = 0x9335808;
constexpr const char* kInstallFlag = "/proc/sys/kernel/orva_install_flag";

// Value of the boot semaphore, or -1 when no set exists for the key.

int CountRecords(sandbox::Appliance& a, const std::string& file, const std::string& message) {
    int n = 0;
    for (auto& r : a.Syslog())
        if (r.file == file && r.message == message && r.severity == LOG_ERR) ++n;
    return n;
}

int CountTexts(sandbox::Appliance& a, const std::string& text) {
    int n = 0;
    for (auto& r : a.Syslog())
        if (r.text == text) ++n;
    return n;
}

TEST(BootLock, FirstLockCreatesTheSetTakesItAndRaisesTheCount) {
    sandbox::Appliance a;
    EXPECT_EQ(0, a.Call([] {
        if (SemValue() != -1) return 1;
        if (ORVABootLock() != 1) return 2;
        int id = ::semget(kBootSemKey, 0, 0);
        struct semid_ds ds = {};
        if (::semctl(id, 0, IPC_STAT, &ds) != 0) return 3;
        if ((ds.sem_perm.mode & 0777) != 0600 || ds.sem_nsems != 1) return 4;
        if (SemValue() != 0) return 5;
        int again = -1;
        if (ORVABootSemGet(&again) != 1 || again != id) return 6;
        if (ORVABootSemGet(nullptr) != 0) return 7;
        if (ORVABootUnlock() != 1) return 8;
        if (SemValue() != 1) return 9;
        // Taken again: the set is reused, not created anew.
        if (ORVABootLock() != 1 || ::semget(kBootSemKey, 0, 0) != id || SemValue() != 0) return 10;
        if (ORVABootUnlock() != 1 || SemValue() != 1) return 11;
        return 0;
    }));
    EXPECT_EQ(a.InstallFlagWrites(), "1010");
    EXPECT_EQ(a.InstallCount(), 0);
}

TEST(BootLock, UnlockGivesBackOnlyWhatThisProcessTook) {
    sandbox::Appliance a;
    EXPECT_EQ(0, a.Call([] {
        // Nothing taken: nothing released, no set created, no "0" written.
        if (ORVABootUnlock() != 1 || ORVABootSemSignal() != 0) return 1;
        if (SemValue() != -1) return 2;

        if (ORVABootLock() != 1 || ORVABootUnlock() != 1) return 3;
        // A second unlock and a stray signal leave the value at 1.
        if (ORVABootUnlock() != 1 || ORVABootSemSignal() != 0 || SemValue() != 1) return 4;

        // A forked child inherits no hold: its unlock keeps the parent's lock.
        if (ORVABootLock() != 1) return 5;
        pid_t child = ::fork();
        if (child == 0) _exit(ORVABootUnlock() == 1 && ORVABootSemSignal() == 0 ? 0 : 1);
        int status = 0;
        ::waitpid(child, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 6;
        if (SemValue() != 0) return 7;
        if (ORVABootUnlock() != 1 || SemValue() != 1) return 8;
        return 0;
    }));
    EXPECT_EQ(a.InstallFlagWrites(), "1010");
    EXPECT_EQ(CountTexts(a, "Signal fail"), 0);
}

TEST(BootLock, HolderKilledWhileLockedDoesNotLeaveTheLockTaken) {
    sandbox::Appliance a;
    EXPECT_EQ(0, a.Call([] {
        pid_t child = ::fork();
        if (child == 0) {
            ORVABootLock();
            ::raise(SIGKILL);
            _exit(1);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        if (!WIFSIGNALED(status)) return 1;
        if (SemValue() != 1) return 2;
        ::alarm(20);  // a lock left taken would block here for ever
        if (ORVABootLock() != 1 || SemValue() != 0) return 3;
        if (ORVABootUnlock() != 1 || SemValue() != 1) return 4;
        return 0;
    }));
    // The killed holder's raise stays in the count; the kernel keeps it.
    EXPECT_EQ(a.InstallFlagWrites(), "110");
    EXPECT_EQ(a.InstallCount(), 1);
}

TEST(BootLock, InstallEntryFailuresReleaseTheSemaphore) {
    struct Case {
        const char* name;
        bool symlinkToFull;  // else the entry is absent
        const char* message;
    } cases[] = {
        {"absent", false, "failed to open /proc/sys/kernel/orva_install_flag"},
        {"write fails", true, "failed to inc refcnt on /proc/sys/kernel/orva_install_flag"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sandbox::Appliance a;
        a.RemoveKernelEntry("orva_install_flag");
        if (c.symlinkToFull) a.Symlink("/dev/full", kInstallFlag);
        EXPECT_EQ(0, a.Call([] {
            if (ORVABootLock() != 0) return 1;
            if (SemValue() != 1) return 2;
            // Nothing is held, so the unlock neither writes nor releases.
            if (ORVABootUnlock() != 1 || SemValue() != 1) return 3;
            return 0;
        }));
        EXPECT_EQ(CountRecords(a, "boot_lock.cpp", c.message), 1);
        EXPECT_EQ(CountTexts(a, "Wait fail"), 0);
        EXPECT_EQ(CountTexts(a, "Signal fail"), 0);
    }
}

TEST(BootLock, CountThatCannotBeLoweredStillReleasesTheSemaphore) {
    sandbox::Appliance a;
    EXPECT_EQ(0, a.Call([] {
        if (ORVABootLock() != 1) return 1;
        ::unlink(kInstallFlag);
        if (ORVABootUnlock() != 0) return 2;
        if (SemValue() != 1) return 3;
        return 0;
    }));
    EXPECT_EQ(CountRecords(a, "boot_lock.cpp", "failed to open /proc/sys/kernel/orva_install_flag"),
              1);
}

}  // namespace
