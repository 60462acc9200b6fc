// Shell command lines and unmounts, in the appliance sandbox.
#include <syslog.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sandbox/appliance.h"
#include "updater.h"

namespace {

// Keeps the order that Syslog() returns and matches on the source file name only, so records of
// every severity from that file are included.
std::vector<sandbox::LogRecord> RecordsFrom(sandbox::Appliance& a, const std::string& file) {
    std::vector<sandbox::LogRecord> out;
    for (auto& r : a.Syslog())
        if (r.file == file) out.push_back(r);
    return out;
}

TEST(UpdaterExecute, ExitStatusDecidesTheResultAndFailuresAreLogged) {
    sandbox::Appliance appliance;
    int rc = appliance.Call([] {
        int ok = UPDTExecute("echo done > /tmp/ran");
        int failed = UPDTExecute("exit 1");
        int nul = UPDTExecute(nullptr);
        // Each check sets its own bit, so 7 means all three held and a missing bit shows which one
        // failed. For example, 5 means that "exit 1" was not reported as -1.
        return (ok == 0 ? 1 : 0) | (failed == -1 ? 2 : 0) | (nul == -1 ? 4 : 0);
    });
    EXPECT_EQ(rc, 7);
    EXPECT_EQ(appliance.ReadFile("/tmp/ran"), "done\n");

    auto records = RecordsFrom(appliance, "updater_execute.cpp");
    // Only the failing command logs. The successful run and the null command leave no record from
    // this source file, so exactly one record is expected.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].severity, LOG_ERR);
    EXPECT_NE(records[0].message.find("UPDTExecute("), std::string::npos);
    // 256 is the raw wait status of a shell that exited with 1, since the exit code sits in the
    // high byte (1 << 8). The record therefore shows the status before it is decoded.
    EXPECT_NE(records[0].message.find("): failed to execute cmd=[exit 1], ret = 256"),
              std::string::npos)
        << records[0].message;
}

TEST(UpdaterExecute, CommandKilledBySignalIsAFailure) {
    sandbox::Appliance appliance;
    int rc = appliance.Call([] { return UPDTExecute("kill -KILL $$") == -1 ? 0 : 1; });
    EXPECT_EQ(rc, 0);
    auto records = RecordsFrom(appliance, "updater_execute.cpp");
    ASSERT_EQ(records.size(), 1u);
    // A shell killed by SIGKILL has the signal number in the low bits of its raw wait status. The
    // record shows that 9 unchanged.
    EXPECT_NE(records[0].message.find("ret = 9"), std::string::npos) << records[0].message;
}

// The parameter becomes g_updateContext.networkInstall. The instantiation below runs every case
// once with false and once with true.
class UpdaterUmount : public testing::TestWithParam<bool> {};

// The unmount command runs with the mount point as one argument, whatever
// the mount point's name holds.
TEST_P(UpdaterUmount, RunsTheUnmountCommandWithThePathAsOneWord) {
    const bool networkInstall = GetParam();
    sandbox::Appliance appliance;
    // The fake umount writes each argument on its own line and closes each call with "---". It
    // exits 3, which shows both how the arguments were split and that the command's exit status is
    // returned.
    appliance.InstallScript("/bin/umount",
                            "#!/bin/sh\n"
                            "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> /tmp/umount.calls\n"
                            "echo --- >> /tmp/umount.calls\n"
                            "exit 3\n");
    int rc = appliance.Call([networkInstall] {
        UPDTContextInit(&g_updateContext);
        g_updateContext.networkInstall = networkInstall;
        int plain = UPDTUmount("/tmpRoot");
        // The path holds a space, a separator, quotes and a command substitution. Passed to the
        // shell unquoted, it would split into several arguments or create /tmp/pwned.
        int hostile = UPDTUmount("/mnt/a b;touch /tmp/pwned 'q' $(id)");
        return plain == 3 && hostile == 3 ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
    // The network install unmounts with -f, and the installed case unmounts with -R.
    const std::string flag = networkInstall ? "-f" : "-R";
    EXPECT_EQ(appliance.ReadFile("/tmp/umount.calls"),
              flag + "\n/tmpRoot\n---\n" + flag + "\n/mnt/a b;touch /tmp/pwned 'q' $(id)\n---\n");
    EXPECT_FALSE(appliance.Exists("/tmp/pwned"));
}

// The command line has 1024 bytes. One that does not fit is not run at all:
// cut short, it would name some other mount point ("/volume1" of
// "/volume1/..."), which the recursive unmount would then take down.
TEST_P(UpdaterUmount, CommandThatDoesNotFitIsNotRun) {
    const bool networkInstall = GetParam();
    sandbox::Appliance appliance;
    appliance.InstallScript("/bin/umount",
                            "#!/bin/sh\n"
                            "printf '%s\\n' \"$2\" >> /tmp/umount.calls\n"
                            "exit 0\n");
    // "/bin/umount -R " and "/bin/umount -f " take 15 bytes; the terminator one.
    const std::string fits = "/volume1/" + std::string(1023 - 15 - 9, 'a');
    const std::string tooLong = fits + "b";
    int rc = appliance.Call([&] {
        UPDTContextInit(&g_updateContext);
        g_updateContext.networkInstall = networkInstall;
        int longest = UPDTUmount(fits.c_str());
        int refused = UPDTUmount(tooLong.c_str());
        return (longest == 0 ? 0 : 1) | (refused == -1 ? 0 : 2);
    });
    EXPECT_EQ(rc, 0);
    // The fake records $2, which is the path because $1 is the flag. A single line proves that the
    // refused command never reached it.
    EXPECT_EQ(appliance.ReadFile("/tmp/umount.calls"), fits + "\n");
}

INSTANTIATE_TEST_SUITE_P(InstalledAndNetworkInstall, UpdaterUmount, testing::Bool());

TEST(UpdaterShellQuote, PlainWordsStayAndEverythingElseIsOneWord) {
    // '/' and '@' count as plain characters, so such a path goes through unquoted.
    EXPECT_EQ(UPDTShellQuote("/volume1/upd@te"), "/volume1/upd@te");
    EXPECT_EQ(UPDTShellQuote(""), "''");
    EXPECT_EQ(UPDTShellQuote("a b"), "'a b'");
    EXPECT_EQ(UPDTShellQuote("a;rm -rf /"), "'a;rm -rf /'");
    // An embedded single quote closes the quoted word, is added as \', and the word is reopened.
    EXPECT_EQ(UPDTShellQuote("it's"), "'it'\\''s'");
}

}  // namespace
