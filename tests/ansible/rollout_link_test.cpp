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

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
}

// The appliance's xz takes its time before it starts: the update stays in
// its payload staging for that long.
void SlowXz(sandbox::Appliance& a, int seconds) {
    a.MakeDir("/usr/lib/gxm-test");
    ASSERT_EQ(a.Run({"/bin/cp", "-p", "/usr/bin/xz", "/usr/lib/gxm-test/xz"}).exit_code, 0);
    a.InstallScript("/usr/bin/xz",
                    "#!/bin/sh\nsleep " + std::to_string(seconds) + "\nexec /usr/lib/gxm-test/xz \"$@\"\n");
}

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
        EXPECT_EQ(second.hosts[host].state, "updated") << host << ": " << second.hosts[host].reason;
        EXPECT_NE(second.output.find(std::string(host) + ": the update to 7.2.1-64571 runs already"),
                  std::string::npos)
            << second.output;
    }
    EXPECT_EQ(second.hosts["gxm3"].state, "updated") << second.hosts["gxm3"].reason;
    EXPECT_TRUE(second.hosts["gxm3"].changed);
    for (const char* host : {"gxm1", "gxm2", "gxm3"}) {
        ExpectUpdated(host, patch);
        EXPECT_EQ(Count(UpdateLog(A(host)), "Congratulations"), 1u) << host << "\n" << UpdateLog(A(host));
    }
}

}  // namespace
}  // namespace rollout_test
