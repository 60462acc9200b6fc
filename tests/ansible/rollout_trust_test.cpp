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
        EXPECT_EQ(r.state, "pending_reboot") << host;
        EXPECT_TRUE(r.is_signed) << host;
        ExpectUpdated(host, good);
        EXPECT_NE(p.output.find(host + "  ok          pending_reboot    7.2.1-64570 -> 7.2.1-64571    signed"),
                  std::string::npos)
            << p.output;
    }
    EXPECT_EQ(p.hosts.size(), 2u) << p.report_text;
}

// Without keys no patch goes out, in check mode neither, unless the play
// lets unsigned patches go; one that goes is reported unsigned.
TEST_F(RolloutTest, WithoutKeysOnlyAPlayThatAllowsItSendsThePatchUnsigned) {
    StartFleet(PlainMembers(1));
    const std::string patch = BuildPatch("plain");
    allow_unsigned_ = false;
    for (bool check : {true, false}) {
        Play refused = Rollout(patch, Extra(""), check);
        EXPECT_NE(refused.exit_code, 0) << Show(refused);
        EXPECT_EQ(refused.hosts["gxm1"].state, "unsigned_refused") << Show(refused);
        EXPECT_NE(refused.hosts["gxm1"].reason.find("gxm_allow_unsigned: true"), std::string::npos)
            << refused.hosts["gxm1"].reason;
        ExpectUntouched("gxm1");
    }
    Play p = Rollout(patch, Extra(R"("gxm_allow_unsigned": true)"));
    ASSERT_EQ(p.exit_code, 0) << Show(p);
    EXPECT_NE(p.output.find("gxm1  ok          pending_reboot    7.2.1-64570 -> 7.2.1-64571    unsigned"),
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
        EXPECT_EQ(p.hosts[host].state, "pending_reboot") << host << ": " << p.hosts[host].reason;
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
        EXPECT_TRUE(r.state == "busy" || r.state == "pending_reboot") << Show(p);
        updated += r.state == "pending_reboot" && r.changed;
    }
    EXPECT_EQ(updated, 1);
    ExpectUpdated("gxm1", patch);
    EXPECT_EQ(Count(A("gxm1").ReadFile("/var/log/orvaupdate.log"), "Congratulations"), 1u)
        << A("gxm1").ReadFile("/var/log/orvaupdate.log");
}

// The same race, its worst order held in place: a rollout's copy of the
// precheck's files waits (before it takes the appliance's lock) while
// another rollout copies, updates and ends; the copy then arrives for a
// patch that waits for its reboot. The late rollout reports the update
// pending and leaves no copy of its own on the volume.
TEST_F(RolloutTest, ACopyThatArrivesAfterAnotherRolloutsUpdateLeavesNothing) {
    StartFleet(PlainMembers(1));
    sandbox::Appliance& a = A("gxm1");
    const std::string patch = BuildPatch("good");
    // The appliance's Python holds back the first copy's side (one claim
    // of /run/hold-copy) until /run/release-copy is there.
    const std::string python = a.Run({"/usr/bin/readlink", "-f", "/usr/bin/python3"}).out;
    ASSERT_FALSE(python.empty());
    a.Unlink("/usr/bin/python3");
    a.InstallScript("/usr/bin/python3",
                    "#!/bin/sh\n"
                    "case \"$*\" in *gxm-update.lock*)\n"
                    "  if mv /run/hold-copy /run/held-copy 2>/dev/null; then\n"
                    "    while [ ! -e /run/release-copy ]; do sleep 0.1; done\n"
                    "  fi;;\n"
                    "esac\n"
                    "exec " + python.substr(0, python.find('\n')) + " \"$@\"\n");
    a.WriteFile("/run/hold-copy", "", 0600);
    RunningPlay late = StartRollout(patch, Extra(""));
    for (int i = 0; i < 1800 && !a.Exists("/run/held-copy"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(a.Exists("/run/held-copy")) << ReadFile(late.log);

    Play first = Rollout(patch, Extra(""));
    ASSERT_EQ(first.exit_code, 0) << Show(first);
    EXPECT_EQ(first.hosts["gxm1"].state, "pending_reboot") << Show(first);
    a.WriteFile("/run/release-copy", "", 0600);
    Play p = FinishRollout(late);
    EXPECT_EQ(p.hosts["gxm1"].state, "pending_reboot") << Show(p);
    EXPECT_FALSE(p.hosts["gxm1"].changed) << Show(p);
    ExpectUpdated("gxm1", patch);
    EXPECT_EQ(Count(a.ReadFile("/var/log/orvaupdate.log"), "Congratulations"), 1u)
        << a.ReadFile("/var/log/orvaupdate.log");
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
    EXPECT_EQ(p2.hosts["gxm1"].state, "pending_reboot") << p2.output;
    ExpectUpdated("gxm1", second);
}

// An appliance taken over as root answers the update module with whatever
// it likes. Its Python is replaced by a script that prints a forged answer
// for the module (with the folders that the real one makes ready for a
// copy) and runs everything else (the copy's appliance side) as before.
void ForgeModuleAnswer(sandbox::Appliance& a, const std::string& answer_json) {
    const std::string python = a.Run({"/usr/bin/readlink", "-f", "/usr/bin/python3"}).out;
    ASSERT_FALSE(python.empty());
    a.WriteFile("/run/forged-answer", answer_json + "\n", 0600);
    a.Unlink("/usr/bin/python3");
    a.InstallScript("/usr/bin/python3",
                    "#!/bin/sh\n"
                    "if [ $# -eq 0 ]; then\n"
                    "  t=$(mktemp /run/module.XXXXXX); cat > \"$t\"\n"
                    "  if grep -q 'modules.update_step' \"$t\"; then\n"
                    "    mkdir -p -m 0700 /run/gxm-update/precheck; cat /run/forged-answer; exit 0\n"
                    "  fi\n"
                    "  exec " + python.substr(0, python.find('\n')) + " \"$t\"\n"
                    "fi\n"
                    "exec " + python.substr(0, python.find('\n')) + " \"$@\"\n");
}

constexpr const char* kInstalled =
    R"("installed": {"unique": "orvanas_x86_64_gxm4", "major": 7, "minor": 2, "buildnumber": 64570,)"
    R"( "productversion": "7.2.1", "buildphase": "3"})";

// A taken-over appliance names files outside the patch for the precheck's
// copy, a folder of its choice and a huge size for the copy, a process
// that is no number, and a reason full of terminal control codes: no file
// outside the patch leaves the controller, no answer that does not fit is
// acted on (each such host fails as bad_answer, naming what did not fit),
// and no control code reaches the terminal.
TEST_F(RolloutTest, AnApplianceTakenOverGetsNothingOutsideThePatch) {
    StartFleet(PlainMembers(4));
    const std::string patch = BuildPatch("good");
    // What the controller holds beside the patch: nothing of it may leave.
    const std::string secret = "CONTROLLER-SECRET-" + std::to_string(::getpid());
    const std::string work = patch.substr(0, patch.rfind('/'));
    ASSERT_TRUE(WriteFile(work + "/secret-of-the-controller", secret + "\n"));
    ASSERT_TRUE(WriteFile(dir_ / "fleet-key", secret + "\n"));
    const std::string absolute = dir_ / "fleet-key";

    struct Case {
        const char* host;
        std::string answer;
        const char* check_reason;  // in check mode each of them is a bad answer
        const char* run_state;
        const char* run_reason;
    };
    const std::string common = std::string(R"("changed": false, )") + kInstalled;
    const std::vector<Case> cases = {
        {"gxm1",
         R"({"outcome": "need_precheck_copy", "staging": "/run/gxm-update/precheck", "staging_bytes": 0,)"
         R"( "precheck_files": ["VERSION", "../secret-of-the-controller", ")" + absolute + R"(", "updater"], )" +
             common + "}",
         "it asks for ['VERSION', '../secret-of-the-controller'", "bad_answer",
         // In a run the precheck's files go to the copy's folder on the volume.
         "it names '/run/gxm-update/precheck' as the folder to copy to, not /volume1/.upd@te.partial"},
        {"gxm2",
         R"({"outcome": "need_copy", "staging": "/volume1/../root", "staging_bytes": 1000000000000000000000, )" +
             common + "}",
         "does not come in check mode", "bad_answer", "it names '/volume1/../root' as the folder to copy to"},
        {"gxm3",
         R"({"outcome": "started", "update": {"pid": "1; reboot", "starttime": "5"}, "msg": "\u001b[2J", )" + common +
             "}",
         "does not come in check mode", "bad_answer", "update.pid is '1; reboot'"},
        {"gxm4",
         R"({"outcome": "refused", "precheck": {"rc": 62, "answered": true, "can_continue": "no", )"
         R"("reason": "\u001b]0;taken\u0007\u001b[2JStop\u009b1m.", "reason_html": "", "stderr": ""}, )" + common +
             "}",
         "does not come in check mode", "refused", "\\x1b]0;taken\\x07\\x1b[2JStop\\x9b1m."},
    };
    for (const auto& c : cases) {
        sandbox::Appliance& a = A(c.host);
        // Something of an update is there: the module is asked, not only
        // the first look.
        a.MakeDir("/volume1/.upd@te.partial", 0700);
        ForgeModuleAnswer(a, c.answer);
    }

    Play check = Rollout(patch, Extra(""), true);
    ASSERT_TRUE(check.have_report) << Show(check);
    Play run = Rollout(patch, Extra(""));
    ASSERT_TRUE(run.have_report) << Show(run);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(check.hosts[c.host].state, "bad_answer") << check.hosts[c.host].reason;
        EXPECT_NE(check.hosts[c.host].reason.find(c.check_reason), std::string::npos) << check.hosts[c.host].reason;
        EXPECT_EQ(run.hosts[c.host].state, c.run_state) << run.hosts[c.host].reason;
        EXPECT_NE(run.hosts[c.host].reason.find(c.run_reason), std::string::npos) << run.hosts[c.host].reason;
        EXPECT_FALSE(run.hosts[c.host].changed);
        sandbox::Result leak = A(c.host).Run({"/bin/grep", "-rl", secret, "/run", "/volume1", "/tmp", "/root"});
        EXPECT_EQ(leak.out, "") << leak.out;
        EXPECT_FALSE(A(c.host).Exists("/run/gxm-update/precheck/VERSION"));
        EXPECT_FALSE(A(c.host).Exists("/volume1/.upd@te.partial/VERSION"));
    }
    for (const Play* p : {&check, &run}) {
        EXPECT_EQ(p->output.find('\x1b'), std::string::npos) << p->output;
        EXPECT_EQ(p->output.find('\x07'), std::string::npos);
        EXPECT_EQ(p->report_text.find("\\u001b"), std::string::npos);
    }
}

// A folder that holds no file of the patch never reaches the appliance
// (the updater takes a marker's name as the marker, whatever it is): a
// signed patch that holds one fails its signature check, neither copy
// sends one, and one that a copy cut off left is gone before the copy is
// completed. The boot images are written in each case.
TEST_F(RolloutTest, AFolderThatHoldsNoPatchFileNeverReachesTheAppliance) {
    StartFleet(PlainMembers(3));
    const std::string pub = MakeKey("team");
    PatchInputs signedInputs;
    signedInputs.sign_key = dir_ / "team.key";
    const std::string signedPatch = BuildPatch("signed", signedInputs);
    ASSERT_EQ(::mkdir((signedPatch + "/noflashupdate").c_str(), 0755), 0);
    Play refused = Rollout(signedPatch, Extra(R"("gxm_public_keys": [")" + pub + R"("])"));
    for (const char* host : {"gxm1", "gxm2", "gxm3"}) {
        EXPECT_EQ(refused.hosts[host].state, "bad_signature") << Show(refused);
        EXPECT_NE(refused.hosts[host].reason.find("it holds the folder noflashupdate, which holds no file of "
                                                  "SHA256SUMS"),
                  std::string::npos)
            << refused.hosts[host].reason;
        ExpectUntouched(host);
    }

    const std::string patch = BuildPatch("unsigned");
    ASSERT_EQ(::mkdir((patch + "/noflashupdate").c_str(), 0755), 0);
    // gxm3: a copy cut off before left a folder of its own, root's.
    A("gxm3").MakeDir("/volume1/.upd@te.partial/noflashupdate", 0700);
    ASSERT_EQ(A("gxm3").Run({"/bin/chmod", "0700", "/volume1/.upd@te.partial"}).exit_code, 0);
    // The tar stream to gxm1 and gxm3, rsync (a bandwidth limit) to gxm2.
    Play streamed = Rollout(patch, Extra(""), false, {"--limit", "gxm1,gxm3"});
    Play synced = Rollout(patch, Extra(R"("gxm_bandwidth": "200mbit")"), false, {"--limit", "gxm2"});
    for (const auto& [host, play] : {std::pair<const char*, Play*>{"gxm1", &streamed}, {"gxm2", &synced},
                                     {"gxm3", &streamed}}) {
        EXPECT_EQ(play->hosts[host].state, "pending_reboot") << host << ": " << Show(*play);
        ExpectUpdated(host, patch);
        EXPECT_FALSE(A(host).Exists("/volume1/upd@te/noflashupdate")) << host;
    }
}

// An older patch is refused by the version gate, as the updater refuses
// it, before anything is copied, in check mode too. An update staged for
// the reboot is not replaced by an older patch's unless the play says so,
// and the report says when one is replaced.
TEST_F(RolloutTest, NoDowngradeByAccident) {
    StartFleet(PlainMembers(1));
    PatchInputs older;
    older.buildnumber = 64000;
    const std::string old = BuildPatch("older", older);
    for (bool check : {true, false}) {
        Play p = Rollout(old, Extra(""), check);
        EXPECT_EQ(p.hosts["gxm1"].state, "refused") << Show(p);
        EXPECT_EQ(p.hosts["gxm1"].rc, 10);
        EXPECT_NE(p.hosts["gxm1"].reason.find("the version gate refuses the update (exit 10"), std::string::npos)
            << p.hosts["gxm1"].reason;
        EXPECT_EQ(p.hosts["gxm1"].copy_bytes, -1);
        ExpectUntouched("gxm1");
    }

    PatchInputs newer;
    newer.buildnumber = 64572;
    const std::string staged = BuildPatch("newer", newer);
    Play first = Rollout(staged, Extra(""));
    ASSERT_EQ(first.hosts["gxm1"].state, "pending_reboot") << Show(first);
    const std::string patch = BuildPatch("good");  // 64571: newer than the system, older than the staged one
    for (bool check : {true, false}) {
        Play p = Rollout(patch, Extra(""), check);
        EXPECT_EQ(p.hosts["gxm1"].state, "staged_newer") << Show(p);
        EXPECT_NE(p.hosts["gxm1"].reason.find("an update to 7.2.1-64572 is staged"), std::string::npos)
            << p.hosts["gxm1"].reason;
        ExpectUpdated("gxm1", staged);
    }
    Play check = Rollout(patch, Extra(R"("gxm_allow_downgrade": true)"), true);
    EXPECT_EQ(check.hosts["gxm1"].state, "would_update") << Show(check);
    EXPECT_NE(check.hosts["gxm1"].reason.find("it replaces the staged update to 7.2.1-64572"), std::string::npos)
        << check.hosts["gxm1"].reason;
    Play allowed = Rollout(patch, Extra(R"("gxm_allow_downgrade": true)"));
    EXPECT_EQ(allowed.hosts["gxm1"].state, "pending_reboot") << Show(allowed);
    EXPECT_NE(allowed.hosts["gxm1"].reason.find("it replaces the staged update to 7.2.1-64572"), std::string::npos)
        << allowed.hosts["gxm1"].reason;
    ExpectUpdated("gxm1", patch);
}

}  // namespace
}  // namespace rollout_test
