// The failover pair's pre-hook, on an appliance with the pair's tools as
// fakes, the real sed on a sample message handler, and the real rsync
// talking to a partner's rsync daemon on the loopback interface.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "sandbox/appliance.h"
#include "updater_hook.h"

namespace {

using sandbox::Appliance;
using Argv = std::vector<std::string>;

constexpr const char* kHookFile = "updater_hook_failover_pair.cpp";
constexpr const char* kPairTool = "/usr/orva/orvaha/sbin/orvaha";
constexpr const char* kCrmNode = "/bin/crm_node";
constexpr const char* kCrm = "/bin/crm";
constexpr const char* kHandler = "/tmp/ha/handle_ais.sh";
constexpr const char* kPasswordFile = "/usr/orva/orvaha/etc/confsync/rsync.pw";
constexpr const char* kToolState = "/run/orva-sandbox/tools";
// Where the partner's "orvaha_root" module keeps what it receives.
constexpr const char* kPartnerRoot = "/partner";
constexpr const char* kPartnerHandler = "/partner/tmp/ha/handle_ais.sh";

// A sample message handler. It waits for its background jobs before it ends,
// so that a run of it can be checked afterwards.
constexpr const char* kHandlerBefore = R"sh(#!/bin/bash
export PATH=/usr/local/bin:/usr/bin:/bin
HA_PREFIX=/usr/orva/orvaha
log() {
    echo "$1" >>/tmp/ha/handle_ais.log
}
case "$1" in
"SWITCHOVER")
    log "[SWITCHOVER]"
    ;;
"STRUCT  ")
    log "[STRUCT]"
    ;;
esac
wait
)sh";

// The branch inserted before the STRUCT branch.
constexpr const char* kInsertedBranch = R"sh("UPDT_PRE")
log "[UPDT_PRE]"
{
while [ 1 ]; do
if ([ -f /user@example.com ] || [ -f /upd@te_passv.pat ]) && [ "" != "$(/bin/crm status|grep standby|grep "\<$($HA_PREFIX/sbin/orvaha --local-name)\>")" ]; then
break
fi
sleep 1
done
count=0
while [ 1 ]; do
if [ -f /tmp/ha/ha_remote_busy ]; then
/bin/rm /tmp/ha/ha_remote_busy
fi
if [ $count -ge 10 ]; then
if [ "" != "$(/bin/crm status|grep Online|grep "\<$($HA_PREFIX/sbin/orvaha --local-name)\>")" ]; then
break
fi
count=0
else
count=$(( count + 1 ))
sleep 1
fi
done
}&
;;
)sh";

// The sample handler with the branch inserted `times` times.
std::string HandlerAfter(int times) {
    std::string text = kHandlerBefore;
    size_t at = text.find("\"STRUCT  \")");
    for (int i = 0; i < times; ++i) text.insert(at, kInsertedBranch);
    return text;
}

// -1 cannot travel as an exit code of the harness's child; 200 stands for it.
int Carry(int result) { return result == -1 ? 200 : result; }

// The active node of a running failover pair with the package installed,
// the pair's tools as fakes and the sample handler in place.
struct PairNode {
    PairNode() {
        for (const char* f : {"orvaha.pkg", "crm_node.pkg", "crm.pkg"}) a.InstallFake(f);
        a.WriteFile("/tmp/.ha.running", "");
        a.WriteFile("/tmp/ha_role_active", "");
        a.WriteFile("/var/packages/FailoverPair/INFO", "package=\"FailoverPair\"\n");
        a.WriteFile(kHandler, kHandlerBefore, 0755);
        a.WriteFile(kPasswordFile, "sesame\n", 0600);
    }

    // The pair tool prints text for one option.
    void Answer(const std::string& option, const std::string& text) {
        a.WriteFile(std::string(kToolState) + kPairTool + "/answer/" + option, text);
    }

    // The partner: an rsync daemon with the module "orvaha_root" behind
    // 127.0.0.1:874, accepting the given password for root. The socket
    // listens before this returns; each connection gets a daemon of its own.
    // The listener lives as long as the appliance.
    void StartPartner(const std::string& password = "sesame") {
        a.MakeDir(kPartnerRoot);
        a.WriteFile("/etc/partner-rsyncd.secrets", "root:" + password + "\n", 0600);
        a.WriteFile("/etc/partner-rsyncd.conf",
                    "use chroot = no\n"
                    "log file = /run/partner-rsyncd.log\n"
                    "[orvaha_root]\n"
                    "    path = /partner\n"
                    "    read only = no\n"
                    "    uid = 0\n"
                    "    gid = 0\n"
                    "    auth users = root\n"
                    "    secrets file = /etc/partner-rsyncd.secrets\n");
        int rc = a.Call([] {
            int s = ::socket(AF_INET, SOCK_STREAM, 0);
            if (s < 0) return 10;
            int one = 1;
            ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(874);
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return 11;
            if (::listen(s, 8) != 0) return 12;
            pid_t listener = ::fork();
            if (listener < 0) return 13;
            if (listener > 0) return 0;
            // Keeps nothing of the harness but the listening socket.
            if (::dup2(s, 3) != 3) ::_exit(1);
            ::close_range(4, ~0U, 0);
            int null = ::open("/dev/null", O_RDWR);
            for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
            if (null > 2) ::close(null);
            ::setsid();
            for (;;) {
                int c = ::accept(3, nullptr, nullptr);
                if (c < 0) ::_exit(0);
                pid_t daemon = ::fork();
                if (daemon == 0) {
                    ::dup2(c, 0);
                    ::dup2(c, 1);
                    ::close(c);
                    ::close(3);
                    ::execl("/usr/bin/rsync", "rsync", "--daemon", "--config=/etc/partner-rsyncd.conf",
                            static_cast<char*>(nullptr));
                    ::_exit(127);
                }
                ::close(c);
                while (daemon > 0 && ::waitpid(daemon, nullptr, 0) < 0) {
                }
            }
        });
        EXPECT_EQ(rc, 0) << "partner daemon";
    }

    int RunHook() { return a.Call([] { return Carry(UPDTPreHookFailoverPair()); }); }

    std::vector<std::string> HookMessages() {
        std::vector<std::string> out;
        for (const auto& r : a.Syslog()) {
            if (r.file != kHookFile) continue;
            EXPECT_EQ(r.severity, LOG_ERR) << r.text;
            out.push_back(r.message);
        }
        return out;
    }

    // The options the pair tool was asked, in order.
    std::vector<std::string> PairToolOptions() {
        std::vector<std::string> out;
        for (const auto& argv : a.ToolCalls(kPairTool)) {
            EXPECT_EQ(argv.size(), 2u);
            out.push_back(argv.size() > 1 ? argv[1] : "");
        }
        return out;
    }

    // crm_node's arguments, without argv[0].
    std::vector<Argv> CrmNodeCalls() {
        std::vector<Argv> out;
        for (const auto& argv : a.ToolCalls(kCrmNode)) out.emplace_back(argv.begin() + 1, argv.end());
        return out;
    }

    Appliance a;
};

const std::vector<std::string> kAllQueries = {"--status", "--remote-name", "--remote-drbdip"};
const std::vector<Argv> kMessageSent = {{"--node=orva-partner", "--mesg=UPDT_PRE"}};

TEST(FailoverPairHook, HealthyPairInformsThePartner) {
    PairNode n;
    n.StartPartner();
    EXPECT_EQ(n.RunHook(), 0);

    EXPECT_EQ(n.a.ReadFile(kHandler), HandlerAfter(1));
    ASSERT_TRUE(n.a.Exists(kPartnerHandler));
    EXPECT_EQ(n.a.ReadFile(kPartnerHandler), HandlerAfter(1));
    EXPECT_EQ(n.PairToolOptions(), kAllQueries);
    EXPECT_EQ(n.CrmNodeCalls(), kMessageSent);
    EXPECT_TRUE(n.HookMessages().empty());

    // The edited handler is still a valid script.
    sandbox::Result syntax = n.a.Run({"/bin/bash", "-n", kHandler});
    EXPECT_EQ(syntax.exit_code, 0) << syntax.err;

    // Each run inserts the branch once more.
    EXPECT_EQ(n.RunHook(), 0);
    EXPECT_EQ(n.a.ReadFile(kHandler), HandlerAfter(2));
    EXPECT_EQ(n.a.ReadFile(kPartnerHandler), HandlerAfter(2));
    EXPECT_EQ(n.CrmNodeCalls().size(), 2u);
}

// The inserted branch at work, with a sleep that returns at once: it waits
// for this node to be standby with a patch in place, then clears the
// remote-busy mark and ends after ten steps once the node is Online.
TEST(FailoverPairHook, InsertedBranchWaitsForStandbyThenOnline) {
    PairNode n;
    n.StartPartner();
    ASSERT_EQ(n.RunHook(), 0);

    n.a.InstallScript("/usr/local/bin/sleep",
                      "#!/bin/sh\nFAKE_TOOL=/usr/local/bin/sleep\n. /usr/lib/orva-sandbox/fake-lib.sh\n"
                      "exit 0\n");
    n.a.WriteFile(std::string(kToolState) + kCrm + "/answer/status",
                  "Node orva-local: standby\nOnline: [ orva-local orva-partner ]\n");
    n.a.WriteFile("/upd@te_passv.pat", "");
    n.a.WriteFile("/tmp/ha/ha_remote_busy", "");

    sandbox::RunOptions opts;
    opts.timeout = std::chrono::milliseconds(120000);  // a safety net only
    sandbox::Result r = n.a.Run({"/bin/bash", kHandler, "UPDT_PRE"}, opts);
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(n.a.ReadFile("/tmp/ha/handle_ais.log"), "[UPDT_PRE]\n");
    EXPECT_FALSE(n.a.Exists("/tmp/ha/ha_remote_busy"));
    EXPECT_EQ(n.a.ToolCalls("/usr/local/bin/sleep").size(), 10u);
    std::vector<std::vector<std::string>> crm = n.a.ToolCalls(kCrm);
    ASSERT_EQ(crm.size(), 2u);
    for (const auto& argv : crm) EXPECT_EQ(argv, (Argv{kCrm, "status"}));
    // Its own node name came from the pair tool.
    std::vector<std::string> asked = n.PairToolOptions();
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "--local-name"), 2);
}

// What the pair tool prints beyond the first word or line is not used; the
// address's line end is not part of the rsync target.
TEST(FailoverPairHook, FirstWordAndFirstLineOfThePairTool) {
    PairNode n;
    n.StartPartner();
    struct Case {
        const char* status;
        const char* name;
        const char* address;
        const char* node;
    } cases[] = {
        {"healthy\n", "orva-partner\n", "127.0.0.1\n", "--node=orva-partner"},
        {"  healthy since boot\n", "\n\t partner-b  extra\n", "127.0.0.1", "--node=partner-b"},
        {"healthy", "x", "127.0.0.1\nsecond line\n", "--node=x"},
    };
    for (const Case& c : cases) {
        n.a.Remove(kToolState);
        n.Answer("--status", c.status);
        n.Answer("--remote-name", c.name);
        n.Answer("--remote-drbdip", c.address);
        EXPECT_EQ(n.RunHook(), 0) << c.address;
        EXPECT_EQ(n.CrmNodeCalls(), (std::vector<Argv>{{c.node, "--mesg=UPDT_PRE"}})) << c.name;
    }
    EXPECT_TRUE(n.HookMessages().empty());
    EXPECT_EQ(n.a.ReadFile(kPartnerHandler), HandlerAfter(3));
}

TEST(FailoverPairHook, NothingToDoOffTheActivePairNode) {
    struct Case {
        const char* name;
        std::vector<const char*> remove;
        bool runningBySettings;
    } cases[] = {
        {"pair not running", {"/tmp/.ha.running"}, false},
        {"passive node", {"/tmp/ha_role_active"}, false},
        {"package not installed", {"/var/packages/FailoverPair/INFO"}, false},
        {"running by the settings, package not installed",
         {"/tmp/.ha.running", "/var/packages/FailoverPair/INFO"}, true},
    };
    for (const Case& c : cases) {
        PairNode n;
        for (const char* path : c.remove) n.a.Unlink(path);
        if (c.runningBySettings) {
            sandbox::Profile p;
            p.support_ha = true;
            p.runha = true;
            n.a.SetProfile(p);
        }
        EXPECT_EQ(n.RunHook(), 0) << c.name;
        EXPECT_TRUE(n.a.ToolCalls(kPairTool).empty()) << c.name;
        EXPECT_TRUE(n.a.ToolCalls(kCrmNode).empty()) << c.name;
        EXPECT_EQ(n.a.ReadFile(kHandler), kHandlerBefore) << c.name;
        EXPECT_TRUE(n.HookMessages().empty()) << c.name;
    }
    // A pair known to run from the settings alone is asked for its status.
    PairNode n;
    n.a.Unlink("/tmp/.ha.running");
    sandbox::Profile p;
    p.support_ha = true;
    p.runha = true;
    n.a.SetProfile(p);
    n.Answer("--status", "standalone\n");
    EXPECT_EQ(n.RunHook(), 0);
    EXPECT_EQ(n.PairToolOptions(), std::vector<std::string>{"--status"});
}

TEST(FailoverPairHook, UnhealthyPairIsSkipped) {
    PairNode n;
    struct Case {
        std::string output;
        std::string word;
    } cases[] = {
        {"degraded\n", "degraded"},
        {"Healthy\n", "Healthy"},
        {"healthyx\n", "healthyx"},
        {"unhealthy healthy\n", "unhealthy"},
        // The word is cut to 63 characters.
        {std::string(70, 'w') + "\n", std::string(63, 'w')},
    };
    for (const Case& c : cases) {
        n.a.Remove(kToolState);
        n.Answer("--status", c.output);
        size_t before = n.HookMessages().size();
        EXPECT_EQ(n.RunHook(), 0) << c.output;
        std::vector<std::string> msgs = n.HookMessages();
        EXPECT_EQ(std::vector<std::string>(msgs.begin() + static_cast<long>(before), msgs.end()),
                  std::vector<std::string>{"HA is not healthy(" + c.word + "), skip run pre hook"});
        EXPECT_EQ(n.PairToolOptions(), std::vector<std::string>{"--status"});
    }
    EXPECT_TRUE(n.CrmNodeCalls().empty());
    EXPECT_EQ(n.a.ReadFile(kHandler), kHandlerBefore);
}

TEST(FailoverPairHook, PairToolFailures) {
    struct Case {
        const char* name;
        const char* option;  // answered with text; null: the tool is removed
        const char* text;
        std::vector<std::string> asked;
        const char* log;
    } cases[] = {
        {"no pair tool", nullptr, nullptr, {}, "Failed to get HA status"},
        {"status prints nothing", "--status", "", {"--status"}, "Failed to get HA status"},
        {"status prints blanks", "--status", " \n\t\n", {"--status"}, "Failed to get HA status"},
        {"no partner name", "--remote-name", "", {"--status", "--remote-name"},
         "Failed to get remote host name"},
        {"blank partner name", "--remote-name", "\n \n", {"--status", "--remote-name"},
         "Failed to get remote host name"},
        {"no partner address", "--remote-drbdip", "", kAllQueries, "Failed to get remote drbd ip"},
        {"empty first line", "--remote-drbdip", "\n127.0.0.1\n", kAllQueries,
         "Failed to get remote drbd ip"},
    };
    for (const Case& c : cases) {
        PairNode n;
        n.StartPartner();
        if (c.option)
            n.Answer(c.option, c.text);
        else
            n.a.Unlink(kPairTool);
        EXPECT_EQ(n.RunHook(), 200) << c.name;
        EXPECT_EQ(n.PairToolOptions(), c.asked) << c.name;
        EXPECT_EQ(n.HookMessages(), std::vector<std::string>{c.log}) << c.name;
        EXPECT_EQ(n.a.ReadFile(kHandler), kHandlerBefore) << c.name;
        EXPECT_FALSE(n.a.Exists(kPartnerHandler)) << c.name;
        EXPECT_TRUE(n.CrmNodeCalls().empty()) << c.name;
    }
}

TEST(FailoverPairHook, CopyToThePartnerMustSucceed) {
    struct Case {
        const char* name;
        const char* partnerPassword;  // null: no partner
        bool handler;
        bool edited;
    } cases[] = {
        {"partner refuses the password (rsync exits 5)", "other", true, true},
        {"partner unreachable", nullptr, true, true},
        {"no handler script", "sesame", false, false},
    };
    for (const Case& c : cases) {
        PairNode n;
        if (c.partnerPassword) n.StartPartner(c.partnerPassword);
        if (!c.handler) n.a.Unlink(kHandler);
        EXPECT_EQ(n.RunHook(), 200) << c.name;
        EXPECT_EQ(n.HookMessages(),
                  std::vector<std::string>{"Failed to sync the updated handle ais file to remote"})
            << c.name;
        // The edit stays on this node; the partner has nothing.
        if (c.edited) {
            EXPECT_EQ(n.a.ReadFile(kHandler), HandlerAfter(1)) << c.name;
        }
        EXPECT_FALSE(n.a.Exists(kPartnerHandler)) << c.name;
        EXPECT_TRUE(n.CrmNodeCalls().empty()) << c.name;
        EXPECT_EQ(n.PairToolOptions(), kAllQueries) << c.name;
    }
}

// The handler lies in "/tmp": a handler directory or script of another user
// is neither edited by root nor sent to the partner (where it would run as
// root); the hook fails as it does without a handler.
TEST(FailoverPairHook, HandlerOfAnotherUserIsNeitherEditedNorSent) {
    struct Case {
        const char* name;
        bool userDirectory;
    } cases[] = {{"directory of a local user", true}, {"script of a local user", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PairNode n;
        n.StartPartner();
        if (c.userDirectory) {
            n.a.Remove("/tmp/ha");
            ASSERT_EQ(n.a.CallAsUser([] {
                          if (::mkdir("/tmp/ha", 0755) != 0) return 1;
                          const int fd = ::open(kHandler, O_WRONLY | O_CREAT | O_EXCL, 0755);
                          if (fd < 0) return 2;
                          const size_t len = std::strlen(kHandlerBefore);
                          const bool ok = ::write(fd, kHandlerBefore, len) == static_cast<ssize_t>(len);
                          ::close(fd);
                          return ok ? 0 : 3;
                      }),
                      0);
        } else {
            ASSERT_EQ(n.a.Call([] { return ::chown(kHandler, Appliance::kLocalUser, Appliance::kLocalUser); }), 0);
        }
        EXPECT_EQ(n.RunHook(), 200);
        EXPECT_EQ(n.HookMessages(),
                  std::vector<std::string>{"Failed to sync the updated handle ais file to remote"});
        EXPECT_EQ(n.a.ReadFile(kHandler), kHandlerBefore);
        EXPECT_FALSE(n.a.Exists(kPartnerHandler));
        EXPECT_TRUE(n.CrmNodeCalls().empty());
    }
}

// rsync's own exit status 5, as the hook's child ends and as the -k pre run
// of the program ends: the update stops.
TEST(FailoverPairHook, RefusedCopyStopsTheUpdate) {
    PairNode n;
    n.StartPartner("other");
    sandbox::Result rsync = n.a.Run({"/usr/bin/rsync", "--port=874", "-ltsRcp",
                                     std::string("--password-file=") + kPasswordFile, kHandler,
                                     "root@127.0.0.1::orvaha_root"});
    EXPECT_EQ(rsync.exit_code, 5) << rsync.err;

    n.a.WriteKeyValues("/etc.defaults/VERSION", {{"buildnumber", "64570"}});
    sandbox::Result r = n.a.Run({n.a.HostProgram(UPDATER_BINARY), "-k", "pre"});
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.exit_code, 255);
    bool stopped = false;
    for (const auto& rec : n.a.Syslog())
        if (rec.file == "updater_hook_run.cpp" &&
            rec.message == "upgrade flow is interruptted by hard type pre-hook, err=255")
            stopped = true;
    EXPECT_TRUE(stopped);
    EXPECT_FALSE(n.a.Exists(kPartnerHandler));
}

TEST(FailoverPairHook, MessageToThePartner) {
    struct Case {
        const char* name;
        const char* crmNode;  // script of crm_node; null: the fake
        int crmExit;          // with the fake
        int result;
        const char* log;
    } cases[] = {
        {"sent", nullptr, 0, 0, nullptr},
        {"crm_node exits 1", nullptr, 1, 0, nullptr},
        {"crm_node exits 255", nullptr, 255, 0, nullptr},
        {"crm_node missing (exec fails, 255)", "", 0, 0, nullptr},
        {"crm_node killed", "#!/bin/sh\nkill -KILL $$\n", 0, 200, "Failed to send ais to remote"},
    };
    for (const Case& c : cases) {
        PairNode n;
        n.StartPartner();
        if (c.crmNode == nullptr) {
            if (c.crmExit != 0) n.a.SetTool(kCrmNode, c.crmExit);
        } else if (*c.crmNode == '\0') {
            n.a.Unlink(kCrmNode);
        } else {
            n.a.InstallScript(kCrmNode, c.crmNode);
        }
        EXPECT_EQ(n.RunHook(), c.result) << c.name;
        EXPECT_EQ(n.HookMessages(), c.log ? std::vector<std::string>{c.log} : std::vector<std::string>{})
            << c.name;
        EXPECT_EQ(n.a.ReadFile(kPartnerHandler), HandlerAfter(1)) << c.name;
        if (c.crmNode == nullptr) {
            EXPECT_EQ(n.CrmNodeCalls(), kMessageSent) << c.name;
        }
    }
}

TEST(FailoverPairHook, SedThatCannotRunStopsTheHook) {
    PairNode n;
    n.StartPartner();
    n.a.InstallScript("/bin/sed", "#!/bin/sh\nkill -KILL $$\n");
    EXPECT_EQ(n.RunHook(), 200);
    EXPECT_EQ(n.HookMessages(), std::vector<std::string>{"Failed to sed file: /tmp/ha/handle_ais.sh"});
    EXPECT_EQ(n.a.ReadFile(kHandler), kHandlerBefore);
    EXPECT_FALSE(n.a.Exists(kPartnerHandler));
    EXPECT_TRUE(n.CrmNodeCalls().empty());
}

// Names and addresses from the pair tool reach the programs as arguments,
// never through a shell.
TEST(FailoverPairHook, PairToolOutputStaysData) {
    struct Case {
        const char* name;
        std::string partnerName;
        std::string address;
        int result;
        std::vector<Argv> crmNode;
    } cases[] = {
        {"separator in the name", "a;touch /tmp/x\n", "127.0.0.1\n", 0,
         {{"--node=a;touch", "--mesg=UPDT_PRE"}}},
        {"substitution in the name", "$(touch${IFS}/tmp/x)`touch${IFS}/tmp/x`\n", "127.0.0.1\n", 0,
         {{"--node=$(touch${IFS}/tmp/x)`touch${IFS}/tmp/x`", "--mesg=UPDT_PRE"}}},
        {"separator in the address", "orva-partner\n", "127.0.0.1;touch /tmp/x\n", 200, {}},
        {"substitution in the address", "orva-partner\n", "$(touch /tmp/x)\n", 200, {}},
        {"option as the address", "orva-partner\n", "-e touch /tmp/x\n", 200, {}},
    };
    for (const Case& c : cases) {
        PairNode n;
        n.StartPartner();
        n.Answer("--remote-name", c.partnerName);
        n.Answer("--remote-drbdip", c.address);
        EXPECT_EQ(n.RunHook(), c.result) << c.name;
        EXPECT_EQ(n.CrmNodeCalls(), c.crmNode) << c.name;
        EXPECT_FALSE(n.a.Exists("/tmp/x")) << c.name;
        EXPECT_FALSE(n.a.Exists("/x")) << c.name;
    }
}

// Overlong values. A target cut to its 1023 characters loses its "::", but
// rsync refuses a password file for a local destination, so nothing is
// copied on this node. A node argument that would be cut is not sent.
TEST(FailoverPairHook, OverlongValues) {
    {
        PairNode n;
        n.StartPartner();
        // Cut after 1023 characters, the target would be the local path
        // "root@" followed by slashes and "cut".
        std::string address = std::string(1014, '/') + "cut";
        n.a.MakeDir("/root@");
        n.Answer("--remote-drbdip", address + "\n");
        EXPECT_EQ(n.RunHook(), 200);
        EXPECT_EQ(n.HookMessages(),
                  std::vector<std::string>{"Failed to sync the updated handle ais file to remote"});
        EXPECT_FALSE(n.a.Exists("/root@/cut")) << "copied to a local directory";
        EXPECT_TRUE(n.CrmNodeCalls().empty());
    }
    struct Case {
        size_t length;
        int result;
    } names[] = {{1016, 0}, {1017, 200}, {1023, 200}};
    for (const Case& c : names) {
        PairNode n;
        n.StartPartner();
        std::string name(c.length, 'n');
        n.Answer("--remote-name", name + "\n");
        EXPECT_EQ(n.RunHook(), c.result) << c.length;
        if (c.result == 0) {
            EXPECT_EQ(n.CrmNodeCalls(), (std::vector<Argv>{{"--node=" + name, "--mesg=UPDT_PRE"}}));
            EXPECT_TRUE(n.HookMessages().empty());
        } else {
            EXPECT_TRUE(n.CrmNodeCalls().empty()) << c.length;
            EXPECT_EQ(n.HookMessages(), std::vector<std::string>{"Failed to send ais to remote"});
        }
    }
}

}  // namespace
