// The updater program run end to end in the appliance sandbox: start
// records, usage, option errors and the modes the entry decides by itself.
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sandbox/appliance.h"

namespace {

constexpr const char* kUpdater = UPDATER_BINARY;

bool HasRecord(sandbox::Appliance& a, const std::string& file, const std::string& message,
               int severity = LOG_ERR) {
    for (auto& r : a.Syslog())
        if (r.file == file && r.message == message && r.severity == severity) return true;
    return false;
}

sandbox::Result RunUpdater(sandbox::Appliance& a, std::vector<std::string> args,
                           const std::string& cwd = "/") {
    args.insert(args.begin(), a.HostProgram(kUpdater));
    sandbox::RunOptions opts;
    opts.cwd = cwd;
    return a.Run(args, opts);
}

TEST(UpdaterEntry, UsagePrintsBannerAndNineLinesAfterTheStartRecords) {
    sandbox::Appliance appliance;
    sandbox::Result r = RunUpdater(appliance, {"-h"});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 0);

    std::string year = std::string(__DATE__).substr(std::strlen(__DATE__) - 4);
    size_t firstEnd = r.out.find('\n');
    ASSERT_NE(firstEnd, std::string::npos);
    EXPECT_NE(r.out.substr(0, firstEnd).find(year), std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(firstEnd + 1),
              "updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]\n"
              " -g: for group update\n"
              " -v: specify an avaible volume for upgrade task.\n"
              " -x: decompress hda1.tgz to OrvaUpgrade.tar, default to mv hda1.tgz to "
              "OrvaUpgrade.tar.gz\n"
              " -d: specify an upd@ter path and check version of system on disk.\n"
              " -a: check the recover patch is available or not.\n"
              " -k: execute pre/post hook\n"
              " -f: update factory partition.\n"
              " -b: update bios.\n");

    EXPECT_TRUE(HasRecord(appliance, "updater.cpp", "Start of the updater..."));
    EXPECT_NE(appliance.ReadFile("/var/log/orvaupdate.log").find("\tStart of the update...\n"),
              std::string::npos);
    EXPECT_FALSE(appliance.Exists("/tmp/update.progress"));
}

TEST(UpdaterEntry, OptionErrorsWriteTheProgressRecordAndEndWith255) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"-z"}, "updater: invalid option [?]"},
        {{"-v"}, "updater: invalid option [?]"},
        {{"-x", "-k", "middle"}, "updater: invalid option for -k [pre/post]"},
    };
    for (const Case& c : cases) {
        sandbox::Appliance appliance;
        sandbox::Result r = RunUpdater(appliance, c.args);
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.exit_code, 255) << testing::PrintToString(c.args);
        EXPECT_EQ(appliance.ReadFile("/tmp/update.progress"), "A:-21:      ");
        EXPECT_TRUE(HasRecord(appliance, "updater_options.cpp", c.message))
            << testing::PrintToString(c.args);
        EXPECT_TRUE(HasRecord(appliance, "updater.cpp", "Start of the updater..."));
    }
}

TEST(UpdaterEntry, FactoryAndBiosTakeTheSecondWordAsDirectory) {
    struct Case {
        std::vector<std::string> args;
    } cases[] = {
        {{"-s", "-f", "/x"}},  // "-f" is the second word: no such directory
        {{"-f/x"}},            // no second word at all
        {{"-b", "/no/such/dir"}},
        {{"-b/x"}},
    };
    for (const Case& c : cases) {
        sandbox::Appliance appliance;
        appliance.MakeDir("/x");
        sandbox::Result r = RunUpdater(appliance, c.args);
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.exit_code, 3) << testing::PrintToString(c.args);
        EXPECT_TRUE(HasRecord(appliance, "updater.cpp",
                              "fail to chdir, errno = 2, No such file or directory"))
            << testing::PrintToString(c.args);
        EXPECT_FALSE(appliance.Exists("/tmp/update.progress"));
    }
}

TEST(UpdaterEntry, DiskVersionCheckIsRefusedOnAnInstalledSystem) {
    sandbox::Appliance appliance;
    sandbox::Result r = RunUpdater(appliance, {"-d", "/volume1/upd@te"});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_TRUE(HasRecord(appliance, "updater.cpp", "Bad parameters: is network install: 0"));
    EXPECT_FALSE(appliance.Exists("/tmp/update.progress"));
}

TEST(UpdaterEntry, NetworkInstallRunsTheNcqScriptFirst) {
    sandbox::Options options;
    options.network_install = true;
    sandbox::Appliance appliance(options);
    ASSERT_FALSE(appliance.Exists("/initrd"));

    appliance.SetTool("/usr/orva/etc/rc.d/J30DisableNCQ.sh", 0);
    RunUpdater(appliance, {"-d", "/volume1/upd@te"});
    EXPECT_EQ(appliance.ToolCalls("/usr/orva/etc/rc.d/J30DisableNCQ.sh").size(), 1u);
    EXPECT_TRUE(HasRecord(appliance, "updater.cpp", "Disable NCQ done"));

    // A failing script is only noted by the shell-command runner.
    sandbox::Appliance failing(options);
    failing.SetTool("/usr/orva/etc/rc.d/J30DisableNCQ.sh", 1);
    RunUpdater(failing, {"-d", "/volume1/upd@te"});
    EXPECT_EQ(failing.ToolCalls("/usr/orva/etc/rc.d/J30DisableNCQ.sh").size(), 1u);
    EXPECT_FALSE(HasRecord(failing, "updater.cpp", "Disable NCQ done"));
}

// The modes that the options ask for are taken in a fixed order: the on-disk
// version check, then the recovery patch check, then (installed systems
// only) the precheck and the hooks.
TEST(UpdaterEntry, ModeChoiceFollowsItsOrder) {
    struct Case {
        bool networkInstall;
        std::vector<std::string> args;
        int exitCode;
    } cases[] = {
        {false, {"-p", "-a", "/mnt"}, 0},
        {false, {"-k", "pre", "-a", "/mnt"}, 0},
        {false, {"-a", "/mnt", "-d", "/volume1/upd@te"}, 255},
        {true, {"-a", "/mnt", "-p"}, 0},
        {true, {"-k", "post", "-a", "/mnt"}, 0},
        // No system disk: the on-disk check cannot mount it.
        {true, {"-a", "/mnt", "-d", "/volume1/upd@te"}, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args) + (c.networkInstall ? " network" : ""));
        sandbox::Options options;
        options.network_install = c.networkInstall;
        sandbox::Appliance appliance(options);
        sandbox::PatchSpec patch;
        patch.dir = "/mnt/.orva/patch";
        appliance.BuildPatch(patch);

        sandbox::Result r = RunUpdater(appliance, c.args);
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.exit_code, c.exitCode) << r.err;
        EXPECT_EQ(HasRecord(appliance, "updater.cpp", "Bad parameters: is network install: 0"),
                  !c.networkInstall && c.exitCode == 255);
        EXPECT_EQ(HasRecord(appliance, "updater.cpp", "fail to mount root partition at /tmpRoot"),
                  c.exitCode == 5);
    }
}

// What the program inherits from whoever starts it does not steer it: an
// ignored SIGCHLD (which would make every wait for a child report success)
// and the environment (PATH, other variables) of the starter. A failing hard
// pre-hook still stops the run, and the programs it runs see the fixed PATH
// and none of the starter's variables.
TEST(UpdaterEntry, InheritedSignalAndEnvironmentDoNotSteerTheRun) {
    sandbox::Appliance a;
    a.WriteKeyValues("/etc.defaults/VERSION", {{"buildnumber", "64570"}});
    a.WriteFile("/tmp/.ha.running", "");
    a.WriteFile("/tmp/ha_role_active", "");
    a.WriteFile("/var/packages/FailoverPair/INFO", "package=\"FailoverPair\"\n");
    // The pair tool records its environment and answers nothing: the
    // failover pair hook fails.
    a.InstallScript("/usr/orva/orvaha/sbin/orvaha", "#!/bin/sh\nenv > /run/pair-tool.env\nexit 1\n");
    a.MakeDir("/tmp/evil");
    const std::string updater = a.HostProgram(kUpdater);
    const int code = a.Call([&] {
        ::signal(SIGCHLD, SIG_IGN);
        ::setenv("PATH", "/tmp/evil:/usr/bin:/bin", 1);
        ::setenv("STARTER_ONLY", "1", 1);
        ::execl(updater.c_str(), updater.c_str(), "-k", "pre", static_cast<char*>(nullptr));
        return 127;
    });
    EXPECT_EQ(code, 255);
    EXPECT_TRUE(HasRecord(a, "updater_hook_run.cpp",
                          "upgrade flow is interruptted by hard type pre-hook, err=255"));
    const std::string env = a.ReadFile("/run/pair-tool.env");
    EXPECT_NE(env.find("PATH=/usr/sbin:/usr/bin:/sbin:/bin\n"), std::string::npos) << env;
    EXPECT_EQ(env.find("/tmp/evil"), std::string::npos) << env;
    EXPECT_EQ(env.find("STARTER_ONLY"), std::string::npos) << env;
}

}  // namespace
