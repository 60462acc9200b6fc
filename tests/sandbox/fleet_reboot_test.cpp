// Fleet members reboot as Ansible expects: ansible.builtin.reboot (its
// shutdown -r over ssh, then the boot id over a new connection) rebooting
// members after a real update, an open ssh session dropped, the payload
// installed (the version read back changes) or, on the member whose payload
// goes bad, refused with the reason in its boot log. The members' kinds
// answer the updater's hooks as real appliances would: cluster hosts whose
// preparation refuses (56, 57, 58), a failover pair whose active node informs
// its partner over their replication link, also after reboots.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sandbox/fleet.h"
#include "support/host_run.h"
#include "support/temp_dir.h"

namespace {

using sandbox::Appliance;
using Clock = std::chrono::steady_clock;
using orva::test::RunHost;
using orva::test::HostOutput;

constexpr const char* kUpdater = UPDATER_BINARY;
constexpr const char* kBootLog = "/var/log/gxm-boot.log";

std::string Trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

// The update of the sample patch in a member, run there as the updater
// would be started.
int Update(Appliance& a) {
    sandbox::PatchSpec spec;
    spec.updater_from_host = kUpdater;
    spec.checksum_names = {"zImage", "rd.gz", "grub_cksum.orva", "hda1.tgz", "updater", "VERSION"};
    a.BuildPatch(spec);
    sandbox::RunOptions run;
    run.cwd = "/volume1/upd@te";
    return a.Run({"/volume1/upd@te/updater"}, run).exit_code;
}

TEST(FleetReboot, AnsibleRebootsMembersAfterARealUpdate) {
    orva::test::TempDir dir;
    sandbox::FleetOptions options;
    options.dir = dir / "fleet";
    options.members = sandbox::PlainMembers(2);
    options.members[1].bad_payload = true;
    options.boot_delay = std::chrono::milliseconds(1000);
    sandbox::Fleet fleet(options);
    std::vector<std::string> ids;
    for (const char* name : {"gxm1", "gxm2"}) {
        SCOPED_TRACE(name);
        Appliance& a = fleet.appliance(fleet.Index(name));
        ASSERT_EQ(Update(a), 0);
        ASSERT_TRUE(a.Exists("/volume1/OrvaUpgrade.tar"));
        const HostOutput id = RunHost(fleet.SshCommand(name, "cat /proc/sys/kernel/random/boot_id"));
        ASSERT_EQ(id.status, 0) << id.out;
        EXPECT_EQ(Trim(id.out), a.BootId());
        ids.push_back(a.BootId());
    }

    // A session open on gxm1 while it reboots: its connection drops.
    const std::vector<std::string> sleeper = fleet.SshCommand("gxm1", "echo open; exec sleep 600");
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const pid_t session = ::fork();
    if (session == 0) {
        ::dup2(out[1], 1);
        std::vector<char*> cargv;
        for (const auto& a : sleeper) cargv.push_back(const_cast<char*>(a.c_str()));
        cargv.push_back(nullptr);
        ::execv(cargv[0], cargv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    char c[5] = {};
    ASSERT_EQ(::read(out[0], c, 4), 4);  // "open": the session is up
    ::close(out[0]);

    const HostOutput reboot = RunHost({"/usr/bin/ansible", "appliances", "-m", "ansible.builtin.reboot", "-a",
                                    "reboot_timeout=180 msg=rollout"},
                                   fleet.AnsibleEnvironment());
    EXPECT_EQ(reboot.status, 0) << reboot.out;
    EXPECT_NE(reboot.out.find("gxm1 | CHANGED"), std::string::npos) << reboot.out;
    EXPECT_NE(reboot.out.find("gxm2 | CHANGED"), std::string::npos) << reboot.out;
    EXPECT_NE(reboot.out.find("\"rebooted\": true"), std::string::npos) << reboot.out;

    // The session ended with the reboot (bounded wait; it would sleep ten
    // minutes otherwise).
    int status = 0;
    pid_t ended = 0;
    for (int i = 0; i < 600 && ended == 0; ++i) {
        ended = ::waitpid(session, &status, WNOHANG);
        if (ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (ended == 0) {
        ::kill(session, SIGKILL);
        ::waitpid(session, &status, 0);
    }
    EXPECT_NE(ended, 0) << "the ssh session outlived the reboot";
    EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    struct Case {
        const char* name;
        const char* buildnumber;  // after the boot
        const char* logged;       // in the boot log, read over ssh
    } cases[] = {
        {"gxm1", "64571", "installed /volume1/OrvaUpgrade.tar onto /"},
        {"gxm2", "64570", "/volume1/OrvaUpgrade.tar is not installed: it does not match its record"},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& k = cases[i];
        SCOPED_TRACE(k.name);
        EXPECT_EQ(fleet.Boots(k.name), 2);
        EXPECT_TRUE(fleet.Up(k.name));
        const HostOutput id = RunHost(fleet.SshCommand(k.name, "cat /proc/sys/kernel/random/boot_id"));
        ASSERT_EQ(id.status, 0) << id.out;
        EXPECT_NE(Trim(id.out), ids[i]);
        EXPECT_EQ(Trim(id.out), fleet.appliance(i).BootId());
        const HostOutput version = RunHost(fleet.SshCommand(k.name, "grep ^buildnumber= /etc.defaults/VERSION"));
        EXPECT_EQ(Trim(version.out), std::string("buildnumber=\"") + k.buildnumber + "\"");
        const HostOutput log = RunHost(fleet.SshCommand(k.name, std::string("cat ") + kBootLog));
        EXPECT_NE(log.out.find(k.logged), std::string::npos) << log.out;
        EXPECT_NE(log.out.find("shutdown -r 0 rollout"), std::string::npos) << log.out;
        EXPECT_FALSE(fleet.appliance(i).Exists("/volume1/OrvaUpgrade.tar"));
    }
}

TEST(FleetReboot, HooksAnswerAsTheMembersKindAlsoAfterReboots) {
    orva::test::TempDir dir;
    sandbox::FleetOptions options;
    options.dir = dir / "fleet";
    options.members = sandbox::PlainMembers(6);
    options.members[0].cluster_refuses = 56;
    options.members[1].cluster_refuses = 57;
    options.members[2].cluster_refuses = 58;
    options.members[3].pair_partner = "gxm5";  // gxm5 becomes its passive partner
    options.members[3].pair_active = true;
    options.boot_delay = std::chrono::milliseconds(200);
    sandbox::Fleet fleet(options);
    EXPECT_EQ(fleet.member(4).pair_partner, "gxm4");
    EXPECT_FALSE(fleet.member(4).pair_active);

    struct Case {
        const char* name;
        int pre;  // exit code of updater -k pre
    } cases[] = {{"gxm1", 56}, {"gxm2", 57}, {"gxm3", 58}, {"gxm4", 0}, {"gxm5", 0}, {"gxm6", 0}};
    auto hooks = [&](const Case& c) {
        SCOPED_TRACE(c.name);
        Appliance& a = fleet.appliance(fleet.Index(c.name));
        const std::string updater = a.HostProgram(kUpdater);
        sandbox::Result pre = a.Run({updater, "-k", "pre"});
        EXPECT_TRUE(pre.exited) << pre.status;
        EXPECT_EQ(pre.exit_code, c.pre) << pre.err;
        sandbox::Result post = a.Run({updater, "-k", "post"});
        EXPECT_EQ(post.exit_code, 0) << post.err;
    };
    for (const Case& c : cases) hooks(c);

    // The cluster hosts ran their preparation, and the post-hook rolled it
    // back.
    for (const char* name : {"gxm1", "gxm2", "gxm3"}) {
        SCOPED_TRACE(name);
        Appliance& a = fleet.appliance(fleet.Index(name));
        EXPECT_EQ(a.ToolCalls("/usr/orva/bin/orvacccupgradeprepare").size(), 1u);
        const auto calls = a.ToolCalls("/var/packages/GuestHost/target/bin/orvaccctool");
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back(), (std::vector<std::string>{"/var/packages/GuestHost/target/bin/orvaccctool",
                                                           "--gxm-upgrade-prepare-rollback"}));
    }
    // The active node sent its partner the message and its handler (over
    // the replication link, to the partner's rsync daemon); the passive
    // node and the plain member ran no pair tool.
    Appliance& active = fleet.appliance(fleet.Index("gxm4"));
    Appliance& passive = fleet.appliance(fleet.Index("gxm5"));
    EXPECT_EQ(active.ToolCalls("/bin/crm_node"),
              (std::vector<std::vector<std::string>>{{"/bin/crm_node", "--node=gxm5", "--mesg=UPDT_PRE"}}));
    EXPECT_NE(active.ReadFile("/tmp/ha/handle_ais.sh").find("\"UPDT_PRE\")"), std::string::npos);
    EXPECT_EQ(passive.ReadFile("/tmp/ha/handle_ais.sh"), active.ReadFile("/tmp/ha/handle_ais.sh"));
    EXPECT_TRUE(passive.ToolCalls("/usr/orva/orvaha/sbin/orvaha").empty());
    EXPECT_TRUE(fleet.appliance(fleet.Index("gxm6")).ToolCalls("/usr/orva/orvaha/sbin/orvaha").empty());

    // A reboot clears /tmp; the members' packages lay their files again and
    // the hooks answer as before: the cluster still refuses, the partner's
    // daemon is back.
    for (const char* name : {"gxm3", "gxm4", "gxm5"}) fleet.Reboot(name);
    EXPECT_EQ(passive.ReadFile("/tmp/ha/handle_ais.sh").find("UPDT_PRE"), std::string::npos);
    for (const Case& c : {cases[2], cases[3], cases[4]}) hooks(c);
    EXPECT_EQ(active.ToolCalls("/bin/crm_node").size(), 2u);
    EXPECT_NE(passive.ReadFile("/tmp/ha/handle_ais.sh").find("\"UPDT_PRE\")"), std::string::npos);
}

TEST(FleetReboot, PairsAndClusterCodesThatCannotBeAreRefused) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, bool>> pairs;  // partner and role of gxm1, gxm2
        int cluster;                                      // gxm1's
    } cases[] = {
        {"partner not in the fleet", {{"gxm9", true}, {"", false}}, 0},
        {"its own partner", {{"gxm1", true}, {"", false}}, 0},
        {"both active", {{"gxm2", true}, {"gxm1", true}}, 0},
        {"partner in another pair", {{"gxm2", true}, {"gxm3", false}}, 0},
        {"cluster code 55", {{"", false}, {"", false}}, 55},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        orva::test::TempDir dir;
        sandbox::FleetOptions options;
        options.dir = dir / "fleet";
        options.members = sandbox::PlainMembers(3);
        for (size_t i = 0; i < 2; ++i) {
            options.members[i].pair_partner = c.pairs[i].first;
            options.members[i].pair_active = c.pairs[i].second;
        }
        options.members[0].cluster_refuses = c.cluster;
        EXPECT_THROW(sandbox::Fleet fleet(options), std::runtime_error);
    }
}

}  // namespace
