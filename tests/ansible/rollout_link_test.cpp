// A rollout over the links appliances really have, and a controller that
// dies: a slow member, a copy cut in the middle and completed by the next
// run, a link cut while the update runs, a cut longer than the stall limit,
// and ansible-playbook killed while a batch updates. In every case each
// appliance ends updated once, and is reported by what really happened.
#include "ansible/rollout_fixture.h"

namespace rollout_test {
namespace {

using sandbox::FleetMember;
using sandbox::PlainMembers;

// Waits until the appliance's update stages its payload.
bool WaitForStaging(sandbox::Appliance& a, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (a.Exists("/run/gxm-update/run.json") && a.Exists("/tmp/update.progress") &&
            a.ReadFile("/tmp/update.progress").rfind("C:", 0) == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
}

// Waits until nothing of a rollout runs on the appliance: no Python (the
// appliance's side of a copy, a module run that waits behind its lock).
bool WaitForNoPython(sandbox::Appliance& a, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        const int found = a.Call([] {
            std::error_code ec;
            for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
                const std::string name = e.path().filename();
                if (name.find_first_not_of("0123456789") != std::string::npos) continue;
                if (ReadFile(e.path() / "cmdline").find("python3") != std::string::npos) return 1;
            }
            return 0;
        });
        if (found == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
}

std::string UpdateLog(sandbox::Appliance& a) {
    return a.Exists("/var/log/orvaupdate.log") ? a.ReadFile("/var/log/orvaupdate.log") : std::string();
}

// ansible-playbook is killed (SIGKILL, its whole process group) while the
// appliances of a batch update; on one of them the update dies too. The
// next run of the same playbook follows the updates still running, heals
// the one cut off, and reports each appliance as it really ends: each is
// updated, and each full update completed once.
TEST_F(RolloutTest, AKilledControllerIsFollowedUpByTheNextRun) {
    StartFleet(PlainMembers(3));
    for (const char* host : {"gxm1", "gxm2", "gxm3"}) SlowXz(A(host), 15);
    const std::string patch = BuildPatch("good");
    const std::string extra = R"({"gxm_serial": ["100%"], "gxm_max_fail_percentage": 100})";
    RunningPlay first = StartRollout(patch, extra);
    for (const char* host : {"gxm1", "gxm2", "gxm3"})
        ASSERT_TRUE(WaitForStaging(A(host), std::chrono::seconds(240))) << host << "\n" << ReadFile(first.log);
    KillRollout(first);
    // The update of gxm3 is cut off as well.
    ASSERT_EQ(A("gxm3").Run({"/usr/bin/pkill", "-KILL", "-x", "updater"}).exit_code, 0);

    Play second = Rollout(patch, extra);
    ASSERT_EQ(second.exit_code, 0) << Show(second);
    ASSERT_EQ(second.hosts.size(), 3u) << second.output;
    for (const char* host : {"gxm1", "gxm2"}) {
        EXPECT_EQ(second.hosts[host].state, "pending_reboot") << host << ": " << second.hosts[host].reason;
        EXPECT_NE(second.output.find(std::string(host) + ": the update to 7.2.1-64571 runs already"),
                  std::string::npos)
            << second.output;
    }
    EXPECT_EQ(second.hosts["gxm3"].state, "pending_reboot") << second.hosts["gxm3"].reason;
    EXPECT_TRUE(second.hosts["gxm3"].changed);
    for (const char* host : {"gxm1", "gxm2", "gxm3"}) {
        ExpectUpdated(host, patch);
        EXPECT_EQ(Count(UpdateLog(A(host)), "Congratulations"), 1u) << host << "\n" << UpdateLog(A(host));
    }
}

}  // namespace
}  // namespace rollout_test

namespace rollout_test {
namespace {

std::vector<FleetMember> Members(std::vector<std::string> rates) {
    std::vector<FleetMember> members = PlainMembers(static_cast<int>(rates.size()));
    for (size_t i = 0; i < rates.size(); ++i) members[i].rate = rates[i];
    return members;
}

bool WaitForLinkUp(sandbox::Fleet& fleet, const std::string& name, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (fleet.LinkDown(name)) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return true;
}

// A member behind a 1 Mbit/s link completes and is not taken for stalled,
// though its copy alone takes longer than the stall limit; and bandwidth
// holds a fast member's copy to its rate.
TEST_F(RolloutTest, ASlowLinkAndABandwidthBudgetAreRespected) {
    StartFleet(Members({"1mbit", ""}));
    const std::string patch = BuildPatch("good");
    const double bytes = static_cast<double>(PatchBytes(patch));
    // The patch (mostly its updater) is large enough for the slow copy to
    // outlast the stall limit by some seconds.
    ASSERT_GT(bytes / 125e3, 18.0) << bytes << " bytes";
    Play p = Rollout(patch, R"({"gxm_serial": ["100%"], "gxm_stall_timeout": 15, "gxm_bandwidth": "8mbit"})");
    ASSERT_EQ(p.exit_code, 0) << Show(p);
    for (const char* host : {"gxm1", "gxm2"}) {
        EXPECT_EQ(p.hosts[host].state, "pending_reboot") << host;
        EXPECT_GE(p.hosts[host].copy_bytes, static_cast<long long>(bytes)) << host;
        ExpectUpdated(host, patch);
    }
    // 1 Mbit/s is 125 kB/s; 8 Mbit/s 1 MB/s (a tenth off for the rounding
    // of the limits).
    EXPECT_GE(p.hosts["gxm1"].copy_seconds, 0.9 * bytes / 125e3) << p.output;
    EXPECT_GE(p.hosts["gxm2"].copy_seconds, 0.9 * bytes / 1e6) << p.output;
    EXPECT_GT(p.hosts["gxm1"].copy_seconds, 15.0);  // longer than the stall limit
}

// The link goes down when about 80 % of the patch has passed it, and stays
// down until the copy has given up: the copy fails naming the cut, nothing
// half-copied is at /volume1/upd@te, and the next run completes the copy
// sending at most a quarter of the patch.
TEST_F(RolloutTest, ACopyCutOffIsCompletedByTheNextRun) {
    StartFleet(Members({"4mbit"}));
    const std::string patch = BuildPatch("good");
    const long long bytes = PatchBytes(patch);
    const std::string extra = R"({"gxm_serial": ["100%"]})";
    // The connection and the first look come first (a few kB), and what is
    // on its way when the link goes is lost (a few hundred kB): about 80 %
    // of the patch arrives.
    fleet_->CutLinkAfterBytes("gxm1", static_cast<uint64_t>(0.8 * static_cast<double>(bytes)) + 300000, 0);
    Play first = Rollout(patch, extra);
    EXPECT_NE(first.exit_code, 0) << Show(first);
    EXPECT_EQ(first.hosts["gxm1"].state, "copy_failed") << first.output;
    EXPECT_NE(first.hosts["gxm1"].reason.find("what arrived is kept there for the next run"), std::string::npos)
        << first.hosts["gxm1"].reason;
    sandbox::Appliance& a = A("gxm1");
    // The module run that waited for the copy behind the appliance's lock
    // has seen it cut off, and left what arrived.
    ASSERT_TRUE(WaitForNoPython(a, std::chrono::seconds(120)));
    EXPECT_FALSE(a.Exists("/volume1/upd@te"));
    EXPECT_TRUE(a.Exists("/volume1/.upd@te.partial"));
    EXPECT_TRUE(fleet_->LinkDown("gxm1"));
    fleet_->LinkUp("gxm1");

    Play second = Rollout(patch, extra);
    ASSERT_EQ(second.exit_code, 0) << Show(second);
    EXPECT_EQ(second.hosts["gxm1"].state, "pending_reboot");
    EXPECT_GT(second.hosts["gxm1"].copy_bytes, 0);
    EXPECT_LE(second.hosts["gxm1"].copy_bytes, bytes / 4) << "of " << bytes << "\n" << second.output;
    EXPECT_FALSE(a.Exists("/volume1/.upd@te.partial"));
    ExpectUpdated("gxm1", patch);
}

// The link is cut for 20 s while the update runs: the rollout rides it out
// and reports the update's true end.
TEST_F(RolloutTest, ACutDuringTheUpdateIsRiddenOut) {
    StartFleet(PlainMembers(1));
    SlowXz(A("gxm1"), 30);
    const std::string patch = BuildPatch("good");
    RunningPlay play = StartRollout(patch, R"({"gxm_serial": ["100%"], "gxm_stall_timeout": 120})");
    ASSERT_TRUE(WaitForStaging(A("gxm1"), std::chrono::seconds(240))) << ReadFile(play.log);
    fleet_->CutLink("gxm1", 20);
    const auto cut = std::chrono::steady_clock::now();
    Play p = FinishRollout(play);
    ASSERT_EQ(p.exit_code, 0) << Show(p);
    // It ended after the link was back, with the update's true end.
    EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - cut).count(), 20.0);
    EXPECT_EQ(p.hosts["gxm1"].state, "pending_reboot");
    EXPECT_EQ(p.hosts["gxm1"].rc, 0);
    ExpectUpdated("gxm1", patch);
}

// A cut that lasts past the stall limit fails the host saying that the
// connection was lost and the update may still run; the next run, with the
// link back, finds the update's true end, and the update ran once.
TEST_F(RolloutTest, ACutPastTheStallLimitIsFollowedUpByTheNextRun) {
    StartFleet(PlainMembers(1));
    SlowXz(A("gxm1"), 25);
    const std::string patch = BuildPatch("good");
    const std::string extra = R"({"gxm_serial": ["100%"], "gxm_stall_timeout": 30})";
    RunningPlay play = StartRollout(patch, extra);
    ASSERT_TRUE(WaitForStaging(A("gxm1"), std::chrono::seconds(240))) << ReadFile(play.log);
    fleet_->CutLink("gxm1", 60);
    Play first = FinishRollout(play);
    EXPECT_NE(first.exit_code, 0) << Show(first);
    EXPECT_EQ(first.hosts["gxm1"].state, "connection_lost") << first.output;
    EXPECT_NE(first.hosts["gxm1"].reason.find("the connection to the appliance was lost"), std::string::npos)
        << first.hosts["gxm1"].reason;
    EXPECT_NE(first.hosts["gxm1"].reason.find("the update may still be running"), std::string::npos);
    ASSERT_TRUE(WaitForLinkUp(*fleet_, "gxm1", std::chrono::seconds(90)));

    Play second = Rollout(patch, extra);
    ASSERT_EQ(second.exit_code, 0) << Show(second);
    const std::string state = second.hosts["gxm1"].state;
    EXPECT_EQ(state, "pending_reboot");
    ExpectUpdated("gxm1", patch);
    EXPECT_EQ(Count(UpdateLog(A("gxm1")), "Congratulations"), 1u) << UpdateLog(A("gxm1"));
}

}  // namespace
}  // namespace rollout_test
