// What a rollout trusts: only a patch signed by a key the playbook trusts
// reaches an appliance, and on the appliance nothing a local user can make
// or change (links and FIFOs at the status files, an answer of its own, a
// patch folder of its own, a run record pointing at its process) steers
// the module; a second rollout, or an update started on the appliance
// itself, is neither disturbed nor taken for this one.
#include <sys/stat.h>
#include <sys/wait.h>

#include "ansible/rollout_fixture.h"

namespace rollout_test {
namespace {

using sandbox::FleetMember;
using sandbox::PlainMembers;

// A copy of a patch folder on the controller.
std::string CopyFolder(const std::string& from, const std::string& to) {
    EXPECT_EQ(RunLogged({"/bin/cp", "-a", from, to}, {"PATH=/usr/bin:/bin"}, to + ".log", "/", std::chrono::seconds(60)),
              0)
        << ReadFile(to + ".log");
    return to;
}

// One byte of a file changed, its size kept.
void FlipByte(const std::string& path, size_t at) {
    std::string data = ReadFile(path);
    ASSERT_GT(data.size(), at);
    data[at] ^= 0x01;
    ASSERT_TRUE(WriteFile(path, data));
}

std::string Extra(const std::string& more) {
    return R"({"gxm_serial": ["100%"], "gxm_max_fail_percentage": 100)" + (more.empty() ? "" : ", " + more) + "}";
}

// A patch signed by a trusted key goes out; the same patch with one byte
// changed, a patch signed by another key and an unsigned patch reach no
// appliance: every host fails before anything is copied, naming what is
// wrong.
TEST_F(RolloutTest, OnlyAPatchSignedByATrustedKeyReachesTheAppliances) {
    StartFleet(PlainMembers(2));
    const std::string trusted = MakeKey("trusted");
    MakeKey("other");
    PatchInputs signedIn;
    signedIn.sign_key = dir_ / "trusted.key";
    const std::string good = BuildPatch("good", signedIn);
    const std::string tampered = CopyFolder(good, dir_ / "tampered");
    FlipByte(tampered + "/zImage", 100);
    PatchInputs otherIn;
    otherIn.sign_key = dir_ / "other.key";
    const std::string foreign = BuildPatch("foreign", otherIn);
    const std::string plain = BuildPatch("plain");
    const std::string keys = R"("gxm_public_keys": [")" + trusted + R"("])";

    struct Case {
        const char* what;
        std::string patch;
        std::string reason;
    } cases[] = {
        {"one byte changed", tampered, "zImage changed, its SHA-256 differs from SHA256SUMS; nothing was copied"},
        {"another key", foreign, "the patch is signed by another key (key id "},
        {"unsigned", plain, "is not signed (no SHA256SUMS.minisig), and public_keys asks for a signed patch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Play p = Rollout(c.patch, Extra(keys));
        EXPECT_NE(p.exit_code, 0) << Show(p);
        ASSERT_EQ(p.hosts.size(), 2u) << p.output;
        for (const auto& [host, r] : p.hosts) {
            SCOPED_TRACE(host);
            EXPECT_EQ(r.result, "failed");
            EXPECT_EQ(r.state, "bad_signature");
            EXPECT_NE(r.reason.find(c.reason), std::string::npos) << r.reason;
            ExpectUntouched(host);
        }
    }

    Play p = Rollout(good, Extra(keys));
    ASSERT_EQ(p.exit_code, 0) << Show(p);
    for (const auto& [host, r] : p.hosts) {
        EXPECT_EQ(r.state, "updated") << host;
        ExpectUpdated(host, good);
        EXPECT_NE(p.output.find(host + "  ok          updated           7.2.1-64570 -> 7.2.1-64571    signed"),
                  std::string::npos)
            << p.output;
    }
    EXPECT_EQ(Count(p.report_text, "\"signed\": true"), 2u) << p.report_text;
}

// Without keys a patch goes out as before and the report marks it unsigned.
TEST_F(RolloutTest, WithoutKeysThePatchIsReportedUnsigned) {
    StartFleet(PlainMembers(1));
    const std::string patch = BuildPatch("plain");
    Play p = Rollout(patch, Extra(""));
    ASSERT_EQ(p.exit_code, 0) << Show(p);
    EXPECT_NE(p.output.find("gxm1  ok          updated           7.2.1-64570 -> 7.2.1-64571    unsigned"),
              std::string::npos)
        << p.output;
    EXPECT_NE(p.report_text.find("\"signed\": false"), std::string::npos) << p.report_text;
    ExpectUpdated("gxm1", patch);
}

// What a local user of an appliance plants before a rollout, one kind on
// each appliance, first for a run in check mode and then for the rollout:
//   gxm1: /tmp/customized_reason a link to a file only root may read, a FIFO
//         at /tmp/update.progress, and a record of an update of the module's
//         that names the user's own process (a pid whose command line says
//         gxm-update);
//   gxm2: a patch folder of its own at /volume1/upd@te, the patch's files
//         exactly;
//   gxm3: a patch folder at /volume1/upd@te with the patch's checksum.orva
//         whose updater is the user's program.
// And on the controller the patch's updater is writable by everyone.
// Neither run reads through the link or hangs on the FIFO, check mode runs
// nothing of the planted folders and leaves the secret where it was, and
// the rollout copies the patch anew, as root's alone, and updates each one.
TEST_F(RolloutTest, WhatALocalUserPlantsDoesNotSteerTheModule) {
    StartFleet(PlainMembers(3));
    const std::string patch = BuildPatch("good");
    ASSERT_EQ(::chmod((patch + "/updater").c_str(), 0777), 0);

    sandbox::Appliance& a1 = A("gxm1");
    a1.MakeDir("/root", 0700);
    a1.WriteFile("/root/secret", "SECRET-OF-ROOT\n", 0600);
    // The user's process, named like the module's update.
    ASSERT_EQ(a1.CallAsUser([] {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::setsid();
            ::execl("/bin/sh", "sh", "-c", "exec sleep 600", "gxm-update", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        return pid > 0 ? 0 : 1;
    }),
              0);
    sandbox::Result pids = a1.Run({"/usr/bin/pgrep", "-u", "1000", "sleep"});
    ASSERT_EQ(pids.exit_code, 0) << pids.err;
    const std::string userPid = pids.out.substr(0, pids.out.find('\n'));
    a1.MakeDir("/run/gxm-update", 0700);
    a1.WriteFile("/run/gxm-update/pid", userPid + "\n", 0600);
    a1.WriteFile("/run/gxm-update/run.json",
                 R"({"pid": )" + userPid + R"(, "starttime": "1", "digest": "", "version": "7.2.1-64571"})", 0600);
    ASSERT_EQ(a1.CallAsUser([] {
        return ::symlink("/root/secret", "/tmp/customized_reason") == 0 && ::mkfifo("/tmp/update.progress", 0666) == 0
                   ? 0
                   : 1;
    }),
              0);

    auto plantFolder = [&](sandbox::Appliance& a) {
        a.MakeDir("/volume1/upd@te/texts/enu");
        for (const char* name : {"VERSION", "zImage", "rd.gz", "grub_cksum.orva", "hda1.tgz", "updater",
                                 "checksum.orva", "texts/enu/strings"})
            a.WriteFile(std::string("/volume1/upd@te/") + name, ReadFile(patch + "/" + name), 0755);
    };
    sandbox::Appliance& a2 = A("gxm2");
    plantFolder(a2);
    ASSERT_EQ(a2.Run({"/bin/chown", "-R", "1000:1000", "/volume1/upd@te"}).exit_code, 0);
    sandbox::Appliance& a3 = A("gxm3");
    plantFolder(a3);
    a3.WriteFile("/volume1/upd@te/updater", "#!/bin/sh\necho ran > /run/planted-updater-ran\nexit 0\n", 0755);

    Play check = Rollout(patch, Extra(R"("gxm_stall_timeout": 30)"), true);
    ASSERT_TRUE(check.have_report) << Show(check);
    for (const char* host : {"gxm1", "gxm2", "gxm3"}) EXPECT_EQ(check.hosts[host].state, "would_update") << host;
    EXPECT_FALSE(a3.Exists("/run/planted-updater-ran"));
    // The link is where the user put it, or gone; no file of the secret.
    sandbox::Result leak = a1.Run({"/bin/grep", "-rl", "SECRET-OF-ROOT", "/tmp", "/volume1"});
    EXPECT_EQ(leak.out, "") << leak.out;

    Play p = Rollout(patch, Extra(R"("gxm_stall_timeout": 30)"));
    ASSERT_EQ(p.exit_code, 0) << Show(p);
    for (const char* host : {"gxm1", "gxm2", "gxm3"}) {
        EXPECT_EQ(p.hosts[host].state, "updated") << host << ": " << p.hosts[host].reason;
        ExpectUpdated(host, patch);  // the folder root's alone, the updater 0755
    }
    EXPECT_FALSE(a3.Exists("/run/planted-updater-ran"));
    leak = a1.Run({"/bin/grep", "-rl", "SECRET-OF-ROOT", "/tmp", "/volume1"});
    EXPECT_EQ(leak.out, "") << leak.out;
}

// A precheck that ends non-zero without an answer of its own refuses the
// update, even though a local user keeps putting an answer that says
// can_continue=yes at its name.
TEST_F(RolloutTest, AnAnswerTheUserPlantsIsNoAnswer) {
    StartFleet(PlainMembers(1));
    sandbox::Appliance& a = A("gxm1");
    ASSERT_EQ(a.CallAsUser([] {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::setsid();
            ::execl("/bin/sh", "sh", "-c",
                    "while :; do [ -e /tmp/customized_reason ] || "
                    "printf 'can_continue=yes\\nreason=\\n' > /tmp/customized_reason; sleep 0.01; done",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        return pid > 0 ? 0 : 1;
    }),
              0);
    const std::string patch = BuildPatch("good");
    // No texts for this language: the precheck ends with 62 and no answer.
    Play p = Rollout(patch, Extra(R"("gxm_language": "fra")"));
    EXPECT_NE(p.exit_code, 0) << Show(p);
    EXPECT_EQ(p.hosts["gxm1"].state, "refused") << p.output;
    EXPECT_EQ(p.hosts["gxm1"].rc, 62);
    EXPECT_NE(p.hosts["gxm1"].reason.find("it gave no answer of its own in /tmp/customized_reason"), std::string::npos)
        << p.hosts["gxm1"].reason;
    EXPECT_FALSE(a.Exists("/run/gxm-update/run.json"));
    EXPECT_FALSE(a.Exists("/volume1/OrvaUpgrade.tar"));
}

// Two rollouts of one patch started at once: one update runs; the other
// rollout follows it or finds the appliance busy, and nothing of either is
// removed under the other.
TEST_F(RolloutTest, TwoRolloutsAtOnceRunOneUpdate) {
    StartFleet(PlainMembers(1));
    const std::string patch = BuildPatch("good");
    Play plays[2];
    std::thread second([&] { plays[1] = Rollout(patch, Extra("")); });
    plays[0] = Rollout(patch, Extra(""));
    second.join();
    int updated = 0;
    for (const Play& p : plays) {
        const HostReport& r = p.hosts.at("gxm1");
        EXPECT_TRUE(r.state == "updated" || r.state == "busy" || r.state == "pending_reboot") << Show(p);
        updated += r.state == "updated" && r.changed;
    }
    EXPECT_EQ(updated, 1);
    ExpectUpdated("gxm1", patch);
    EXPECT_EQ(Count(A("gxm1").ReadFile("/var/log/orvaupdate.log"), "Congratulations"), 1u)
        << A("gxm1").ReadFile("/var/log/orvaupdate.log");
}

// An update started on the appliance itself (its progress unfinished, its
// updater running) is not disturbed: the rollout fails that host as busy
// and the update goes on to its end with its own patch folder.
TEST_F(RolloutTest, AnUpdateStartedOnTheApplianceIsLeftAlone) {
    StartFleet(PlainMembers(1));
    sandbox::Appliance& a = A("gxm1");
    const std::string patch = BuildPatch("good");
    // The appliance's own update, slowed down in its payload staging.
    SlowXz(a, 20);
    a.MakeDir("/volume1/upd@te/texts/enu");
    for (const char* name : {"VERSION", "zImage", "rd.gz", "grub_cksum.orva", "hda1.tgz", "updater", "checksum.orva",
                             "texts/enu/strings"})
        a.WriteFile(std::string("/volume1/upd@te/") + name, ReadFile(patch + "/" + name), 0755);
    ASSERT_EQ(a.Call([] {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::setsid();
            if (::chdir("/volume1/upd@te") != 0) ::_exit(126);
            ::execl("/bin/sh", "sh", "-c", "./updater -v /volume1 > /run/own-update.out 2>&1; echo $? > /run/own-update.rc",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        return pid > 0 ? 0 : 1;
    }),
              0);
    // Its staging has begun.
    for (int i = 0; i < 600 && !(a.Exists("/tmp/update.progress") && a.ReadFile("/tmp/update.progress").rfind("C:", 0) == 0);
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(a.ReadFile("/tmp/update.progress").substr(0, 2), "C:");

    Play p = Rollout(patch, Extra(""));
    EXPECT_NE(p.exit_code, 0) << Show(p);
    EXPECT_EQ(p.hosts["gxm1"].state, "busy") << p.output;
    EXPECT_NE(p.hosts["gxm1"].reason.find("an update started on the appliance itself runs"), std::string::npos)
        << p.hosts["gxm1"].reason;
    for (int i = 0; i < 1200 && !a.Exists("/run/own-update.rc"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(a.ReadFile("/run/own-update.rc"), "0\n") << a.ReadFile("/run/own-update.out");
    EXPECT_FALSE(a.Exists("/run/gxm-update/run.json"));
    ExpectUpdated("gxm1", patch);
}

// A staged payload counts as this patch's update waiting for its reboot
// only when this patch's update staged it: after a rollout of one patch, a
// patch with the same boot images and another payload is installed, not
// taken as waiting.
TEST_F(RolloutTest, AnotherPatchsStagedPayloadIsNotThisOnesUpdate) {
    StartFleet(PlainMembers(1));
    const std::string first = BuildPatch("first");
    Play p1 = Rollout(first, Extra(""));
    ASSERT_EQ(p1.exit_code, 0) << Show(p1);
    PatchInputs in;
    in.payload_marker = "gxm 7.2.1 second payload ";
    const std::string second = BuildPatch("second", in);
    Play p2 = Rollout(second, Extra(""));
    ASSERT_EQ(p2.exit_code, 0) << Show(p2);
    EXPECT_EQ(p2.hosts["gxm1"].state, "updated") << p2.output;
    ExpectUpdated("gxm1", second);
}

}  // namespace
}  // namespace rollout_test
