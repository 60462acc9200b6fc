// The precheck mode (-p) of the updater program, run end to end in the
// appliance sandbox from an unpacked patch directory that carries the
// program and its strings files.
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "sandbox/appliance.h"

namespace {

constexpr const char* kUpdater = UPDATER_BINARY;
constexpr const char* kPatchDir = "/volume1/upd@te";
constexpr const char* kProgram = "/volume1/upd@te/updater";
constexpr const char* kResult = "/tmp/customized_reason";

// Builds the exact text expected in the answer file; for example, Answer("no", "X<br>") gives
// "can_continue=no\nreason=X<br>\n", so a stray or missing line fails the comparison.
std::string Answer(const std::string& canContinue, const std::string& reason) {
    return "can_continue=" + canContinue + "\nreason=" + reason + "\n";
}

// Matches a record only when the source file, the whole message and the LOG_ERR severity all
// agree; the prefix and source-only helpers below ignore severity.
bool HasRecord(sandbox::Appliance& a, const std::string& file, const std::string& message) {
    for (auto& r : a.Syslog())
        if (r.file == file && r.message == message && r.severity == LOG_ERR) return true;
    return false;
}

bool HasRecordPrefix(sandbox::Appliance& a, const std::string& file, const std::string& prefix) {
    for (auto& r : a.Syslog())
        if (r.file == file && r.message.starts_with(prefix)) return true;
    return false;
}

bool HasRecordFrom(sandbox::Appliance& a, const std::string& file) {
    for (auto& r : a.Syslog())
        if (r.file == file) return true;
    return false;
}

class PrecheckMode : public testing::Test {
protected:
    // Builds a patch at kPatchDir without hda1, carrying the host's updater, and gives English and
    // German strings different disaster-recovery texts so each case can tell which language was
    // read; no other language has strings.
    explicit PrecheckMode(bool networkInstall = false) : a(MakeOptions(networkInstall)) {
        sandbox::PatchSpec spec;
        spec.dir = kPatchDir;
        spec.write_hda1 = false;
        spec.updater_from_host = kUpdater;
        a.BuildPatch(spec);
        WriteTexts("enu", "Disaster recovery runs.");
        WriteTexts("ger", "Notfallwiederherstellung laeuft.");
    }

    // Static because it runs in the member initializer, before the appliance exists; only the
    // network-install fixture passes true.
    static sandbox::Options MakeOptions(bool networkInstall) {
        sandbox::Options o;
        o.network_install = networkInstall;
        return o;
    }

    // The block_new_gxm_dr_desc text is what appears, followed by "<br>", as the refusal reason in
    // the expected answers.
    void WriteTexts(const std::string& language, const std::string& drText) {
        a.WriteKeyValues(std::string(kPatchDir) + "/texts/" + language + "/strings",
                         {{"block_new_gxm_dr_desc", drText}, {"full_volume_desc", "Full."}});
    }

    // The program becomes argv[0] ahead of the given arguments, so callers pass only options; the
    // working directory matters for the relative-path case.
    sandbox::Result Run(std::vector<std::string> args, const std::string& program = kProgram,
                        const std::string& cwd = "/") {
        args.insert(args.begin(), program);
        sandbox::RunOptions opts;
        opts.cwd = cwd;
        return a.Run(args, opts);
    }

    std::string Result() { return a.Exists(kResult) ? a.ReadFile(kResult) : "<none>"; }

    // Removing both markers keeps one case's remembered answer from deciding the next case.
    void SetDisasterRecovery(bool running) {
        sandbox::Profile p = a.profile();
        p.runsystemdr = running;
        a.SetProfile(p);
        // An earlier answer is remembered in a marker file.
        a.Unlink("/tmp/.systemdr.running");
        a.Unlink("/tmp/.systemdr.not.running");
    }

    sandbox::Appliance a;
};

TEST_F(PrecheckMode, AnswersFromThePatchDirectory) {
    struct Case {
        std::vector<std::string> args;
        std::string program;
        std::string cwd;
        bool drRunning;
        int exitCode;
        std::string result;
    } cases[] = {
        {{"-p"}, kProgram, "/", false, 0, Answer("yes", "")},
        {{"-p"}, kProgram, "/", true, 62, Answer("no", "Disaster recovery runs.<br>")},
        {{"-l", "ger", "-p"}, kProgram, "/", true, 62,
         Answer("no", "Notfallwiederherstellung laeuft.<br>")},
        // The last -l wins; an empty one changes nothing.
        {{"-p", "-l", "ger", "-l", "enu", "-l", ""}, kProgram, "/", true, 62,
         Answer("no", "Disaster recovery runs.<br>")},
        // Started by a relative path from the patch directory.
        {{"-p"}, "./updater", kPatchDir, true, 62, Answer("no", "Disaster recovery runs.<br>")},
        // No strings in this language: nothing is answered.
        {{"-p", "-l", "fre"}, kProgram, "/", true, 62, "<none>"},
        // The precheck comes before the hooks.
        {{"-k", "pre", "-p"}, kProgram, "/", false, 0, Answer("yes", "")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args) + " as " + c.program);
        SetDisasterRecovery(c.drRunning);
        a.WriteFile(kResult, "can_continue=yes\nreason=from an earlier run\n");
        sandbox::Result r = Run(c.args, c.program, c.cwd);
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.exit_code, c.exitCode) << r.err;
        EXPECT_EQ(Result(), c.result);
        // Every case, refusing or silent, must log the start record at LOG_ERR.
        EXPECT_TRUE(HasRecord(a, "updater.cpp", "Start of the updater..."));
        // The precheck writes neither the progress nor the message file.
        EXPECT_FALSE(a.Exists("/tmp/update.progress"));
        EXPECT_FALSE(a.Exists("/tmp/update.message"));
    }
    // Checked once after the loop because only the "fre" case fails to read strings; the message
    // goes on past "[0x", so only its prefix is compared.
    EXPECT_TRUE(HasRecordPrefix(a, "updater_precheck.cpp",
                                "Failed to get strings! /volume1/upd@te/texts/fre/strings[0x"));
}

// With a pair supported and running but no active-role file, the node is passive: it exits 0 and
// leaves the old answer untouched although disaster recovery runs.
TEST_F(PrecheckMode, PassiveNodeOfAPairLeavesTheAnswerAlone) {
    sandbox::Profile p = a.profile();
    p.support_ha = true;
    p.runha = true;
    p.runsystemdr = true;
    a.SetProfile(p);
    a.WriteFile(kResult, "can_continue=no\nreason=old\n");
    sandbox::Result r = Run({"-p"});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(Result(), "can_continue=no\nreason=old\n");

    // The active node answers.
    a.WriteFile("/tmp/ha_role_active", "");
    // Once the active-role file exists, the disaster-recovery check applies and the run refuses
    // with 62.
    r = Run({"-p"});
    EXPECT_EQ(r.exit_code, 62);
    EXPECT_EQ(Result(), Answer("no", "Disaster recovery runs.<br>"));
}

// Markers a local user made in "/tmp" decide nothing (a pair-running marker
// would make this node a passive one and silence every check), and the
// answer is never written through a link found at its name.
TEST_F(PrecheckMode, WhatALocalUserPlantsInTmpDecidesNothing) {
    SetDisasterRecovery(true);
    a.WriteFile("/etc/root-owned", "root's own\n");
    a.Unlink(kResult);
    // Runs as an unprivileged user: 1 means a marker could not be created exclusively, 2 that the
    // link could not be made, so only 0 means everything was planted.
    ASSERT_EQ(a.CallAsUser([] {
                  for (const char* marker : {"/tmp/.ha.running", "/tmp/.skip_dr_upgrade_check",
                                             "/tmp/.systemdr.not.running"}) {
                      const int fd = ::open(marker, O_WRONLY | O_CREAT | O_EXCL, 0644);
                      if (fd < 0) return 1;
                      ::close(fd);
                  }
                  return ::symlink("/etc/root-owned", kResult) == 0 ? 0 : 2;
              }),
              0);
    sandbox::Result r = Run({"-p"});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 62) << r.err;
    EXPECT_EQ(Result(), Answer("no", "Disaster recovery runs.<br>"));
    EXPECT_EQ(a.ReadFile("/etc/root-owned"), "root's own\n");
    struct stat st{};
    // lstat rather than stat so a link left at the answer's name is seen as a link, not as its
    // target; the file must be a regular one owned by root.
    ASSERT_EQ(::lstat(a.HostPath(kResult).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
}

// Started with umask 000, the precheck's answer is still root's alone: a
// local user who could write it would flip the verdict.
TEST_F(PrecheckMode, AnswerOfARunStartedWithAnOpenUmaskIsNotWritableByOthers) {
    SetDisasterRecovery(true);
    a.Unlink(kResult);
    // "/bin/env" becomes argv[0], so env starts the shell, which sets the umask and then replaces
    // itself with the updater.
    const sandbox::Result r = Run({"/bin/sh", "-c", std::string("umask 000 && exec ") + kProgram + " -p"},
                                  "/bin/env");
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 62) << r.err;
    EXPECT_EQ(Result(), Answer("no", "Disaster recovery runs.<br>"));
    struct stat st{};
    ASSERT_EQ(::stat(a.HostPath(kResult).c_str(), &st), 0);
    // Neither group nor others may hold the write bit.
    EXPECT_EQ(st.st_mode & 0022, 0u) << std::oct << st.st_mode;
    EXPECT_EQ(a.CallAsUser([] {
                  const int fd = ::open(kResult, O_WRONLY);
                  if (fd >= 0) ::close(fd);
                  // Only EACCES counts; a different failure would not show that permissions
                  // blocked the write.
                  return fd < 0 && errno == EACCES ? 0 : 1;
              }),
              0);
}

class PrecheckModeNetworkInstall : public PrecheckMode {
protected:
    PrecheckModeNetworkInstall() : PrecheckMode(true) {}
};

TEST_F(PrecheckModeNetworkInstall, IsIgnoredThere) {
    ASSERT_FALSE(a.Exists("/initrd"));
    SetDisasterRecovery(true);
    // No exit code is checked here; what matters is that nothing is answered and none of the
    // precheck's source files logs a record.
    sandbox::Result r = Run({"-p"});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(Result(), "<none>");
    EXPECT_FALSE(HasRecordFrom(a, "updater_precheck.cpp"));
    EXPECT_FALSE(HasRecordFrom(a, "updater_precheck_inform.cpp"));
    EXPECT_FALSE(HasRecordFrom(a, "updater_precheck_text.cpp"));
}

}  // namespace
