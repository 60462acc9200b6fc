// The steps of a rollout around the update itself: the precheck before the
// copy, so that a refusal costs no copy of the patch, and the patch's
// pre-update hooks right before the update, once per patch.
#include <cstdio>
#include <functional>

#include "ansible/rollout_fixture.h"
#include "ccc.h"

namespace rollout_test {
namespace {

using sandbox::FleetMember;
using sandbox::PlainMembers;

constexpr const char* kToolState = "/run/orva-sandbox/tools";

// A host of a virtual-machine cluster of three, to which the patch's version
// is incompatible, whose upgrade preparation exits with prepare_exit (the
// pre-update hook answers 0, 56, 58 or 57).
void ClusterHost(sandbox::Appliance& a, int prepare_exit) {
    for (const char* f : {"orvaccctool.pkg", "orvacccupgradeprepare.pkg"}) a.InstallFake(f);
    a.WriteFile(CCC_INFO_CONF, "runccc=yes\n");
    a.WriteFile(std::string(kToolState) + CCC_TOOL + "/answer/--cluster-size", "3\n");
    a.SetTool(CCC_PREPARE_SYSTEM, prepare_exit);
    // The new version does not fit the cluster's: it must be prepared.
    a.WriteFile("/tmp/.ccc.force.incompatible.upgrade", "");
}

const std::string kExtra = R"({"gxm_serial": ["100%"], "gxm_max_fail_percentage": 100})";

// gxm1's cluster cannot go down (its preparation answers 3: the hook gives
// 58): the update is not started, the patch stays, and the next run, with
// the cluster ready, runs the hooks and the update. gxm2's precheck refuses
// before anything but the precheck's few files was copied. Hooks that let
// the update go run once per patch, not again for an update that waits
// for its reboot.
TEST_F(RolloutTest, APreHookRefusalKeepsThePatchAndAPrecheckRefusalCostsNoCopy) {
    std::vector<FleetMember> members = PlainMembers(3);
    members[1].refuse_precheck = true;  // gxm2
    StartFleet(members);
    ClusterHost(A("gxm1"), 3);
    ClusterHost(A("gxm3"), 0);
    const std::string patch = BuildPatch("good");

    Play p = Rollout(patch, kExtra);
    ASSERT_TRUE(p.have_report) << Show(p);
    const HostReport& hooked = p.hosts["gxm1"];
    EXPECT_EQ(hooked.state, "pre_hook_refused") << hooked.reason;
    EXPECT_EQ(hooked.rc, 58);
    EXPECT_NE(hooked.reason.find("the pre-update hooks (updater -k pre) refuse the update with 58"), std::string::npos)
        << hooked.reason;
    EXPECT_TRUE(A("gxm1").Exists("/volume1/upd@te/updater"));
    EXPECT_FALSE(A("gxm1").Exists("/run/gxm-update/run.json"));
    EXPECT_FALSE(A("gxm1").Exists("/tmp/update.progress"));

    const HostReport& refused = p.hosts["gxm2"];
    EXPECT_EQ(refused.state, "refused") << refused.reason;
    EXPECT_EQ(refused.rc, 62);
    EXPECT_NE(refused.reason.find("nothing was copied but the precheck's files"), std::string::npos) << refused.reason;
    EXPECT_EQ(refused.copy_bytes, -1);
    ExpectUntouched("gxm2");

    EXPECT_EQ(p.hosts["gxm3"].state, "pending_reboot") << p.hosts["gxm3"].reason;
    ExpectUpdated("gxm3", patch);
    // The update itself prepares the cluster too: the hook's and the
    // update's preparation.
    EXPECT_EQ(A("gxm3").ToolCalls(CCC_PREPARE_SYSTEM).size(), 2u);
    EXPECT_EQ(A("gxm1").ToolCalls(CCC_PREPARE_SYSTEM).size(), 1u);

    A("gxm1").SetTool(CCC_PREPARE_SYSTEM, 0);
    Play again = Rollout(patch, kExtra, false, {"--limit", "gxm1,gxm3"});
    EXPECT_EQ(again.hosts["gxm1"].state, "pending_reboot") << Show(again);
    EXPECT_EQ(again.hosts["gxm1"].copy_bytes, -1);  // the patch in place was taken
    ExpectUpdated("gxm1", patch);
    EXPECT_EQ(again.hosts["gxm3"].state, "pending_reboot") << again.hosts["gxm3"].reason;
    EXPECT_EQ(A("gxm1").ToolCalls(CCC_PREPARE_SYSTEM).size(), 3u);
    EXPECT_EQ(A("gxm3").ToolCalls(CCC_PREPARE_SYSTEM).size(), 2u);
}

// The boot log's time of the first line of boot number boot that holds
// what ("reboot", "up"), as seconds of the day; -1 when there is none.
int BootLogTime(sandbox::Appliance& a, int boot, const std::string& what) {
    const std::string log = a.ReadFile("/var/log/gxm-boot.log");
    const std::string key = "boot " + std::to_string(boot) + ": " + what;
    const size_t at = log.find(key);
    if (at == std::string::npos || at < 20) return -1;
    const size_t line = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
    int h = 0, m = 0, sec = 0;
    if (std::sscanf(log.c_str() + line + 11, "%d:%d:%d", &h, &m, &sec) != 3) return -1;
    return h * 3600 + m * 60 + sec;
}

// With reboots, each appliance runs its new system at the end, read back
// over the connection after its post-update hooks ran once in it; one
// whose staged payload fails its record at boot comes back on its old
// system, the boot log's reason in the report; nothing runs again in the
// next run. The two nodes of a failover pair in one batch are never down
// at the same time, and the active node's pre-update hook reaches its
// partner.
TEST_F(RolloutTest, ARebootCarriesEachApplianceIntoItsNewSystem) {
    std::vector<FleetMember> members = PlainMembers(5);
    members[1].bad_payload = true;  // gxm2
    members[3].pair_partner = "gxm5";
    members[3].pair_active = true;  // gxm4, gxm5 passive
    members[4].pair_partner = "gxm4";
    StartFleet(members);
    ClusterHost(A("gxm3"), 0);
    const std::string patch = BuildPatch("good");
    const std::string inventory = dir_ / "pairs.yml";
    ASSERT_TRUE(WriteFile(inventory, "all:\n  hosts:\n    gxm4:\n      gxm_pair_partner: gxm5\n"
                                     "    gxm5:\n      gxm_pair_partner: gxm4\n"));
    const std::vector<std::string> more = {"-i", fleet_->dir() + "/inventory.yml", "-i", inventory};
    const std::string bootBefore = A("gxm1").BootId();

    Play p = Rollout(patch, R"({"gxm_serial": ["100%"], "gxm_max_fail_percentage": 100, "gxm_reboot": true})",
                     false, more);
    ASSERT_TRUE(p.have_report) << Show(p);
    for (const char* host : {"gxm1", "gxm3", "gxm4", "gxm5"}) {
        SCOPED_TRACE(host);
        const HostReport& r = p.hosts[host];
        EXPECT_EQ(r.state, "updated") << r.reason;
        EXPECT_EQ(r.version_before, "7.2.1-64570");
        EXPECT_EQ(r.version_after, "7.2.1-64571");
        EXPECT_NE(r.reason.find("runs 7.2.1-64571 after its reboot (read back)"), std::string::npos) << r.reason;
        EXPECT_TRUE(r.changed);
        EXPECT_NE(A(host).ReadFile("/etc.defaults/VERSION").find("64571"), std::string::npos);
        EXPECT_FALSE(A(host).Exists("/volume1/OrvaUpgrade.tar"));
        EXPECT_NE(A(host).ReadFile("/volume1/.gxm-update/state.json").find("\"post_hooks_done\""), std::string::npos);
        EXPECT_FALSE(A(host).Exists("/volume1/.gxm-update/updater"));
    }
    EXPECT_NE(A("gxm1").BootId(), bootBefore);
    const HostReport& bad = p.hosts["gxm2"];
    EXPECT_EQ(bad.state, "old_system") << bad.reason;
    EXPECT_NE(bad.reason.find("came back on its old system 7.2.1-64570 after the reboot"), std::string::npos)
        << bad.reason;
    EXPECT_NE(bad.reason.find("is not installed"), std::string::npos) << bad.reason;
    EXPECT_NE(A("gxm2").ReadFile("/etc.defaults/VERSION").find("64570"), std::string::npos);
    // The pair: one node's reboot ended before the other's began.
    const int down4 = BootLogTime(A("gxm4"), 2, "reboot"), up4 = BootLogTime(A("gxm4"), 2, "up");
    const int down5 = BootLogTime(A("gxm5"), 2, "reboot"), up5 = BootLogTime(A("gxm5"), 2, "up");
    ASSERT_TRUE(down4 >= 0 && up4 >= 0 && down5 >= 0 && up5 >= 0) << A("gxm4").ReadFile("/var/log/gxm-boot.log");
    EXPECT_TRUE(up4 <= down5 || up5 <= down4) << down4 << "-" << up4 << " and " << down5 << "-" << up5;

    Play again = Rollout(patch, R"({"gxm_serial": ["100%"], "gxm_max_fail_percentage": 100, "gxm_reboot": true})",
                         false, {"-i", fleet_->dir() + "/inventory.yml", "-i", inventory, "--limit", "gxm1,gxm3,gxm4"});
    for (const char* host : {"gxm1", "gxm3", "gxm4"}) {
        EXPECT_EQ(again.hosts[host].state, "already_installed") << host << ": " << Show(again);
        EXPECT_FALSE(again.hosts[host].changed) << host;
    }
    EXPECT_EQ(fleet_->Boots("gxm1"), 2);
}

// A controller killed at each point of an appliance's update with reboot
// (one member a point): the next run completes what was begun, runs the
// update once, reboots once, and runs the post-update hooks that are due.
TEST_F(RolloutTest, AControllerKilledAtAnyStepIsCompletedByTheNextRun) {
    struct Case {
        const char* host;
        const char* point;
        std::function<bool()> reached;
    };
    StartFleet(PlainMembers(4));
    const std::string patch = BuildPatch("good");
    const std::string extra = R"({"gxm_serial": ["100%"], "gxm_reboot": true})";
    const std::vector<Case> cases = {
        {"gxm1", "during the copy", [&] { return A("gxm1").Exists("/volume1/.upd@te.partial/VERSION"); }},
        {"gxm2", "during the update", [&] { return A("gxm2").Exists("/tmp/update.progress"); }},
        {"gxm3", "during the reboot", [&] { return !fleet_->Up("gxm3"); }},
        {"gxm4", "back from the reboot, before its post-update hooks",
         [&] { return fleet_->Boots("gxm4") == 2 && fleet_->Up("gxm4"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.point);
        RunningPlay play = StartRollout(patch, extra, false, {"--limit", c.host});
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(180);
        while (!c.reached() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(c.reached()) << ReadFile(play.log);
        KillRollout(play);
    }
    // What a killed run left running on the appliances ends by itself.
    for (const Case& c : cases) ASSERT_TRUE(fleet_->WaitUp(c.host, 1, std::chrono::seconds(120))) << c.host;

    Play p = Rollout(patch, extra);
    ASSERT_EQ(p.exit_code, 0) << Show(p);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.point);
        sandbox::Appliance& a = A(c.host);
        const std::string state = p.hosts[c.host].state;
        EXPECT_TRUE(state == "updated" || state == "already_installed") << state << ": " << p.hosts[c.host].reason;
        EXPECT_NE(a.ReadFile("/etc.defaults/VERSION").find("64571"), std::string::npos);
        EXPECT_EQ(Count(a.ReadFile("/var/log/orvaupdate.log"), "Congratulations"), 1u)
            << a.ReadFile("/var/log/orvaupdate.log");
        EXPECT_EQ(fleet_->Boots(c.host), 2);
        EXPECT_NE(a.ReadFile("/volume1/.gxm-update/state.json").find("\"post_hooks_done\""), std::string::npos)
            << a.ReadFile("/volume1/.gxm-update/state.json");
    }
}

// Mistakes a user makes get a message that names the thing, what is wrong
// and the next step: a key file that is not there, a member that does not
// answer.
TEST_F(RolloutTest, AMistakeIsNamedWithWhatToDo) {
    std::vector<FleetMember> members = PlainMembers(2);
    members[1].reachable = false;  // gxm2
    StartFleet(members);
    const std::string patch = BuildPatch("good");
    const struct {
        std::string extra;
        const char* host;
        const char* reason;
    } cases[] = {
        {R"({"gxm_public_keys": ["/nonexistent/team.pub"]})", "gxm1",
         "the public key file /nonexistent/team.pub (public_keys, in the rollout gxm_public_keys) does not exist: "
         "give the path of a key file that minisign -G made, or the key itself"},
        {R"({"gxm_serial": ["100%"], "gxm_max_fail_percentage": 100})", "gxm2",
         "gxm2 does not answer over ssh: its link or its sshd is down (ssh: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        Play p = Rollout(patch, c.extra, true);
        ASSERT_TRUE(p.have_report) << Show(p);
        EXPECT_EQ(p.hosts[c.host].reason.rfind(c.reason, 0), 0u) << p.hosts[c.host].reason;
    }
}

}  // namespace
}  // namespace rollout_test
