// The virtual-machine cluster check, in the appliance sandbox with the
// cluster package's tools as fakes whose exit codes the tests script.
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ccc.h"
#include "log_checks.h"
#include "sandbox/appliance.h"

namespace {

using sandbox::Appliance;
using log_checks::Contains;
using log_checks::Join;

// Scripted answers for the fake tools live under this directory. Answer appends the tool's
// absolute path and then "/answer/<option>", so one tool's answers stay apart from another's.
// Reset deletes the whole directory.
constexpr const char* kToolState = "/run/orva-sandbox/tools";

// Each test gets its own Appliance. Before any test body runs, SetUp leaves the four fake package
// tools in place and sets build 23527 with fix 0. The version cases show that 23527:0 sits exactly
// on the default threshold, so the checks see a compatible version unless a test lowers the build.
class Ccc : public testing::Test {
protected:
    void SetUp() override {
        // These four names are the same list that Reset installs again. Cases that unlink a tool
        // therefore start the next case from the same set.
        for (const char* f : {"orvaccctool.pkg", "orvacccupgradeprepare.pkg",
                              "orvacccupgradeprepare-package.pkg", "orvacccguest.pkg"})
            a.InstallFake(f);
        // Build 23527 with fix 0 is compatible: the version cases show that 23526 gives 2 and
        // 23527 gives 0.
        SetVersion(23527, "0");
    }

    // Installed system's build and fix number (fix null: no such key).
    void SetVersion(int build, const char* fix) {
        // Only buildnumber and smallfixnumber ever change here. The major and minor keys keep
        // fixed values so the version file stays complete.
        std::vector<std::pair<std::string, std::string>> kv = {
            {"majorversion", "7"}, {"minorversion", "1"}, {"buildnumber", std::to_string(build)}};
        // Leaving the key out, rather than writing an empty value, is what lets the version cases
        // show that an absent fix number counts as 0.
        if (fix) kv.emplace_back("smallfixnumber", fix);
        a.WriteKeyValues("/etc.defaults/VERSION", kv);
    }

    // The exit code of a package tool for one option ("kill": dies by signal).
    void Answer(const std::string& tool, const std::string& option, const std::string& code) {
        // The code is written with a trailing newline. For example, Answer(CCC_TOOL,
        // "--cluster-size", "3") makes the fake exit 3 whenever it is called with that option. An
        // option without an answer keeps the fake's default.
        a.WriteFile(kToolState + tool + "/answer/" + option, code + "\n");
    }

    // First arguments of every call of a tool ("" for a call without one).
    std::vector<std::string> Calls(const std::string& tool) {
        std::vector<std::string> out;
        // argv[0] is the program itself, so argv[1] is the first argument. The size check turns a
        // call without arguments into "", which is how the preparation programs are shown to take
        // none.
        for (const auto& argv : a.ToolCalls(tool)) out.push_back(argv.size() > 1 ? argv[1] : "");
        return out;
    }

    // Log records since the last call of this helper.
    std::vector<sandbox::LogRecord> NewRecords() { return log_checks::RecordsSince(a, &seen_); }
    // This goes through NewRecords, so it also consumes the records it turns into messages.
    std::vector<std::string> NewMessages() { return log_checks::MessagesOf(NewRecords()); }

    // Back to a cluster of this host alone with compatible versions, every
    // tool in place and no calls recorded.
    void Reset() {
        // Dropping the state removes every scripted answer. The tools then fall back to their
        // defaults, which the Situation fields give as size 1 and all guests stopped (0).
        a.Remove(kToolState);
        // Both marker files go, so no earlier case's upgrading or forced state leaks into the next
        // one.
        a.Unlink(CCC_INCOMPATIBLE_UPGRADING);
        a.Unlink(CCC_FORCE_INCOMPATIBLE);
        // Cases unlink tools, so every fake is installed again.
        for (const char* f : {"orvaccctool.pkg", "orvacccupgradeprepare.pkg",
                              "orvacccupgradeprepare-package.pkg", "orvacccguest.pkg"})
            a.InstallFake(f);
        // A case may have rewritten the version file or unlinked it, so the compatible default is
        // written back.
        SetVersion(23527, "0");
        // Discarding the setup's records is why the checks can require that their own header is
        // the first new message.
        NewRecords();
    }

    // The sandboxed system. Call runs a lambda inside it and returns the lambda's result as an
    // exit status.
    Appliance a;
    // The number of log records already consumed by NewRecords.
    size_t seen_ = 0;
};

// The cases show how runccc is read. Quotes are stripped, spaces around "=" are allowed and the
// value matches "yes" in any case. A similar key such as runcc is ignored, and "yess" does not
// count.
TEST_F(Ccc, IsRunningOnlyWhenRuncccIsYes) {
    struct Case {
        const char* content;  // null: no file
        int running;
    } cases[] = {
        {nullptr, 0},
        {"runccc=\"no\"\n", 0},
        {"other=yes\n", 0},
        {"runccc=\n", 0},
        {"runccc=\"yes\"\n", 1},
        {"runccc = YES\n", 1},
        {"runccc=yes\nruncc=no\n", 1},
        {"runccc=yess\n", 0},
    };
    // The file is rewritten or removed on every pass, so each case sees only its own content.
    for (const Case& c : cases) {
        if (c.content)
            a.WriteFile(CCC_INFO_CONF, c.content);
        else
            a.Unlink(CCC_INFO_CONF);
        EXPECT_EQ(a.Call([] { return CCCIsRunning(); }), c.running)
            << (c.content ? c.content : "(no file)");
    }
    // A fresh appliance has no upgrading marker.
    EXPECT_EQ(a.Call([] { return CCCIsIncompatibleUpgrading(); }), 0);
    // An empty regular file is enough: only its presence is checked, not its content.
    a.WriteFile(CCC_INCOMPATIBLE_UPGRADING, "");
    EXPECT_EQ(a.Call([] { return CCCIsIncompatibleUpgrading(); }), 1);
    a.Remove(CCC_INCOMPATIBLE_UPGRADING);
    // A directory at the marker's path does not count, so the check asks for a regular file.
    a.MakeDir(CCC_INCOMPATIBLE_UPGRADING);  // not a regular file
    EXPECT_EQ(a.Call([] { return CCCIsIncompatibleUpgrading(); }), 0);
}

// The files are read with user and group id 0 even when the process runs
// with other effective ids, which are back in place afterwards.
TEST_F(Ccc, PrivilegeBracketReadsAsRootAndRestoresTheIds) {
    // Modes 0600 and 0700 leave the file and its directory to their owner (root), so other
    // effective ids cannot read them.
    a.WriteFile(CCC_INFO_CONF, "runccc=yes\n", 0600);
    a.WriteFile(CCC_INCOMPATIBLE_UPGRADING, "", 0600);
    ::chmod(a.HostPath("/usr/orva/etc/ccc").c_str(), 0700);
    // Records from the setup are dropped so the loop below sees only the two calls.
    NewRecords();

    // As root the bracket changes nothing and writes no record.
    EXPECT_EQ(a.Call([] { return CCCIsRunning() * 10 + CCCIsIncompatibleUpgrading(); }), 11);
    // No record may mention CriticalSection when the process already runs as root.
    for (const auto& r : NewRecords()) EXPECT_EQ(r.message.find("CriticalSection"), std::string::npos);

    // The real and saved ids stay 0 and only the effective ids become 65534. This lets the bracket
    // raise the effective ids back to 0.
    int rc = a.Call([] {
        // The group is changed before the user, while the effective uid is still 0. Exit 100 marks
        // a setup failure rather than a wrong answer.
        if (::setresgid(0, 65534, 0) != 0 || ::setresuid(0, 65534, 0) != 0) return 100;
        // Without the bracket the files are out of reach.
        if (::faccessat(AT_FDCWD, CCC_INFO_CONF, R_OK, AT_EACCESS) == 0) return 101;
        int running = CCCIsRunning();
        // The ids are checked after each call, so a call that leaves them raised is caught.
        bool idsBack = ::geteuid() == 65534 && ::getegid() == 65534;
        int upgrading = CCCIsIncompatibleUpgrading();
        idsBack = idsBack && ::geteuid() == 65534 && ::getegid() == 65534;
        // With running 1, upgrading 1 and the ids back in place, the result is 1*10 + 1 + 0 = 11.
        // Ids left wrong would add 50.
        return running * 10 + upgrading + (idsBack ? 0 : 50);
    });
    EXPECT_EQ(rc, 11);

    // Only records with the auth facility are kept. Each must be info severity and come from
    // ccc.cpp.
    std::vector<std::string> auth;
    for (const auto& r : NewRecords()) {
        if (r.facility != LOG_AUTH) continue;
        EXPECT_EQ(r.severity, LOG_INFO) << r.text;
        EXPECT_EQ(r.file, "ccc.cpp");
        auth.push_back(r.message);
    }
    // Enter: group, then user; leave: user 0 first (recorded), then the
    // group and the user back to 65534 (not recorded).
    std::vector<std::string> once = {"WARNING: setresgid(-1, 0, -1)", "WARNING: setresuid(-1, 0, -1)",
                                     "WARNING: setresuid(-1, 0, -1)"};
    // One bracket writes three records, and there are two calls, so the expected list is the three
    // records twice.
    std::vector<std::string> expected = once;
    expected.insert(expected.end(), once.begin(), once.end());
    EXPECT_EQ(auth, expected) << Join(auth);
}

// Here all three ids are 65534, so no saved root id remains and the bracket cannot raise them.
TEST_F(Ccc, PrivilegeBracketThatCannotTakeRootIsLoggedAndHarmless) {
    a.WriteFile(CCC_INFO_CONF, "runccc=yes\n", 0600);
    NewRecords();
    int rc = a.Call([] {
        // Setting real, effective and saved ids alike removes any way back to 0.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) return 100;
        // The file says yes, but it cannot be read, so the result is expected to be 0.
        int running = CCCIsRunning();
        // The failed bracket must leave the effective ids at 65534.
        return running + (::geteuid() == 65534 && ::getegid() == 65534 ? 0 : 50);
    });
    // 0 means not running and ids unchanged. 50 or 51 would mean the ids moved.
    EXPECT_EQ(rc, 0);
    std::vector<sandbox::LogRecord> records = NewRecords();
    std::vector<std::string> auth;
    for (const auto& r : records) {
        if (r.facility != LOG_AUTH) continue;
        // Failures of the bracket are logged at error severity.
        EXPECT_EQ(r.severity, LOG_ERR) << r.text;
        auth.push_back(r.message);
    }
    // Exactly two records are expected: the failed setresgid with its errno text, then the failure
    // to enter. No setresuid is attempted after the group change failed.
    EXPECT_EQ(auth, (std::vector<std::string>{"ERROR: setresgid(-1, 0, -1) [Operation not permitted]",
                                               "ERROR: ENTERCriticalSection"}))
        << Join(auth);
}

// CCCCheckVersionCompatible returns 0 for compatible and 2 for incompatible. An override is used
// only when both keys are present and non-empty, and quoted values are accepted. The build is
// compared first, then the fix number. For example, 23527:2 against 23527:3 gives 2, while 23526
// against 23000:0 gives 0.
TEST_F(Ccc, VersionCompatibilityAgainstThresholdAndOverride) {
    struct Case {
        int build;
        const char* fix;       // null: key absent
        const char* override;  // null: no override file
        bool overrideUsed;
        int expected;
        const char* note;
    } cases[] = {
        {23526, "9", nullptr, false, 2, "below the default threshold"},
        {23527, "0", nullptr, false, 0, "at the default threshold"},
        {23527, nullptr, nullptr, false, 0, "fix number absent counts as 0"},
        {23528, "0", nullptr, false, 0, "above"},
        {23527, "2", "vernum_compatible=23527\ncritnum_compatible=3\n", true, 2, "override: fix below"},
        {23527, "3", "vernum_compatible=23527\ncritnum_compatible=3\n", true, 0, "override: fix equal"},
        {23526, "0", "vernum_compatible=\"23000\"\ncritnum_compatible=\"0\"\n", true, 0, "override lowers"},
        {23600, "0", "vernum_compatible=24000\ncritnum_compatible=0\n", true, 2, "override raises"},
        {23526, "0", "vernum_compatible=23000\ncritnum_compatible=\n", false, 2, "empty fix: default"},
        {23526, "0", "vernum_compatible=\"\"\ncritnum_compatible=0\n", false, 2, "empty quoted build: default"},
        {23526, "0", "vernum_compatible=23000\n", false, 2, "one key missing: default"},
        {23526, "0", "critnum_compatible=0\n", false, 2, "other key missing: default"},
    };
    for (const Case& c : cases) {
        // A null fix leaves smallfixnumber out of the version file.
        SetVersion(c.build, c.fix);
        if (c.override)
            a.WriteFile(CCC_COMPATIBLE_OVERRIDE, c.override);
        else
            a.Unlink(CCC_COMPATIBLE_OVERRIDE);
        // Earlier records are dropped so the override message can only come from this call.
        NewRecords();
        EXPECT_EQ(a.Call([] { return CCCCheckVersionCompatible(); }), c.expected) << c.note;
        std::vector<std::string> msgs = NewMessages();
        bool used = false;
        // Only the message prefix marks the override as used, because the threshold follows it.
        for (const auto& m : msgs) used = used || m.starts_with("use compatibility.record.overwrite.qc");
        EXPECT_EQ(used, c.overrideUsed) << c.note << " " << Join(msgs);
    }

    // The override's record names the threshold it brings.
    a.WriteFile(CCC_COMPATIBLE_OVERRIDE, "vernum_compatible=23527\ncritnum_compatible=3\n");
    NewRecords();
    a.Call([] { return CCCCheckVersionCompatible(); });
    EXPECT_TRUE(Contains(NewMessages(), "use compatibility.record.overwrite.qc 23527:3"));

    // An override that is not a regular file is not looked at.
    a.Unlink(CCC_COMPATIBLE_OVERRIDE);
    // The path is made a directory, so no regular override file exists there.
    a.MakeDir(CCC_COMPATIBLE_OVERRIDE);
    SetVersion(23526, "0");
    // The getter must still report the default 23527:0, and build 23526 is then below it, giving
    // 2. The value 99 flags a getter that returned anything else.
    EXPECT_EQ(a.Call([] {
        int32_t b = 0, f = 0;
        return CCCGetCompatibleVersion(&b, &f) == 0 && b == 23527 && f == 0 ? CCCCheckVersionCompatible() : 99;
    }), 2);
}

TEST_F(Ccc, SystemBuildReadFailures) {
    // A build number too long for its 64-byte buffer cannot be read: the
    // numbers are unknown (1).
    a.WriteKeyValues("/etc.defaults/VERSION", {{"buildnumber", std::string(64, '7')}, {"smallfixnumber", "0"}});
    NewRecords();
    EXPECT_EQ(a.Call([] { return CCCCheckVersionCompatible(); }), 1);
    std::vector<std::string> msgs = NewMessages();
    ASSERT_FALSE(msgs.empty());
    // The failure record carries a hexadecimal code and the reader's source file name.
    EXPECT_TRUE(msgs.back().starts_with("Get buildnumber fail[0x0100 file_get_key_value.cpp:"))
        << Join(msgs);

    // An unreadable fix number counts as 0 and is logged.
    a.WriteKeyValues("/etc.defaults/VERSION", {{"buildnumber", "23527"}, {"smallfixnumber", std::string(16, '5')}});
    NewRecords();
    EXPECT_EQ(a.Call([] {
        int32_t b = -1, f = -1;
        return CCCGetSystemBuild(&b, &f) == 0 && b == 23527 && f == 0 ? 0 : 1;
    }), 0);
    msgs = NewMessages();
    ASSERT_FALSE(msgs.empty());
    EXPECT_TRUE(msgs.back().starts_with("Get smallfixnumber fail[0x0100 ")) << Join(msgs);

    // No version file at all.
    a.Unlink("/etc.defaults/VERSION");
    EXPECT_EQ(a.Call([] { return CCCCheckVersionCompatible(); }), 1);

    // Null arguments.
    NewRecords();
    // Each null argument that returns -1 sets one bit, so 15 means all four calls refused.
    EXPECT_EQ(a.Call([] {
        int32_t v = 0;
        return (CCCGetSystemBuild(nullptr, &v) == -1 ? 1 : 0) + (CCCGetSystemBuild(&v, nullptr) == -1 ? 2 : 0) +
               (CCCGetCompatibleVersion(nullptr, &v) == -1 ? 4 : 0) +
               (CCCGetCompatibleVersion(&v, nullptr) == -1 ? 8 : 0);
    }), 15);
    msgs = NewMessages();
    // Each refused call logs "error parameter" once, so four calls give four records.
    EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "error parameter"), 4) << Join(msgs);
}

// The override files lie in "/tmp": made by a local user they change no
// verdict (the user's threshold is not taken, the user's force marker does
// not make the version incompatible).
TEST_F(Ccc, OverridesOfAnotherUserChangeNoVerdict) {
    // Build 23526 is below the default threshold but above the user's 23000.
    SetVersion(23526, "0");
    // O_EXCL fails if the file already exists, so the override written here is surely the non-root
    // user's own.
    ASSERT_EQ(a.CallAsUser([] {
                  const int fd = ::open(CCC_COMPATIBLE_OVERRIDE, O_WRONLY | O_CREAT | O_EXCL, 0644);
                  if (fd < 0) return 1;
                  const char text[] = "vernum_compatible=23000\ncritnum_compatible=0\n";
                  // sizeof counts the terminating byte, so one is subtracted to write only the
                  // text.
                  const bool ok = ::write(fd, text, sizeof(text) - 1) == static_cast<ssize_t>(sizeof(text) - 1);
                  ::close(fd);
                  return ok ? 0 : 2;
              }),
              0);
    // The answer stays 2, so the user's threshold was not applied.
    EXPECT_EQ(a.Call([] { return CCCCheckVersionCompatible(); }), 2);
    EXPECT_FALSE(Contains(NewMessages(), "use compatibility.record.overwrite.qc 23000:0"));

    // With a compatible version, a two-member cluster and guests still running (2), only the force
    // marker could make the hard check return 2.
    SetVersion(23527, "0");
    Answer(CCC_TOOL, "--cluster-size", "2");
    Answer(CCC_TOOL, "--is-all-vm-stop-in-cluster", "2");
    ASSERT_EQ(a.CallAsUser([] {
                  const int fd = ::open(CCC_FORCE_INCOMPATIBLE, O_WRONLY | O_CREAT | O_EXCL, 0644);
                  return fd < 0 ? 1 : (::close(fd), 0);
              }),
              0);
    // The result is masked to one byte, as exit statuses are. 0 shows that the user's force marker
    // was ignored.
    EXPECT_EQ(a.Call([] { return CCCUpgradeHardCheck() & 0xFF; }), 0);
    // Root's own marker forces the verdict.
    a.Unlink(CCC_FORCE_INCOMPATIBLE);
    // The same marker written by root gives 2, matching the forced situation below.
    a.WriteFile(CCC_FORCE_INCOMPATIBLE, "");
    EXPECT_EQ(a.Call([] { return CCCUpgradeHardCheck() & 0xFF; }), 2);
}

// One situation of the cluster and what each check makes of it.
struct Situation {
    const char* name;
    bool upgrading = false;      // incompatible-upgrade marker
    bool force = false;          // force-incompatible marker
    bool tool = true;            // the cluster tool is installed
    const char* size = nullptr;  // "--cluster-size" exit (default: 1)
    const char* vmStop = nullptr;  // "--is-all-vm-stop-in-cluster" exit (default: 0)
    int build = 23527;           // installed build (fix number 0)
    // Expected result of the hard check. The value is compared after masking to one byte, so -1 is
    // checked as 255.
    int hard = 0;
    // Expected result of the soft check, compared the same way as hard.
    int soft = 0;
    // The first arguments of the tool calls, in call order. An empty list means the tool was never
    // called.
    std::vector<std::string> hardCalls;  // options given to the tool by the hard check
    const char* hardLog = nullptr;       // a record the hard check must write
    const char* softLog = nullptr;       // a record the soft check must write
};

// Taken together, these situations show the hard check's order. The upgrading marker ends it
// before any tool call, and a single member ends it after the size query. Otherwise a compatible
// version ends it, and only a forced or incompatible one leads to the guest query. That query's
// exit decides the hard result: 0 gives 0, 1 gives 1, 2 gives 2, 255 is skipped, and anything else
// gives -1. A size of 0 gives -1, while a size of 255 goes on to the guest query.
const Situation kSituations[] = {
    {.name = "already in an incompatible upgrade", .upgrading = true, .size = "3", .build = 1,
     .hard = 0, .soft = 0, .hardCalls = {},
     .hardLog = "Cluster is already under incompatible upgrading during pre-hardcheck",
     .softLog = "Cluster is already under incompatible upgrading during pre-softcheck"},
    {.name = "alone, although incompatible", .build = 1, .hard = 0, .soft = 0,
     .hardCalls = {"--cluster-size"}},
    {.name = "three members, compatible", .size = "3", .hard = 0, .soft = 0,
     .hardCalls = {"--cluster-size"},
     .hardLog = "Cluster has 3 member, need to check incompatible version",
     .softLog = "Cluster has 3 member, need to softcheck incompatible version"},
    {.name = "three members, incompatible, guests stopped", .size = "3", .build = 23526, .hard = 0,
     .soft = 1, .hardCalls = {"--cluster-size", "--is-all-vm-stop-in-cluster"},
     .hardLog = "New version GXM is INCOMPATIBLE"},
    {.name = "cluster not healthy", .size = "2", .vmStop = "1", .build = 23526, .hard = 1, .soft = 1,
     .hardCalls = {"--cluster-size", "--is-all-vm-stop-in-cluster"},
     .hardLog = "Cluster is not health during precheck"},
    {.name = "guests still run", .size = "2", .vmStop = "2", .build = 23526, .hard = 2, .soft = 1,
     .hardCalls = {"--cluster-size", "--is-all-vm-stop-in-cluster"},
     .hardLog = "Some vm are still running during precheck"},
    {.name = "old package for the guests", .size = "2", .vmStop = "255", .build = 23526, .hard = 0,
     .soft = 1, .hardCalls = {"--cluster-size", "--is-all-vm-stop-in-cluster"},
     .hardLog = "Old package version, skip check all vm stop"},
    {.name = "unknown guest answer", .size = "2", .vmStop = "7", .build = 23526, .hard = -1, .soft = 1,
     .hardCalls = {"--cluster-size", "--is-all-vm-stop-in-cluster"},
     .hardLog = "Unknown error 7 during precheck vm stop"},
    {.name = "guest query dies", .size = "2", .vmStop = "kill", .build = 23526, .hard = -1, .soft = 1,
     .hardCalls = {"--cluster-size", "--is-all-vm-stop-in-cluster"},
     .hardLog = "Unknown error -1 during precheck vm stop"},
    {.name = "forced incompatible", .force = true, .size = "2", .vmStop = "2", .hard = 2, .soft = 1,
     .hardCalls = {"--cluster-size", "--is-all-vm-stop-in-cluster"}},
    {.name = "old package for the size", .size = "255", .build = 23526, .hard = 0, .soft = 1,
     .hardCalls = {"--cluster-size", "--is-all-vm-stop-in-cluster"},
     .hardLog = "Old package version, skip check cluster size",
     .softLog = "Old package version, skip softcheck cluster size"},
    {.name = "size unknown", .size = "0", .build = 23526, .hard = -1, .soft = 1,
     .hardCalls = {"--cluster-size"}, .hardLog = "Failed to check cluster size",
     .softLog = "Failed to softcheck cluster size"},
    {.name = "size query dies", .size = "kill", .hard = 0, .soft = 0, .hardCalls = {"--cluster-size"},
     .hardLog = "Cluster has -1 member, need to check incompatible version"},
    {.name = "no tool, compatible", .tool = false, .hard = 0, .soft = 0},
    {.name = "no tool, incompatible", .tool = false, .build = 23526, .hard = -1, .soft = 1,
     .hardLog = "New version GXM is INCOMPATIBLE"},
    {.name = "version unreadable", .size = "2", .build = -1, .hard = -1, .soft = -1,
     .hardCalls = {"--cluster-size"}, .hardLog = "Failed to check compatible version [1]",
     .softLog = "Failed to check compatible version [1]"},
};

TEST_F(Ccc, HardAndSoftChecks) {
    for (const Situation& s : kSituations) {
        for (bool hard : {true, false}) {
            // Every situation starts from the same defaults for both checks.
            Reset();
            if (s.upgrading) a.WriteFile(CCC_INCOMPATIBLE_UPGRADING, "");
            if (s.force) a.WriteFile(CCC_FORCE_INCOMPATIBLE, "");
            // Removing the tool shows how each check behaves without the cluster package.
            if (!s.tool) a.Unlink(CCC_TOOL);
            if (s.size) Answer(CCC_TOOL, "--cluster-size", s.size);
            if (s.vmStop) Answer(CCC_TOOL, "--is-all-vm-stop-in-cluster", s.vmStop);
            // A negative build stands for an unreadable version, so the version file is removed.
            if (s.build < 0)
                a.Unlink("/etc.defaults/VERSION");
            else
                SetVersion(s.build, "0");

            // hard is captured by value, because the lambda runs inside the appliance.
            int rc = a.Call([hard] {
                int r = hard ? CCCUpgradeHardCheck() : CCCUpgradeSoftCheck();
                // The result travels as an exit status, which keeps only the low byte. -1 arrives
                // as 255.
                return r & 0xFF;
            });
            std::vector<std::string> msgs = NewMessages();
            const char* what = hard ? " (hard)" : " (soft)";
            EXPECT_EQ(rc, (hard ? s.hard : s.soft) & 0xFF) << s.name << what << " " << Join(msgs);
            ASSERT_FALSE(msgs.empty()) << s.name;
            // Reset consumed all earlier records, so the header must come first.
            EXPECT_EQ(msgs.front(), hard ? "CCC host upgrade pre-hardchecking..."
                                         : "CCC host upgrade pre-softchecking...");
            const char* log = hard ? s.hardLog : s.softLog;
            if (log) {
                EXPECT_TRUE(Contains(msgs, log)) << s.name << what << " " << Join(msgs);
            }
            // The tool calls are compared only for the hard check.
            if (hard) {
                EXPECT_EQ(Calls(CCC_TOOL), s.hardCalls) << s.name << " " << Join(Calls(CCC_TOOL));
            }
            // The checks never prepare anything.
            EXPECT_TRUE(Calls(CCC_PREPARE_SYSTEM).empty()) << s.name;
            EXPECT_TRUE(Calls(CCC_GUEST_TOOL).empty()) << s.name;
        }
    }
}

TEST_F(Ccc, PrepareAndItsExitCodes) {
    // The cases show the preparation order. The system program is tried first, then the package
    // program, then the tool's --gxm-upgrade-prepare. Success is followed by
    // --bootup-init-flag-remove, and a failure skips it. A compatible cluster with several members
    // gets the guest tool's -S instead of a preparation. A host alone removes only the boot-up
    // flag.
    struct Case {
        const char* name;
        bool upgrading = false;
        bool force = false;
        const char* size = nullptr;
        int build = 23527;
        // Each listed path is unlinked after the defaults are set.
        std::vector<const char*> remove;  // tools taken away
        // Sets the exit code of the system program through SetTool.
        const char* prepareExit = nullptr;  // exit of the first preparation program present
        // Makes the system preparation program die instead of exiting.
        bool killPrepare = false;
        // Makes the guest tool die instead of exiting.
        bool killGuest = false;
        // The expected return of CCCUpgradePrepare.
        int result = 0;
        // The expected value of CCCUpgradePrepareExitCode for that result.
        int exitCode = 0;
        std::vector<std::string> toolCalls;
        // Each call of either preparation program adds its path. The system program is listed
        // before the package program.
        std::vector<std::string> prepareCalls;  // programs run, by path
        bool guestShutdown = false;
        const char* log = nullptr;
    } cases[] = {
        {.name = "already in an incompatible upgrade", .upgrading = true, .build = 1, .result = 1,
         .exitCode = 0, .log = "Cluster is already under incompatible upgrading..."},
        {.name = "alone: only the boot-up flag", .build = 1, .result = 0,
         .toolCalls = {"--cluster-size", "--bootup-init-flag-remove"}},
        {.name = "compatible: guests shut down", .size = "3", .result = 0,
         .toolCalls = {"--cluster-size", "--bootup-init-flag-remove"}, .guestShutdown = true,
         .log = "Start to shutdown guests before upgrading"},
        {.name = "compatible, guest tool missing", .size = "3", .remove = {CCC_GUEST_TOOL}, .result = 0,
         .toolCalls = {"--cluster-size", "--bootup-init-flag-remove"},
         .log = "Failed to exec /var/packages/GuestHost/target/bin/orvacccguest, file not exist"},
        {.name = "compatible, guest tool dies", .size = "3", .killGuest = true, .result = 0,
         .toolCalls = {"--cluster-size", "--bootup-init-flag-remove"}, .guestShutdown = true,
         .log = "Failed to shutdown guests before upgrading"},
        {.name = "incompatible: system preparation program", .size = "3", .build = 23526, .result = 0,
         .toolCalls = {"--cluster-size", "--bootup-init-flag-remove"},
         .prepareCalls = {CCC_PREPARE_SYSTEM}, .log = "CCC upgrade prepare success"},
        {.name = "forced: package preparation program", .force = true, .size = "3",
         .remove = {CCC_PREPARE_SYSTEM}, .result = 0,
         .toolCalls = {"--cluster-size", "--bootup-init-flag-remove"},
         .prepareCalls = {CCC_PREPARE_PACKAGE}},
        {.name = "incompatible: the tool prepares", .size = "3", .build = 23526,
         .remove = {CCC_PREPARE_SYSTEM, CCC_PREPARE_PACKAGE}, .result = 0,
         .toolCalls = {"--cluster-size", "--gxm-upgrade-prepare", "--bootup-init-flag-remove"}},
        {.name = "preparation exits 3", .size = "3", .build = 23526, .prepareExit = "3", .result = 3,
         .exitCode = 58, .toolCalls = {"--cluster-size"}, .prepareCalls = {CCC_PREPARE_SYSTEM},
         .log = "CCC upgrade prepare result[3]"},
        {.name = "preparation exits 2", .size = "3", .build = 23526, .prepareExit = "2", .result = 2,
         .exitCode = 56, .toolCalls = {"--cluster-size"}, .prepareCalls = {CCC_PREPARE_SYSTEM}},
        {.name = "preparation cannot start (255)", .size = "3", .build = 23526, .prepareExit = "255",
         .result = 255, .exitCode = 57, .toolCalls = {"--cluster-size"},
         .prepareCalls = {CCC_PREPARE_SYSTEM}},
        {.name = "preparation dies", .size = "3", .build = 23526, .killPrepare = true, .result = 4,
         .exitCode = 57, .toolCalls = {"--cluster-size"}, .prepareCalls = {CCC_PREPARE_SYSTEM},
         .log = "CCC upgrade prepare failed"},
        {.name = "no preparation program", .size = "3", .build = 23526,
         .remove = {CCC_PREPARE_SYSTEM, CCC_PREPARE_PACKAGE, CCC_TOOL}, .result = 4, .exitCode = 57,
         .log = "Failed to find upgrade prepare binary"},
        {.name = "size unknown", .size = "0", .result = -1, .exitCode = 57,
         .toolCalls = {"--cluster-size"}, .log = "Failed to check cluster size"},
        {.name = "version unreadable", .size = "3", .build = -1, .result = -1, .exitCode = 57,
         .toolCalls = {"--cluster-size"}, .log = "Failed to check compatible version"},
    };
    for (const Case& c : cases) {
        Reset();
        if (c.upgrading) a.WriteFile(CCC_INCOMPATIBLE_UPGRADING, "");
        if (c.force) a.WriteFile(CCC_FORCE_INCOMPATIBLE, "");
        if (c.size) Answer(CCC_TOOL, "--cluster-size", c.size);
        if (c.build < 0)
            a.Unlink("/etc.defaults/VERSION");
        else
            SetVersion(c.build, "0");
        // Tools are removed after the version and the answers are set.
        for (const char* path : c.remove) a.Unlink(path);
        if (c.prepareExit) a.SetTool(CCC_PREPARE_SYSTEM, std::stoi(c.prepareExit));
        // A file named kill under the program's answer directory makes that program die.
        if (c.killPrepare) a.WriteFile(std::string(kToolState) + CCC_PREPARE_SYSTEM + "/answer/kill", "");
        if (c.killGuest) a.WriteFile(std::string(kToolState) + CCC_GUEST_TOOL + "/answer/kill", "");

        // The child's exit code carries the result; -1 travels as 254.
        int rc = a.Call([] {
            int r = CCCUpgradePrepare();
            // -1 would arrive as 255, which is a real result, so it is sent as 254 instead.
            return r == -1 ? 254 : r;
        });
        // 254 is decoded back to -1. Any other value is the result itself.
        int result = rc == 254 ? -1 : rc;
        std::vector<std::string> msgs = NewMessages();
        EXPECT_EQ(result, c.result) << c.name << " " << Join(msgs);
        // The exit code is computed in the test process from the decoded result.
        EXPECT_EQ(CCCUpgradePrepareExitCode(result), c.exitCode) << c.name;
        ASSERT_FALSE(msgs.empty());
        EXPECT_EQ(msgs.front(), "CCC host upgrade preparing...");
        if (c.log) {
            EXPECT_TRUE(Contains(msgs, c.log)) << c.name << " " << Join(msgs);
        }
        EXPECT_EQ(Calls(CCC_TOOL), c.toolCalls) << c.name << " " << Join(Calls(CCC_TOOL));
        std::vector<std::string> prepared;
        // Every call of either program must have no argument, and each call adds that program's
        // path.
        for (const char* p : {CCC_PREPARE_SYSTEM, CCC_PREPARE_PACKAGE}) {
            std::vector<std::string> calls = Calls(p);
            for (const auto& arg : calls) {
                EXPECT_EQ(arg, "") << p << " takes no arguments";
                prepared.push_back(p);
            }
        }
        EXPECT_EQ(prepared, c.prepareCalls) << c.name;
        std::vector<std::string> guest = Calls(CCC_GUEST_TOOL);
        // The guest tool is called once, with -S, only when guests are shut down.
        EXPECT_EQ(guest, c.guestShutdown ? std::vector<std::string>{"-S"} : std::vector<std::string>{})
            << c.name;
    }
}

TEST_F(Ccc, PrepareResultToExitCode) {
    // Results 0 and 1 map to 0, 2 to 56 and 3 to 58. Every other value in the table maps to 57,
    // from -1 and 4 through 255 and -255.
    const std::pair<int, int> table[] = {{-1, 57}, {0, 0}, {1, 0}, {2, 56}, {3, 58},
                                         {4, 57}, {5, 57}, {255, 57}, {-255, 57}};
    for (auto [result, code] : table) EXPECT_EQ(CCCUpgradePrepareExitCode(result), code) << result;
}

// Any normal exit of the tool counts as done and logs result[0], even exit 7 or 255. Only a tool
// that dies or is missing gives -1.
TEST_F(Ccc, Rollback) {
    struct Case {
        const char* name;
        bool tool;
        const char* answer;  // exit of "--gxm-upgrade-prepare-rollback"
        int result;
        const char* log;
    } cases[] = {
        {"done", true, nullptr, 0, "CCC upgrade prepare rollback result[0]"},
        {"tool exits 7: still done", true, "7", 0, "CCC upgrade prepare rollback result[0]"},
        {"tool exits 255", true, "255", 0, "CCC upgrade prepare rollback result[0]"},
        {"tool dies", true, "kill", -1, "CCC upgrade prepare rollback failed"},
        {"no tool", false, nullptr, -1,
         "Failed to exec /var/packages/GuestHost/target/bin/orvaccctool, file not exist"},
    };
    for (const Case& c : cases) {
        Reset();
        if (!c.tool) a.Unlink(CCC_TOOL);
        if (c.answer) Answer(CCC_TOOL, "--gxm-upgrade-prepare-rollback", c.answer);
        // -1 is turned into 1, so the comparison ignores the exact value of any other result.
        int rc = a.Call([] { return CCCUpgradePrepareRollback() == -1 ? 1 : 0; });
        EXPECT_EQ(rc, c.result == -1 ? 1 : 0) << c.name;
        std::vector<std::string> msgs = NewMessages();
        EXPECT_TRUE(Contains(msgs, c.log)) << c.name << " " << Join(msgs);
        // The tool is called once with the rollback option, or never when it is missing.
        EXPECT_EQ(Calls(CCC_TOOL),
                  c.tool ? std::vector<std::string>{"--gxm-upgrade-prepare-rollback"} : std::vector<std::string>{})
            << c.name;
    }
}

}  // namespace
