// The full update (default mode) end to end: the real program, copied into a
// sample patch on a real data volume, run in the appliance sandbox with
// loop-device boot partitions that hold the current images and a system disk
// for the migration backup. Every progress record is recorded in order.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ccc.h"
#include "progress_recorder.h"
#include "log_checks.h"
#include "sandbox/appliance.h"
#include "updater.h"

namespace {

using progress_test::Records;
using progress_test::Show;
using log_checks::kSuccessLine;

constexpr const char* kUpdater = UPDATER_BINARY;
constexpr const char* kSource = "updater_run_update.cpp";
constexpr const char* kVolume = "/volume1";
constexpr const char* kBackup = "/volume1/orvab@ckup";

// The images on the second boot partition before the update.
const std::vector<std::pair<std::string, std::string>> kOldImages = {
    {"checksum.orva", "old checksum\n"},
    {"grub_cksum.orva", "old grub\n"},
    {"rd.gz", "old rd.gz\n"},
    {"zImage", "old zImage\n"},
};
const std::vector<std::string> kImageNames = {"checksum.orva", "grub_cksum.orva", "rd.gz", "zImage"};

// A /bin/cp that damages the first copy of zImage onto the boot partition:
// the first verification fails, the second install puts it right.
constexpr const char* kDamagingCp = R"(#!/bin/sh
/usr/lib/orva-sandbox/real/cp "$@" || exit $?
if [ "$1" = "-f" ] && [ "$2" = "zImage" ] && [ "$3" = "/tmp/bootmnt" ] && [ ! -e /tmp/cp.damaged ]; then
    echo damaged >> /tmp/bootmnt/zImage
    : > /tmp/cp.damaged
fi
exit 0
)";

// An xz that fails after taking the second boot partition's device away, so
// that the rollback cannot mount it.
constexpr const char* kDeviceRemovingXz = R"(#!/bin/sh
rm -f /dev/orvaboot2
exit 1
)";

// The phases of a completed update's records: everything up to "C" 0, the
// decompression values, and what follows them from "C" 70 on.
struct Phases {
    Records head;
    Records decompression;
    Records tail;
};

Phases Split(const Records& records) {
    Phases p;
    size_t i = 0;
    for (; i < records.size(); ++i) {
        p.head.push_back(records[i]);
        if (records[i] == std::make_pair('C', 0)) break;
    }
    for (++i; i < records.size() && records[i].first == 'C' && records[i].second < 70; ++i)
        p.decompression.push_back(records[i]);
    for (; i < records.size(); ++i) p.tail.push_back(records[i]);
    return p;
}

const Records kBootRecords = {{'A', 10}, {'P', 0},  {'P', 10}, {'P', 30}, {'P', 40},
                              {'P', 60}, {'P', 70}, {'P', 80}, {'P', 100}};

Records Concat(Records a, const Records& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One appliance with the helpers of these tests.
class Bench {
public:
    // An appliance able to take the sample patch: boot partitions with the
    // current images (and an obsolete tool package), the data volume with
    // the patch in its update folder, the system disk.
    void Prepare(sandbox::PatchSpec spec = {}, bool bootPartitions = true) {
        if (bootPartitions) {
            a.AddBootPartitions();
            for (const auto& [name, content] : kOldImages) a.WriteBootFile(2, name, content);
            a.WriteBootFile(2, "i211Tools.tgz", "obsolete");
        }
        a.AddVolume(kVolume, 64ull << 20);
        a.AddBlockDevice("/dev/md0", 16, "ext4");
        Build(spec);
    }

    // The sample patch with the real program. Its checksum file covers
    // every file of the patch, as the migration backup needs.
    void Build(sandbox::PatchSpec spec) {
        spec.updater_from_host = kUpdater;
        if (spec.checksum_names.empty()) {
            for (const auto& [name, content] : {std::pair<std::string, std::string>{"zImage", spec.zimage},
                                                {"rd.gz", spec.rd_gz},
                                                {"vender", spec.vender},
                                                {"grub_cksum.orva", spec.grub_cksum}})
                if (!content.empty()) spec.checksum_names.push_back(name);
            if (spec.write_hda1) spec.checksum_names.push_back("hda1.tgz");
            spec.checksum_names.push_back("updater");
            if (spec.write_version) spec.checksum_names.push_back("VERSION");
            for (const auto& f : spec.extra_files) spec.checksum_names.push_back(f.name);
        }
        patch_ = spec;
        patchDir_ = a.BuildPatch(spec);
    }

    // Runs the patch's program with args; argv0 is the program path it sees
    // (by default the real one).
    int Update(const std::vector<std::string>& args, std::string argv0 = {},
               const std::string& cwd = "/") {
        const std::string exe = patchDir_ + "/updater";
        std::vector<std::string> argv = {argv0.empty() ? exe : argv0};
        argv.insert(argv.end(), args.begin(), args.end());
        mark_ = a.Syslog().size();
        return a.Call([&] {
            return progress_test::WithRecorder([&] { return progress_test::Exec(exe, argv, cwd); });
        });
    }

    Records Progress() { return progress_test::ReadRecords(a); }

    // Records of the sequence since the last run, in order.
    std::vector<std::string> Messages(const std::string& file = kSource) {
        return log_checks::MessagesSince(a, mark_, file);
    }
    bool Logged(const std::string& message, const std::string& file = kSource) {
        return log_checks::Contains(Messages(file), message);
    }
    size_t Count(const std::string& message, const std::string& file = kSource) {
        const auto m = Messages(file);
        return static_cast<size_t>(std::count(m.begin(), m.end(), message));
    }

    // Events of the update log (the text after the time stamp).
    std::vector<std::string> UpdateLog() { return log_checks::UpdateLogEvents(a); }

    // Boot partition and system disk mounts left in the appliance.
    std::string LeftMounted() {
        sandbox::Result r = a.Run({"/bin/sh", "-c", "grep -E ' (/tmp/bootmnt|/tmpRoot|/boot/efi) ' /proc/mounts || true"});
        return r.out;
    }

    // Nothing mounted, the install count back where it was, the lock taken.
    void ExpectClean() {
        EXPECT_EQ(LeftMounted(), "");
        EXPECT_EQ(a.InstallCount(), 0) << a.InstallFlagWrites();
    }

    void ExpectImages(const std::vector<std::pair<std::string, std::string>>& images) {
        std::vector<std::string> names;
        for (const auto& [name, content] : images) {
            names.push_back(name);
            EXPECT_EQ(a.ReadBootFile(2, name), content) << name;
        }
        EXPECT_EQ(a.ListBootFiles(2), names);
    }

    void ExpectNewImages() {
        EXPECT_EQ(a.ListBootFiles(2), kImageNames);
        EXPECT_EQ(a.ReadBootFile(2, "zImage"), patch_.zimage);
        EXPECT_EQ(a.ReadBootFile(2, "rd.gz"), patch_.rd_gz);
        EXPECT_EQ(a.ReadBootFile(2, "grub_cksum.orva"), patch_.grub_cksum);
        EXPECT_NE(a.ReadBootFile(2, "checksum.orva"), "old checksum\n");
    }

    void ExpectFailed(int code, char stage) {
        const Records p = Progress();
        ASSERT_FALSE(p.empty());
        EXPECT_EQ(p.back(), std::make_pair(stage, -code)) << Show(p);
        const auto log = UpdateLog();
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back(), "Failed to accomplish the update! (errno = " + std::to_string(code) + ")");
        EXPECT_TRUE(Logged("Failed to accomplish the update! (errno = " + std::to_string(code) + ")"));
        EXPECT_EQ(std::count(log.begin(), log.end(), kSuccessLine), 0);
    }

    sandbox::Appliance a;
    sandbox::PatchSpec patch_;
    std::string patchDir_;
    size_t mark_ = 0;
};

TEST(RunUpdate, CompletedUpdateWritesEveryRecordInstallsTheImagesAndStagesThePayload) {
    struct Case {
        std::vector<std::string> args;
        char final;
    } cases[] = {{{}, 'R'}, {{"-s"}, 'S'}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        Bench t;
        t.Prepare();
        ASSERT_EQ(t.Update(c.args), 0) << t.a.ReadFile("/tmp/updater.out");
        // Standard output and error: nothing for the terminal (the backup
        // runs no copy of an optional image the partition does not hold).
        EXPECT_EQ(t.a.ReadFile("/tmp/updater.out"), "");

        const Phases p = Split(t.Progress());
        EXPECT_EQ(p.head, Concat(kBootRecords, {{'C', 0}})) << Show(t.Progress());
        for (const auto& r : p.decompression) EXPECT_LE(r.second, 70) << Show(t.Progress());
        EXPECT_EQ(p.tail, (Records{{'C', 70}, {'C', 100}, {c.final, 0}, {c.final, 0}}))
            << Show(t.Progress());

        t.ExpectNewImages();
        EXPECT_FALSE(t.a.Exists(kBackup));
        EXPECT_TRUE(t.a.Exists("/volume1/OrvaUpgrade.tar"));
        EXPECT_TRUE(t.a.Exists("/volume1/checksum.orva"));
        EXPECT_TRUE(t.Logged("==== Start flash update ===="));
        EXPECT_TRUE(t.Logged("This is X86 platform"));
        EXPECT_TRUE(t.Logged("The OrvaBoot partitions exist."));
        EXPECT_TRUE(t.Logged("==== Finish flash update ===="));
        EXPECT_EQ(t.Count("failed to verify images, retry 0"), 0u);
        EXPECT_TRUE(t.Logged("successfully backup image for System Migration in path (/tmpRoot/.orva/patch).",
                           "updater_migration_backup.cpp")) << testing::PrintToString(t.Messages("updater_migration_backup.cpp"));
        EXPECT_TRUE(t.Logged("==== Finish updater post-action ====", "updater_post_actions.cpp"));
        EXPECT_FALSE(t.Logged("No need to reset reason for v.64570 "));

        const auto log = t.UpdateLog();
        ASSERT_GE(log.size(), 3u);
        EXPECT_EQ(log.front(), "Start of the update...");
        EXPECT_EQ(log.back(), kSuccessLine);
        EXPECT_EQ(std::count(log.begin(), log.end(), kSuccessLine), 1);
        t.ExpectClean();
    }
}

// A local user planted links at the fixed names in "/tmp" before the run
// (to files of root's, to a directory of root's, dangling ones) and a FIFO,
// and keeps planting them while the update removes and makes its files
// anew: the update completes, no file of root's changes, nothing is made
// through a link and the boot partition is mounted only at "/tmp/bootmnt".
TEST(RunUpdate, WhatALocalUserPlantsInTmpIsNeverWrittenThrough) {
    Bench t;
    t.Prepare();
    const std::string own = "root's own\n";
    for (const char* f : {"/etc/root-a", "/etc/root-b", "/etc/root-c"}) t.a.WriteFile(f, own);
    t.a.MakeDir("/etc/elsewhere");
    const std::vector<std::pair<std::string, std::string>> links = {
        {"/tmp/update.progress", "/etc/root-a"},
        {"/tmp/update.message", "/etc/made-message"},
        {"/tmp/cksum.tmp", "/etc/root-b"},
        {"/tmp/checksum.orva.tmp", "/etc/made-collection"},
        {"/tmp/checksum.orva.recover", "/etc/root-c"},
        {"/tmp/bootmnt", "/etc/elsewhere"},
        {"/tmp/.not.dualhead", "/etc/made-marker"},
    };
    // Each name that is free at the moment gets its link.
    auto plant = [&] {
        return t.a.CallAsUser([&] {
            for (const auto& [path, target] : links) ::symlink(target.c_str(), path.c_str());
            ::mkfifo("/tmp/.@DDPGDUMP.sh", 0666);
            return 0;
        });
    };
    ASSERT_EQ(plant(), 0);
    ASSERT_EQ(t.a.ReadFile("/tmp/cksum.tmp"), own);

    sandbox::RunOptions opts;
    opts.timeout = std::chrono::seconds(240);
    opts.poll = [&] { plant(); };
    const sandbox::Result r = t.a.Run({t.patchDir_ + "/updater"}, opts);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.err;

    for (const char* f : {"/etc/root-a", "/etc/root-b", "/etc/root-c"}) EXPECT_EQ(t.a.ReadFile(f), own) << f;
    for (const char* f : {"/etc/made-message", "/etc/made-collection", "/etc/made-marker"})
        EXPECT_FALSE(t.a.Exists(f)) << f;
    EXPECT_EQ(t.a.Run({"/bin/ls", "-A", "/etc/elsewhere"}).out, "");
    struct stat st{};
    ASSERT_EQ(::lstat(t.a.HostPath("/tmp/update.progress").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(t.a.ReadFile("/tmp/update.progress").substr(0, 4), "R:0:");
    t.ExpectNewImages();
    const auto log = t.UpdateLog();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), kSuccessLine);
    t.ExpectClean();
}

// Started with umask 000, the update still leaves nothing that a local user
// may write: not the status files that the web interface and the next steps
// read, not the staged payload and its record that the next boot installs,
// not the update log. The message file is written by a refused run.
TEST(RunUpdate, FilesOfARunStartedWithAnOpenUmaskAreNotWritableByOthers) {
    auto runWithOpenUmask = [](Bench& t) {
        const std::string exe = t.patchDir_ + "/updater";
        return t.a.Call([&] {
            ::umask(0);
            return progress_test::Exec(exe, {exe}, "/");
        });
    };
    auto expectRootsAlone = [](Bench& t, const std::vector<std::string>& files) {
        for (const std::string& f : files) {
            SCOPED_TRACE(f);
            ASSERT_TRUE(t.a.Exists(f));
            struct stat st{};
            ASSERT_EQ(::stat(t.a.HostPath(f).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0022, 0u) << std::oct << st.st_mode;
            EXPECT_EQ(t.a.CallAsUser([&] {
                          const int fd = ::open(f.c_str(), O_WRONLY);
                          if (fd >= 0) ::close(fd);
                          return fd < 0 && errno == EACCES ? 0 : 1;
                      }),
                      0);
        }
    };

    Bench t;
    t.Prepare();
    ASSERT_EQ(runWithOpenUmask(t), 0) << t.a.ReadFile("/tmp/updater.out");
    expectRootsAlone(t, {"/tmp/update.progress", std::string(kVolume) + "/OrvaUpgrade.tar",
                         std::string(kVolume) + "/checksum.orva", UPDT_LOG_FILE});

    Bench refused;
    sandbox::Profile old;
    old.buildnumber = 7000;
    refused.a.SetProfile(old);
    refused.Prepare();
    ASSERT_EQ(runWithOpenUmask(refused), 20) << refused.a.ReadFile("/tmp/updater.out");
    expectRootsAlone(refused, {"/tmp/update.message", "/tmp/update.progress", UPDT_LOG_FILE});
}

// The obsolete package goes before anything else touches the partition;
// the boot loader script and the manufacturing tool run with their
// arguments and their failures do not stop the update.
TEST(RunUpdate, PatchToolsRunAndTheirFailuresDoNotStopTheUpdate) {
    Bench t;
    sandbox::PatchSpec spec;
    spec.extra_files = {
        {"uboot_do_upd.sh", "echo \"$0 $*\" > /tmp/uboot.args\nexit 3\n", 0644},
        {"updater_manutil", "#!/bin/sh\necho \"$*\" > /tmp/manutil.args\nexit 1\n", 0755},
    };
    t.Prepare(spec);
    ASSERT_EQ(t.Update({}), 0) << t.a.ReadFile("/tmp/updater.out");
    EXPECT_EQ(t.a.ReadFile("/tmp/uboot.args"), "uboot_do_upd.sh \n");
    EXPECT_EQ(t.a.ReadFile("/tmp/manutil.args"), "/volume1/upd@te /volume1\n");
    EXPECT_TRUE(t.Logged("updater_manutil exist, execute updater_manutil"));
    EXPECT_TRUE(t.Logged("Fail to execute /volume1/upd@te/updater_manutil"));
    for (const auto& m : t.Messages())
        EXPECT_EQ(m.find("Skip bootloader update"), std::string::npos) << m;
    EXPECT_EQ(t.a.ListBootFiles(2), kImageNames);
    EXPECT_EQ(t.Progress().back(), std::make_pair('R', 0));
    t.ExpectClean();
}

TEST(RunUpdate, WithoutBootloaderScriptTheSkipIsLogged) {
    Bench t;
    t.Prepare();
    ASSERT_EQ(t.Update({}), 0);
    bool skipped = false;
    for (const auto& m : t.Messages())
        if (m.starts_with("ORVARedBootUpdCheckAndApply(") &&
            m.ends_with("): Skip bootloader update, no uboot_do_upd.sh exists"))
            skipped = true;
    EXPECT_TRUE(skipped);
    EXPECT_FALSE(t.a.Exists("/volume1/upd@te/i211Tools.tgz"));
    t.ExpectClean();
}

TEST(RunUpdate, VerificationThatFailsOnceInstallsTheImagesTwice) {
    Bench t;
    t.Prepare();
    t.a.InstallScript("/bin/cp", kDamagingCp);
    ASSERT_EQ(t.Update({}), 0) << t.a.ReadFile("/tmp/updater.out");
    EXPECT_TRUE(t.a.Exists("/tmp/cp.damaged"));
    EXPECT_EQ(t.Count("failed to verify images, retry 0"), 1u);
    EXPECT_EQ(t.Count("failed to verify images, retry 1"), 0u);

    const Phases p = Split(t.Progress());
    EXPECT_EQ(p.head, (Records{{'A', 10}, {'P', 0}, {'P', 10}, {'P', 30}, {'P', 40}, {'P', 60},
                               {'P', 60}, {'P', 70}, {'P', 80}, {'P', 100}, {'C', 0}}))
        << Show(t.Progress());
    EXPECT_EQ(p.tail.back(), std::make_pair('R', 0));
    t.ExpectNewImages();
    t.ExpectClean();
}

TEST(RunUpdate, FiveFailedVerificationsRollTheBootPartitionBack) {
    Bench t;
    sandbox::PatchSpec spec;
    spec.bad_crc = "zImage";
    t.Prepare(spec);
    t.a.WriteFile("/volume1/OrvaUpgrade.tar.gz", "left from an earlier run");
    ASSERT_EQ(t.Update({}), 21) << t.a.ReadFile("/tmp/updater.out");

    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(t.Count("failed to verify images, retry " + std::to_string(i)), 1u) << i;
    EXPECT_EQ(t.Count("failed to verify images, retry 5"), 0u);
    Records expected = {{'A', 10}, {'P', 0}, {'P', 10}, {'P', 30}, {'P', 40}};
    for (int i = 0; i < 5; ++i) expected.emplace_back('P', 60);
    expected.emplace_back('P', -21);
    EXPECT_EQ(t.Progress(), expected) << Show(t.Progress());
    t.ExpectFailed(21, 'P');

    // The rollback: old images back, staged files and backup folder gone.
    t.ExpectImages(kOldImages);
    EXPECT_FALSE(t.a.Exists("/volume1/OrvaUpgrade.tar.gz"));
    EXPECT_FALSE(t.a.Exists(kBackup));
    EXPECT_FALSE(t.Logged("fail to rollback flash (restore)"));
    t.ExpectClean();
}

// Failures after the install run the rollback: the current images go back
// onto the boot partition, staged files and the backup folder are removed.
TEST(RunUpdate, FailuresAfterTheInstallRollTheBootPartitionBack) {
    struct Case {
        std::string name;
        std::vector<sandbox::PatchFile> extra;
        bool corruptPayload;
        int code;
        char stage;
        std::string record;
        Records lastRecords;
    } cases[] = {
        {"BIOS update", {{"bios.ROM", "rom"}}, false, 21, 'P', "fail to upgrade BIOS",
         {{'P', 70}, {'P', 80}, {'P', -21}}},
        {"payload staging", {}, true, 26, 'C', "", {{'C', -26}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench t;
        sandbox::PatchSpec spec;
        spec.extra_files = c.extra;
        spec.hda1_corrupt = c.corruptPayload;
        t.Prepare(spec);
        t.a.WriteFile("/volume1/OrvaUpgradeIndexdb.txz", "left from an earlier run");
        ASSERT_EQ(t.Update({"-x"}), c.code) << t.a.ReadFile("/tmp/updater.out");

        const Records p = t.Progress();
        ASSERT_GE(p.size(), c.lastRecords.size());
        EXPECT_EQ(Records(p.end() - static_cast<long>(c.lastRecords.size()), p.end()), c.lastRecords)
            << Show(p);
        EXPECT_EQ(Records(p.begin(), p.begin() + 6),
                  (Records{{'A', 10}, {'P', 0}, {'P', 10}, {'P', 30}, {'P', 40}, {'P', 60}}));
        t.ExpectFailed(c.code, c.stage);
        if (!c.record.empty()) {
            EXPECT_TRUE(t.Logged(c.record));
        }

        t.ExpectImages(kOldImages);
        EXPECT_FALSE(t.a.Exists("/volume1/OrvaUpgradeIndexdb.txz"));
        EXPECT_FALSE(t.a.Exists("/volume1/OrvaUpgrade.tar"));
        EXPECT_FALSE(t.a.Exists(kBackup));
        t.ExpectClean();
    }
}

TEST(RunUpdate, RollbackThatCannotMountTheBootPartitionKeepsTheBackup) {
    Bench t;
    t.Prepare();
    t.a.InstallScript("/usr/bin/xz", kDeviceRemovingXz);
    ASSERT_EQ(t.Update({"-x"}), 26) << t.a.ReadFile("/tmp/updater.out");
    EXPECT_TRUE(t.Logged("fail to rollback flash (mount)"));
    EXPECT_FALSE(t.Logged("fail to rollback flash (restore)"));
    t.ExpectFailed(26, 'C');
    EXPECT_TRUE(t.a.Exists(std::string(kBackup) + "/zImage"));
    EXPECT_EQ(t.a.ReadFile(std::string(kBackup) + "/zImage"), "old zImage\n");
    t.ExpectClean();
}

// A /bin/cp that cannot copy anything out of the backup folder: the
// rollback's restore fails.
constexpr const char* kRestoreFailingCp = R"(#!/bin/sh
case "$2" in /volume1/orvab@ckup/*) exit 1 ;; esac
exec /usr/lib/orva-sandbox/real/cp "$@"
)";

// Where the old images did not go back, the backup is their only whole copy:
// it stays, and that is logged.
TEST(RunUpdate, RollbackWhoseRestoreFailsKeepsTheBackup) {
    Bench t;
    sandbox::PatchSpec spec;
    spec.extra_files = {{"bios.ROM", "rom"}};
    t.Prepare(spec);
    t.a.InstallScript("/bin/cp", kRestoreFailingCp);
    ASSERT_EQ(t.Update({}), 21) << t.a.ReadFile("/tmp/updater.out");
    t.ExpectFailed(21, 'P');
    EXPECT_TRUE(t.Logged("fail to upgrade BIOS"));
    EXPECT_TRUE(t.Logged("fail to rollback flash (restore)"));
    EXPECT_TRUE(t.Logged("keep /volume1/orvab@ckup: the old images are not all back on the boot partition"));
    for (const auto& [name, content] : kOldImages)
        EXPECT_EQ(t.a.ReadFile(std::string(kBackup) + "/" + name), content) << name;
    t.ExpectClean();
}

TEST(RunUpdate, SkippedBootUpdateStartsAtStagingAndLeavesThePartitionAlone) {
    Bench t;
    sandbox::PatchSpec spec;
    spec.extra_files = {{"noflashupdate", ""}};
    spec.hda1_corrupt = true;
    t.Prepare(spec);
    ASSERT_EQ(t.Update({"-x"}), 26) << t.a.ReadFile("/tmp/updater.out");
    const Records p = t.Progress();
    ASSERT_FALSE(p.empty());
    EXPECT_EQ(p.front(), std::make_pair('C', 0)) << Show(p);
    for (const auto& r : p) EXPECT_EQ(r.first, 'C') << Show(p);
    t.ExpectFailed(26, 'C');
    EXPECT_TRUE(t.Logged("==== Skip flash update ===="));
    EXPECT_FALSE(t.Logged("==== Start flash update ===="));
    EXPECT_FALSE(t.Logged("fail to rollback flash (mount)"));
    // Untouched, the obsolete package included.
    t.ExpectImages({{"checksum.orva", "old checksum\n"},
                  {"grub_cksum.orva", "old grub\n"},
                  {"i211Tools.tgz", "obsolete"},
                  {"rd.gz", "old rd.gz\n"},
                  {"zImage", "old zImage\n"}});
    EXPECT_EQ(t.a.InstallFlagWrites(), "");
    t.ExpectClean();
}

TEST(RunUpdate, SkippedBootUpdateCompletes) {
    Bench t;
    sandbox::PatchSpec spec;
    spec.extra_files = {{"noflashupdate", ""}};
    t.Prepare(spec);
    ASSERT_EQ(t.Update({}), 0) << t.a.ReadFile("/tmp/updater.out");
    const Phases p = Split(t.Progress());
    EXPECT_EQ(p.head, (Records{{'C', 0}})) << Show(t.Progress());
    EXPECT_EQ(p.tail, (Records{{'C', 70}, {'C', 100}, {'R', 0}, {'R', 0}})) << Show(t.Progress());
    EXPECT_EQ(t.a.ReadBootFile(2, "zImage"), "old zImage\n");
    EXPECT_TRUE(t.a.Exists("/volume1/OrvaUpgrade.tar"));
    t.ExpectClean();
}

TEST(RunUpdate, GroupUpdateEndsAtTheFirstFailedVerificationWithoutRollback) {
    Bench t;
    sandbox::PatchSpec spec;
    spec.bad_crc = "zImage";
    t.Prepare(spec);
    ASSERT_EQ(t.Update({"-g"}), 21) << t.a.ReadFile("/tmp/updater.out");
    EXPECT_EQ(t.Progress(), (Records{{'A', 10}, {'P', 0}, {'P', 10}, {'P', 30}, {'P', 40}, {'P', 60},
                                   {'P', -21}}))
        << Show(t.Progress());
    EXPECT_EQ(t.Count("failed to verify images, retry 0"), 1u);
    EXPECT_EQ(t.Count("failed to verify images, retry 1"), 0u);
    t.ExpectFailed(21, 'P');
    // No backup was taken and nothing is restored: the new images stay.
    EXPECT_FALSE(t.a.Exists(kBackup));
    EXPECT_EQ(t.a.ReadBootFile(2, "zImage"), t.patch_.zimage);
    t.ExpectClean();
}

TEST(RunUpdate, GroupUpdateUpdatesTheFirstBootPartitionWhenMarked) {
    struct Case {
        bool grubConf;
        int code;
    } cases[] = {{true, 0}, {false, 21}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.grubConf);
        Bench t;
        sandbox::PatchSpec spec;
        spec.extra_files = {{".update_orvaboot1", ""}};
        if (c.grubConf) spec.extra_files.push_back({"grub.conf", "new grub.conf\n"});
        t.Prepare(spec);
        t.a.MountBoot(1, "/mnt/boot1");
        t.a.MakeDir("/mnt/boot1/EFI/boot");
        t.a.WriteFile("/mnt/boot1/EFI/boot/grub.conf", "old grub.conf\n");
        t.a.UnmountBoot("/mnt/boot1");
        ASSERT_EQ(t.Update({"-g"}), c.code) << t.a.ReadFile("/tmp/updater.out");
        if (c.grubConf) {
            EXPECT_EQ(t.a.ReadBootFile(1, "zImage"), t.patch_.zimage);
            EXPECT_EQ(t.a.ReadBootFile(1, "rd.gz"), t.patch_.rd_gz);
            EXPECT_EQ(t.a.ReadBootFile(1, "EFI/boot/grub.conf"), "new grub.conf\n");
            // Group updates stage nothing: "C" 0 is followed by "C" 100.
            EXPECT_EQ(Split(t.Progress()).tail, (Records{{'C', 100}, {'R', 0}, {'R', 0}}))
                << Show(t.Progress());
        } else {
            EXPECT_EQ(t.Count("Failed to update grub.conf on orvaboot1", "orva_factory_update.cpp"), 5u);
            EXPECT_TRUE(t.Logged("fail to specially upgrade factory partition"));
            t.ExpectFailed(21, 'P');
            // The group update keeps the new images on the second partition.
            EXPECT_EQ(t.a.ReadBootFile(2, "zImage"), t.patch_.zimage);
        }
        EXPECT_FALSE(t.a.Exists(kBackup));
        t.ExpectClean();
    }
}

TEST(RunUpdate, SmallUpdateNeitherVerifiesNorStages) {
    struct Case {
        std::string name;
        std::string unique;  // of the patch; empty: the system's
        bool version = true;
        int code;
        std::string record;
    } cases[] = {
        {"same unique", "", true, 0, ""},
        {"other unique", "orvanas_x86_64_other", true, 12,
         "Org Unique = [orvanas_x86_64_gxm4], New Unique=[orvanas_x86_64_other]"},
        {"no VERSION", "", false, 12, "the file [/volume1/upd@te/VERSION] is not exist"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench t;
        sandbox::PatchSpec spec;
        spec.unique = c.unique;
        spec.write_version = c.version;
        t.Prepare(spec);
        ASSERT_EQ(t.Update({"-r", kVolume}), c.code) << t.a.ReadFile("/tmp/updater.out");
        if (c.code == 0) {
            EXPECT_EQ(t.Progress(), Concat(kBootRecords, {{'C', 0}, {'C', 100}, {'R', 0}, {'R', 0}}))
                << Show(t.Progress());
            EXPECT_EQ(t.a.ReadBootFile(2, "zImage"), t.patch_.zimage);
            EXPECT_FALSE(t.a.Exists("/volume1/OrvaUpgrade.tar"));
            EXPECT_FALSE(t.a.Exists("/volume1/OrvaUpgrade.tar.gz"));
            EXPECT_TRUE(t.a.Exists("/volume1/upd@te/hda1.tgz"));
            EXPECT_FALSE(t.Logged("successfully backup image for System Migration in path (/tmpRoot/.orva/patch).",
                                "updater_migration_backup.cpp"));
        } else {
            EXPECT_EQ(t.Progress(), (Records{{'A', -c.code}})) << Show(t.Progress());
            EXPECT_TRUE(t.Logged(c.record));
            EXPECT_TRUE(t.Logged("fail to analyze smallupdate Unique"));
            t.ExpectFailed(c.code, 'A');
            t.ExpectImages({{"checksum.orva", "old checksum\n"},
                          {"grub_cksum.orva", "old grub\n"},
                          {"i211Tools.tgz", "obsolete"},
                          {"rd.gz", "old rd.gz\n"},
                          {"zImage", "old zImage\n"}});
        }
        EXPECT_FALSE(t.Logged("failed to verify images, retry 0"));
        t.ExpectClean();
    }
}

// A program started without a path works in the update folder of the
// volume, whatever the directory it was started from; one started by a
// relative path works in its own folder, also when it enters it the second
// time (from inside it) before the boot partition update.
TEST(RunUpdate, ProgramWithoutPathOrWithARelativeOneFindsThePatchFolder) {
    struct Case {
        const char* argv0;
        const char* cwd;
    } const cases[] = {{"updater", "/tmp/elsewhere"}, {"upd@te/updater", "/volume1"},
                       {"./upd@te/updater", "/volume1"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argv0);
        Bench t;
        t.Prepare();
        t.a.MakeDir("/tmp/elsewhere");
        ASSERT_EQ(t.Update({}, c.argv0, c.cwd), 0) << t.a.ReadFile("/tmp/updater.out");
        t.ExpectNewImages();
        EXPECT_TRUE(t.a.Exists("/volume1/OrvaUpgrade.tar"));
        EXPECT_EQ(t.Progress().back(), std::make_pair('R', 0));
        t.ExpectClean();
    }
}

// Blanks, quotes and ";" in the patch directory's name stay part of the
// name in every command the update runs.
TEST(RunUpdate, HostilePatchDirectoryNameStaysHarmless) {
    Bench t;
    sandbox::PatchSpec spec;
    spec.dir = "/volume1/upd@te it's; touch \"/tmp/pwned\" `touch /tmp/pwned2` $(id)";
    spec.extra_files = {{"packages", "package list"}};
    t.Prepare(spec);
    ASSERT_EQ(t.Update({}), 0) << t.a.ReadFile("/tmp/updater.out");
    EXPECT_FALSE(t.a.Exists("/tmp/pwned"));
    EXPECT_FALSE(t.a.Exists("/tmp/pwned2"));
    t.ExpectNewImages();
    EXPECT_TRUE(t.a.Exists("/volume1/OrvaUpgrade.tar"));
    EXPECT_EQ(t.a.ReadFile("/volume1/OrvaUpgradePackages"), "package list");
    EXPECT_EQ(t.Progress().back(), std::make_pair('R', 0));
    t.ExpectClean();
}

// Failures before the boot partition is written change nothing on it.
TEST(RunUpdate, FailuresBeforeTheInstallLeaveTheImages) {
    struct Case {
        std::string name;
        std::function<void(sandbox::Appliance&, sandbox::PatchSpec&)> setup;
        std::string argv0;  // empty: the real path
        int code;
        Records progress;
        std::string record;
        bool backupKept = false;
        bool refusedByTheGate = false;
        bool message = false;  // the reason is in the message file
    };
    auto cluster = [](int prepareExit) {
        return [prepareExit](sandbox::Appliance& a, sandbox::PatchSpec&) {
            a.WriteKeyValues(CCC_INFO_CONF, {{"runccc", "yes"}});
            a.WriteFile(CCC_FORCE_INCOMPATIBLE, "");
            a.InstallFake("orvacccupgradeprepare.pkg");
            a.SetTool(CCC_PREPARE_SYSTEM, prepareExit);
        };
    };
    std::vector<Case> cases = {
        {"no patch directory", {}, "/volume1/no such dir/updater", 3, {{'A', -3}},
         "fail to chdir, errno = 2, No such file or directory"},
        {"same build number", [](sandbox::Appliance& a, sandbox::PatchSpec& s) {
             s.buildnumber = a.profile().buildnumber;
         }, "", 10, {{'A', -10}}, "", false, true},
        {"system older than the minimum", [](sandbox::Appliance& a, sandbox::PatchSpec&) {
             sandbox::Profile old;
             old.buildnumber = 7000;
             a.SetProfile(old);
         }, "", 20, {{'A', -20}}, "", false, true, true},
        {"cluster preparation 2", cluster(2), "", 56, {{'A', -56}}, "fail to analyze ccc, error = 56"},
        {"cluster preparation 3", cluster(3), "", 58, {{'A', -58}}, "fail to analyze ccc, error = 58"},
        {"cluster preparation 9", cluster(9), "", 57, {{'A', -57}}, "fail to analyze ccc, error = 57"},
        // A backup that failed part way leaves no backup folder: only a
        // whole one ever becomes it.
        {"backup", [](sandbox::Appliance& a, sandbox::PatchSpec&) { a.RemoveBootFile(2, "rd.gz"); }, "",
         15, {{'A', 10}, {'P', 0}, {'P', 10}, {'P', 30}, {'P', -15}}, "failed to backup images", false},
        {"required image missing", [](sandbox::Appliance&, sandbox::PatchSpec& s) { s.rd_gz.clear(); }, "",
         19, {{'A', 10}, {'P', 0}, {'P', 10}, {'P', -19}}, "fail to initialize patch info"},
        {"install", [](sandbox::Appliance&, sandbox::PatchSpec& s) {
             s.checksum_names = {"rd.gz", "grub_cksum.orva", "hda1.tgz"};
         }, "", 16, {{'A', 10}, {'P', 0}, {'P', 10}, {'P', 30}, {'P', 40}, {'P', -16}},
         "failed to install images", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench t;
        sandbox::PatchSpec spec;
        t.a.AddBootPartitions();
        for (const auto& [name, content] : kOldImages) t.a.WriteBootFile(2, name, content);
        if (c.setup) c.setup(t.a, spec);
        t.a.AddVolume(kVolume, 64ull << 20);
        t.a.AddBlockDevice("/dev/md0", 16, "ext4");
        t.Build(spec);
        const auto before = t.a.ListBootFiles(2);

        ASSERT_EQ(t.Update({}, c.argv0), c.code) << t.a.ReadFile("/tmp/updater.out");
        EXPECT_EQ(t.Progress(), c.progress) << Show(t.Progress());
        t.ExpectFailed(c.code, c.progress.back().first);
        if (!c.record.empty()) {
            EXPECT_TRUE(t.Logged(c.record));
        }
        if (c.refusedByTheGate) {
            bool analyzed = false;
            for (const auto& m : t.Messages())
                if (m.starts_with("fail to analyze, error = " + std::to_string(c.code) + ", ")) analyzed = true;
            EXPECT_TRUE(analyzed);
        }
        EXPECT_EQ(t.a.Exists("/tmp/update.message") && t.a.ReadFile("/tmp/update.message").starts_with("extramsg=\""),
                  c.message);
        EXPECT_EQ(t.a.ListBootFiles(2), before);
        for (const auto& name : before)
            for (const auto& [oldName, content] : kOldImages)
                if (name == oldName) {
                    EXPECT_EQ(t.a.ReadBootFile(2, name), content) << name;
                }
        EXPECT_EQ(t.a.Exists(kBackup), c.backupKept);
        EXPECT_FALSE(t.a.Exists(std::string(kBackup) + ".part"));
        t.ExpectClean();
    }
}

TEST(RunUpdate, NoBootPartitionFailsBeforeTheBootUpdateProper) {
    Bench t;
    t.Prepare({}, false);
    ASSERT_EQ(t.Update({}), 21) << t.a.ReadFile("/tmp/updater.out");
    EXPECT_EQ(t.Progress(), (Records{{'A', -21}})) << Show(t.Progress());
    EXPECT_TRUE(t.Logged("Failed to mount boot partition"));
    EXPECT_EQ(t.Count("Failed to mount boot partition"), 1u);
    t.ExpectFailed(21, 'A');
    t.ExpectClean();
}

// Every failure end on a system of build 7135 takes "gxm-upgrade" off the
// package services' reasons; other builds only say so.
TEST(RunUpdate, FailureResetsServiceReasonsOnBuild7135) {
    struct Case {
        int build;
        std::string custom;  // "custom" of the package service afterwards
    } cases[] = {{7135, R"(["other"])"}, {7136, R"(["gxm-upgrade","other"])"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.build);
        Bench t;
        sandbox::Profile profile;
        profile.buildnumber = c.build;
        t.a.SetProfile(profile);
        t.a.WriteFile("/usr/orva/etc/orvaservice.d/pkg.cfg",
                    R"({"auto_start": "yes", "is_package": "yes", "init_job_map": {"upstart": ["pkg"]}})");
        t.a.WriteFile("/run/orvaservice/service/pkg.cfg", R"({"custom": ["gxm-upgrade", "other"]})");
        t.Prepare();
        ASSERT_EQ(t.Update({}, "/volume1/missing/updater"), 3);
        std::string custom = t.a.ReadFile("/run/orvaservice/service/pkg.cfg");
        custom.erase(std::remove_if(custom.begin(), custom.end(), ::isspace), custom.end());
        EXPECT_NE(custom.find("\"custom\":" + c.custom), std::string::npos) << custom;
        EXPECT_EQ(t.Logged("Start reset reason for v.7135 ", "updater_post_actions.cpp"), c.build == 7135);
        EXPECT_EQ(t.Logged("No need to reset reason for v." + std::to_string(c.build) + " "), c.build != 7135);
        t.ExpectFailed(3, 'A');
    }
}

}  // namespace
