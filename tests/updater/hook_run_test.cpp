// The hook runner: each hook's action in a child of its own, the version
// limit against the installed build number, hard and soft failures, the
// virtual-machine cluster hooks, and the -k pre and -k post runs of the
// program.
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ccc.h"
#include "log_checks.h"
#include "sandbox/appliance.h"
#include "updater_hook.h"

namespace {

using sandbox::Appliance;
using log_checks::Join;

constexpr const char* kRunFile = "updater_hook_run.cpp";
constexpr const char* kVmClusterFile = "updater_hook_vmcluster.cpp";
constexpr const char* kPkiFile = "updater_hook_pki_vault.cpp";
// Fake tools read their answers from files under this directory, one per tool and option (see
// Answer).
constexpr const char* kToolState = "/run/orva-sandbox/tools";
// Calls recorded for this tool show whether the failover pair pre-hook asked it anything.
constexpr const char* kPairTool = "/usr/orva/orvaha/sbin/orvaha";

// Messages of the records written from one source file, in order.
std::vector<std::string> Messages(Appliance& a, const std::string& file) {
    // As a side effect, every record from the given file is also checked to have been logged at
    // LOG_ERR.
    std::vector<std::string> out;
    for (const auto& r : a.Syslog()) {
        if (r.file != file) continue;
        EXPECT_EQ(r.severity, LOG_ERR) << r.text;
        out.push_back(r.message);
    }
    return out;
}

void SetBuildNumber(Appliance& a, const char* build) {
    // Major and minor versions are always written. buildnumber is written only when build is
    // non-null, so a test can leave the key out.
    std::vector<std::pair<std::string, std::string>> kv = {{"majorversion", "7"},
                                                           {"minorversion", "1"}};
    if (build) kv.emplace_back("buildnumber", build);
    a.WriteKeyValues("/etc.defaults/VERSION", kv);
}

// -1 cannot travel as an exit code of the harness's child; 200 stands for it.
int Carry(int result) { return result == -1 ? 200 : result; }

// ---------------------------------------------------------------------------
// UPDTHookActionExec

int g_handled[2] = {-1, -1};
void NoteSignal(int) {
    // The handler writes one byte to the pipe. The child, blocked reading the other end, then
    // knows the handler ran; write is async-signal-safe.
    char c = 1;
    (void)!::write(g_handled[1], &c, 1);
}

// Waits until the parent sits in wait4, interrupts it with SIGUSR1 and ends
// with 9 once the parent's handler has run.
int32_t InterruptParentWait() {
    char path[64];
    // The first field of /proc/<ppid>/syscall is the number of the call the parent is blocked in.
    // The loop polls it, yielding between reads, until it reads 61.
    std::snprintf(path, sizeof(path), "/proc/%d/syscall", static_cast<int>(::getppid()));
    for (;;) {
        int fd = ::open(path, O_RDONLY);
        // Codes 50 to 52 mark harness failures, so they cannot be mistaken for the 9 that means
        // success.
        if (fd < 0) return 50;
        char text[32] = {};
        ssize_t n = ::read(fd, text, sizeof(text) - 1);
        ::close(fd);
        if (n <= 0) return 51;
        if (std::strncmp(text, "61 ", 3) == 0) break;  // wait4
        ::sched_yield();
    }
    ::kill(::getppid(), SIGUSR1);
    char c;
    // This blocks until the parent's handler has written its byte. The descriptor comes from the
    // pipe opened before the action's child was started.
    return ::read(g_handled[0], &c, 1) == 1 ? 9 : 52;
}

// 0 when descriptors 0, 1 and 2 are all /dev/null.
int32_t StdioIsDevNull() {
    // Each descriptor must be a character device with /dev/null's st_rdev. The codes 11, 12 and 13
    // tell which descriptor failed.
    struct stat null {};
    if (::stat("/dev/null", &null) != 0) return 10;
    for (int fd = 0; fd <= 2; ++fd) {
        struct stat s {};
        if (::fstat(fd, &s) != 0 || !S_ISCHR(s.st_mode) || s.st_rdev != null.st_rdev) return 11 + fd;
    }
    return 0;
}

// The action sets this inside its child. The parent still sees 0 only if the action ran in a
// separate process.
int g_touchedInParent = 0;

TEST(HookActionExec, ChildExitStatusIsTheResult) {
    // Only the low 8 bits of the exit status survive: -1 gives 255, 300 gives 300 − 256 = 44, and
    // 256 gives 0. A death by signal counts as 128 plus the signal number.
    struct Case {
        const char* name;
        UPDTHookAction action;
        int expected;  // as carried
    } cases[] = {
        {"success", +[]() -> int32_t { return 0; }, 0},
        {"failure code", +[]() -> int32_t { return 7; }, 7},
        {"-1 becomes 255", +[]() -> int32_t { return -1; }, 255},
        {"low 8 bits only", +[]() -> int32_t { return 300; }, 44},
        {"256 reads as success", +[]() -> int32_t { return 256; }, 0},
        // A crashed hook did not do its work: 128 + the signal, as a shell
        // counts it, so a hard pre-hook that crashes stops the update.
        {"killed by a signal is a failure",
         +[]() -> int32_t {
             ::kill(::getpid(), SIGKILL);
             // Never reached, because SIGKILL ends the child first.
             return 3;
         },
         128 + SIGKILL},
        {"ended by SIGTERM is a failure",
         +[]() -> int32_t {
             ::raise(SIGTERM);
             return 3;
         },
         128 + SIGTERM},
        {"an abort is a failure",
         +[]() -> int32_t {
             ::raise(SIGABRT);
             return 0;
         },
         128 + SIGABRT},
        {"standard streams are /dev/null", StdioIsDevNull, 0},
        {"exit handlers do not run",
         +[]() -> int32_t {
             // If exit handlers ran, the child would end with 77. Expecting 5 means the child
             // leaves without running them.
             std::atexit([] { ::_exit(77); });
             return 5;
         },
         5},
        {"the action runs in the child",
         +[]() -> int32_t {
             g_touchedInParent = 1;
             return 6;
         },
         6},
    };
    for (const Case& c : cases) {
        Appliance a;
        // Code inside Call runs in a process of its own, so pointing its standard streams at
        // /tmp/stdio leaves the test runner's streams untouched.
        int rc = a.Call([&] {
            // Standard streams that are not /dev/null, so that the child's
            // are seen to be replaced.
            int fd = ::open("/tmp/stdio", O_RDWR | O_CREAT, 0600);
            if (fd < 0) return 100;
            for (int target = 0; target <= 2; ++target) ::dup2(fd, target);
            int result = UPDTHookActionExec(c.action);
            // Returns 101 when the action's write to the global reached the parent.
            if (g_touchedInParent != 0) return 101;
            return Carry(result);
        });
        EXPECT_EQ(rc, c.expected) << c.name;
        // No case logs from the runner, including the ones that fail or die by signal.
        EXPECT_TRUE(Messages(a, kRunFile).empty()) << c.name << " " << Join(Messages(a, kRunFile));
    }
}

TEST(HookActionExec, WaitInterruptedByASignalIsRepeated) {
    Appliance a;
    int rc = a.Call([] {
        // The pipe and the handler are set up before UPDTHookActionExec, so the action's child
        // inherits the pipe and the parent's handler is in place.
        if (::pipe(g_handled) != 0) return 100;
        struct sigaction sa {};
        sa.sa_handler = NoteSignal;  // no SA_RESTART: the wait fails with EINTR
        if (::sigaction(SIGUSR1, &sa, nullptr) != 0) return 101;
        // 9 can come back only if the wait, interrupted with EINTR, is repeated and then collects
        // the child's status.
        return Carry(UPDTHookActionExec(InterruptParentWait));
    });
    EXPECT_EQ(rc, 9);
}

TEST(HookActionExec, NullActionIsRefusedWithoutAChild) {
    Appliance a;
    // A null action yields -1 (carried as 200) and a "bad parameter" record.
    EXPECT_EQ(a.Call([] { return Carry(UPDTHookActionExec(nullptr)); }), 200);
    EXPECT_EQ(Messages(a, kRunFile), std::vector<std::string>{"bad parameter"});
}

// ---------------------------------------------------------------------------
// UPDTHookEntryRun

int32_t MarkRun() {
    // Opened in append mode: each run of the action adds one "x", so a file holding exactly "x"
    // shows it ran once.
    int fd = ::open("/tmp/hook.ran", O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0) return 90;
    (void)!::write(fd, "x", 1);
    ::close(fd);
    return 0;
}
// These variants fail with 3 and with -1 after marking. The -1 comes back as 255 through the
// child's exit status.
int32_t MarkRunAndFail() { return MarkRun() == 0 ? 3 : 90; }
int32_t MarkRunAndFailWithMinusOne() { return MarkRun() == 0 ? -1 : 90; }

TEST(HookEntryRun, VersionLimitAgainstBuildNumber) {
    // A version of 0 always runs and logs nothing before the action. Otherwise the entry runs only
    // when the build is at most the version, compared unsigned: 23722 runs at builds 23722, 23721
    // and 0, but not at 23723. A skipped entry returns 0 and logs nothing. A failure logs "failed
    // to execute action: <version>".
    struct Case {
        uint32_t version;
        uint32_t build;
        UPDTHookAction action;
        bool runs;
        int result;
        std::vector<std::string> log;
    } cases[] = {
        {0, 0, MarkRun, true, 0, {}},
        {0, 99999, MarkRun, true, 0, {}},
        {23722, 23722, MarkRun, true, 0, {"execute hook action for version: 23722"}},
        {23722, 23721, MarkRun, true, 0, {"execute hook action for version: 23722"}},
        {23722, 0, MarkRun, true, 0, {"execute hook action for version: 23722"}},
        {23722, 23723, MarkRun, false, 0, {}},
        {23722, 0xFFFFFFFFu, MarkRun, false, 0, {}},
        // Compared as unsigned values; the version is logged as signed.
        {0xFFFFFFFFu, 0x80000000u, MarkRun, true, 0, {"execute hook action for version: -1"}},
        {0, 5, MarkRunAndFail, true, 3, {"failed to execute action: 0"}},
        {23722, 100, MarkRunAndFail, true, 3,
         {"execute hook action for version: 23722", "failed to execute action: 23722"}},
        {23722, 30000, MarkRunAndFail, false, 0, {}},
        {0, 0, MarkRunAndFailWithMinusOne, true, 255, {"failed to execute action: 0"}},
    };
    for (const Case& c : cases) {
        // The name carries the case index and both numbers, so a failing row can be found.
        std::string name = "case " + std::to_string(&c - cases) + ": " + std::to_string(c.version) +
                           " at build " + std::to_string(c.build);
        Appliance a;
        // Every entry is hard, so the version limit is the only thing that varies.
        UPDTHookEntry entry{c.version, c.action, UPDT_HOOK_HARD};
        int rc = a.Call([&] { return Carry(UPDTHookEntryRun(&entry, c.build)); });
        EXPECT_EQ(rc, c.result) << name;
        EXPECT_EQ(a.Exists("/tmp/hook.ran"), c.runs) << name;
        // The contents are read only when the file exists, so a case that wrongly skipped fails on
        // the Exists check alone.
        if (c.runs && a.Exists("/tmp/hook.ran")) {
            EXPECT_EQ(a.ReadFile("/tmp/hook.ran"), "x") << name;
        }
        EXPECT_EQ(Messages(a, kRunFile), c.log) << name << " " << Join(Messages(a, kRunFile));
    }
}

TEST(HookEntryRun, NullEntryIsABadParameter) {
    Appliance a;
    EXPECT_EQ(a.Call([] { return Carry(UPDTHookEntryRun(nullptr, 0)); }), 200);
    EXPECT_EQ(Messages(a, kRunFile), std::vector<std::string>{"bad parameter"});
}

// ---------------------------------------------------------------------------
// The tables

TEST(HookTables, PreAndPostHooksInOrder) {
    struct Row {
        uint32_t version;
        UPDTHookAction action;
        int32_t type;
    };
    // The pre-hooks run in this order: cluster, failover pair, then the soft key vault hook
    // limited to build 23722.
    const Row pre[] = {{0, UPDTPreHookVMCluster, UPDT_HOOK_HARD},
                       {0, UPDTPreHookFailoverPair, UPDT_HOOK_HARD},
                       {23722, UpdateOrvaPKIVaultKey, UPDT_HOOK_SOFT}};
    const Row post[] = {{0, UPDTPostHookVMCluster, UPDT_HOOK_HARD}};
    for (size_t i = 0; i < std::size(pre); ++i) {
        EXPECT_EQ(UPDTPreHookTable[i].version, pre[i].version) << i;
        EXPECT_EQ(UPDTPreHookTable[i].action, pre[i].action) << i;
        EXPECT_EQ(UPDTPreHookTable[i].type, pre[i].type) << i;
    }
    // Each table ends with an entry whose action is null, placed right after the listed rows.
    EXPECT_EQ(UPDTPreHookTable[std::size(pre)].action, nullptr);
    for (size_t i = 0; i < std::size(post); ++i) {
        EXPECT_EQ(UPDTPostHookTable[i].version, post[i].version) << i;
        EXPECT_EQ(UPDTPostHookTable[i].action, post[i].action) << i;
        EXPECT_EQ(UPDTPostHookTable[i].type, post[i].type) << i;
    }
    EXPECT_EQ(UPDTPostHookTable[std::size(post)].action, nullptr);
    // The type constants are pinned to their numeric values.
    EXPECT_EQ(UPDT_HOOK_SOFT, 1);
    EXPECT_EQ(UPDT_HOOK_HARD, 2);
}

// ---------------------------------------------------------------------------
// The virtual-machine cluster hooks

class VmClusterHooks : public testing::Test {
protected:
    // SetUp installs the cluster fakes, marks the cluster running and sets build 23527. Each case
    // then sets its own state.
    void SetUp() override {
        for (const char* f : {"orvaccctool.pkg", "orvacccupgradeprepare.pkg"}) a.InstallFake(f);
        a.WriteFile(CCC_INFO_CONF, "runccc=yes\n");
        SetVersion(23527);
    }
    void SetVersion(int build) {
        a.WriteKeyValues("/etc.defaults/VERSION",
                         {{"buildnumber", std::to_string(build)}, {"smallfixnumber", "0"}});
    }
    void Answer(const std::string& tool, const std::string& option, const std::string& code) {
        // The answer file holds the code on a line of its own, under the tool's path and option
        // name.
        a.WriteFile(kToolState + tool + "/answer/" + option, code + "\n");
    }
    std::vector<std::string> Calls(const std::string& tool) {
        std::vector<std::string> out;
        // Records each call's first argument, its option; a call with no arguments yields an empty
        // string.
        for (const auto& argv : a.ToolCalls(tool)) out.push_back(argv.size() > 1 ? argv[1] : "");
        return out;
    }
    Appliance a;
};

TEST_F(VmClusterHooks, PreparationResultBecomesTheExitCode) {
    // Preparation exits 2, 3 and 4 map to 56, 58 and 57. A size of "0" gives 57 without running
    // the preparation. A size of "1" finishes without preparing. A cluster that is not running or
    // already upgrading asks the tool nothing.
    struct Case {
        const char* name;
        bool running;
        int build;
        const char* size;       // "--cluster-size" answer
        int prepareExit;        // -1: default (0)
        bool upgrading;
        int result;
        std::vector<std::string> toolCalls;
    } cases[] = {
        {"not running", false, 23526, "3", 3, false, 0, {}},
        {"alone", true, 23526, "1", -1, false, 0, {"--cluster-size", "--bootup-init-flag-remove"}},
        {"already upgrading", true, 23526, "3", 3, true, 0, {}},
        {"prepared", true, 23526, "3", -1, false, 0,
         {"--cluster-size", "--bootup-init-flag-remove"}},
        {"preparation exits 2", true, 23526, "3", 2, false, 56, {"--cluster-size"}},
        {"preparation exits 3", true, 23526, "3", 3, false, 58, {"--cluster-size"}},
        {"preparation exits 4", true, 23526, "3", 4, false, 57, {"--cluster-size"}},
        {"size unknown", true, 23526, "0", -1, false, 57, {"--cluster-size"}},
    };
    for (const Case& c : cases) {
        // The fixture's appliance is shared by all cases, so the tool state, upgrading marker and
        // config are reset each time.
        a.Remove(kToolState);
        a.Unlink(CCC_INCOMPATIBLE_UPGRADING);
        if (c.running)
            a.WriteFile(CCC_INFO_CONF, "runccc=yes\n");
        else
            a.Unlink(CCC_INFO_CONF);
        if (c.upgrading) a.WriteFile(CCC_INCOMPATIBLE_UPGRADING, "");
        SetVersion(c.build);
        Answer(CCC_TOOL, "--cluster-size", c.size);
        if (c.prepareExit >= 0) a.SetTool(CCC_PREPARE_SYSTEM, c.prepareExit);

        int rc = a.Call([] { return Carry(UPDTPreHookVMCluster()); });
        EXPECT_EQ(rc, c.result) << c.name;
        EXPECT_EQ(Calls(CCC_TOOL), c.toolCalls) << c.name << " " << Join(Calls(CCC_TOOL));
        // The preparation program must run exactly once when the cluster is running, not
        // upgrading, and its size is neither 1 nor 0.
        bool prepared = c.running && !c.upgrading && std::string(c.size) != "1" &&
                        std::string(c.size) != "0";
        EXPECT_EQ(a.ToolCalls(CCC_PREPARE_SYSTEM).size(), prepared ? 1u : 0u) << c.name;
    }
}

TEST_F(VmClusterHooks, RollbackAfterTheUpdate) {
    // An exit code of 7 from the tool still gives 0. Only a missing tool or one that dies makes
    // the hook return -1 and log.
    struct Case {
        const char* name;
        bool running;
        bool tool;
        const char* answer;  // "--gxm-upgrade-prepare-rollback"
        int result;
        std::vector<std::string> log;
    } cases[] = {
        {"not running", false, true, nullptr, 0, {}},
        {"not running, no tool", false, false, nullptr, 0, {}},
        {"rolled back", true, true, nullptr, 0, {}},
        {"tool exits 7", true, true, "7", 0, {}},
        {"tool missing", true, false, nullptr, 200, {"Failed to rollback upgrade prepare, ret: -1"}},
        {"tool dies", true, true, "kill", 200, {"Failed to rollback upgrade prepare, ret: -1"}},
    };
    for (const Case& c : cases) {
        // Each case uses a fresh appliance with only the tool package installed.
        Appliance b;
        b.InstallFake("orvaccctool.pkg");
        if (!c.tool) b.Unlink(CCC_TOOL);
        if (c.running) b.WriteFile(CCC_INFO_CONF, "runccc=yes\n");
        if (c.answer)
            b.WriteFile(std::string(kToolState) + CCC_TOOL + "/answer/--gxm-upgrade-prepare-rollback",
                        std::string(c.answer) + "\n");
        EXPECT_EQ(b.Call([] { return Carry(UPDTPostHookVMCluster()); }), c.result) << c.name;
        std::vector<std::string> calls;
        // at(1) throws if a call has no option, so such a call fails the test instead of reading
        // past the end.
        for (const auto& argv : b.ToolCalls(CCC_TOOL)) calls.push_back(argv.at(1));
        EXPECT_EQ(calls, c.running && c.tool
                             ? std::vector<std::string>{"--gxm-upgrade-prepare-rollback"}
                             : std::vector<std::string>{})
            << c.name;
        EXPECT_EQ(Messages(b, kVmClusterFile), c.log) << c.name;
    }
}

// ---------------------------------------------------------------------------
// UPDTHookRun over the tables, and the program's -k runs

// An appliance whose hooks are steered from outside: the cluster package's
// fakes, the pair's tools, and no boot partitions (so the key vault hook
// fails whenever it runs, which is soft).
struct HookScene {
    // The cluster, pair and crm_node fakes are installed. With no boot partitions, the key vault
    // hook logs a failure whenever it runs.
    HookScene() {
        for (const char* f : {"orvaccctool.pkg", "orvacccupgradeprepare.pkg", "orvaha.pkg",
                              "crm_node.pkg"})
            a.InstallFake(f);
    }

    // VM cluster running with an incompatible version; the preparation
    // program ends with prepareExit.
    void ClusterPreparationEnds(int prepareExit) {
        a.WriteFile(CCC_INFO_CONF, "runccc=yes\n");
        a.WriteFile(std::string(kToolState) + CCC_TOOL + "/answer/--cluster-size", "3\n");
        a.SetTool(CCC_PREPARE_SYSTEM, prepareExit);
    }
    // The active node of a healthy pair whose partner cannot be reached.
    void UnreachablePairPartner() {
        // Together these files put the pair pre-hook on its failing path, which the runner reports
        // as 255.
        a.WriteFile("/tmp/.ha.running", "");
        a.WriteFile("/tmp/ha_role_active", "");
        a.WriteFile("/var/packages/FailoverPair/INFO", "package=\"FailoverPair\"\n");
        a.WriteFile("/tmp/ha/handle_ais.sh", "case \"$1\" in\n\"STRUCT  \")\n\t;;\nesac\n");
    }

    // Any record from the key vault hook's file means it ran, because in this scene it always logs
    // a failure.
    bool PkiHookRan() { return !Messages(a, kPkiFile).empty(); }

    sandbox::Result RunUpdater(const std::vector<std::string>& args) {
        // The updater is started as a separate program from its host path, so its real exit code
        // is observed.
        std::vector<std::string> argv = {a.HostProgram(UPDATER_BINARY)};
        argv.insert(argv.end(), args.begin(), args.end());
        return a.Run(argv);
    }

    Appliance a;
};

TEST(HookRun, BuildNumberDecidesTheKeyVaultHook) {
    HookScene scene;
    Appliance& a = scene.a;
    // The key vault hook runs at build 23722 or below and is skipped above it. "23723beta" is read
    // as 23723, so the hook is skipped. A missing key or an empty value still lets it run. A
    // missing file logs an error and the hook still runs.
    struct Case {
        const char* name;
        const char* version;  // VERSION file content; null: no file
        bool runs;
        bool unreadable;
    } cases[] = {
        {"at the limit", "buildnumber=\"23722\"\n", true, false},
        {"below", "buildnumber=\"20000\"\n", true, false},
        {"above", "buildnumber=\"23723\"\n", false, false},
        {"far above", "buildnumber=64570\n", false, false},
        {"digits then text", "buildnumber=23723beta\n", false, false},
        {"no key", "majorversion=7\n", true, false},
        {"empty value", "buildnumber=\n", true, false},
        {"no file", nullptr, true, true},
    };
    for (const Case& c : cases) {
        // The file is removed first, so the "no file" case really sees none.
        a.Remove("/etc.defaults/VERSION");
        if (c.version) a.WriteFile("/etc.defaults/VERSION", c.version);
        // Only records added by this run are examined.
        size_t before = a.Syslog().size();
        // The run returns 0 in every case, because the failing key vault hook is soft.
        EXPECT_EQ(a.Call([] { return Carry(UPDTHookRun(1)); }), 0) << c.name;

        std::vector<std::string> run, pki;
        std::vector<sandbox::LogRecord> all = a.Syslog();
        for (size_t i = before; i < all.size(); ++i) {
            if (all[i].file == kRunFile) run.push_back(all[i].message);
            if (all[i].file == kPkiFile) pki.push_back(all[i].message);
        }
        std::vector<std::string> expected;
        if (c.unreadable) expected.push_back("Failed to get buildnum from /etc.defaults/VERSION");
        if (c.runs) {
            // The key vault hook is soft: its failure does not stop the run.
            expected.push_back("execute hook action for version: 23722");
            expected.push_back("failed to execute action: 23722");
        }
        EXPECT_EQ(run, expected) << c.name << " " << Join(run);
        EXPECT_EQ(pki, c.runs ? std::vector<std::string>{"UpdateOrvaPKIVaultKey fail (open)"}
                              : std::vector<std::string>{})
            << c.name;
    }
}

TEST(HookRun, HardPreHookFailureStopsTheRun) {
    // Cluster failures give 58, 56 or 57 and the pair gives 255. When the cluster fails, the pair
    // is not asked even if set to fail, and the key vault hook never runs, because a hard failure
    // ends the run.
    struct Case {
        const char* name;
        int clusterPrepareExit;  // -1: cluster not running
        bool pairFails;
        int result;
        bool pairAsked;
        bool pkiRuns;
    } cases[] = {
        {"nothing to do", -1, false, 0, false, true},
        {"cluster prepared", 0, false, 0, false, true},
        {"cluster preparation exits 3", 3, true, 58, false, false},
        {"cluster preparation exits 2", 2, true, 56, false, false},
        {"cluster preparation exits 9", 9, true, 57, false, false},
        {"pair partner unreachable", -1, true, 255, true, false},
        {"cluster prepared, pair fails", 0, true, 255, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HookScene scene;
        Appliance& a = scene.a;
        // Build 23526 is below 23722, so the key vault hook would run if the run reached it.
        SetBuildNumber(a, "23526");
        if (c.clusterPrepareExit >= 0) scene.ClusterPreparationEnds(c.clusterPrepareExit);
        if (c.pairFails) scene.UnreachablePairPartner();

        EXPECT_EQ(a.Call([] { return Carry(UPDTHookRun(1)); }), c.result);
        EXPECT_EQ(!a.ToolCalls(kPairTool).empty(), c.pairAsked);
        EXPECT_EQ(scene.PkiHookRan(), c.pkiRuns);
        std::vector<std::string> run = Messages(a, kRunFile);
        // A stopped run must end with the interruption message carrying the result, spelled as
        // logged.
        bool stopped = !run.empty() && run.back() == "upgrade flow is interruptted by hard type "
                                                     "pre-hook, err=" + std::to_string(c.result);
        EXPECT_EQ(stopped, c.result != 0) << Join(run);
    }
}

TEST(HookRun, PostHooksNeverStopTheRun) {
    HookScene scene;
    Appliance& a = scene.a;
    // With the cluster running but its tool removed, the rollback fails. The runner logs it as a
    // post-hook failure with err=255 and still returns 0.
    a.WriteFile(CCC_INFO_CONF, "runccc=yes\n");
    a.Unlink(CCC_TOOL);
    EXPECT_EQ(a.Call([] { return Carry(UPDTHookRun(0)); }), 0);
    EXPECT_EQ(Messages(a, kRunFile),
              (std::vector<std::string>{"failed to execute action: 0",
                                        "post-hook of version 0 failed, err=255"}));
    EXPECT_EQ(Messages(a, kVmClusterFile),
              std::vector<std::string>{"Failed to rollback upgrade prepare, ret: -1"});
    // Any flag but 1 means the post-hooks; no pre-hook runs.
    for (int flag : {2, -1}) {
        // The cluster is turned off and the pair set up to fail, so asking the pair tool or
        // logging from the vault hook would reveal a pre-hook run.
        a.WriteFile(CCC_INFO_CONF, "runccc=no\n");
        scene.UnreachablePairPartner();
        EXPECT_EQ(a.Call([flag] { return Carry(UPDTHookRun(flag)); }), 0) << flag;
        EXPECT_TRUE(a.ToolCalls(kPairTool).empty()) << flag;
        EXPECT_FALSE(scene.PkiHookRan()) << flag;
    }
}

TEST(HookRun, ProgramEndsWithTheRunnersResult) {
    // With both -k pre and -k post, in either order and in the attached "-kpost" form, only the
    // pre-hooks run and their result is the exit code.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool post;               // the post-hooks are expected to run
        int clusterPrepareExit;  // -1: cluster not running
        bool pairFails;
        bool rollbackToolMissing;
        int exitCode;
    } cases[] = {
        {"pre: nothing to do", {"-k", "pre"}, false, -1, false, false, 0},
        {"pre: cluster preparation exits 3", {"-k", "pre"}, false, 3, false, false, 58},
        {"pre: pair fails", {"-k", "pre"}, false, -1, true, false, 255},
        {"post: rolled back", {"-k", "post"}, true, 0, false, false, 0},
        {"post: rollback fails", {"-k", "post"}, true, 0, false, true, 0},
        {"pre and post: pre only", {"-k", "pre", "-k", "post"}, false, 3, false, false, 58},
        {"post and pre: pre only", {"-kpost", "-kpre"}, false, 2, false, false, 56},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HookScene scene;
        Appliance& a = scene.a;
        SetBuildNumber(a, "23526");
        if (c.clusterPrepareExit >= 0) scene.ClusterPreparationEnds(c.clusterPrepareExit);
        if (c.pairFails) scene.UnreachablePairPartner();
        // Removing the tool makes the rollback fail, yet the program still exits 0.
        if (c.rollbackToolMissing) a.Unlink(CCC_TOOL);

        sandbox::Result r = scene.RunUpdater(c.args);
        // This case stops if the program did not end with a normal exit, for example on a signal.
        ASSERT_TRUE(r.exited) << r.err;
        EXPECT_EQ(r.exit_code, c.exitCode);
        std::vector<std::string> calls;
        for (const auto& argv : a.ToolCalls(CCC_TOOL)) calls.push_back(argv.at(1));
        if (c.post) {
            EXPECT_EQ(calls, c.rollbackToolMissing
                                 ? std::vector<std::string>{}
                                 : std::vector<std::string>{"--gxm-upgrade-prepare-rollback"});
            EXPECT_EQ(!Messages(a, kVmClusterFile).empty(), c.rollbackToolMissing);
            EXPECT_TRUE(a.ToolCalls(kPairTool).empty());
        } else {
            // In pre runs the cluster tool is asked something only when the cluster is running,
            // and never for the rollback.
            EXPECT_EQ(calls.empty(), c.clusterPrepareExit < 0) << Join(calls);
            for (const auto& call : calls) EXPECT_NE(call, "--gxm-upgrade-prepare-rollback");
        }
        // Neither run writes the progress file.
        EXPECT_FALSE(a.Exists("/tmp/update.progress"));
    }
}

}  // namespace
