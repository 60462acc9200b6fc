// Reboots of a sandbox appliance: the reboot commands return to their
// caller and the appliance comes back with a new boot id, empty /tmp and
// /run, its processes gone and its root, log folder and volumes kept; only
// root may reboot; a scheduled reboot can be dropped. The boot installs a
// payload that the updater staged (its version read back), keeps the old
// system when the payload does not match its record, and says why in the
// boot log and the system log.
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "sandbox/appliance.h"
#include "support/temp_dir.h"

namespace {

using sandbox::Appliance;
using Argv = std::vector<std::string>;

constexpr const char* kUpdater = UPDATER_BINARY;
constexpr const char* kVolume = "/volume1";
constexpr const char* kBootLog = "/var/log/gxm-boot.log";
// Upper bound for WaitUp after a reboot command that returned before the boot finished.
constexpr auto kBootTimeout = std::chrono::seconds(60);

// A short boot delay keeps the tests fast; damage asks the sandbox to spoil the staged payload,
// which the damaged-payload test relies on.
sandbox::Options Quick(bool damage = false) {
    sandbox::Options o;
    o.boot_delay = std::chrono::milliseconds(100);
    o.damage_staged_payload = damage;
    return o;
}

// Strips trailing newlines and spaces, enough for the pid echoed into /etc/sleeper.
std::string Trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// The value of key in the appliance's version file.
std::string VersionKey(Appliance& a, const std::string& key) {
    std::istringstream lines(a.ReadFile("/etc.defaults/VERSION"));
    for (std::string line; std::getline(lines, line);) {
        // A prefix test: rfind from position 0 only matches at the start, and the '=' keeps
        // buildnumber from matching a longer key.
        if (line.rfind(key + "=", 0) != 0) continue;
        std::string value = line.substr(key.size() + 1);
        // Quotes are dropped, so buildnumber="64570" gives 64570; a missing key gives an empty
        // string.
        if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
        return value;
    }
    return {};
}

TEST(Reboot, EachCommandReturnsAndTheApplianceComesBackNew) {
    struct Case {
        const char* name;
        Argv argv;
        const char* logged;  // what the boot log says asked for it
    } cases[] = {
        {"reboot", {"/usr/sbin/reboot"}, "(reboot)"},
        {"reboot by /sbin", {"/sbin/reboot", "--force"}, "(reboot --force)"},
        {"shutdown as Ansible runs it", {"/sbin/shutdown", "-r", "0", "Reboot initiated by Ansible"},
         "(shutdown -r 0 Reboot initiated by Ansible)"},
        {"shutdown now", {"shutdown", "-r", "now"}, "(shutdown -r now)"},
        {"systemctl reboot", {"/bin/systemctl", "reboot"}, "(systemctl reboot)"},
        {"systemctl --no-block reboot", {"systemctl", "--no-block", "reboot"}, "(systemctl --no-block reboot)"},
    };
    Appliance a(Quick());
    a.AddVolume(kVolume, 16ull << 20, sandbox::VolumeFs::kTmpfs);
    // The appliance has booted once when constructed, so the first reboot makes boot 2 and each
    // case adds one.
    int boots = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = a.BootId();
        // 36 characters is the text form of a UUID, as the kernel's boot_id gives it.
        ASSERT_EQ(id.size(), 36u) << id;
        a.WriteFile("/tmp/before", "x");
        a.WriteFile("/run/before", "x");
        // /dev/shm is emptied like /tmp and /run, while /etc, /var/log and the volume must keep
        // what is written here.
        a.WriteFile("/dev/shm/before", "x");
        a.WriteFile("/etc/kept", c.name);
        a.WriteFile("/var/log/kept", c.name);
        a.WriteFile(std::string(kVolume) + "/kept", c.name);
        // A process that a reboot must end, in a session of its own.
        ASSERT_EQ(a.Run({"/bin/sh", "-c", "setsid sleep 1000 </dev/null >/dev/null 2>&1 & echo $! > /etc/sleeper"})
                      .exit_code,
                  0);
        // The pid is kept under /etc, which the reboot keeps, so it can be checked after the boot.
        const std::string sleeper = Trim(a.ReadFile("/etc/sleeper"));

        // The command must itself exit 0: the reboot happens after it returns to its caller, not
        // inside the call.
        sandbox::Result r = a.Run(c.argv);
        EXPECT_TRUE(r.exited && r.exit_code == 0) << r.status << " " << r.err;
        // WaitUp waits until the boot count reaches the expected number, so a reboot that never
        // comes fails here within kBootTimeout.
        ASSERT_TRUE(a.WaitUp(++boots, kBootTimeout));
        EXPECT_EQ(a.Boots(), boots);
        EXPECT_TRUE(a.Up());

        EXPECT_NE(a.BootId(), id);
        EXPECT_EQ(a.Run({"/bin/cat", "/proc/sys/kernel/random/boot_id"}).out, a.BootId() + "\n");
        EXPECT_FALSE(a.Exists("/tmp/before"));
        EXPECT_FALSE(a.Exists("/run/before"));
        EXPECT_FALSE(a.Exists("/dev/shm/before"));
        EXPECT_EQ(a.ReadFile("/etc/kept"), c.name);
        EXPECT_EQ(a.ReadFile("/var/log/kept"), c.name);
        EXPECT_EQ(a.ReadFile(std::string(kVolume) + "/kept"), c.name);
        // kill -0 only tests that the pid exists; the pid goes in as $1, so the shell text stays
        // fixed.
        EXPECT_NE(a.Run({"/bin/sh", "-c", "kill -0 \"$1\"", "sh", sleeper}).exit_code, 0) << "sleep " << sleeper << " outlived the reboot";
        // /tmp and /run are writable as after a boot, and the sandbox still
        // works: its tools, its system log.
        EXPECT_EQ(a.Run({"/bin/sh", "-c", "touch /tmp/t /run/t && stat -c %a /tmp /run"}).out, "1777\n755\n");
        const std::string log = a.ReadFile(kBootLog);
        // Each boot is logged with its number and the command that asked for it, then again once
        // it is up.
        EXPECT_NE(log.find("boot " + std::to_string(boots) + ": reboot " + c.logged), std::string::npos) << log;
        EXPECT_NE(log.find("boot " + std::to_string(boots) + ": up"), std::string::npos) << log;
    }
    // The boot log is root's alone, and every boot also went to the system
    // log.
    EXPECT_EQ(a.Run({"/usr/bin/stat", "-c", "%U %a", kBootLog}).out, "root 600\n");
    // Six records are expected though the count reaches seven boots: one per reboot, none for the
    // first boot.
    int ups = 0;
    for (const auto& rec : a.Syslog())
        if (rec.tag == "gxm-boot" && rec.message.find(": up, system") != std::string::npos) ++ups;
    EXPECT_EQ(ups, static_cast<int>(std::size(cases)));
}

TEST(Reboot, FromTheHarnessEndsSessionsAndStartsTheStartupPrograms) {
    Appliance a(Quick());
    // Each appliance boots with an id of its own, not the host's.
    Appliance other(Quick());
    EXPECT_NE(a.BootId(), other.BootId());
    EXPECT_NE(a.BootId() + "\n", orva::test::ReadFile("/proc/sys/kernel/random/boot_id"));
    // "sh" fills $0, so "a b" arrives as $1 in one piece and /run/startup-arg holds it unsplit.
    a.AddStartup({"/bin/sh", "-c", "echo started >> /var/log/startup; echo $1 > /run/startup-arg", "sh", "a b"});
    a.AddStartup({"/bin/sh", "-c", "echo second >> /var/log/startup"});
    EXPECT_FALSE(a.Exists("/var/log/startup"));  // not run when added
    // Written under /run before the reboot, so that its absence afterwards can be checked.
    a.WriteFile("/run/orva-sandbox/modules/some_module", "");
    // The scripted exit code 7 and output are set before the reboot and must still answer after
    // it.
    a.SetTool("/usr/orva/bin/orvapkg", 7, "scripted\n");
    const std::string id = a.BootId();
    // Reboot from the harness returns only after the boot, so the count is already 2 on the next
    // line.
    a.Reboot();
    EXPECT_EQ(a.Boots(), 2);
    EXPECT_NE(a.BootId(), id);
    EXPECT_EQ(a.ReadFile("/var/log/startup"), "started\nsecond\n");
    EXPECT_EQ(a.ReadFile("/run/startup-arg"), "a b\n");
    // Loaded modules are gone; the fake tools' state is kept.
    EXPECT_FALSE(a.Exists("/run/orva-sandbox/modules/some_module"));
    sandbox::Result scripted = a.Run({"/usr/orva/bin/orvapkg", "version", "x"});
    EXPECT_EQ(scripted.exit_code, 7);
    EXPECT_EQ(scripted.out, "scripted\n");
    a.Reboot();
    EXPECT_EQ(a.Boots(), 3);
    // Startup programs run again on every boot, in the order added, and append to /var/log, which
    // survives the reboot.
    EXPECT_EQ(a.ReadFile("/var/log/startup"), "started\nsecond\nstarted\nsecond\n");
}

TEST(Reboot, OnlyRootMayRebootAndALaterOneCanBeDropped) {
    Appliance a(Quick());
    // An unprivileged user: refused, nothing asked.
    const int rc = a.CallAsUser([] {
        ::execl("/usr/sbin/reboot", "reboot", static_cast<char*>(nullptr));
        // Reached only if execl fails; a refused reboot exits 1 itself.
        return 99;
    });
    EXPECT_EQ(rc, 1);
    EXPECT_FALSE(a.RebootPending());

    struct Case {
        const char* name;
        Argv argv;
        int exit_code;
        bool pending;  // a reboot waits afterwards
    } cases[] = {
        {"in five minutes", {"shutdown", "-r", "+5", "maintenance"}, 0, true},
        {"dropped", {"shutdown", "-c"}, 0, false},
        {"at a time of day", {"shutdown", "-r", "23:59"}, 0, true},
        {"dropped again", {"shutdown", "-c"}, 0, false},
        {"default of one minute", {"shutdown", "-r"}, 0, true},
        {"dropped once more", {"shutdown", "-c"}, 0, false},
        {"power off is not played", {"shutdown", "now"}, 1, false},
        {"halt is not played", {"shutdown", "-h", "now"}, 1, false},
        {"a time that is none", {"shutdown", "-r", "soon"}, 1, false},
        {"a warning only", {"shutdown", "-k", "now"}, 0, false},
        {"reboot with an argument", {"reboot", "now"}, 1, false},
        {"wtmp record only", {"reboot", "-w"}, 0, false},
    };
    // The cases run in order on one appliance: each shutdown -c drops the reboot that the case
    // before it scheduled, so the pending flag carries from case to case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sandbox::Result r = a.Run(c.argv);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        EXPECT_EQ(a.RebootPending(), c.pending);
        EXPECT_TRUE(a.Up());
    }
    // None of the commands rebooted: the count stays 1 and no boot log has been written.
    EXPECT_EQ(a.Boots(), 1);
    EXPECT_FALSE(a.Exists(kBootLog));
}

// An appliance ready for a full update with the sample patch, whose payload
// carries the given files.
struct Updated {
    // Sets up boot partitions whose partition 2 holds the current images, a 64 MiB volume and
    // /dev/md0, builds the patch with the updater under test, records the build number, then runs
    // the updater from the patch folder as it would be started; the outcome is kept in update.
    explicit Updated(sandbox::Options o, std::vector<sandbox::PatchFile> payload = {}) : a(o) {
        a.AddBootPartitions();
        for (const char* name : {"zImage", "rd.gz", "grub_cksum.orva", "checksum.orva"})
            a.WriteBootFile(2, name, std::string("current ") + name + "\n");
        a.AddVolume(kVolume, 64ull << 20);
        a.AddBlockDevice("/dev/md0", 16, "ext4");
        sandbox::PatchSpec spec;
        spec.updater_from_host = kUpdater;
        spec.checksum_names = {"zImage", "rd.gz", "grub_cksum.orva", "hda1.tgz", "updater", "VERSION"};
        if (!payload.empty()) spec.payload = payload;
        a.BuildPatch(spec);
        // Read before the update runs; the tests expect 64570 here.
        before = VersionKey(a, "buildnumber");
        sandbox::RunOptions run;
        run.cwd = "/volume1/upd@te";
        update = a.Run({"/volume1/upd@te/updater"}, run);
    }
    Appliance a;
    std::string before;
    sandbox::Result update;
};

TEST(Reboot, BootInstallsTheStagedPayloadOfARealUpdate) {
    struct Case {
        const char* name;
        std::vector<sandbox::PatchFile> payload;
        const char* source;  // where the boot log says the version came from
        std::string version;  // buildnumber after the boot
    } cases[] = {
        {"version from the patch folder", {}, "its version from /volume1/upd@te/VERSION", "64571"},
        {"version carried by the payload",
         {{"etc/orva-release", "gxm 7.3\n"},
          {"usr/bin/hello", "#!/bin/sh\necho hi\n", 0755},
          {"etc.defaults/VERSION", "productversion=\"7.3.0\"\nbuildnumber=\"70000\"\n"}},
         "its version from etc.defaults/VERSION of the payload", "70000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Updated u(Quick(), c.payload);
        ASSERT_EQ(u.update.exit_code, 0) << u.update.out << u.update.err;
        ASSERT_EQ(u.before, "64570");
        // A successful update stages the payload and its record at the top of the volume.
        ASSERT_TRUE(u.a.Exists("/volume1/OrvaUpgrade.tar"));
        ASSERT_TRUE(u.a.Exists("/volume1/checksum.orva"));
        // Boot partition 2 is captured after the update, so the checks below show the boot does
        // not rewrite it.
        const std::string zimage = u.a.ReadBootFile(2, "zImage");
        const std::vector<std::string> images = u.a.ListBootFiles(2);

        u.a.Reboot();
        EXPECT_EQ(VersionKey(u.a, "buildnumber"), c.version);
        // hello comes from the default payload's files, or from the case's own payload.
        EXPECT_EQ(u.a.Run({"/usr/bin/hello"}).out, "hi\n");  // the payload's files are the system's
        // Installing removes the staged payload and its record but leaves the patch folder.
        EXPECT_FALSE(u.a.Exists("/volume1/OrvaUpgrade.tar"));
        EXPECT_FALSE(u.a.Exists("/volume1/checksum.orva"));
        EXPECT_TRUE(u.a.Exists("/volume1/upd@te/VERSION"));
        // The boot partition keeps the images the update wrote.
        EXPECT_EQ(u.a.ReadBootFile(2, "zImage"), zimage);
        EXPECT_EQ(u.a.ListBootFiles(2), images);
        const std::string log = u.a.ReadFile(kBootLog);
        EXPECT_NE(log.find("/volume1/OrvaUpgrade.tar matches its record /volume1/checksum.orva"), std::string::npos)
            << log;
        EXPECT_NE(log.find("installed /volume1/OrvaUpgrade.tar onto / ("), std::string::npos) << log;
        // The old version is 7.2.1-64570; the new one follows the arrow.
        EXPECT_NE(log.find("system 7.2.1-64570 -> "), std::string::npos) << log;
        EXPECT_NE(log.find(c.source), std::string::npos) << log;
        bool noted = false;
        for (const auto& rec : u.a.Syslog())
            if (rec.tag == "gxm-boot" && rec.severity == LOG_NOTICE &&
                rec.message.find("installed /volume1/OrvaUpgrade.tar") != std::string::npos)
                noted = true;
        EXPECT_TRUE(noted);
        // A second reboot finds nothing to install.
        u.a.Reboot();
        // Boot 3 must not log an install, and the version stays what the first install gave.
        EXPECT_EQ(VersionKey(u.a, "buildnumber"), c.version);
        EXPECT_EQ(u.a.ReadFile(kBootLog).find("boot 3: installed"), std::string::npos);
    }
}

TEST(Reboot, APayloadDamagedOnTheVolumeIsNotInstalled) {
    // Quick(true) makes the sandbox damage the staged file, so the boot's check against the record
    // fails.
    Updated u(Quick(true));
    ASSERT_EQ(u.update.exit_code, 0) << u.update.out << u.update.err;
    ASSERT_TRUE(u.a.Exists("/volume1/OrvaUpgrade.tar"));
    u.a.Reboot();
    // The old build number stays and the payload's hello was never laid down.
    EXPECT_EQ(VersionKey(u.a, "buildnumber"), "64570");
    EXPECT_NE(u.a.Run({"/usr/bin/test", "-e", "/usr/bin/hello"}).exit_code, 0);
    // A refused payload is still removed from the volume.
    EXPECT_FALSE(u.a.Exists("/volume1/OrvaUpgrade.tar"));
    const std::string log = u.a.ReadFile(kBootLog);
    EXPECT_NE(log.find("the sandbox damaged /volume1/OrvaUpgrade.tar"), std::string::npos) << log;
    EXPECT_NE(log.find("/volume1/OrvaUpgrade.tar is not installed: it does not match its record "
                       "/volume1/checksum.orva: cksum -o 3 gives "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("the system stays 7.2.1-64570"), std::string::npos) << log;
    bool reported = false;
    for (const auto& rec : u.a.Syslog())
        if (rec.tag == "gxm-boot" && rec.severity == LOG_ERR && rec.message.find("is not installed") != std::string::npos)
            reported = true;
    EXPECT_TRUE(reported);
}

// Staged payloads laid by hand, each with what its record or file does wrong.
TEST(Reboot, OnlyAPayloadThatMatchesItsRecordIsInstalled) {
    struct Case {
        const char* name;
        const char* staged;  // the staged file's name
        // Changes the stage after the good payload and record are in place.
        std::function<void(Appliance&, const std::string& path, const sandbox::ChecksumLine&)> spoil;
        const char* why;  // in the boot log; empty: installed
    } cases[] = {
        {"good tar", "OrvaUpgrade.tar", nullptr, ""},
        {"good xz as hda1.tgz moved", "OrvaUpgrade.tar.gz", nullptr, ""},
        {"no record", "OrvaUpgrade.tar",
         [](Appliance& a, const std::string&, const sandbox::ChecksumLine&) { a.Unlink("/volume1/checksum.orva"); },
         "its record /volume1/checksum.orva is missing"},
        {"record of another file", "OrvaUpgrade.tar",
         [](Appliance& a, const std::string&, const sandbox::ChecksumLine& l) {
             sandbox::ChecksumLine other = l;
             // A correct line, but under another file's name.
             other.name = "OrvaUpgrade.tar.gz";
             a.WriteFile("/volume1/checksum.orva", other.Format());
         },
         "the record is of OrvaUpgrade.tar.gz, not of OrvaUpgrade.tar"},
        {"another CRC", "OrvaUpgrade.tar",
         [](Appliance& a, const std::string&, const sandbox::ChecksumLine& l) {
             sandbox::ChecksumLine other = l;
             // Any other CRC text; the log quotes the record's value.
             other.crc = "12345";
             a.WriteFile("/volume1/checksum.orva", other.Format());
         },
         "the record says 12345 "},
        {"another sample sum", "OrvaUpgrade.tar",
         [](Appliance& a, const std::string&, const sandbox::ChecksumLine& l) {
             sandbox::ChecksumLine other = l;
             // Off by one in the sample sum only.
             other.sample_sum += 1;
             a.WriteFile("/volume1/checksum.orva", other.Format());
         },
         "sums to "},
        {"position key below the size", "OrvaUpgrade.tar",
         [](Appliance& a, const std::string&, const sandbox::ChecksumLine& l) {
             sandbox::ChecksumLine other = l;
             // One less than the size makes the encoded offset negative.
             other.position = l.size - 1;
             a.WriteFile("/volume1/checksum.orva", other.Format());
         },
         "is smaller than its size"},
        {"grown after the record", "OrvaUpgrade.tar",
         [](Appliance& a, const std::string& path, const sandbox::ChecksumLine&) {
             // Appending 512 zero bytes changes the size and the CRC after the record was made.
             a.AppendFile(path, std::string(512, '\0'));
         },
         "cksum -o 3 gives "},
        {"a link", "OrvaUpgrade.tar",
         [](Appliance& a, const std::string& path, const sandbox::ChecksumLine&) {
             a.Run({"/bin/mv", path, "/volume1/real.tar"});
             // The stage becomes a link to the moved file, so its target still holds the payload.
             a.Symlink("/volume1/real.tar", path);
         },
         "it is not a regular file of root's"},
        {"not root's", "OrvaUpgrade.tar",
         [](Appliance& a, const std::string& path, const sandbox::ChecksumLine&) {
             // Owner uid 1000 makes the stage not root's.
             a.Run({"/bin/chown", "1000", path});
         },
         "it is not a regular file of root's"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Appliance a(Quick());
        a.AddVolume(kVolume, 16ull << 20);
        const std::string path = std::string(kVolume) + "/" + c.staged;
        // A staged name ending in .gz holds an xz-compressed tar, the other a plain one.
        const bool xz = std::string(c.staged).ends_with(".gz");
        // The payload holds one file, usr/share/gxm/marker, whose presence after the boot tells
        // whether it was installed; $1 is the stage path and $2 chooses xz.
        ASSERT_EQ(a.Run({"/bin/sh", "-c",
                         "mkdir -p /tmp/p/usr/share/gxm && echo new > /tmp/p/usr/share/gxm/marker && "
                         "tar -C /tmp/p -cf /tmp/p.tar . && if [ \"$2\" = yes ]; then xz -c /tmp/p.tar > \"$1\"; "
                         "else cp /tmp/p.tar \"$1\"; fi",
                         "sh", path, xz ? "yes" : "no"})
                      .exit_code,
                  0);
        // The record samples at offset 100 and is written as a single line with no trailer.
        const sandbox::ChecksumLine line = a.MakeChecksumLine(path, 100);
        a.WriteFile("/volume1/checksum.orva", line.Format());
        if (c.spoil) c.spoil(a, path, line);
        a.Reboot();
        const std::string log = a.ReadFile(kBootLog);
        const bool installed = a.Exists("/usr/share/gxm/marker");
        // An empty reason marks the cases that must install.
        if (*c.why == '\0') {
            EXPECT_TRUE(installed) << log;
            // The payload holds one file, hence "(1 files)".
            EXPECT_NE(log.find("installed " + path + " onto / (1 files)"), std::string::npos) << log;
        } else {
            EXPECT_FALSE(installed) << log;
            EXPECT_NE(log.find(path + " is not installed: "), std::string::npos) << log;
            EXPECT_NE(log.find(c.why), std::string::npos) << log;
        }
        // Either way the stage is cleared.
        EXPECT_FALSE(a.Exists(path));
        EXPECT_FALSE(a.Exists("/volume1/checksum.orva"));
    }
}

}  // namespace
