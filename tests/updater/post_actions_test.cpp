// The closing actions of an update and the service reason reset, run inside
// the appliance sandbox with fake PostgreSQL service scripts and dump tool
// and real service configuration files.
#include <fcntl.h>
#include <sys/resource.h>
#include <csignal>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "progress_recorder.h"
#include "log_checks.h"
#include "sandbox/appliance.h"
#include "updater.h"

namespace {

using progress_test::Records;
using progress_test::Show;
using log_checks::kSuccessLine;
using log_checks::kUpdateLog;

// Source file name that the syslog helpers filter on by default.
constexpr const char* kSource = "updater_post_actions.cpp";
// The dump script's place in /tmp; tests check that it is gone after every run.
constexpr const char* kDumpScript = "/tmp/.@DDPGDUMP.sh";
// Backup folder that every run must remove, whether or not the dump worked.
constexpr const char* kBackup = "/volume1/orvab@ckup";
// Directory opened as the saved handle; /tmp/cwd must name it afterwards, which shows the actions
// returned to it.
constexpr const char* kStartDir = "/tmp/start";
constexpr const char* kS20 = "/usr/orva/etc.defaults/rc.sysv/S20pgsql.sh";
constexpr const char* kPgsql = "/usr/orva/etc.defaults/rc.sysv/pgsql.sh";

// Exact text the dump script must have, compared byte for byte with the copy the fake service
// takes at start; the blank before each newline is part of it. readlink of /var/services/pgsql,
// linked in SetUp, makes the dump land in /volume1/@database/pgsql.
const std::string kDumpScriptText =
    "#!/bin/sh \n"
    "_PGDATA=/var/services/pgsql \n"
    "PGDATA=\"`/usr/bin/readlink ${_PGDATA}`\" \n"
    "if [ -f /usr/orva/etc.defaults/rc.sysv/S20pgsql.sh ]; then \n"
    "\tPGSQL_SCRIPT=\"/usr/orva/etc.defaults/rc.sysv/S20pgsql.sh\" \n"
    "else \n"
    "\tPGSQL_SCRIPT=\"/usr/orva/etc.defaults/rc.sysv/pgsql.sh\" \n"
    "fi \n"
    "${PGSQL_SCRIPT} start \n"
    "/usr/bin/pg_dumpall -U postgres --disable-triggers -f ${PGDATA}/pgsql-32bit.sql > "
    "${PGDATA}/pg_upgrade_dump.log 2>&1 \n"
    "${PGSQL_SCRIPT} stop \n";

// A database service script: notes its call, keeps a copy of the dump
// script when started, and fails to stop when "/tmp/pg.fail" exists.
std::string ServiceScript(const std::string& name) {
    // Appends "name args" to /tmp/pg.calls. On start it copies the dump script, the only trace of
    // its text once the script is deleted. Stop exits 1 while /tmp/pg.fail exists; a false && test
    // does not end the script, so every other call reaches exit 0.
    return "#!/bin/sh\n"
           "echo \"" + name + " $*\" >> /tmp/pg.calls\n"
           "[ \"$1\" = start ] && cp /tmp/.@DDPGDUMP.sh /tmp/dump.copy\n"
           "[ \"$1\" = stop ] && [ -f /tmp/pg.fail ] && exit 1\n"
           "exit 0\n";
}

// Fake dump tool: notes its arguments and prints "dumped", which the script redirects into
// pg_upgrade_dump.log.
constexpr const char* kPgDumpall = "#!/bin/sh\necho \"pg_dumpall $*\" >> /tmp/pg.calls\necho dumped\n";

class PostActions : public testing::Test {
protected:
    // Builds the data directory, the /var/services/pgsql link to it, executable service scripts
    // under both names, a backup folder with one file, and the fake pg_dumpall.
    void SetUp() override {
        a.MakeDir(kStartDir);
        a.MakeDir(std::string(kBackup));
        a.WriteFile(std::string(kBackup) + "/zImage", "old zImage");
        a.MakeDir("/volume1/@database/pgsql");
        a.MakeDir("/var/services");
        a.Symlink("/volume1/@database/pgsql", "/var/services/pgsql");
        a.MakeDir("/usr/orva/etc.defaults/rc.sysv");
        a.WriteFile(kS20, ServiceScript("S20pgsql.sh"), 0755);
        a.WriteFile(kPgsql, ServiceScript("pgsql.sh"), 0755);
        a.InstallScript("/usr/bin/pg_dumpall", kPgDumpall);
    }

    // Sets only the build number; the other profile fields keep their defaults.
    void SetBuild(int build) {
        sandbox::Profile p;
        p.buildnumber = build;
        a.SetProfile(p);
    }

    // Runs the post-update actions with the saved directory opened from
    // savedPath, from the root directory. The result, with "cwd" noted in
    // "/tmp/cwd" afterwards.
    int Run(bool finishS, const std::string& savedPath = kStartDir) {
        mark_ = a.Syslog().size();
        return a.Call([&] {
            return progress_test::WithRecorder([&] {
                // Each run starts from a freshly initialized g_updateContext, so one case's state
                // does not reach the next.
                UPDTContextInit(&g_updateContext);
                RunOptions options{};
                options.finishS = finishS;
                UpdateRunState state;
                state.stage = 'C';
                // Opening a regular file read-only also succeeds, so a saved path that is not a
                // directory fails only inside UPDTPostActions.
                state.savedDir = ::open(savedPath.c_str(), O_RDONLY | O_CLOEXEC);
                // 100 marks a setup failure. Moving to "/" first makes a later return to the saved
                // directory observable in /tmp/cwd.
                if (state.savedDir < 0 || ::chdir("/") != 0) return 100;
                const int rc = UPDTPostActions(&g_updateContext, &options, &state);
                char cwd[256] = {};
                if (FILE* f = std::fopen("/tmp/cwd", "w")) {
                    // "?" is written when getcwd fails.
                    std::fputs(::getcwd(cwd, sizeof(cwd)) ? cwd : "?", f);
                    std::fclose(f);
                }
                // The handle was given back.
                if (state.savedDir != -1) return 101;
                return rc;
            });
        });
    }

    std::vector<std::string> Messages(const std::string& file = kSource) {
        return log_checks::MessagesSince(a, mark_, file);
    }
    bool Logged(const std::string& message, const std::string& file = kSource) {
        return log_checks::Contains(Messages(file), message);
    }
    // For messages whose tail varies, such as an error code after "[0x".
    bool LoggedPrefix(const std::string& prefix) {
        for (const auto& m : Messages())
            if (m.starts_with(prefix)) return true;
        return false;
    }
    std::vector<std::string> UpdateLog() { return log_checks::UpdateLogEvents(a); }
    // Empty when no database tool ran at all.
    std::string PgCalls() { return a.Exists("/tmp/pg.calls") ? a.ReadFile("/tmp/pg.calls") : ""; }

    sandbox::Appliance a;
    size_t mark_ = 0;
};

// Builds below 5874 run start, dump and stop; 5874 runs nothing, even with a leftover script,
// which is still removed. A stop that fails logs the dump failure, yet the result stays 0.
TEST_F(PostActions, DumpsTheDatabasesOfSystemsOlderThanBuild5874) {
    struct Case {
        std::string name;
        int build;
        bool finishS;
        bool s20 = true;      // the S20 service script exists
        bool dumpFails = false;
        bool leftover = false;  // a dump script is left from earlier
        std::string calls;      // calls of the database tools
    } cases[] = {
        {"5873", 5873, false, true, false, false,
         "S20pgsql.sh start\n"
         "pg_dumpall -U postgres --disable-triggers -f /volume1/@database/pgsql/pgsql-32bit.sql\n"
         "S20pgsql.sh stop\n"},
        {"5873 -s", 5873, true, true, false, false,
         "S20pgsql.sh start\n"
         "pg_dumpall -U postgres --disable-triggers -f /volume1/@database/pgsql/pgsql-32bit.sql\n"
         "S20pgsql.sh stop\n"},
        {"older service script", 3000, false, false, false, false,
         "pgsql.sh start\n"
         "pg_dumpall -U postgres --disable-triggers -f /volume1/@database/pgsql/pgsql-32bit.sql\n"
         "pgsql.sh stop\n"},
        {"dump fails", 5873, false, true, true, false,
         "S20pgsql.sh start\n"
         "pg_dumpall -U postgres --disable-triggers -f /volume1/@database/pgsql/pgsql-32bit.sql\n"
         "S20pgsql.sh stop\n"},
        {"5874", 5874, false, true, false, true, ""},
        {"5874 -s", 5874, true, true, false, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears each previous case's traces; the backup folder is recreated because every run
        // removes it.
        a.Unlink("/tmp/pg.calls");
        a.Unlink("/tmp/dump.copy");
        a.Unlink("/volume1/@database/pgsql/pg_upgrade_dump.log");
        a.Unlink(kUpdateLog);
        a.MakeDir(kBackup);
        SetBuild(c.build);
        // Without S20pgsql.sh the dump script falls back to pgsql.sh, as the "older service
        // script" calls show.
        if (!c.s20) a.Unlink(kS20);
        if (c.dumpFails) a.WriteFile("/tmp/pg.fail", "");
        if (c.leftover) a.WriteFile(kDumpScript, "left over");

        ASSERT_EQ(Run(c.finishS), 0);
        const char final = c.finishS ? 'S' : 'R';
        // Two progress records, both with the final stage letter and 0, whatever the dump did.
        EXPECT_EQ(progress_test::ReadRecords(a), (Records{{final, 0}, {final, 0}}));
        EXPECT_EQ(PgCalls(), c.calls);
        if (c.calls.empty()) {
            EXPECT_FALSE(a.Exists("/tmp/dump.copy"));
        } else {
            EXPECT_EQ(a.ReadFile("/tmp/dump.copy"), kDumpScriptText);
            EXPECT_EQ(a.ReadFile("/volume1/@database/pgsql/pg_upgrade_dump.log"), "dumped\n");
        }
        EXPECT_FALSE(a.Exists(kDumpScript));
        // The failure messages appear only in the case whose stop fails.
        EXPECT_EQ(LoggedPrefix("failed to dump database[0x"), c.dumpFails);
        EXPECT_EQ(Logged("Failed to dump pgsql database."), c.dumpFails);
        EXPECT_TRUE(Logged("==== Finish updater post-action ===="));
        EXPECT_TRUE(Logged(kSuccessLine));
        // The update log holds only the success line, even when the dump failed.
        EXPECT_EQ(UpdateLog(), std::vector<std::string>{kSuccessLine});
        // The backup folder goes whether the dump worked or not.
        EXPECT_FALSE(a.Exists(kBackup));
        EXPECT_EQ(a.ReadFile("/tmp/cwd"), kStartDir);

        // Restores the fixture for the next case: no stop failure, and the S20 script back in
        // place.
        a.Unlink("/tmp/pg.fail");
        a.WriteFile(kS20, ServiceScript("S20pgsql.sh"), 0755);
    }
}

TEST_F(PostActions, MissingBuildNumberSkipsTheDump) {
    // Without the VERSION file no build number can be read, so the dump is skipped and logged as
    // failed while the update still ends with 0.
    a.Unlink("/etc.defaults/VERSION");
    ASSERT_EQ(Run(false), 0);
    EXPECT_TRUE(Logged("Failed to get build number"));
    EXPECT_TRUE(Logged("Failed to dump pgsql database."));
    EXPECT_EQ(PgCalls(), "");
    EXPECT_EQ(progress_test::ReadRecords(a), (Records{{'R', 0}, {'R', 0}}));
    EXPECT_FALSE(a.Exists(kBackup));
}

// A dump script cut short (here by a file size limit, as by a full "/tmp")
// is not run: it would start the database and never stop it.
TEST_F(PostActions, DumpScriptThatCannotBeWrittenWholeIsNotRun) {
    // 5000 is below 5874, so a dump would be attempted.
    SetBuild(5000);
    mark_ = a.Syslog().size();
    const int rc = a.Call([&] {
        return progress_test::WithRecorder([&] {
            // The first 300 bytes reach the file: up to the line that starts
            // the database, without the one that stops it.
            ::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{300, 300};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 100;
            UPDTContextInit(&g_updateContext);
            RunOptions options{};
            UpdateRunState state;
            state.stage = 'C';
            // The handle is not checked here, and neither the result of 101 nor /tmp/cwd is
            // examined.
            state.savedDir = ::open(kStartDir, O_RDONLY | O_CLOEXEC);
            return UPDTPostActions(&g_updateContext, &options, &state);
        });
    });
    ASSERT_EQ(rc, 0);
    // No service or dump call was made, so the database was never started.
    EXPECT_EQ(PgCalls(), "");
    EXPECT_FALSE(a.Exists(kDumpScript));
    EXPECT_TRUE(LoggedPrefix("failed to create script for upgrading PostgreSQL ["));
    EXPECT_TRUE(Logged("Failed to dump pgsql database."));
    EXPECT_EQ(progress_test::ReadRecords(a), (Records{{'R', 0}, {'R', 0}}));
}

// The dump script's name lies in the shared "/tmp": whatever stands there
// is replaced, never written through.
TEST_F(PostActions, DumpScriptDoesNotFollowALinkLeftInItsPlace) {
    // 5000 makes the actions write the dump script over the link planted in its place.
    SetBuild(5000);
    a.WriteFile("/tmp/victim", "precious");
    a.Symlink("/tmp/victim", kDumpScript);
    ASSERT_EQ(Run(false), 0);
    EXPECT_EQ(a.ReadFile("/tmp/victim"), "precious");
    // The dump still ran, from a script with the full expected text.
    EXPECT_EQ(a.ReadFile("/tmp/dump.copy"), kDumpScriptText);
    EXPECT_FALSE(a.Exists(kDumpScript));
    EXPECT_FALSE(Logged("Failed to dump pgsql database."));
}

TEST_F(PostActions, SavedDirectoryThatCannotBeEnteredEndsWithTwo) {
    // 64570 is above 5874, so no dump takes place and only the return to the saved directory can
    // fail.
    SetBuild(64570);
    a.WriteFile("/tmp/not-a-directory", "");
    for (bool finishS : {false, true}) {
        SCOPED_TRACE(finishS);
        a.Unlink(kUpdateLog);
        // A regular file as the saved directory makes the actions return 2.
        ASSERT_EQ(Run(finishS, "/tmp/not-a-directory"), 2);
        const char final = finishS ? 'S' : 'R';
        // The second progress record carries -2 for the failed return.
        EXPECT_EQ(progress_test::ReadRecords(a), (Records{{final, 0}, {final, -2}}))
            << Show(progress_test::ReadRecords(a));
        // The success line is logged before the failure line, so success is recorded before the
        // return to the directory is tried.
        EXPECT_EQ(UpdateLog(), (std::vector<std::string>{kSuccessLine,
                                                          "Failed to accomplish the update! (errno = 2)"}));
        EXPECT_TRUE(Logged("Failed to accomplish the update! (errno = 2)", "updater_run_update.cpp"));
        // The working directory stays "/" because the return failed.
        EXPECT_EQ(a.ReadFile("/tmp/cwd"), "/");
    }
}

// ---- Service reason reset -------------------------------------------------

constexpr const char* kDefaultDir = "/usr/orva/etc/orvaservice.d";
// Directory of the per-service run-time files that the reset rewrites.
constexpr const char* kRuntimeDir = "/run/orvaservice/service";

// Removes all whitespace so JSON written with any layout compares equal; {"pause": "yes"} becomes
// {"pause":"yes"}. Blanks inside strings go too, and the expected values here have none.
std::string Compact(std::string text) {
    text.erase(std::remove_if(text.begin(), text.end(), [](unsigned char ch) { return std::isspace(ch); }),
               text.end());
    return text;
}

class ResetServiceReasons : public testing::Test {
protected:
    // Writes the default configuration with the package flag; a run-time file is written only for
    // non-empty text.
    void Service(const std::string& name, bool package, const std::string& runtime) {
        a.WriteFile(std::string(kDefaultDir) + "/" + name + ".cfg",
                    std::string(R"({"auto_start": "yes", "is_package": ")") + (package ? "yes" : "no") +
                        R"(", "init_job_map": {"upstart": [")" + name + R"("]}})");
        if (!runtime.empty()) a.WriteFile(Runtime(name), runtime);
    }
    static std::string Runtime(const std::string& name) {
        return std::string(kRuntimeDir) + "/" + name + ".cfg";
    }
    // Collects every syslog entry logged during the call, from any file, as "file message", so
    // stray messages from other files also make a comparison fail.
    std::vector<std::string> Reset(const std::string& build = "7135") {
        const size_t mark = a.Syslog().size();
        EXPECT_EQ(a.Call([&] {
            UPDTResetServiceReasons(build.c_str());
            return 0;
        }), 0);
        std::vector<std::string> out;
        const auto all = a.Syslog();
        for (size_t i = mark; i < all.size(); ++i) out.push_back(all[i].file + " " + all[i].message);
        return out;
    }

    sandbox::Appliance a;
};

// Package services lose every "gxm-upgrade" entry. A list left empty drops its "custom" key, as
// with bravo. Non-package services are unchanged, and no run-time file is created where none
// existed.
TEST_F(ResetServiceReasons, TakesTheUpgradeReasonOffPackageServices) {
    struct Svc {
        std::string name;
        bool package;
        std::string runtime;  // before; empty: no run-time file
        std::string after;    // compacted run-time file afterwards; empty: none
    } services[] = {
        {"alpha", true, R"({"custom": ["gxm-upgrade", "other"], "pause": "yes"})",
         R"({"pause":"yes","custom":["other"]})"},
        {"bravo", true, R"({"custom": ["gxm-upgrade"], "pause": "no"})", R"({"pause":"no"})"},
        {"charlie", false, R"({"custom": ["gxm-upgrade", "other"]})", R"({"custom":["gxm-upgrade","other"]})"},
        // The store reads a list without its repeated entries, so both go.
        {"delta", true, R"({"custom": ["gxm-upgrade", "x", "gxm-upgrade"]})", R"({"custom":["x"]})"},
        {"echo", true, R"({"custom": ["other"]})", R"({"custom":["other"]})"},
        {"foxtrot", true, "", ""},
    };
    for (const Svc& s : services) Service(s.name, s.package, s.runtime);

    const auto logs = Reset();
    for (const Svc& s : services) {
        SCOPED_TRACE(s.name);
        if (s.after.empty())
            EXPECT_FALSE(a.Exists(Runtime(s.name)));
        else
            EXPECT_EQ(Compact(a.ReadFile(Runtime(s.name))), s.after);
    }
    // Exactly one message, with the blank after the build number included.
    EXPECT_EQ(logs, std::vector<std::string>{std::string(kSource) + " Start reset reason for v.7135 "});
}

// Only a list of texts holds reasons; a service whose "custom" is something
// else is left as it is.
TEST_F(ResetServiceReasons, CustomThatIsNotAListIsLeftAlone) {
    Service("alpha", true, R"({"custom": "gxm-upgrade"})");
    Service("bravo", true, R"({"custom": ["gxm-upgrade", "kept"]})");
    const auto logs = Reset("7135");
    // Compared without Compact: a string "custom" is left byte for byte as written, while bravo is
    // still handled in the same run.
    EXPECT_EQ(a.ReadFile(Runtime("alpha")), R"({"custom": "gxm-upgrade"})");
    EXPECT_EQ(Compact(a.ReadFile(Runtime("bravo"))), R"({"custom":["kept"]})");
    EXPECT_EQ(logs, std::vector<std::string>{std::string(kSource) + " Start reset reason for v.7135 "});
}

// With no default directory, the start line comes first and an enumeration failure with a hex code
// follows; nothing else is checked.
TEST_F(ResetServiceReasons, WithoutServiceFilesNothingIsWritten) {
    a.Remove(kDefaultDir);
    const auto logs = Reset();
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(logs.front(), std::string(kSource) + " Start reset reason for v.7135 ");
    bool enumFailed = false;
    for (const auto& l : logs)
        if (l.starts_with(std::string(kSource) + " Failed to enum service [0x")) enumFailed = true;
    EXPECT_TRUE(enumFailed) << testing::PrintToString(logs);
}

}  // namespace
