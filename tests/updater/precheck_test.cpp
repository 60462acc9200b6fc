// The compatibility precheck run in the appliance sandbox: the strings file
// beside the program, the blocking checks in their order, the informing
// checks and the answer file "/tmp/customized_reason".
#include <sys/statfs.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ccc.h"
#include "log_checks.h"
#include "sandbox/appliance.h"
#include "updater.h"
#include "updater_precheck.h"
#include "updater_util.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

using sandbox::Appliance;
using log_checks::Contains;
using log_checks::ContainsPrefix;
using log_checks::CountPrefix;
using log_checks::Join;
using log_checks::MessagesOf;

// The default program and strings paths both sit under this directory, so a plain run finds its
// texts at texts/<language>/strings beside the program, as
// StringsFileBesideTheProgramInItsLanguage shows.
constexpr const char* kPatchDir = "/tmp/upd@te";
constexpr const char* kProgram = "/tmp/upd@te/updater";
constexpr const char* kStrings = "/tmp/upd@te/texts/enu/strings";
// The precheck's answer file. Tests read it back with Result() and compare it to Answer(...).
// Several tests first plant a stale answer here to see whether the run replaces it or leaves it.
constexpr const char* kResult = "/tmp/customized_reason";
constexpr const char* kPackageTool = "/usr/orva/bin/orvapkg";
// Per-tool state directory of the sandbox fakes. Canned answers live under it, as in SetCluster.
// Tests remove the subtree of one tool between cases so that ToolCalls counts only the calls of
// the next run.
constexpr const char* kToolState = "/run/orva-sandbox/tools";
// One row per volume, with its mount point second and its kind markers last. The LUN space check
// walks this table; OnlyInternalAndExpansionVolumesInNumberOrder shows which rows count.
constexpr const char* kVolumeTable = "/run/orvastorage/volumetab";
// JSON service config. SetLdapServer changes only its "auto_start" value, and the LDAP-on-pair
// check reads that value as the enabled state.
constexpr const char* kLdapDefault = "/usr/orva/etc/orvaservice.d/ldap-server.cfg";
// Exit code of the child when the precheck left memory behind.
constexpr int kLeaked = 99;

// Opening tag that the informing checks put before each listed package name. Item() builds the
// expected list entries from it.
constexpr const char* kItemOpen = "<li style=\"list-style-position: inside;\">";

using Texts = std::map<std::string, std::string>;

// One text per key the precheck looks up. Two of them carry a single "%s" that
// UPDTPrecheckFormatText fills in. Tests replace entries through WriteTexts or drop one through
// WithoutText.
Texts DefaultTexts() {
    return {
        {"hvs_incompatible_upgrade_suggest", "Stop the cluster's guests first."},
        {"not_enough_version", "Update to %s first."},
        {"full_volume_desc", "A volume is almost full."},
        {"ldap_with_duo_desc", "LDAP server on a pair."},
        {"not_supported_pkg_for_duo", "Remove %s from the pair."},
        {"block_new_gxm_dr_desc", "Disaster recovery runs."},
        {"incompatible_desc", "Incompatible:"},
        {"never_support_desc", "Never supported:"},
        {"update_to_suite3", "Update the suite."},
        {"update_to_suite3_and_replace_cloud", "Update the suite and replace the cloud."},
        {"hvs_will_enter_incompatible_after_update_desc", "The cluster becomes incompatible."},
    };
}

// Expected answer file: exactly these two keys in this order, each ending in a newline. For
// example, Answer("no", "x") gives "can_continue=no\nreason=x\n". Any other key left in an older
// file is expected to be gone.
std::string Answer(const std::string& canContinue, const std::string& reason) {
    return "can_continue=" + canContinue + "\nreason=" + reason + "\n";
}

// Builds one list entry. The shown text can be a display name that differs from the package id, as
// with the spaced names in EnabledPackagesAreListedUnderTheirHeadings.
std::string Item(const std::string& shown) { return kItemOpen + shown + "</li>"; }

// Fixture giving each test its own appliance with a freshly built patch and the default English
// strings. Helpers change the appliance's profile, marker files and package tree before Run, then
// NewMessages* and Result read what that run left.
class Precheck : public testing::Test {
protected:
    void SetUp() override {
        sandbox::PatchSpec spec;
        spec.dir = kPatchDir;
        spec.write_hda1 = false;
        // BuildPatch makes the patch directory anew, as VolumeSpaceForThePackages notes. That is
        // why the strings file is written only after it.
        a.BuildPatch(spec);
        WriteTexts(DefaultTexts());
    }

    // The map is copied into ordered pairs, so the keys reach the file in sorted order. Pass
    // another path to write a second language or a strings file at an unusual path.
    void WriteTexts(const Texts& texts, const std::string& path = kStrings) {
        std::vector<std::pair<std::string, std::string>> kv(texts.begin(), texts.end());
        a.WriteKeyValues(path, kv);
    }

    // Rewrites the whole file from the defaults minus one key, so any override written earlier in
    // the test is dropped too.
    void WithoutText(const std::string& key) {
        Texts texts = DefaultTexts();
        texts.erase(key);
        WriteTexts(texts);
    }

    // Runs the precheck in a child inside the appliance as the program at
    // program would after "-p" (and "-l language").
    int Run(const std::string& program = kProgram, const std::string& language = "enu") {
        // Everything the precheck reads from the global context is set inside the call. The value
        // the lambda returns is the exit code the test then compares.
        return a.Call([&] {
            UPDTContextInit(&g_updateContext);
            // Passing "%s" keeps a path containing '%' from being read as a format. snprintf cuts
            // an overlong path to the buffer and ends it with a NUL.
            std::snprintf(g_updateContext.programPath, sizeof(g_updateContext.programPath), "%s",
                          program.c_str());
            std::snprintf(g_updateContext.language, sizeof(g_updateContext.language), "%s",
                          language.c_str());
            // The tests expect 0 when nothing is reported. They expect 62 when anything blocks,
            // when any informing text is written, or when a required read fails.
            int rc = CheckPackageSizeFullVolume();
            // The child leaves past the exit-time leak check: run it here.
#if defined(__SANITIZE_ADDRESS__)
            if (__lsan_do_recoverable_leak_check() != 0) return kLeaked;
#endif
            return rc;
        });
    }

    std::string Result() { return a.Exists(kResult) ? a.ReadFile(kResult) : "<none>"; }

    // Log records since the last call of NewRecords, NewMessages or
    // NewMessagesOf.
    std::vector<sandbox::LogRecord> NewRecords() { return log_checks::RecordsSince(a, &seen_); }

    // Also called with its result ignored, just to move the mark past older records before a run.
    std::vector<std::string> NewMessages() { return MessagesOf(NewRecords()); }
    // Keeps only the records logged from the named source file, so records of other modules do not
    // disturb exact comparisons.
    std::vector<std::string> NewMessagesOf(const std::string& file) {
        return MessagesOf(NewRecords(), file);
    }

    // Starts from the current profile, so the pair and disaster-recovery settings survive. An
    // empty osName makes the version text use the default name, as in
    // OldSystemsGetTheVersionToReachFirst.
    void SetSystem(int major, int minor, int build, const std::string& osName = "") {
        sandbox::Profile p = a.profile();
        p.major = major;
        p.minor = minor;
        p.buildnumber = build;
        p.os_name = osName;
        a.SetProfile(p);
    }

    // A failover pair on which this node is active or passive.
    void SetPair(bool running, bool active = true) {
        // support_ha and runha move together, so "running" here means a pair that is both
        // supported and running.
        sandbox::Profile p = a.profile();
        p.support_ha = running;
        p.runha = running;
        a.SetProfile(p);
        // The answer of an earlier query is remembered in a marker file.
        a.Unlink("/tmp/.ha.not.running");
        // The active-role marker exists only for the active node of a running pair. Otherwise it
        // is removed so that an earlier case's marker does not carry over.
        if (running && active)
            a.WriteFile("/tmp/ha_role_active", "");
        else
            a.Unlink("/tmp/ha_role_active");
    }

    // Both remembered answers are removed so that the next run asks about disaster recovery anew
    // instead of reusing an earlier run's result.
    void SetDisasterRecovery(bool running) {
        sandbox::Profile p = a.profile();
        p.runsystemdr = running;
        a.SetProfile(p);
        a.Unlink("/tmp/.systemdr.running");
        a.Unlink("/tmp/.systemdr.not.running");
    }

    // Writes only INFO, which the fake package tool answers "version" from (see PackageToolFake).
    // The package is installed but not enabled.
    void InstallPackage(const std::string& name, const std::string& version = "1.0-0001") {
        a.WriteKeyValues("/var/packages/" + name + "/INFO", {{"package", name}, {"version", version}});
    }

    // An empty regular "enabled" file is what the informing checks take as enabled. A directory by
    // that name is not, as shown at the end of EnabledPackagesAreListedUnderTheirHeadings.
    void EnablePackage(const std::string& name) {
        InstallPackage(name);
        a.WriteFile("/var/packages/" + name + "/enabled", "");
    }

    // Only the auto_start value varies between "yes" and "no". The rest of the JSON stays fixed.
    void SetLdapServer(bool enabled) {
        a.WriteFile(kLdapDefault, std::string(R"({"auto_start": ")") + (enabled ? "yes" : "no") +
                                      R"(", "init_job_map": {"upstart": ["ldap-server"]}})");
    }

    // A virtual-machine cluster of the given size; the guest query answers
    // vmStop. The system build decides whether the update keeps it
    // compatible (below 23527 it does not).
    void SetCluster(const std::string& size, const std::string& vmStop = "0") {
        // "runccc=yes" is what makes the precheck ask the cluster at all. Without it,
        // ClusterHardCheck expects no cluster tool call.
        a.WriteKeyValues(CCC_INFO_CONF, {{"runccc", "yes"}});
        a.InstallFake("orvaccctool.pkg");
        // One canned answer per option of the fake cluster tool, ending in a newline. A size of
        // "1" means a lone node, which the cluster checks leave alone.
        a.WriteFile(std::string(kToolState) + CCC_TOOL + "/answer/--cluster-size", size + "\n");
        a.WriteFile(std::string(kToolState) + CCC_TOOL + "/answer/--is-all-vm-stop-in-cluster",
                    vmStop + "\n");
    }

    // Second arguments (package names) of the package tool's "version" calls.
    std::vector<std::string> PackageQueries() {
        // Collects names from the recorded calls of the fake package tool.
        std::vector<std::string> names;
        for (const auto& argv : a.ToolCalls(kPackageTool)) {
            // Every recorded call must have exactly three arguments; any other call shape fails
            // the test even though it is skipped below.
            EXPECT_EQ(argv.size(), 3u);
            if (argv.size() == 3 && argv[1] == "version") names.push_back(argv[2]);
        }
        return names;
    }

    // One appliance per test. Nothing it holds carries over between tests.
    Appliance a;
    // Count of log records already consumed. RecordsSince advances it, so each NewRecords returns
    // only what came after the previous one.
    size_t seen_ = 0;
};

// ----------------------------------------------------------------------------
// Start of the run: the failover pair's passive node, the strings file.

TEST_F(Precheck, NothingToReportAnswersYesWithAnEmptyReason) {
    // A stale answer with an extra key. The expected result shows the file is replaced as a whole,
    // not merged.
    a.WriteFile(kResult, "can_continue=no\nreason=left from before\nother=1\n");
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(Result(), Answer("yes", ""));
    std::vector<std::string> msgs = NewMessages();
    // The precheck logs its own result code. 0 here means nothing was reported.
    EXPECT_TRUE(Contains(msgs, "CheckPackageSizeFullVolume, err=0")) << Join(msgs);
    EXPECT_FALSE(Contains(msgs, "Inform user or block update flow")) << Join(msgs);
    // Nothing on the pair is asked without a pair.
    EXPECT_TRUE(a.ToolCalls(kPackageTool).empty());
}

// Passive node: exit 0 with the stale answer left untouched. Active node and no pair: the run
// answers "yes".
TEST_F(Precheck, PassiveNodeOfAPairAnswersNothing) {
    struct Case {
        bool pair;
        bool active;
        int exitCode;
        bool answered;
    } cases[] = {
        {true, false, 0, false},
        {true, true, 0, true},
        {false, false, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "pair " << c.pair << " active " << c.active);
        // Pair and role change per case while the blocking conditions stay the same.
        SetPair(c.pair, c.active);
        // Even a reason to block is not looked at on the passive node.
        SetDisasterRecovery(true);
        // The skip marker keeps disaster recovery from blocking, so the active and lone cases
        // reach the "yes" answer.
        a.WriteFile("/tmp/.skip_dr_upgrade_check", "");
        // A stale "no" answer shows whether this case's run rewrote the file.
        a.WriteFile(kResult, "can_continue=no\nreason=old\n");
        EXPECT_EQ(Run(), c.exitCode);
        EXPECT_EQ(Result(), c.answered ? Answer("yes", "") : "can_continue=no\nreason=old\n");
        // The pair's conflict check runs on the active node only.
        EXPECT_EQ(PackageQueries().size(), c.pair && c.active ? 4u : 0u);
        // Clears the recorded package-tool calls so the next case counts only its own queries. The
        // 4 expected for an active node matches the four packages in
        // PackagesThatConflictWithAPair.
        a.Remove(std::string(kToolState) + kPackageTool);
    }
}

TEST_F(Precheck, StringsFileBesideTheProgramInItsLanguage) {
    // Only the disaster-recovery text differs, so the reason shows which language's file was read.
    Texts german = DefaultTexts();
    german["block_new_gxm_dr_desc"] = "Notfallwiederherstellung laeuft.";
    WriteTexts(german, "/tmp/upd@te/texts/ger/strings");
    SetDisasterRecovery(true);

    struct Case {
        std::string program;
        std::string language;
        std::string cwd;
        int exitCode;
        std::string result;
        std::string missingPath;  // logged when the strings file is missing
    } cases[] = {
        {kProgram, "enu", "/", 62, Answer("no", "Disaster recovery runs.<br>"), ""},
        {kProgram, "ger", "/", 62, Answer("no", "Notfallwiederherstellung laeuft.<br>"), ""},
        {kProgram, "fre", "/", 62, "<none>", "/tmp/upd@te/texts/fre/strings"},
        // A program started by its bare name finds its texts in the working
        // directory.
        {"updater", "enu", kPatchDir, 62, Answer("no", "Disaster recovery runs.<br>"), ""},
        {"updater", "enu", "/", 62, "<none>", "./texts/enu/strings"},
        {"/usr/lib/orva-sandbox/updater", "enu", "/", 62, "<none>",
         "/usr/lib/orva-sandbox/texts/enu/strings"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program + " " + c.language + " in " + c.cwd);
        a.WriteFile(kResult, "can_continue=yes\nreason=old\n");
        // Moves the log mark so that this case's messages are checked alone.
        NewMessages();
        // Copies taken before the call, so the lambda captures plain strings by reference.
        const std::string cwd = c.cwd;
        const std::string program = c.program;
        const std::string language = c.language;
        // Uses a.Call directly instead of Run because the working directory must change first.
        // Exit 100 marks a failed chdir, which is distinct from the precheck's 62.
        int rc = a.Call([&] {
            if (::chdir(cwd.c_str()) != 0) return 100;
            UPDTContextInit(&g_updateContext);
            std::snprintf(g_updateContext.programPath, sizeof(g_updateContext.programPath), "%s",
                          program.c_str());
            std::snprintf(g_updateContext.language, sizeof(g_updateContext.language), "%s",
                          language.c_str());
            return CheckPackageSizeFullVolume();
        });
        EXPECT_EQ(rc, c.exitCode);
        // The old answer is removed in every case.
        EXPECT_EQ(Result(), c.result);
        std::vector<std::string> msgs = NewMessagesOf("updater_precheck.cpp");
        if (!c.missingPath.empty()) {
            // The failure record names the path it tried, followed by "[0x" and an error code.
            EXPECT_TRUE(ContainsPrefix(msgs, "Failed to get strings! " + c.missingPath + "[0x"))
                << Join(msgs);
        } else {
            EXPECT_TRUE(Contains(msgs, "Failed to upgrade due to some reason in Z7DR.")) << Join(msgs);
        }
    }
}

// Two ways the strings file must not be read: a directory at its path, and a path too long to
// hold.
TEST_F(Precheck, StringsFileMustBeARegularFileAtAPathThatFits) {
    SetDisasterRecovery(true);
    // A directory where the strings file should be.
    a.Remove(kStrings);
    // A directory at the strings path is rejected like a missing file: exit 62 and no answer.
    a.MakeDir(kStrings);
    a.WriteFile(kResult, "can_continue=yes\nreason=\n");
    EXPECT_EQ(Run(), 62);
    EXPECT_EQ(Result(), "<none>");
    EXPECT_TRUE(ContainsPrefix(NewMessages(), std::string("Failed to get strings! ") + kStrings));

    // A program directory so long that its strings path does not fit in
    // 1024 bytes: the path cut to fit would name another file, which is
    // there, but it is not read.
    std::string dir = "/tmp/" + std::string(200, 'd');
    // dir is 5 + 200 + 4 × 201 = 1009 bytes long. Appending "/texts/enu/strings" (18 bytes) gives
    // a 1027-byte path.
    for (int i = 0; i < 4; ++i) dir += "/" + std::string(200, 'd');
    const std::string full = dir + "/texts/enu/strings";
    // The first check makes sure the strings path overflows a 1024-byte buffer. The second makes
    // sure dir plus "/updater" and its NUL (1018 bytes) still fits as the program path.
    ASSERT_GT(full.size(), 1023u);
    ASSERT_LT(dir.size() + 9, 1023u);
    // The first 1023 bytes of the full path end in "/texts/enu/str". A valid strings file is
    // planted there; the precheck is expected to log that cut path and still not read it.
    const std::string cut = full.substr(0, 1023);
    a.Remove(kStrings);
    WriteTexts(DefaultTexts(), cut);
    EXPECT_EQ(Run(dir + "/updater"), 62);
    EXPECT_EQ(Result(), "<none>");
    EXPECT_TRUE(ContainsPrefix(NewMessages(), "Failed to get strings! " + cut + "[0x"));
}

// ----------------------------------------------------------------------------
// Blocking checks.

TEST_F(Precheck, BlockingChecksTakeTheFirstThatFires) {
    // Every blocking reason at once; each round removes the one that fired.
    SetSystem(6, 0, 7320);
    SetCluster("2", "2");
    a.WriteFile(kVolumeTable, "/dev/md2 /volume1 normal none loc-internal cnr-internal\n");
    a.AddVolume("/volume1", 64 << 20, sandbox::VolumeFs::kTmpfs);
    a.WriteFile("/volume1/@iSCSITrg/iscsi_lun.conf", "[lun-1]\nsize=1\n");
    SetPair(true);
    SetLdapServer(true);
    InstallPackage("StandbySite");
    SetDisasterRecovery(true);

    struct Round {
        std::string reason;
        std::string closing;
        std::function<void()> remove;
    } rounds[] = {
        {"Stop the cluster's guests first.", "hvs related check fail 2.",
         [&] { a.Unlink(CCC_INFO_CONF); }},
        {"Update to GXM 6.0-7321 first.", "Version not enough", [&] { SetSystem(6, 0, 15016); }},
        {"A volume is almost full.<br>[/volume1]",
         "Failed to pass free volume space hard check for iSCSI LUN updater.",
         [&] { a.Unlink(kVolumeTable); }},
        {"LDAP server on a pair.<br>", "Failed to check ldap server enable state.",
         [&] { SetLdapServer(false); }},
        {"Remove StandbySite from the pair.", "Failed to check if any conflict pkg exists.",
         [&] { a.Remove("/var/packages/StandbySite"); }},
        {"Disaster recovery runs.<br>", "Failed to upgrade due to some reason in Z7DR.",
         [&] { a.WriteFile("/tmp/.skip_dr_upgrade_check", ""); }},
    };
    // Rounds run in the order of the blocking checks: cluster, version, LUN volume space, LDAP,
    // conflicting packages, disaster recovery. Each run must report only the first check that
    // fires.
    for (Round& r : rounds) {
        SCOPED_TRACE(r.closing);
        // Discards older records so that this run's records can be filtered by source file.
        NewRecords();
        EXPECT_EQ(Run(), 62);
        EXPECT_EQ(Result(), Answer("no", r.reason));
        std::vector<sandbox::LogRecord> records = NewRecords();
        std::vector<std::string> msgs = MessagesOf(records, "updater_precheck.cpp");
        ASSERT_FALSE(msgs.empty());
        // The last record from the precheck file is the closing line of the check that blocked.
        EXPECT_EQ(msgs.back(), r.closing) << Join(msgs);
        // No informing check ran after a block.
        EXPECT_TRUE(MessagesOf(records, "updater_util_space.cpp").empty());
        // Removes this round's cause so the next run reaches the next check in the order.
        r.remove();
    }
    NewMessages();
    // With all six causes removed, the run reports nothing.
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(Result(), Answer("yes", ""));
}

// A cluster of more than one node on a build below 23527 runs the hard check on the guest answer:
// "1" and "2" block with their own log lines. "0" passes the hard check but leaves an informing
// note with exit 62. Any other answer logs an error and goes on to the same note.
TEST_F(Precheck, ClusterHardCheck) {
    struct Case {
        const char* name;
        std::string size;
        std::string vmStop;
        int build;
        int exitCode;
        std::string result;
        std::string record;  // of the precheck; empty: none expected
    } cases[] = {
        {"not healthy", "2", "1", 23526, 62, Answer("no", "Stop the cluster's guests first."),
         "hvs related check fail 1."},
        {"guests still run", "3", "2", 23526, 62, Answer("no", "Stop the cluster's guests first."),
         "hvs related check fail 2."},
        // An error of the hard check is logged and the run goes on; the
        // informing check then tells of the incompatible cluster.
        {"unknown guest answer", "2", "7", 23526, 62,
         Answer("yes", "The cluster becomes incompatible.<br>"), "Unknown error -1 when precheck"},
        {"guests stopped", "2", "0", 23526, 62,
         Answer("yes", "The cluster becomes incompatible.<br>"), ""},
        {"compatible", "2", "2", 23527, 0, Answer("yes", ""), ""},
        {"alone", "1", "2", 23526, 0, Answer("yes", ""), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 7.1 clears the version check, so only the build decides whether the cluster stays
        // compatible.
        SetSystem(7, 1, c.build);
        SetCluster(c.size, c.vmStop);
        NewMessages();
        EXPECT_EQ(Run(), c.exitCode);
        EXPECT_EQ(Result(), c.result);
        std::vector<std::string> msgs = NewMessagesOf("updater_precheck.cpp");
        if (!c.record.empty()) {
            EXPECT_TRUE(Contains(msgs, c.record)) << Join(msgs);
        }
        // An "Unknown error" record is allowed only in the case that expects it.
        EXPECT_FALSE(ContainsPrefix(msgs, "Unknown error") && c.record.empty()) << Join(msgs);
    }
    // Without "runccc" the cluster is not asked at all.
    a.Unlink(CCC_INFO_CONF);
    // Clears both the canned answers and the recorded calls of the cluster tool.
    a.Remove(std::string(kToolState) + CCC_TOOL);
    SetSystem(7, 1, 23526);
    // Reinstalls the fake with no answers, so any cluster query would still be recorded and make
    // ToolCalls non-empty.
    a.InstallFake("orvaccctool.pkg");
    EXPECT_EQ(Run(), 0);
    EXPECT_TRUE(a.ToolCalls(CCC_TOOL).empty());
}

TEST_F(Precheck, OldSystemsGetTheVersionToReachFirst) {
    // Each version range is told the next version to reach. Below 2.1 it is 2.1; 2.1 to 4.2 gets
    // 4.3; 4.3 up to any 4.x gets 5.0; 5.0 up to 5.2-5564 gets 5.2-5565; 5.2-5565 up to 6.0-7320
    // gets 6.0-7321. From 6.0-7321 up, there is no block.
    struct Case {
        int major, minor, build;
        std::string osName;
        std::string reason;  // empty: no block
    } cases[] = {
        {6, 0, 7320, "", "Update to GXM 6.0-7321 first."},
        {5, 2, 5565, "", "Update to GXM 6.0-7321 first."},
        {5, 2, 5564, "", "Update to GXM 5.2-5565 first."},
        {5, 0, 5000, "", "Update to GXM 5.2-5565 first."},
        {4, 99, 5000, "", "Update to GXM 5.0 first."},
        {4, 3, 3000, "", "Update to GXM 5.0 first."},
        {4, 2, 3000, "", "Update to GXM 4.3 first."},
        {2, 1, 1000, "", "Update to GXM 4.3 first."},
        {2, 0, 1000, "", "Update to GXM 2.1 first."},
        {6, 0, 7320, "OrvaOS", "Update to OrvaOS 6.0-7321 first."},
        {6, 0, 7321, "", ""},
        {7, 2, 64570, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.major << "." << c.minor << "-" << c.build);
        SetSystem(c.major, c.minor, c.build, c.osName);
        NewMessages();
        if (c.reason.empty()) {
            EXPECT_EQ(Run(), 0);
            EXPECT_EQ(Result(), Answer("yes", ""));
            continue;
        }
        EXPECT_EQ(Run(), 62);
        EXPECT_EQ(Result(), Answer("no", c.reason));
        std::vector<std::string> msgs = NewMessagesOf("updater_precheck.cpp");
        // The logged version is major × 100 + minor: 5.2 logs 502, and 4.99 logs 499.
        EXPECT_TRUE(Contains(msgs, "orgGXMVersion=" + std::to_string(c.major * 100 + c.minor)))
            << Join(msgs);
        EXPECT_TRUE(Contains(msgs, "Version not enough")) << Join(msgs);
    }
}

TEST_F(Precheck, OldSystemWithoutItsTextWritesAnEmptyBlockAndGoesOn) {
    SetSystem(6, 0, 7320);
    // Without its text the version block writes "no" with an empty reason. The run then goes on to
    // the informing checks.
    WithoutText("not_enough_version");
    NewMessages();
    // The later verdict replaces both keys.
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(Result(), Answer("yes", ""));
    std::vector<std::string> msgs = NewMessagesOf("updater_precheck_text.cpp");
    EXPECT_TRUE(ContainsPrefix(msgs, "Failed to find key [0x2000 file_get_key_value.cpp:"))
        << Join(msgs);

    // When the informing checks fail, the empty block is what stays.
    a.Unlink("/tmp/upd@te/VERSION");
    NewMessages();
    EXPECT_EQ(Run(), 62);
    EXPECT_EQ(Result(), Answer("no", ""));
    msgs = NewMessages();
    EXPECT_TRUE(Contains(msgs, "Failed to get patch info, errorNum = 7")) << Join(msgs);
    EXPECT_TRUE(Contains(msgs, "soft check failed")) << Join(msgs);
    EXPECT_FALSE(Contains(msgs, "Version not enough")) << Join(msgs);
}

TEST_F(Precheck, UnreadableSystemVersionEndsWithoutAnAnswer) {
    // Saved so the valid profile can be restored for the second half.
    sandbox::Profile p = a.profile();
    // An info file holding only support_ha makes the system-info read fail with errorNum 8. The
    // run ends with 62 before any answer is written.
    a.WriteKeyValues("/etc.defaults/orvainfo.conf", {{"support_ha", "no"}});
    NewMessages();
    EXPECT_EQ(Run(), 62);
    EXPECT_EQ(Result(), "<none>");
    std::vector<std::string> msgs = NewMessagesOf("updater_precheck.cpp");
    EXPECT_EQ(msgs, (std::vector<std::string>{"Failed to get system info, errorNum = 8",
                                              "Failed to parse version to update"}));

    // Bad numbers give 6.
    a.SetProfile(p);
    // Major version 0 is read but rejected, with errorNum 6 instead of 8.
    SetSystem(0, 50, 7000);
    NewMessages();
    EXPECT_EQ(Run(), 62);
    EXPECT_EQ(Result(), "<none>");
    msgs = NewMessagesOf("updater_precheck.cpp");
    EXPECT_EQ(msgs, (std::vector<std::string>{"Failed to get system info, errorNum = 6",
                                              "Failed to parse version to update"}));
}

// A tmpfs volume made to have exactly freeBytes available once the LUN files
// are in place.
class LunVolume : public Precheck {
protected:
    // Free bytes an unprivileged writer can use: block size × available blocks. A failed statfs
    // gives 0, which fails the exact comparison in ResizeTo.
    uint64_t Avail(const std::string& mountPoint) {
        struct statfs s {};
        if (::statfs(a.HostPath(mountPoint).c_str(), &s) != 0) return 0;
        return static_cast<uint64_t>(s.f_bsize) * s.f_bavail;
    }

    // Remounts the tmpfs with room for what is already used plus freeBytes, then asserts the
    // result is exact. For example, 8192 used bytes and freeBytes 104857600 remount with size
    // 104865792.
    void ResizeTo(const std::string& mountPoint, uint64_t freeBytes) {
        struct statfs s {};
        ASSERT_EQ(::statfs(a.HostPath(mountPoint).c_str(), &s), 0);
        // Counts what is not available to users (blocks - bavail), so files written earlier, such
        // as LUN configs, are kept inside the new size.
        const uint64_t used = static_cast<uint64_t>(s.f_bsize) * (s.f_blocks - s.f_bavail);
        sandbox::Result r = a.Run({"/bin/mount", "-o", "remount,size=" + std::to_string(used + freeBytes),
                                   mountPoint});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        ASSERT_EQ(Avail(mountPoint), freeBytes);
    }
};

TEST_F(LunVolume, NearlyFullVolumeWithALunBlocks) {
    // 100 MiB. A volume with exactly this much free blocks when it holds a LUN; one more 4096-byte
    // page passes.
    constexpr uint64_t kFull = 104857600;
    // A LUN is seen when either config file has a line starting with "[" at its first column. A
    // commented or indented bracket does not count, and without any such line the space is not
    // checked.
    struct Case {
        const char* name;
        uint64_t freeBytes;
        std::string trgFile;  // "@iSCSITrg/iscsi_lun.conf"; empty: absent
        std::string lunFile;  // "@iSCSI/LUN/iscsi_lun.conf"; empty: absent
        bool blocks;
    } cases[] = {
        {"exactly full, target file", kFull, "[lun-1]\nsize=10\n", "", true},
        {"exactly full, LUN file", kFull, "", "; luns\n[iSCSI LUN 2]\n", true},
        {"exactly full, no section in the target file, LUN file", kFull, "size=1\n", "[a]\n[b]\n",
         true},
        {"exactly full, no section anywhere", kFull, "size=1\n", "# [commented]\n  [indented]\n",
         false},
        {"exactly full, no LUN files", kFull, "", "", false},
        {"one page more", kFull + 4096, "[lun-1]\n", "[lun-2]\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both LUN directories are cleared so that each case has only its own files.
        a.Remove("/volume1/@iSCSITrg");
        a.Remove("/volume1/@iSCSI");
        // The table row and the volume are made on the first case only and reused afterwards.
        if (!a.Exists(kVolumeTable)) {
            a.WriteFile(kVolumeTable, "/dev/md2 /volume1 normal none loc-internal cnr-internal\n");
            a.AddVolume("/volume1", kFull, sandbox::VolumeFs::kTmpfs);
        }
        if (!c.trgFile.empty()) a.WriteFile("/volume1/@iSCSITrg/iscsi_lun.conf", c.trgFile);
        if (!c.lunFile.empty()) a.WriteFile("/volume1/@iSCSI/LUN/iscsi_lun.conf", c.lunFile);
        // Resizing happens after the LUN files are written, so their space is already counted in
        // "used".
        ResizeTo("/volume1", c.freeBytes);
        NewMessages();
        if (c.blocks) {
            EXPECT_EQ(Run(), 62);
            EXPECT_EQ(Result(), Answer("no", "A volume is almost full.<br>[/volume1]"));
            std::vector<std::string> msgs = NewMessagesOf("updater_precheck.cpp");
            EXPECT_EQ(msgs, (std::vector<std::string>{
                                "Out of free space for iSCSI LUN updater. root path: /volume1",
                                "Failed to pass free volume space hard check for iSCSI LUN updater."}));
        } else {
            EXPECT_EQ(Run(), 0);
            EXPECT_EQ(Result(), Answer("yes", ""));
        }
    }
}

TEST_F(LunVolume, OnlyInternalAndExpansionVolumesInNumberOrder) {
    // 100 MiB, the same limit as in NearlyFullVolumeWithALunBlocks.
    constexpr uint64_t kFull = 104857600;
    // The table's rows are read last to first; the volumes are taken by
    // number, whatever their kind.
    a.WriteFile(kVolumeTable,
                "/dev/sdq1 /volumeUSB1/usbshare normal none loc-usb cnr-other\n"
                "/dev/md4 /volume3 normal none loc-internal cnr-internal\n"
                "/dev/md3 /volumeX2 normal none loc-eunit cnr-eunit\n"
                "/dev/md5 /volume4 normal none loc-internal cnr-internal\n");
    // Each volume gets a LUN section and is sized to exactly the limit, so each of them would
    // block on its own.
    for (const char* v : {"/volumeUSB1/usbshare", "/volume3", "/volumeX2", "/volume4"}) {
        a.AddVolume(v, kFull, sandbox::VolumeFs::kTmpfs);
        a.WriteFile(std::string(v) + "/@iSCSITrg/iscsi_lun.conf", "[lun]\n");
        ResizeTo(v, kFull);
    }
    // The expansion volume numbered 2 is reported before volumes 3 and 4, whatever its row
    // position or kind.
    EXPECT_EQ(Run(), 62);
    EXPECT_EQ(Result(), Answer("no", "A volume is almost full.<br>[/volumeX2]"));

    // Freeing one page on the reported volume lets the next volume in number order be reported.
    ResizeTo("/volumeX2", kFull + 4096);
    EXPECT_EQ(Run(), 62);
    EXPECT_EQ(Result(), Answer("no", "A volume is almost full.<br>[/volume3]"));

    ResizeTo("/volume3", kFull + 4096);
    EXPECT_EQ(Run(), 62);
    EXPECT_EQ(Result(), Answer("no", "A volume is almost full.<br>[/volume4]"));

    // A USB share is never looked at.
    ResizeTo("/volume4", kFull + 4096);
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(Result(), Answer("yes", ""));
}

TEST_F(Precheck, LdapServerOnAnOldPair) {
    // Blocks only when all three hold: a running pair, build 15016 or below, and an enabled LDAP
    // service.
    struct Case {
        bool pair;
        int build;
        bool ldap;  // the service is enabled
        bool blocks;
    } cases[] = {
        {true, 15016, true, true},
        {true, 15017, true, false},
        {true, 15016, false, false},
        {false, 15016, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "pair " << c.pair << " build " << c.build << " ldap "
                                        << c.ldap);
        // Clears any remembered pair answer before SetPair sets the new state.
        a.Remove("/tmp/.ha.not.running");
        SetPair(c.pair);
        SetSystem(7, 0, c.build);
        SetLdapServer(c.ldap);
        NewMessages();
        if (c.blocks) {
            EXPECT_EQ(Run(), 62);
            EXPECT_EQ(Result(), Answer("no", "LDAP server on a pair.<br>"));
            EXPECT_EQ(NewMessagesOf("updater_precheck.cpp"),
                      (std::vector<std::string>{"Failed to check ldap server enable state."}));
        } else {
            EXPECT_EQ(Run(), 0);
            EXPECT_EQ(Result(), Answer("yes", ""));
        }
    }
}

TEST_F(Precheck, PackagesThatConflictWithAPair) {
    // The conflict table in the order the precheck asks about it and lists it.
    const std::vector<std::string> all = {"GuestHost", "StandbySite", "MailRelay-Server",
                                          "ScaleVolume"};
    struct Case {
        std::vector<std::string> installed;
        std::string reason;  // empty: no block
    } cases[] = {
        {{}, ""},
        {{"ScaleVolume", "GuestHost"}, "Remove GuestHost, ScaleVolume from the pair."},
        {{"MailRelay-Server"}, "Remove MailRelay-Server from the pair."},
        {all, "Remove GuestHost, StandbySite, MailRelay-Server, ScaleVolume from the pair."},
        // Installed is what the package tool says, not whether it is enabled.
        {{"Unrelated"}, ""},
    };
    // A running pair with this node active, so the conflict check runs in every case.
    SetPair(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        // Resets both the package tree and the recorded package-tool calls for this case.
        a.Remove("/var/packages");
        a.Remove(std::string(kToolState) + kPackageTool);
        for (const auto& p : c.installed) InstallPackage(p);
        NewMessages();
        if (c.reason.empty()) {
            EXPECT_EQ(Run(), 0);
            EXPECT_EQ(Result(), Answer("yes", ""));
        } else {
            EXPECT_EQ(Run(), 62);
            EXPECT_EQ(Result(), Answer("no", c.reason));
            EXPECT_EQ(NewMessagesOf("updater_precheck.cpp"),
                      (std::vector<std::string>{"Failed to check if any conflict pkg exists."}));
        }
        // Every package of the table is asked about, in table order.
        EXPECT_EQ(PackageQueries(), all);
    }
}

TEST_F(Precheck, DisasterRecoveryBlocksUnlessSkipped) {
    // Disaster recovery blocks unless the skip path exists. A file or a directory at that path
    // both skip.
    struct Case {
        bool running;
        const char* skip;  // "file", "dir" or null
        bool blocks;
    } cases[] = {
        {true, nullptr, true},
        {true, "file", false},
        {true, "dir", false},
        {false, nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.running << " " << (c.skip ? c.skip : "-"));
        // Clears any marker from the previous case so each case starts from the same state.
        a.Remove("/tmp/.systemdr.running");
        a.Remove("/tmp/.systemdr.not.running");
        a.Remove("/tmp/.skip_dr_upgrade_check");
        SetDisasterRecovery(c.running);
        if (c.skip && std::string(c.skip) == "file") a.WriteFile("/tmp/.skip_dr_upgrade_check", "");
        if (c.skip && std::string(c.skip) == "dir") a.MakeDir("/tmp/.skip_dr_upgrade_check");
        EXPECT_EQ(Run(), c.blocks ? 62 : 0);
        EXPECT_EQ(Result(), c.blocks ? Answer("no", "Disaster recovery runs.<br>") : Answer("yes", ""));
    }
}

TEST_F(Precheck, MissingTextsAreLoggedAndEmpty) {
    // Each case drops one text and triggers the check that uses it. The missing text is logged
    // with 0x2000 and used as empty. The DR reason then becomes "<br>", the conflict and cluster
    // reasons become empty, and a heading disappears before its items.
    struct Case {
        std::string key;
        std::function<void()> setUp;
        std::string result;
    } cases[] = {
        {"block_new_gxm_dr_desc", [&] { SetDisasterRecovery(true); }, Answer("no", "<br>")},
        {"not_supported_pkg_for_duo",
         [&] {
             SetPair(true);
             InstallPackage("GuestHost");
         },
         Answer("no", "")},
        {"hvs_incompatible_upgrade_suggest",
         [&] {
             SetSystem(7, 1, 23526);
             SetCluster("2", "1");
         },
         Answer("no", "")},
        {"never_support_desc", [&] { EnablePackage("SkyLocker"); },
         Answer("yes", Item("Sky Locker") + "<br>")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        // Resets to a state with no block at 7.2-64570, so only the case's own setUp decides the
        // answer.
        a.Remove("/var/packages");
        a.Unlink(CCC_INFO_CONF);
        SetPair(false);
        SetDisasterRecovery(false);
        SetSystem(7, 2, 64570);
        WithoutText(c.key);
        c.setUp();
        NewMessages();
        EXPECT_EQ(Run(), 62);
        EXPECT_EQ(Result(), c.result);
        std::vector<std::string> msgs = NewMessagesOf("updater_precheck_text.cpp");
        EXPECT_TRUE(ContainsPrefix(msgs, "Failed to find key [0x2000 ")) << Join(msgs);
    }
}

TEST_F(Precheck, TooLongTextIsLoggedAndEmpty) {
    Texts texts = DefaultTexts();
    // 512 bytes is one too many: the lookup fails with 0x0100 and the text is used as empty,
    // giving "<br>".
    texts["block_new_gxm_dr_desc"] = std::string(512, 'x');
    WriteTexts(texts);
    SetDisasterRecovery(true);
    EXPECT_EQ(Run(), 62);
    EXPECT_EQ(Result(), Answer("no", "<br>"));
    EXPECT_TRUE(ContainsPrefix(NewMessagesOf("updater_precheck_text.cpp"), "Failed to find key [0x0100 "));

    // The longest text that fits; "%s<br>" of it is cut to its 512 bytes.
    texts["block_new_gxm_dr_desc"] = std::string(511, 'x');
    WriteTexts(texts);
    EXPECT_EQ(Run(), 62);
    EXPECT_EQ(Result(), Answer("no", std::string(511, 'x')));
    // With 508 x's, "%s<br>" is cut to 511 characters: 508 x's and "<br".
    texts["block_new_gxm_dr_desc"] = std::string(508, 'x');
    WriteTexts(texts);
    EXPECT_EQ(Run(), 62);
    EXPECT_EQ(Result(), Answer("no", std::string(508, 'x') + "<br"));
}

// Texts of the strings file are formats for one argument; any other
// conversion they hold is shown as it stands.
TEST_F(Precheck, TextFormatsTakeOnlyTheirOneArgument) {
    Texts texts = DefaultTexts();
    // Only the first "%s" is filled and "%%" becomes "%". Every other conversion, and the lone
    // trailing "%", stays as text.
    texts["not_enough_version"] = "%d%n%s: %s %x 100%% %";
    texts["not_supported_pkg_for_duo"] = "%n%p %s%s";
    WriteTexts(texts);
    SetSystem(6, 0, 7320);
    EXPECT_EQ(Run(), 62);
    // The version argument fills the first "%s", and the second "%s" stays as text.
    EXPECT_EQ(Result(), Answer("no", "%d%nGXM 6.0-7321: %s %x 100% %"));

    SetSystem(7, 0, 20000);
    SetPair(true);
    InstallPackage("GuestHost");
    EXPECT_EQ(Run(), 62);
    // "%n%p " stays as text, and only the first of the two "%s" takes the package name.
    EXPECT_EQ(Result(), Answer("no", "%n%p GuestHost%s"));
}

TEST_F(Precheck, FailedAnswerWritesAreLoggedAndChangeNothing) {
    // The answer file cannot be removed nor written.
    a.MakeDir(kResult);
    SetDisasterRecovery(true);
    NewMessages();
    EXPECT_EQ(Run(), 62);
    std::vector<std::string> msgs = NewMessagesOf("updater_precheck_text.cpp");
    EXPECT_EQ(msgs.size(), 2u) << Join(msgs);
    // The DR block's answer is written as two keys, and each failed write is logged once.
    EXPECT_EQ(CountPrefix(msgs, "Failed to set key value [0x0900 file_set_key_value.cpp:"), 2u)
        << Join(msgs);

    // The version step does not log a failed "can_continue" write.
    SetDisasterRecovery(false);
    // Expected to log just one failed write, since the version step does not log its
    // "can_continue" failure.
    SetSystem(6, 0, 7320);
    EXPECT_EQ(Run(), 62);
    msgs = NewMessagesOf("updater_precheck_text.cpp");
    EXPECT_EQ(msgs.size(), 1u) << Join(msgs);
    EXPECT_EQ(CountPrefix(msgs, "Failed to set key value [0x0900 "), 1u) << Join(msgs);

    // Nothing to report: the exit code stays 0.
    SetSystem(7, 2, 64570);
    EXPECT_EQ(Run(), 0);
    msgs = NewMessagesOf("updater_precheck_text.cpp");
    EXPECT_EQ(CountPrefix(msgs, "Failed to set key value [0x0900 "), 2u) << Join(msgs);
    EXPECT_TRUE(a.Exists(kResult));
}

// ----------------------------------------------------------------------------
// Informing checks.

TEST_F(Precheck, EnabledPackagesAreListedUnderTheirHeadings) {
    struct Case {
        std::vector<std::string> enabled;
        std::string reason;
    } cases[] = {
        {{"ClockArchive"}, "Never supported:" + Item("Clock Archive") + "<br>"},
        {{"yNimbus"}, "Incompatible:" + Item("yNimbus") + "<br>"},
        {{"ThreatShield", "yNimbus", "Switchboard", "MarvelCrate"},
         "Incompatible:" + Item("MarvelCrate") + Item("yNimbus") + "<br>Never supported:" +
             Item("Switchboard") + Item("Threat Shield") + "<br>"},
        {{"TrafficSplit", "SkyLocker", "ClockArchive", "ThreatShield", "Switchboard"},
         "Never supported:" + Item("Switchboard") + Item("TrafficSplit") + Item("Clock Archive") +
             Item("Sky Locker") + Item("Threat Shield") + "<br>"},
        {{"SomethingElse"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        a.Remove("/var/packages");
        for (const auto& p : c.enabled) EnablePackage(p);
        NewMessages();
        // Any informing text makes the exit code 62, even though can_continue stays "yes".
        EXPECT_EQ(Run(), c.reason.empty() ? 0 : 62);
        EXPECT_EQ(Result(), Answer("yes", c.reason));
        EXPECT_EQ(Contains(NewMessages(), "Inform user or block update flow"), !c.reason.empty());
    }

    // Installed but not enabled, or "enabled" that is not a regular file.
    a.Remove("/var/packages");
    // Installed packages without an "enabled" file, or with a directory by that name, are not
    // listed.
    InstallPackage("MarvelCrate");
    InstallPackage("SkyLocker");
    a.MakeDir("/var/packages/SkyLocker/enabled");
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(Result(), Answer("yes", ""));
}

// Whatever the system's build (the default-mode check looks only at old
// systems).
TEST_F(Precheck, VolumeSpaceForThePackages) {
    struct Case {
        long long packageKB;
        // The run needs twice the package size. With 512 KB that is 1024 KB, exactly the 1 MiB
        // volume, and exactly equal counts as no room. 511 KB needs 1022 KB, which fits.
        bool noRoom;
    } cases[] = {
        {512, true},   // needs 1024 KB, the volume has exactly that: not more
        {511, false},  // needs 1022 KB
    };
    // A 1 MiB tmpfs volume: 1024 KB of space.
    a.AddVolume("/volume1", 1 << 20, sandbox::VolumeFs::kTmpfs);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.packageKB);
        sandbox::PatchSpec spec;
        spec.dir = kPatchDir;
        spec.write_hda1 = false;
        spec.packageextractsize = c.packageKB;
        a.BuildPatch(spec);  // the directory is made anew
        WriteTexts(DefaultTexts());
        NewMessages();
        // No room gives the informing text with "yes", exit 62 and err=-1 in the log.
        EXPECT_EQ(Run(), c.noRoom ? 62 : 0);
        EXPECT_EQ(Result(), Answer("yes", c.noRoom ? "A volume is almost full.<br>" : ""));
        std::vector<std::string> msgs = NewMessages();
        EXPECT_TRUE(Contains(msgs, c.noRoom ? "CheckPackageSizeFullVolume, err=-1"
                                            : "CheckPackageSizeFullVolume, err=0"))
            << Join(msgs);
    }
}

TEST_F(Precheck, OldSuiteVersionsGetANote) {
    struct Case {
        // A version below 3 gets a note, with a second form when the cloud package is installed.
        // "3.0.1", "0.9" and a non-numeric major get nothing. ".." logs a parse failure, a missing
        // key logs 0x2000, and a 40-byte version logs 0x0100; none of these adds a note.
        std::string version;  // empty: no "version" key
        bool cloud;
        std::string reason;
        std::string record;  // of the precheck, when one is expected
    } cases[] = {
        {"2.4-1234", false, "Update the suite.<br>", ""},
        {"2.4-1234", true, "Update the suite and replace the cloud.<br>", ""},
        {"1", false, "Update the suite.<br>", ""},
        {"3.0.1", false, "", ""},
        {"0.9", false, "", ""},
        {"abc.1", false, "", ""},
        {"..", false, "", "Failed to get Suite version from .."},
        {"", false, "", "Failed to get Suite version [0x2000 "},
        {std::string(40, '1'), false, "", "Failed to get Suite version [0x0100 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version + (c.cloud ? " cloud" : ""));
        a.Remove("/var/packages");
        // INFO without a "version" key, so the version lookup itself fails.
        if (c.version.empty())
            a.WriteKeyValues("/var/packages/Sheetwork/INFO", {{"package", "Sheetwork"}});
        else
            InstallPackage("Sheetwork", c.version);
        if (c.cloud) InstallPackage("DriveSync");
        NewMessages();
        EXPECT_EQ(Run(), c.reason.empty() ? 0 : 62);
        EXPECT_EQ(Result(), Answer("yes", c.reason));
        std::vector<std::string> msgs = NewMessagesOf("updater_precheck_inform.cpp");
        if (c.record.empty()) {
            // Without an expected failure, the only allowed record from the informing file is its
            // one summary line.
            EXPECT_TRUE(msgs.empty() || msgs == std::vector<std::string>{"Inform user or block update flow"})
                << Join(msgs);
        } else {
            EXPECT_TRUE(ContainsPrefix(msgs, c.record)) << Join(msgs);
        }
    }
    // The cloud package alone says nothing.
    a.Remove("/var/packages");
    // The cloud package changes only the wording of the suite note; on its own it adds nothing.
    InstallPackage("DriveSync");
    EXPECT_EQ(Run(), 0);
}

TEST_F(Precheck, AllInformingTextsInTheirOrder) {
    // Every informing check fires at once. They are expected in this order: incompatible packages,
    // never-supported packages, volume space, suite note, cluster note, with one summary record
    // for the whole run.
    SetSystem(7, 1, 23526);
    SetCluster("3", "0");
    EnablePackage("MarvelCrate");
    EnablePackage("ThreatShield");
    InstallPackage("Sheetwork", "2.0");
    // A 1 MiB volume too small for the default patch, which gives the volume-space text here.
    a.AddVolume("/volume1", 1 << 20, sandbox::VolumeFs::kTmpfs);
    NewMessages();
    EXPECT_EQ(Run(), 62);
    EXPECT_EQ(Result(), Answer("yes", "Incompatible:" + Item("MarvelCrate") + "<br>Never supported:" +
                                          Item("Threat Shield") + "<br>A volume is almost full.<br>"
                                          "Update the suite.<br>The cluster becomes incompatible.<br>"));
    std::vector<std::string> msgs = NewMessagesOf("updater_precheck_inform.cpp");
    EXPECT_EQ(msgs, (std::vector<std::string>{"Inform user or block update flow"}));
}

TEST_F(Precheck, UnreadablePatchVersionEndsWithoutAnAnswer) {
    EnablePackage("yNimbus");
    // A VERSION file holding only the major version fails with errorNum 9. The run ends with 62
    // and no answer, even though an enabled package would be listed.
    a.WriteKeyValues("/tmp/upd@te/VERSION", {{"majorversion", "7"}});
    NewMessages();
    EXPECT_EQ(Run(), 62);
    EXPECT_EQ(Result(), "<none>");
    std::vector<std::string> msgs = NewMessagesOf("updater_precheck_inform.cpp");
    EXPECT_EQ(msgs, (std::vector<std::string>{"Failed to get patch info, errorNum = 9",
                                              "soft check failed"}));
}

// ----------------------------------------------------------------------------
// The fake package tool the checks rely on.

TEST(PackageToolFake, VersionAnswersForInstalledPackagesOnly) {
    // Calls the fake package tool directly. Only "version <name>" for a package with an INFO file
    // answers with exit 0 and the version on one line.
    Appliance a;
    a.WriteKeyValues("/var/packages/GuestHost/INFO", {{"package", "GuestHost"}, {"version", "4.2-0101"}});
    sandbox::Result r = a.Run({kPackageTool, "version", "GuestHost"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "4.2-0101\n");
    EXPECT_EQ(a.Run({kPackageTool, "version", "ScaleVolume"}).exit_code, 1);
    // A name with a path in it is not taken as the installed package, so it exits 1.
    EXPECT_EQ(a.Run({kPackageTool, "version", "../packages/GuestHost"}).exit_code, 1);
    EXPECT_EQ(a.Run({kPackageTool, "version"}).exit_code, 1);
    // An unknown subcommand exits 255. A "version" call with no name exits 1.
    EXPECT_EQ(a.Run({kPackageTool, "list"}).exit_code, 255);
    // Every call is recorded, including the failed ones.
    EXPECT_EQ(a.ToolCalls(kPackageTool).size(), 5u);
}

// ----------------------------------------------------------------------------
// Formatting a localized text with its one argument.

TEST(PrecheckFormatText, OneStringArgumentAndNothingElse) {
    struct Case {
        const char* format;
        const char* arg;
        size_t size;
        const char* expected;
    } cases[] = {
        {"Update to %s first.", "GXM 6.0-7321", 64, "Update to GXM 6.0-7321 first."},
        {"%s", "abc", 64, "abc"},
        {"no argument", "abc", 64, "no argument"},
        {"", "abc", 64, ""},
        {"100%% of %s", "x", 64, "100% of x"},
        {"%s and %s", "x", 64, "x and %s"},
        {"%d %n %p %s", "x", 64, "%d %n %p x"},
        {"trailing %", "x", 64, "trailing %"},
        {"%%s %s", "x", 64, "%s x"},
        // Width and precision forms are not the argument: they stay text.
        {"[%-20s]", "x", 64, "[%-20s]"},
        {"[%.40s] %s", "x", 64, "[%.40s] x"},
        {"cut %s here", "argument", 10, "cut argum"},
        {"abc", "x", 1, ""},
        {"%s", "", 64, ""},
    };
    for (const Case& c : cases) {
        // One byte more than the largest size, so the byte at index size can be checked.
        char out[65];
        // Fills with '#' so that any byte written at or past size shows up.
        std::memset(out, '#', sizeof(out));
        UPDTPrecheckFormatText(out, c.size, c.format, c.arg);
        EXPECT_STREQ(out, c.expected) << c.format;
        // The byte at index size must still be '#': nothing may be written past the buffer's given
        // size.
        EXPECT_EQ(out[c.size], '#') << c.format << ": wrote past its size";
    }
}

}  // namespace
