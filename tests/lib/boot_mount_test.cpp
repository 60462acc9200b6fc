// Mounting the boot partitions and the EFI system partition under the boot
// lock, on real ext2 partitions of the appliance.
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "orva_boot.h"
#include "sandbox/appliance.h"
#include "support/boot_state.h"

namespace {

using orva::test::SemValue;

// Key under which the tests look up the boot lock's semaphore set with semget; the removed-set
// test gets the set's id through it after the holder has locked.
constexpr key_t kBootSemKey = 0x9335808;


// Returns the whole file as a string; a file that cannot be opened gives an empty string, which
// the callers read as "nothing there".
std::string ReadText(const char* path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// "device mountpoint type" of the mount at mountPoint, or "" when none.
std::string MountAt(const std::string& mountPoint) {
    // Each /proc/mounts line is read as three words plus the rest of the line; when mounts are
    // stacked the last matching line wins, which is the most recent mount at that point.
    std::istringstream in(ReadText("/proc/mounts"));
    std::string dev, mp, type, rest, found;
    while (in >> dev >> mp >> type && std::getline(in, rest))
        if (mp == mountPoint) found = dev + " " + mp + " " + type;
    return found;
}

void Append(const char* path, const char* text) {
    // O_APPEND puts each record at the current end of the file even when two forked processes
    // write, so the file keeps the order of the calls.
    int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
        (void)!::write(fd, text, std::strlen(text));
        ::close(fd);
    }
}

// Returns the exit code of a normal exit, and 128 plus the signal number for a child ended by a
// signal, as a shell does; SIGKILL (9) gives 137, which the dead-writer test expects.
int WaitChild(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Matches on a prefix so that records ending in a varying errno value still match; only LOG_ERR
// records count.
bool HasRecord(sandbox::Appliance& a, const std::string& file, const std::string& prefix) {
    for (auto& r : a.Syslog())
        if (r.file == file && r.message.starts_with(prefix) && r.severity == LOG_ERR) return true;
    return false;
}

// Counts records from file at any severity, so a test can require that exactly one was written.
int CountFrom(sandbox::Appliance& a, const std::string& file) {
    int n = 0;
    for (auto& r : a.Syslog()) n += r.file == file;
    return n;
}

// Lines of /proc/filesystems are "nodev\tname" or "\tname", so testing the "\tvfat" suffix matches
// both forms.
bool KernelHasVfat() {
    std::istringstream in(ReadText("/proc/filesystems"));
    std::string line;
    while (std::getline(in, line))
        if (line.ends_with("\tvfat")) return true;
    return false;
}

// All cases share one appliance and its partitions, so each case must leave nothing mounted and
// the lock free for the next one.
TEST(BootMount, EachWrapperMountsItsPartitionUnderTheLockAndUnmounts) {
    struct Case {
        const char* name;
        std::function<int()> mount;
        std::function<int()> unmount;
        const char* mounted;  // expected line of /proc/mounts
        const char* id;       // content of "id" on that partition
    } cases[] = {
        {"partition 2", ORVABootMountPartition2, ORVABootUnmount, "/dev/orvaboot2 /tmp/bootmnt ext2",
         "two"},
        {"null device", [] { return ORVABootMount(nullptr, 1); },
         [] { return ORVABootMount(nullptr, 0); }, "/dev/orvaboot2 /tmp/bootmnt ext2", "two"},
        {"partition 1", ORVABootMountPartition1, ORVABootUnmountPartition1,
         "/dev/orvaboot1 /tmp/bootmnt ext2", "one"},
        {"ESP", [] { return ORVABootMountESP(1); }, [] { return ORVABootMountESP(0); },
         "/dev/orvaboot1 /boot/efi ext2", "one"},
        // Any flag other than 1 unmounts.
        {"flag 7 unmounts", ORVABootMountPartition2, [] { return ORVABootMount("/dev/orvaboot1", 7); },
         "/dev/orvaboot2 /tmp/bootmnt ext2", "two"},
    };
    // Different id contents let each case tell which partition ended up at the mount point.
    sandbox::Appliance a;
    a.AddBootPartitions(8);
    a.WriteBootFile(1, "id", "one");
    a.WriteBootFile(2, "id", "two");
    // Grows by "10" per case: each mount and unmount pair is expected to record a 1 and then a 0
    // in the install flag.
    std::string writes;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(0, a.Call([&] {
            // Device names here are 14 characters, so substr(15) skips "/dev/orvabootN " and the
            // find cuts off the type; "/dev/orvaboot1 /boot/efi ext2" gives "/boot/efi".
            std::string mountPoint = std::string(c.mounted).substr(15);
            mountPoint = mountPoint.substr(0, mountPoint.find(' '));
            // Each step returns its own code, so a failing EXPECT names the step.
            if (c.mount() != 0) return 1;
            if (MountAt(mountPoint) != c.mounted) return 2;
            if (ReadText((mountPoint + "/id").c_str()) != c.id) return 3;
            // 0 while mounted shows the lock stays held from the mount until the unmount.
            if (SemValue() != 0) return 4;
            if (c.unmount() != 0) return 5;
            if (!MountAt(mountPoint).empty()) return 6;
            // 1 again once the unmount has released the lock.
            if (SemValue() != 1) return 7;
            return 0;
        }));
        writes += "10";
        EXPECT_EQ(a.InstallFlagWrites(), writes);
    }
}

TEST(BootMount, SecondProcessWaitsUntilTheFirstUnmounts) {
    sandbox::Appliance a;
    a.AddBootPartitions(8);
    EXPECT_EQ(0, a.Call([] {
        const char* order = "/tmp/order";
        // ready tells the parent that the first child holds the mount; started tells the first
        // child that the second is about to mount, so the sleep overlaps the second child's wait.
        int ready[2], started[2];
        if (::pipe(ready) != 0 || ::pipe(started) != 0) return 1;
        pid_t first = ::fork();
        if (first == 0) {
            if (ORVABootMountPartition2() != 0) _exit(1);
            Append(order, "A+ ");
            (void)!::write(ready[1], "x", 1);
            char c;
            (void)!::read(started[0], &c, 1);
            ::usleep(200 * 1000);  // the second process blocks meanwhile
            Append(order, "A- ");
            ORVABootUnmount();
            _exit(0);
        }
        char c;
        // The second child is forked only after ready, so the first already holds the lock when it
        // tries.
        if (::read(ready[0], &c, 1) != 1) return 2;
        pid_t second = ::fork();
        if (second == 0) {
            Append(order, "B? ");
            (void)!::write(started[1], "x", 1);
            // Without the lock this mount would not wait, and would fail
            // on the busy mount point.
            if (ORVABootMountPartition2() != 0) _exit(1);
            Append(order, "B+ ");
            Append(order, "B- ");
            ORVABootUnmount();
            _exit(0);
        }
        if (WaitChild(first) != 0) return 3;
        if (WaitChild(second) != 0) return 4;
        // "B?" before "A-" shows the second child was running while the first held the mount, and
        // "B+" after "A-" shows its mount waited for the unmount.
        if (ReadText(order) != "A+ B? A- B+ B- ") return 5;
        if (!MountAt("/tmp/bootmnt").empty() || SemValue() != 1) return 6;
        return 0;
    }));
    // One lock and release per child, in turn.
    EXPECT_EQ(a.InstallFlagWrites(), "1010");
}

TEST(BootMount, FailedMountsLeaveNothingMountedAndTheLockFree) {
    struct Case {
        const char* name;
        std::function<void(sandbox::Appliance&)> setup;
        const char* record;  // expected record of boot_mount.cpp, "" for none
    } cases[] = {
        {"not ext2", [](sandbox::Appliance& a) { a.AddBlockDevice("/dev/orvaboot2", 4, ""); },
         "failed to mount boot device /dev/orvaboot2 /tmp/bootmnt (errno:"},
        {"no device", [](sandbox::Appliance&) {},
         "failed to mount boot device /dev/orvaboot2 /tmp/bootmnt (errno:"},
        // The mount point in "/tmp" is made by the program itself; the
        // ESP's with mkdir.
        {"mount point cannot be made",
         [](sandbox::Appliance& a) {
             // mkdir is replaced by a script that succeeds without creating anything, and the
             // marker asks for a read-only /tmp, so the program's own creation of /tmp/bootmnt
             // fails.
             a.AddBootPartitions(8);
             a.InstallScript("/bin/mkdir", "#!/bin/sh\nexit 0\n");
             a.WriteFile("/tmp/readonly", "");
         },
         "failed to mkdir."},
        {"mkdir fails",
         [](sandbox::Appliance& a) {
             // The failing mkdir script and the /tmp/esp marker send this case to the ESP mount,
             // which is the one that uses mkdir.
             a.AddBootPartitions(8);
             a.InstallScript("/bin/mkdir", "#!/bin/sh\nexit 1\n");
             a.WriteFile("/tmp/esp", "");
         },
         "failed to mkdir."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sandbox::Appliance a;
        c.setup(a);
        EXPECT_EQ(0, a.Call([] {
            // The setup's marker files choose the path: /tmp/esp selects the ESP mount,
            // /tmp/readonly a read-only /tmp.
            const bool esp = ::access("/tmp/esp", F_OK) == 0;
            if (::access("/tmp/readonly", F_OK) == 0 &&
                ::mount(nullptr, "/tmp", nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
                return 9;
            // A failed mount must return -1 and must still give the lock back.
            if ((esp ? ORVABootMountESP(1) : ORVABootMountPartition2()) != -1) return 1;
            if (SemValue() != 1) return 2;
            // The callers' error paths unmount after a failed mount.
            if ((esp ? ORVABootMountESP(0) : ORVABootUnmount()) != 0) return 3;
            if (SemValue() != 1) return 4;
            if (!MountAt(esp ? "/boot/efi" : "/tmp/bootmnt").empty()) return 5;
            return 0;
        }));
        // Only the failed mount's lock and release are expected here; the unmount that follows,
        // with nothing mounted, adds no writes.
        EXPECT_EQ(a.InstallFlagWrites(), "10");
        if (*c.record) {
            EXPECT_TRUE(HasRecord(a, "boot_mount.cpp", c.record));
            // A single record is expected even though more than one file system type is tried.
            EXPECT_EQ(CountFrom(a, "boot_mount.cpp"), 1);
            // The record carries the errno of the last attempt. A kernel
            // without vfat answers that attempt with ENODEV, which shows
            // that vfat was tried after ext2.
            if (std::string(c.record).starts_with("failed to mount") && !KernelHasVfat()) {
                // On Linux ENODEV is 19, so the expected text ends "(errno:19)".
                EXPECT_TRUE(HasRecord(a, "boot_mount.cpp",
                                      std::string(c.record) + std::to_string(ENODEV) + ")"));
            }
        } else {
            EXPECT_EQ(CountFrom(a, "boot_mount.cpp"), 0);
        }
    }
}

TEST(BootMount, WithoutTheInstallEntryTheMountStillGoesAhead) {
    sandbox::Appliance a;
    a.AddBootPartitions(8);
    // Without this entry the lock cannot open its flag file and fails, yet the mount is expected
    // to proceed.
    a.RemoveKernelEntry("orva_install_flag");
    EXPECT_EQ(0, a.Call([] {
        if (ORVABootMountPartition2() != 0) return 1;
        if (MountAt("/tmp/bootmnt") != "/dev/orvaboot2 /tmp/bootmnt ext2") return 2;
        if (SemValue() != 1) return 3;  // the failed lock gave the semaphore back
        if (ORVABootUnmount() != 0) return 4;
        if (!MountAt("/tmp/bootmnt").empty() || SemValue() != 1) return 5;
        return 0;
    }));
    // The lock's failure shows up as a record from boot_lock.cpp.
    EXPECT_TRUE(HasRecord(a, "boot_lock.cpp", "failed to open /proc/sys/kernel/orva_install_flag"));
    // That failure must not be reported as a failed semaphore wait.
    for (auto& r : a.Syslog()) EXPECT_NE(r.text, "Wait fail");
}

TEST(BootMount, WaitEndedByARemovedSetLogsAndStillMounts) {
    sandbox::Appliance a;
    a.AddBootPartitions(8);
    EXPECT_EQ(0, a.Call([] {
        // held tells the parent the holder has the lock; done lets the holder exit only after the
        // waiter has finished.
        int held[2], done[2];
        if (::pipe(held) != 0 || ::pipe(done) != 0) return 1;
        pid_t holder = ::fork();
        if (holder == 0) {
            // Takes the lock only, so the partition stays free to mount.
            if (ORVABootLock() != 1) _exit(1);
            (void)!::write(held[1], "x", 1);
            char c;
            (void)!::read(done[0], &c, 1);
            _exit(0);
        }
        char c;
        if (::read(held[0], &c, 1) != 1) return 2;
        // The id is looked up only after held, when the holder has locked and the set exists.
        const int id = ::semget(kBootSemKey, 0, 0);
        if (id < 0) return 3;
        pid_t waiter = ::fork();
        if (waiter == 0) {
            // The wait fails when the set goes away; the mount goes ahead
            // without the lock, and its unmount finds no set to wait on.
            if (ORVABootMountPartition2() != 0) _exit(1);
            if (MountAt("/tmp/bootmnt") != "/dev/orvaboot2 /tmp/bootmnt ext2") _exit(2);
            if (ORVABootUnmount() != 0) _exit(3);
            _exit(MountAt("/tmp/bootmnt").empty() ? 0 : 4);
        }
        ::usleep(200 * 1000);
        int status = 0;
        // After 200 ms the waiter must still be blocked; waitpid with WNOHANG returns 0 while the
        // child runs.
        if (::waitpid(waiter, &status, WNOHANG) != 0) return 4;  // still waiting
        // Removing the set wakes the blocked semop with EIDRM.
        if (::semctl(id, 0, IPC_RMID) != 0) return 5;
        if (WaitChild(waiter) != 0) return 6;
        (void)!::write(done[1], "x", 1);
        if (WaitChild(holder) != 0) return 7;
        // The id is saved to a file so the check outside the call can build the expected log text.
        std::ofstream("/tmp/semid") << id;
        return 0;
    }));
    // With EIDRM being 43 on Linux, an id of 5 gives "semop fail semid 5 errno 43\n".
    const std::string semop =
        "semop fail semid " + a.ReadFile("/tmp/semid") + " errno " + std::to_string(EIDRM) + "\n";
    int semopFails = 0, waitFails = 0;
    for (auto& r : a.Syslog()) {
        semopFails += r.text == semop && r.severity == LOG_ERR;
        waitFails += r.text == "Wait fail" && r.severity == LOG_ERR;
    }
    // Exactly one of each: the waiter's failed wait, with nothing added by its later unmount.
    EXPECT_EQ(semopFails, 1);
    EXPECT_EQ(waitFails, 1);
    // Only the holder raised the count; the waiter took nothing.
    EXPECT_EQ(a.InstallFlagWrites(), "1");
}

TEST(BootMount, UnmountsWithoutAMountWaitForAnotherHoldersLock) {
    sandbox::Appliance a;
    a.AddBootPartitions(8);
    EXPECT_EQ(0, a.Call([] {
        // Before any set exists.
        if (ORVABootUnmount() != 0 || ORVABootUnmountPartition1() != 0 || ORVABootMountESP(0) != 0)
            return 1;
        // -1 means these unmounts created no set.
        if (SemValue() != -1) return 2;

        // held tells the parent the holder has mounted; go lets the holder unmount.
        int held[2], go[2];
        if (::pipe(held) != 0 || ::pipe(go) != 0) return 3;
        pid_t holder = ::fork();
        if (holder == 0) {
            if (ORVABootMountPartition2() != 0) _exit(1);
            (void)!::write(held[1], "x", 1);
            char c;
            (void)!::read(go[0], &c, 1);
            _exit(ORVABootUnmount());
        }
        char c;
        if (::read(held[0], &c, 1) != 1) return 4;
        // A process that holds nothing waits with its unmounts until the
        // holder is done: the holder's partition stays mounted meanwhile.
        pid_t stray = ::fork();
        if (stray == 0) {
            // Three rounds of all three unmount wrappers; each must wait behind the holder and
            // then return 0 with nothing of its own mounted.
            for (int i = 0; i < 3; ++i)
                if (ORVABootUnmount() != 0 || ORVABootUnmountPartition1() != 0 ||
                    ORVABootMountESP(0) != 0)
                    _exit(1);
            _exit(0);
        }
        ::usleep(300 * 1000);
        int status = 0;
        // After 300 ms the stray process must still be blocked in its first unmount.
        if (::waitpid(stray, &status, WNOHANG) != 0) return 5;
        if (MountAt("/tmp/bootmnt").empty()) return 6;
        if (SemValue() != 0) return 7;
        (void)!::write(go[1], "x", 1);
        // The holder exits with ORVABootUnmount's result, so 0 here means its unmount succeeded.
        if (WaitChild(holder) != 0) return 8;
        if (WaitChild(stray) != 0) return 9;
        if (!MountAt("/tmp/bootmnt").empty()) return 10;
        return SemValue() == 1 ? 0 : 11;
    }));
    // Only the holder's cycle appears; the stray unmounts write nothing.
    EXPECT_EQ(a.InstallFlagWrites(), "10");
}

}  // namespace

namespace {

// A writer killed while it held the lock: the kernel gives the semaphore
// back, but its mount stays (a mount made there without the lock looks the
// same, and is taken down the same way). The next mount clears it under the lock and
// mounts in its place; unmounting then leaves nothing behind.
TEST(BootMount, MountLeftByAWriterThatDiedIsClearedBeforeTheNextMount) {
    struct Case {
        const char* name;
        // The mount the writer makes before it is killed.
        std::function<int()> leave;  // the dead writer's mount
        std::function<int()> mount;
        std::function<int()> unmount;
        const char* mountPoint;
        const char* id;
    } cases[] = {
        {"partition 2 over partition 2", ORVABootMountPartition2, ORVABootMountPartition2,
         ORVABootUnmount, "/tmp/bootmnt", "two"},
        {"partition 2 over partition 1", ORVABootMountPartition1, ORVABootMountPartition2,
         ORVABootUnmount, "/tmp/bootmnt", "two"},
        {"ESP over the ESP", [] { return ORVABootMountESP(1); }, [] { return ORVABootMountESP(1); },
         [] { return ORVABootMountESP(0); }, "/boot/efi", "one"},
    };
    sandbox::Appliance a;
    a.AddBootPartitions(8);
    a.WriteBootFile(1, "id", "one");
    a.WriteBootFile(2, "id", "two");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(0, a.Call([&] {
            // The writer mounts and then kills itself with SIGKILL, so neither its unmount nor any
            // exit handler runs.
            const pid_t writer = ::fork();
            if (writer == 0) {
                if (c.leave() != 0) _exit(1);
                ::kill(::getpid(), SIGKILL);
            }
            if (WaitChild(writer) != 128 + SIGKILL) return 1;
            // The mount outlives the writer.
            if (MountAt(c.mountPoint).empty()) return 2;
            if (SemValue() != 1) return 3;

            if (c.mount() != 0) return 4;
            // The id shows the new partition is the one visible; in "partition 2 over partition 1"
            // it must read "two", not the dead writer's "one".
            if (ReadText((std::string(c.mountPoint) + "/id").c_str()) != c.id) return 5;
            if (c.unmount() != 0) return 6;
            // Nothing left at the mount point after the unmount shows the stale mount was removed,
            // not just covered.
            if (!MountAt(c.mountPoint).empty()) return 7;
            return SemValue() == 1 ? 0 : 8;
        }));
    }
}

}  // namespace
