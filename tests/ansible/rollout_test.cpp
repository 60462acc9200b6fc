// The rollout playbook of the collection gxm.appliance, run with the real
// ansible-playbook against a sandbox fleet of appliances reached over ssh:
// batches, the failure threshold, the precheck's refusal, a killed update
// healed by a second run, idempotence, check mode and bad input. Each case
// has a fleet of its own.
#include <algorithm>

#include "ansible/rollout_fixture.h"

namespace rollout_test {
namespace {

using sandbox::FleetMember;
using sandbox::PlainMembers;

// An xz that, the first time it runs, kills the updater that started it
// (SIGKILL, while the payload is being staged): every "updater" above it,
// the program and the child it forked for the decompression, the program
// first (else it may see its child end and exit on its own first). Later
// calls are the real xz.
constexpr const char* kKillingXz = R"sh(#!/bin/sh
if [ ! -e /run/xz-killed ]; then
    : > /run/xz-killed
    p=$$
    victims=
    while [ "${p:-0}" -gt 1 ]; do
        [ "$(cat /proc/$p/comm)" = updater ] && victims="$p $victims"
        p=$(sed 's/.*) [A-Za-z] \([0-9]*\) .*/\1/' /proc/$p/stat)
    done
    echo "$victims" > /run/xz-killed
    kill -KILL $victims
    exit 1
fi
exec /usr/lib/gxm-test/xz "$@"
)sh";

// Every appliance takes the patch in the batches 1, 25 %, the rest, with its
// progress shown, and the report names each one's versions and duration.
TEST_F(RolloutTest, EveryApplianceIsUpdatedInBatches) {
    StartFleet(PlainMembers(4));
    const std::string patch = BuildPatch("good");
    Play first = Rollout(patch, R"({"gxm_serial": [1, "25%", "100%"]})");
    ASSERT_EQ(first.exit_code, 0) << Show(first);
    // Three batches: one host, one host (25 % of 4), the other two.
    EXPECT_EQ(Count(first.output, "TASK [gxm.appliance.rollout : Update the appliance from the patch]"), 3u)
        << first.output;
    // The progress was shown while the updates ran.
    EXPECT_NE(first.output.find("gxm1: P:"), std::string::npos) << first.output;
    EXPECT_NE(first.output.find("gxm4: R:0 (finished"), std::string::npos) << first.output;
    ASSERT_TRUE(first.have_report) << first.output;
    ASSERT_EQ(first.hosts.size(), 4u);
    for (const auto& [host, r] : first.hosts) {
        SCOPED_TRACE(host);
        EXPECT_EQ(r.result, "ok");
        EXPECT_EQ(r.state, "pending_reboot");
        EXPECT_TRUE(r.changed);
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.version_before, "7.2.1-64570");
        EXPECT_EQ(r.version_after, "7.2.1-64571");
        EXPECT_GT(r.duration, 5.0);  // the update's own 5-second settle
        // The report's line in the output.
        EXPECT_NE(first.output.find(host + "  ok          pending_reboot    7.2.1-64570 -> 7.2.1-64571"),
                  std::string::npos)
            << first.output;
    }
    for (const char* host : {"gxm1", "gxm2", "gxm3", "gxm4"}) ExpectUpdated(host, patch);
}

// After a rollout, a second run finds every update waiting for its reboot
// and changes nothing; check mode then changes nothing either.
TEST_F(RolloutTest, ASecondRunAndCheckModeAfterARolloutChangeNothing) {
    StartFleet(PlainMembers(4));
    const std::string patch = BuildPatch("good");
    Play first = Rollout(patch, R"({"gxm_serial": ["100%"]})");
    ASSERT_EQ(first.exit_code, 0) << Show(first);
    for (const char* host : {"gxm1", "gxm2", "gxm3", "gxm4"}) ExpectUpdated(host, patch);
    const std::string record = A("gxm2").ReadFile("/volume1/checksum.orva");

    Play second = Rollout(patch, R"({"gxm_serial": [1, "100%"]})");
    ASSERT_EQ(second.exit_code, 0) << Show(second);
    EXPECT_EQ(Count(second.output, "changed=0"), 4u) << second.output;
    ASSERT_EQ(second.hosts.size(), 4u) << second.output;
    for (const auto& [host, r] : second.hosts) {
        SCOPED_TRACE(host);
        EXPECT_EQ(r.state, "pending_reboot");
        EXPECT_FALSE(r.changed);
        EXPECT_EQ(r.version_after, "7.2.1-64571");
    }
    for (const char* host : {"gxm1", "gxm2", "gxm3", "gxm4"}) ExpectUpdated(host, patch);
    EXPECT_EQ(A("gxm2").ReadFile("/volume1/checksum.orva"), record);  // no new staging

    Play check = Rollout(patch, R"({"gxm_serial": ["100%"]})", true);
    ASSERT_EQ(check.exit_code, 0) << Show(check);
    EXPECT_EQ(Count(check.output, "changed=0"), 4u) << check.output;
    EXPECT_EQ(A("gxm2").ReadFile("/volume1/checksum.orva"), record);
    for (const char* host : {"gxm1", "gxm2", "gxm3", "gxm4"}) ExpectUpdated(host, patch);
    // A reboot asked for by one host's own variable: that host reboots
    // into the patch's build (read back), the others wait for theirs.
    const std::string inventory = dir_ / "reboot-gxm3.yml";
    WriteFile(inventory, "all:\n  hosts:\n    gxm3:\n      gxm_reboot: true\n");
    Play reboot = Rollout(patch, R"({"gxm_serial": ["100%"], "gxm_max_fail_percentage": 100})", false,
                          {"-i", fleet_->dir() + "/inventory.yml", "-i", inventory});
    ASSERT_EQ(reboot.exit_code, 0) << Show(reboot);
    for (const char* host : {"gxm1", "gxm2", "gxm3", "gxm4"}) {
        const bool asked = std::string(host) == "gxm3";
        EXPECT_EQ(reboot.hosts[host].state, asked ? "updated" : "pending_reboot") << host << ": " << Show(reboot);
        EXPECT_EQ(fleet_->Boots(host), asked ? 2 : 1) << host;
    }
}

// Check mode on appliances that have not seen the patch: each runs its
// precheck from a private copy of the precheck's files that is gone again;
// the one that would refuse is reported with the precheck's code and its
// reason as plain text, the others would be updated (versions named); and
// nothing of the patch or an update is written on any of them. The
// precheck's own answer is what changed.
TEST_F(RolloutTest, CheckModeRunsThePrecheckAndWritesNothingElse) {
    std::vector<FleetMember> members = PlainMembers(4);
    members[1].refuse_precheck = true;  // gxm2
    StartFleet(members);
    const std::string patch = BuildPatch("good");
    Play p = Rollout(patch, R"({"gxm_serial": [1, "100%"], "gxm_max_fail_percentage": 100})", true);
    EXPECT_NE(p.exit_code, 0) << Show(p);
    ASSERT_EQ(p.hosts.size(), 4u) << p.output;
    for (const auto& [host, r] : p.hosts) {
        SCOPED_TRACE(host);
        if (host == "gxm2") {
            EXPECT_EQ(r.result, "failed");
            EXPECT_EQ(r.state, "refused");
            EXPECT_EQ(r.rc, 62);
            EXPECT_NE(r.reason.find(std::string("the precheck would refuse the update (exit 62): ") + kRefusalText +
                                    "; nothing was copied"),
                      std::string::npos)
                << r.reason;
        } else {
            EXPECT_EQ(r.state, "would_update");
            EXPECT_NE(r.reason.find("would update 7.2.1-64570 to 7.2.1-64571"), std::string::npos) << r.reason;
            EXPECT_EQ(A(host).ReadFile("/tmp/customized_reason"), "can_continue=yes\nreason=\n");
        }
        ExpectUntouched(host);
        EXPECT_FALSE(A(host).Exists("/run/gxm-update"));
        EXPECT_FALSE(A(host).Exists("/tmp/.gxm-boot"));
    }
    // The report is plain text; the web page's text is kept beside it.
    const size_t report = p.output.find("GXM ROLLOUT REPORT");
    ASSERT_NE(report, std::string::npos) << p.output;
    EXPECT_NE(p.output.find(kRefusalText, report), std::string::npos) << p.output;
    EXPECT_EQ(p.output.find("<br>", report), std::string::npos) << p.output;
    EXPECT_NE(p.report_text.find(std::string("\"reason_html\": \"") + kRefusalText + "<br>\""), std::string::npos)
        << p.report_text;
}

// The appliance whose precheck refuses ends with the precheck's reason and
// code and is left as it was; the rollout goes on with the others, also in
// the next batch (one failure of two is not above 50 %).
TEST_F(RolloutTest, PrecheckRefusalIsReportedWithItsReasonAndTheOthersGoOn) {
    std::vector<FleetMember> members = PlainMembers(4);
    members[1].refuse_precheck = true;  // gxm2
    StartFleet(members);
    const std::string patch = BuildPatch("good");
    Play p = Rollout(patch, R"({"gxm_serial": [2, 2], "gxm_max_fail_percentage": 50})");
    EXPECT_NE(p.exit_code, 0) << Show(p);
    ASSERT_TRUE(p.have_report) << p.output;
    const HostReport& refused = p.hosts["gxm2"];
    EXPECT_EQ(refused.result, "failed");
    EXPECT_EQ(refused.state, "refused");
    EXPECT_EQ(refused.rc, 62);
    EXPECT_NE(refused.reason.find(kRefusalText), std::string::npos) << refused.reason;
    EXPECT_NE(refused.reason.find("exit 62"), std::string::npos) << refused.reason;
    EXPECT_NE(p.output.find(kRefusalText), std::string::npos);
    ExpectUntouched("gxm2");
    const std::string answer = A("gxm2").ReadFile("/tmp/customized_reason");
    EXPECT_TRUE(answer.find("can_continue=\"no\"") != std::string::npos ||
                answer.find("can_continue=no\n") != std::string::npos)
        << answer;
    EXPECT_NE(answer.find(kRefusalText), std::string::npos) << answer;
    for (const char* host : {"gxm1", "gxm3", "gxm4"}) {
        EXPECT_EQ(p.hosts[host].state, "pending_reboot") << host;
        ExpectUpdated(host, patch);
    }
}

// Failures above the threshold in a batch stop the rollout: the hosts of
// later batches are untouched and reported as not started.
TEST_F(RolloutTest, FailuresAboveTheThresholdStopTheLaterBatches) {
    std::vector<FleetMember> members = PlainMembers(5);
    members[0].volume = false;  // gxm1
    StartFleet(members);
    const std::string patch = BuildPatch("good");
    Play p = Rollout(patch, R"({"gxm_serial": [2, "100%"], "gxm_max_fail_percentage": 25})");
    EXPECT_NE(p.exit_code, 0) << Show(p);
    ASSERT_TRUE(p.have_report) << p.output;
    EXPECT_EQ(p.hosts["gxm1"].result, "failed");
    EXPECT_NE(p.hosts["gxm1"].reason.find("no data volume is mounted at /volume1"), std::string::npos)
        << p.hosts["gxm1"].reason;
    EXPECT_EQ(p.hosts["gxm2"].state, "pending_reboot");
    ExpectUpdated("gxm2", patch);
    for (const char* host : {"gxm3", "gxm4", "gxm5"}) {
        EXPECT_EQ(p.hosts[host].result, "not_started") << host;
        ExpectUntouched(host);
    }
    ExpectUntouched("gxm1");
}

// An update killed while it stages the payload fails that host with the
// signal; the next run of the playbook completes it, and leaves the others,
// whose updates wait for their reboot, unchanged.
TEST_F(RolloutTest, UpdateKilledMidwayIsHealedByTheNextRun) {
    StartFleet(PlainMembers(4));
    sandbox::Appliance& victim = A("gxm3");
    victim.MakeDir("/usr/lib/gxm-test");
    ASSERT_EQ(victim.Run({"/bin/cp", "-p", "/usr/bin/xz", "/usr/lib/gxm-test/xz"}).exit_code, 0);
    victim.InstallScript("/usr/bin/xz", kKillingXz);
    const std::string patch = BuildPatch("good");

    Play first = Rollout(patch, R"({"gxm_serial": ["100%"], "gxm_max_fail_percentage": 50})");
    EXPECT_NE(first.exit_code, 0) << Show(first);
    ASSERT_TRUE(first.have_report) << first.output;
    EXPECT_EQ(first.hosts["gxm3"].result, "failed");
    EXPECT_EQ(first.hosts["gxm3"].rc, 137);
    EXPECT_NE(first.hosts["gxm3"].reason.find("killed by signal 9"), std::string::npos) << first.hosts["gxm3"].reason;
    EXPECT_NE(first.hosts["gxm3"].reason.find("at C:"), std::string::npos) << first.hosts["gxm3"].reason;
    ASSERT_TRUE(victim.Exists("/run/xz-killed"));
    // The program, the child it forked for the decompression and that
    // child's keeper of the shell command.
    EXPECT_GE(Count(victim.ReadFile("/run/xz-killed"), " "), 2u) << victim.ReadFile("/run/xz-killed");
    EXPECT_FALSE(victim.Exists("/volume1/checksum.orva"));

    Play second = Rollout(patch, R"({"gxm_serial": ["100%"], "gxm_max_fail_percentage": 50})");
    ASSERT_EQ(second.exit_code, 0) << Show(second);
    EXPECT_EQ(second.hosts["gxm3"].state, "pending_reboot");
    EXPECT_TRUE(second.hosts["gxm3"].changed);
    for (const char* host : {"gxm1", "gxm2", "gxm4"}) EXPECT_EQ(second.hosts[host].state, "pending_reboot") << host;
    for (const char* host : {"gxm1", "gxm2", "gxm3", "gxm4"}) ExpectUpdated(host, patch);
}

// Bad hosts: each fails with its own clear reason, and nothing is copied to
// them; the good one is updated.
TEST_F(RolloutTest, UnreachableOtherModelAndVolumelessHostsFailClearly) {
    std::vector<FleetMember> members = PlainMembers(4);
    members[0].reachable = false;                       // gxm1
    members[1].profile.unique = "orvanas_x86_64_gxm8";  // gxm2
    members[2].volume = false;                          // gxm3
    StartFleet(members);
    const std::string patch = BuildPatch("good");
    Play p = Rollout(patch, R"({"gxm_serial": ["100%"], "gxm_max_fail_percentage": 100})");
    EXPECT_NE(p.exit_code, 0) << Show(p);
    ASSERT_TRUE(p.have_report) << p.output;
    EXPECT_EQ(p.hosts["gxm1"].result, "unreachable");
    EXPECT_NE(p.hosts["gxm1"].reason.find("ssh"), std::string::npos) << p.hosts["gxm1"].reason;
    EXPECT_EQ(p.hosts["gxm2"].result, "failed");
    EXPECT_NE(p.hosts["gxm2"].reason.find(
                  "the patch is for the model \"orvanas_x86_64_gxm4\", this appliance is \"orvanas_x86_64_gxm8\""),
              std::string::npos)
        << p.hosts["gxm2"].reason;
    EXPECT_EQ(p.hosts["gxm3"].result, "failed");
    EXPECT_NE(p.hosts["gxm3"].reason.find("no data volume is mounted at /volume1: nothing was copied"),
              std::string::npos)
        << p.hosts["gxm3"].reason;
    EXPECT_EQ(p.hosts["gxm4"].state, "pending_reboot");
    for (const char* host : {"gxm1", "gxm2", "gxm3"}) ExpectUntouched(host);
    ExpectUpdated("gxm4", patch);
}

// A patch folder damaged after mkpatch built it (one byte of zImage, the
// size unchanged) is copied, fails the appliance's own cksum, and is removed
// again: every host fails naming the file, no volume keeps any of it.
TEST_F(RolloutTest, PatchFailingItsChecksumLeavesNothingOnTheVolumes) {
    StartFleet(PlainMembers(4));
    const std::string patch = BuildPatch("damaged");
    std::string zimage = ReadFile(patch + "/zImage");
    zimage[100] ^= 0x01;
    ASSERT_TRUE(WriteFile(patch + "/zImage", zimage));
    Play p = Rollout(patch, R"({"gxm_serial": ["100%"], "gxm_max_fail_percentage": 100})");
    EXPECT_NE(p.exit_code, 0) << Show(p);
    ASSERT_EQ(p.hosts.size(), 4u) << p.output;
    for (const auto& [host, r] : p.hosts) {
        SCOPED_TRACE(host);
        EXPECT_EQ(r.result, "failed");
        EXPECT_NE(r.reason.find("the patch folder fails its checksum on the appliance, nothing was kept: zImage: CRC"),
                  std::string::npos)
            << r.reason;
        ExpectUntouched(host);
    }
}

}  // namespace
}  // namespace rollout_test
