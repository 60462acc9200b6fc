// The factory partition (the first boot partition): the hardware version,
// the per-model update behind -f and the special update of its loader files.
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "orva_boot.h"
#include "sandbox/appliance.h"
#include "support/boot_state.h"

namespace {

using orva::test::SemValue;
using orva::test::IsMounted;




// Messages of the records of one source file at one severity, in order.
std::vector<std::string> Messages(sandbox::Appliance& a, const std::string& file,
                                  int severity = LOG_ERR) {
    std::vector<std::string> out;
    for (auto& r : a.Syslog())
        if (r.file == file && r.severity == severity) out.push_back(r.message);
    return out;
}

// Each case sets or removes the orva_hw_version entry and checks the return code and the buffer
// text. The text is written to /tmp/hw because Call carries back only an int.
TEST(HwVersion, ReadsOneLineCutAtDashJ) {
    struct Case {
        const char* name;
        const char* entry;  // null: no entry
        int rc;
        std::string text;
    } cases[] = {
        {"cut at -j", "GXM4-j2\n", 0, "GXM4"},
        {"first -j", "GXM4-jx-j\n", 0, "GXM4"},
        {"kept with newline", "GXM4\n", 0, "GXM4\n"},
        {"one line only", "GXM4\nGXM5\n", 0, "GXM4\n"},
        {"cut to the buffer", "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789\n", 0,
         "ABCDEFGHIJKLMNOPQRSTUVWXYZ01234"},
        {"empty entry", "", -1, ""},
        {"no entry", nullptr, -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sandbox::Appliance a;
        if (c.entry)
            a.SetKernelEntry("orva_hw_version", c.entry);
        else
            a.RemoveKernelEntry("orva_hw_version");
        // Only the low byte survives Call (rc & 0xFF). The signed char cast turns 255 back into -1
        // for comparison with c.rc.
        EXPECT_EQ(c.rc, static_cast<signed char>(a.Call([] {
                      char buf[32];
                      // The 'X' fill shows that the function writes its own terminator. Without
                      // one, strlen would run into the X bytes and the file would not match. With
                      // this 32-byte buffer at most 31 characters are kept: the 36-character case
                      // keeps "ABC…01234".
                      std::memset(buf, 'X', sizeof(buf));
                      int rc = OLIBCHwVersionGet(buf, sizeof(buf));
                      if (rc == 0) {
                          int fd = ::open("/tmp/hw", O_WRONLY | O_CREAT | O_TRUNC, 0644);
                          (void)!::write(fd, buf, std::strlen(buf));
                          ::close(fd);
                      }
                      return rc & 0xFF;
                  })));
        if (c.rc == 0) {
            EXPECT_EQ(a.ReadFile("/tmp/hw"), c.text);
        }
    }
    sandbox::Appliance a;
    EXPECT_EQ(0, a.Call([] {
        char buf[4];
        // A null buffer or a zero size is refused with -1.
        return OLIBCHwVersionGet(nullptr, 32) == -1 && OLIBCHwVersionGet(buf, 0) == -1 ? 0 : 1;
    }));
}

TEST(FactoryUpdate, LogsTheModelAndWaitsForAnotherHoldersLock) {
    struct Case {
        const char* name;
        const char* entry;  // null: no entry
        const char* record;
    } cases[] = {
        {"dash j", "GXM4-j1\n", "This model GXM4 needs no factory upgrade"},
        {"newline kept", "GXM4\n", "This model GXM4\n needs no factory upgrade"},
        {"no entry", nullptr, "Failed to get HW version"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sandbox::Appliance a;
        if (c.entry)
            a.SetKernelEntry("orva_hw_version", c.entry);
        else
            a.RemoveKernelEntry("orva_hw_version");
        // A holder child takes the boot lock and reports it through the held pipe. It then waits
        // on the go pipe before unlocking, which keeps the lock busy while the factory update
        // starts.
        EXPECT_EQ(0, a.Call([] {
            int held[2], go[2];
            if (::pipe(held) != 0 || ::pipe(go) != 0) return 1;
            pid_t holder = ::fork();
            if (holder == 0) {
                if (ORVABootLock() != 1) _exit(1);
                (void)!::write(held[1], "x", 1);
                char ch;
                (void)!::read(go[0], &ch, 1);
                _exit(ORVABootUnlock() == 1 ? 0 : 1);
            }
            char ch;
            if (::read(held[0], &ch, 1) != 1) return 2;
            // The factory update's unmount waits while another process
            // holds the lock, and takes nothing from it.
            pid_t factory = ::fork();
            if (factory == 0) {
                // stop starts at 7, so the check below shows that the update itself wrote 0 into
                // it.
                int32_t stop = 7;
                _exit(ORVAFactoryUpdate(&stop) == 0 && stop == 0 ? 0 : 1);
            }
            ::usleep(300 * 1000);
            int status = 0;
            if (::waitpid(factory, &status, WNOHANG) != 0) return 3;
            if (SemValue() != 0) return 4;  // still the holder's
            (void)!::write(go[1], "x", 1);
            ::waitpid(holder, &status, 0);
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 5;
            ::waitpid(factory, &status, 0);
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 6;
            // Once both children have exited, the semaphore is back at 1, so the factory update
            // gave back whatever it took.
            return SemValue() == 1 ? 0 : 7;
        }));
        EXPECT_EQ(Messages(a, "orva_factory_update.cpp"), std::vector<std::string>{c.record});
        EXPECT_EQ(a.InstallFlagWrites(), "10");  // the holder's only
    }
}

TEST(FactoryUpdate, WithoutAPlaceForTheStopFlagReturns21) {
    sandbox::Appliance a;
    // A null stop pointer makes the update return 21 at once, with "Error parameter" logged and
    // nothing written to the install flag.
    EXPECT_EQ(21, a.Call([] { return ORVAFactoryUpdate(nullptr); }));
    EXPECT_EQ(Messages(a, "orva_factory_update.cpp"), std::vector<std::string>{"Error parameter"});
    EXPECT_EQ(a.InstallFlagWrites(), "");
}

TEST(FactoryUpdate, RunModeFEndsWithTheUpdatesResult) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int exitCode;
        const char* file;
        const char* record;
    } cases[] = {
        {"done", {"-f", "/tmp/patch"}, 0, "orva_factory_update.cpp",
         "This model GXM4 needs no factory upgrade"},
        {"no directory", {"-f", "/tmp/none"}, 3, "updater.cpp",
         "fail to chdir, errno = 2, No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sandbox::Appliance a;
        a.MakeDir("/tmp/patch");
        std::vector<std::string> argv = c.args;
        // The updater binary runs as "-f <dir>". A missing directory makes chdir fail with errno 2
        // and the program exit with 3.
        argv.insert(argv.begin(), a.HostProgram(UPDATER_BINARY));
        sandbox::Result r = a.Run(argv);
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.exit_code, c.exitCode);
        std::vector<std::string> records = Messages(a, c.file);
        EXPECT_NE(std::find(records.begin(), records.end(), c.record), records.end());
        EXPECT_EQ(a.InstallFlagWrites(), "");
        EXPECT_FALSE(a.Exists("/tmp/update.progress"));
    }
}

class FactorySpecialUpdate : public testing::Test {
protected:
    void SetUp() override {
        // Boot partition 1 gets an EFI/boot directory so that grub.conf has a place to go. It is
        // then unmounted, so the update must mount it itself.
        a_.AddBootPartitions(8);
        a_.MountBoot(1, "/run/p1");
        a_.MakeDir("/run/p1/EFI/boot");
        a_.UnmountBoot("/run/p1");
        a_.MakeDir("/tmp/patch");
        a_.WriteFile("/tmp/patch/rd.gz", "new ramdisk");
        a_.WriteFile("/tmp/patch/zImage", "new kernel");
        a_.WriteFile("/tmp/patch/grub.conf", "new loader");
    }

    // Runs the special update in the patch directory; its result, or 100 +
    // n when the lock or a mount was left behind.
    int Update() {
        // Result codes: 101 means chdir failed, 102 means /tmp/bootmnt was still mounted, and 103
        // means the semaphore was not back at 1. Otherwise the update's own result is returned,
        // cast back to signed char.
        return static_cast<signed char>(a_.Call([] {
            if (::chdir("/tmp/patch") != 0) return 101;
            int rc = ORVAFactorySpecialUpdate();
            if (IsMounted("/tmp/bootmnt")) return 102;
            if (SemValue() != 1) return 103;
            return rc & 0xFF;
        }));
    }

    std::vector<std::string> Retries() {
        return Messages(a_, "orva_factory_update.cpp", LOG_INFO);
    }

    // One info record per failed attempt, numbered 0 to 4, so five attempts are made before giving
    // up.
    const std::vector<std::string> kFiveRetries = {
        "failed to specially update factory partition, retry 0",
        "failed to specially update factory partition, retry 1",
        "failed to specially update factory partition, retry 2",
        "failed to specially update factory partition, retry 3",
        "failed to specially update factory partition, retry 4",
    };

    sandbox::Appliance a_;
};

TEST_F(FactorySpecialUpdate, CopiesTheLoaderFilesFromThePatchDirectory) {
    EXPECT_EQ(Update(), 0);
    EXPECT_EQ(a_.ReadBootFile(1, "rd.gz"), "new ramdisk");
    EXPECT_EQ(a_.ReadBootFile(1, "zImage"), "new kernel");
    EXPECT_EQ(a_.ReadBootFile(1, "EFI/boot/grub.conf"), "new loader");
    EXPECT_TRUE(Retries().empty());
    EXPECT_TRUE(Messages(a_, "orva_factory_update.cpp").empty());
    // "10" comes from the one successful attempt taking and releasing the lock once.
    EXPECT_EQ(a_.InstallFlagWrites(), "10");
}

TEST_F(FactorySpecialUpdate, MissingKernelFailsFiveAttempts) {
    a_.Unlink("/tmp/patch/zImage");
    EXPECT_EQ(Update(), -1);
    EXPECT_EQ(Retries(), kFiveRetries);
    EXPECT_EQ(Messages(a_, "orva_factory_update.cpp"),
              std::vector<std::string>(5, "Failed to update zImage on orvaboot1"));
    // What was copied before the failing copy stays.
    EXPECT_EQ(a_.ListBootFiles(1), (std::vector<std::string>{"EFI", "rd.gz"}));
    // Each of the five attempts takes and releases the lock, so "10" appears five times.
    EXPECT_EQ(a_.InstallFlagWrites(), "1010101010");
}

TEST_F(FactorySpecialUpdate, UnmountablePartitionFailsFiveAttemptsWithTheLockBalanced) {
    // With /dev/orvaboot1 unmountable, every attempt fails at the mount. Update's 102 and 103
    // checks confirm that no mount or lock is left behind.
    a_.AddBlockDevice("/dev/orvaboot1", 4, "");
    EXPECT_EQ(Update(), -1);
    EXPECT_EQ(Retries(), kFiveRetries);
    EXPECT_EQ(Messages(a_, "orva_factory_update.cpp"),
              std::vector<std::string>(5, "Failed to mount factory partition"));
    EXPECT_EQ(a_.InstallFlagWrites(), "1010101010");
}

}  // namespace
