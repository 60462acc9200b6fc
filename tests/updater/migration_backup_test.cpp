// The system-migration backup in the appliance sandbox: the system disk is a
// real ext4 image at "/dev/md0" that is mounted at "/tmpRoot" for the copy;
// the patch directory is a sample patch in "/tmp/upd@te".
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "orva_boot.h"
#include "log_checks.h"
#include "sandbox/appliance.h"
#include "updater.h"

namespace {

using sandbox::Appliance;
using log_checks::Join;

// The patch the backup reads from. Backup also uses it as the default working directory, and
// FailuresBeforeTheCopy runs from "/" so the patch's relative file names cannot be found.
constexpr const char* kPatchDir = "/tmp/upd@te";
// Logs keeps only records from this source file, so records from other code never enter the
// comparisons.
constexpr const char* kSource = "updater_migration_backup.cpp";
// The backup folder as the code under test sees it, with the disk at /tmpRoot. The tests reach the
// same folder as kDiskMount + "/.orva/patch" when they mount the disk themselves.
constexpr const char* kDestination = "/tmpRoot/.orva/patch";
// A mount point apart from /tmpRoot, so the test's own look at the disk never shows up in
// TmpRootMounted.
constexpr const char* kDiskMount = "/mnt/sysdisk";

// A /bin/cp that fails where "/tmp/cp.fail" says: "f<n>" the n-th copy of a
// patch file ("-f"), "af" the copy of the collected checksum lines ("-af").
constexpr const char* kFailingCp = R"(#!/bin/sh
rule=$(cat /tmp/cp.fail 2>/dev/null)
if [ "$1" = "-f" ]; then
    n=$(cat /tmp/cp.count 2>/dev/null || echo 0)
    n=$((n + 1))
    echo "$n" > /tmp/cp.count
    [ "$rule" = "f$n" ] && { echo "cp: refused" >&2; exit 1; }
fi
[ "$1" = "-af" ] && [ "$rule" = "af" ] && { echo "cp: refused" >&2; exit 1; }
exec /usr/lib/orva-sandbox/real/cp "$@"
)";

// Splits at newlines, dropping them. A last line without a newline still counts, and an empty text
// gives no lines.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

class MigrationBackup : public testing::Test {
public:
    // Each test starts from a fresh ext4 image at /dev/md0, the system disk the backup mounts.
    void SetUp() override { a.AddBlockDevice("/dev/md0", 16, "ext4"); }

    // The sample patch's boot images with their checksum lines; the patch's
    // program and VERSION are left out (they carry no checksum line).
    void Patch(sandbox::PatchSpec spec = {}) {
        // These fields override whatever the caller set in spec, so every case builds its patch in
        // kPatchDir without the hda1 image or VERSION.
        spec.dir = kPatchDir;
        spec.write_hda1 = false;
        spec.write_version = false;
        a.BuildPatch(spec);
        a.Unlink(std::string(kPatchDir) + "/updater");
    }

    int Backup(const std::string& cwd = kPatchDir) {
        // Records the system log length before the call, so Logs returns only the records this
        // backup wrote.
        seen_ = a.Syslog().size();
        // The 0xFF mask and the signed char cast bring back the return value's sign. A -1 from
        // UPDTMigrationBackup becomes 255 inside the call and -1 here. A failed chdir gives 100,
        // which no case expects.
        return static_cast<signed char>(a.Call([cwd] {
            // The context is reset inside the call, so each run starts from defaults with only
            // patchDir set.
            UPDTContextInit(&g_updateContext);
            std::snprintf(g_updateContext.patchDir, sizeof(g_updateContext.patchDir), "%s", kPatchDir);
            if (::chdir(cwd.c_str()) != 0) return 100;
            return UPDTMigrationBackup(&g_updateContext) & 0xFF;
        }));
    }

    std::vector<std::string> Logs() { return log_checks::MessagesSince(a, seen_, kSource); }

    // grep -q exits 0 only if a line of /proc/mounts contains " /tmpRoot ". The spaces keep a
    // mount at /tmpRoot/x or /tmpRootX from matching.
    bool TmpRootMounted() {
        return a.Run({"/bin/grep", "-q", " /tmpRoot ", "/proc/mounts"}).exit_code == 0;
    }

    // Runs fn with the system disk mounted at kDiskMount.
    void WithDisk(const std::function<void()>& fn) {
        a.MakeDir(kDiskMount);
        // A failed ASSERT here returns from WithDisk only: fn is skipped and the calling test goes
        // on.
        ASSERT_EQ(a.Call([] { return ::mount("/dev/md0", kDiskMount, "ext4", 0, nullptr); }), 0);
        fn();
        // The disk must be unmounted again so the backup under test can mount /dev/md0 at /tmpRoot
        // itself.
        ASSERT_EQ(a.Call([] { return ::umount2(kDiskMount, 0); }), 0);
    }

    // Sorted names in the backup folder on the disk; "(none)" without it.
    std::vector<std::string> BackupFiles() {
        std::vector<std::string> names;
        WithDisk([&] {
            // -A lists hidden entries too, except . and .., so any leftover name shows.
            sandbox::Result r = a.Run({"/bin/ls", "-A", std::string(kDiskMount) + "/.orva/patch"});
            // When ls fails, for example because the folder is missing, the result is the single
            // name "(none)", which tests compare against.
            names = r.exit_code == 0 ? Lines(r.out) : std::vector<std::string>{"(none)"};
        });
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string DiskFile(const std::string& rel) {
        std::string text;
        WithDisk([&] {
            std::string path = std::string(kDiskMount) + "/" + rel;
            // "(none)" marks a missing file, so it is not mistaken for an empty one.
            text = a.Exists(path) ? a.ReadFile(path) : "(none)";
        });
        return text;
    }

    Appliance a;
    size_t seen_ = 0;
};

TEST_F(MigrationBackup, CopiesTheSystemFilesWithTheirChecksumLines) {
    std::vector<sandbox::ChecksumLine> lines;
    sandbox::PatchSpec spec;
    spec.dir = kPatchDir;
    spec.write_hda1 = false;
    spec.write_version = false;
    // The patch is built here rather than through Patch, so the checksum lines BuildPatch produces
    // can be compared with the copied checksum file.
    a.BuildPatch(spec, &lines);
    a.Unlink(std::string(kPatchDir) + "/updater");
    // A stale backup is replaced as a whole.
    WithDisk([&] { a.WriteFile(std::string(kDiskMount) + "/.orva/patch/stale", "old"); });
    // The leftover line must not reach the copied checksum file, which is compared line for line
    // below.
    a.WriteFile("/tmp/checksum.orva.recover", "stale line\n");

    ASSERT_EQ(Backup(), 0);
    std::vector<std::string> logs = Logs();
    EXPECT_EQ(logs, (std::vector<std::string>{
                        "successfully backup image for System Migration in path (/tmpRoot/.orva/patch)."}))
        << Join(logs);
    EXPECT_FALSE(TmpRootMounted());
    // The stale file is gone: only the four new names remain.
    EXPECT_EQ(BackupFiles(), (std::vector<std::string>{"checksum.orva", "grub_cksum.orva", "rd.gz", "zImage"}));
    EXPECT_EQ(DiskFile(".orva/patch/zImage"), a.ReadFile(std::string(kPatchDir) + "/zImage"));
    EXPECT_EQ(DiskFile(".orva/patch/rd.gz"), a.ReadFile(std::string(kPatchDir) + "/rd.gz"));

    // One line per copied file, taken from the patch's checksum file.
    std::vector<std::string> copied = Lines(DiskFile(".orva/patch/checksum.orva"));
    std::sort(copied.begin(), copied.end());
    std::vector<std::string> expected;
    for (const auto& l : lines) {
        std::string f = l.Format();
        // Drops the trailing character of each formatted line, its line end, to match what Lines
        // yields.
        expected.push_back(f.substr(0, f.size() - 1));
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(copied, expected);
    // The copy verifies as a recovery patch.
    WithDisk([&] {
        // /mnt/sysdisk is kDiskMount, which WithDisk has mounted at this point.
        EXPECT_EQ(a.Call([] { return ORVABootVerifyPatch("/mnt/sysdisk/.orva/patch") == 0 ? 0 : 1; }), 0);
    });
}

// A copy that is not whole never takes the place of the recovery copy: the
// old one stays as it was. The results and records stay those of the
// backup's own rules (a first file copied counts as done).
TEST_F(MigrationBackup, CopyFailuresLeaveTheOldRecoveryCopy) {
    struct Case {
        const char* name;
        const char* cpFail;
        int rc;
        std::vector<std::string> records;  // prefixes, in this order
    } cases[] = {
        {"the first file fails", "f1", -1,
         {"fail to backup image files. file(", "fail to back up image to /tmpRoot/.orva/patch"}},
        {"the second file fails: the first counts as the backup", "f2", 0,
         {"fail to backup image files. file(",
          "keep the previous recovery copy in /tmpRoot/.orva/patch: the new one is not whole",
          "successfully backup image for System Migration in path (/tmpRoot/.orva/patch)."}},
        {"the checksum lines fail after the files", "af", 0,
         {"failed to update recover patch checksum",
          "keep the previous recovery copy in /tmpRoot/.orva/patch: the new one is not whole",
          "successfully backup image for System Migration in path (/tmpRoot/.orva/patch)."}},
    };
    Patch();
    // An old recovery copy, a single zImage with known text, that every failing case must leave
    // unchanged.
    WithDisk([&] { a.WriteFile(std::string(kDiskMount) + "/.orva/patch/zImage", "old copy"); });
    // The failing cp stands in for /bin/cp. It counts "-f" calls in /tmp/cp.count and hands every
    // call it does not refuse to the real cp.
    a.InstallScript("/bin/cp", kFailingCp);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        a.WriteFile("/tmp/cp.fail", c.cpFail);
        // Resets the count so that "f1" and "f2" refer to copies made in this run.
        a.Unlink("/tmp/cp.count");
        EXPECT_EQ(Backup(), c.rc);
        std::vector<std::string> logs = Logs();
        EXPECT_EQ(logs.size(), c.records.size()) << Join(logs);
        // Bounded by both sizes, so a short log fails the count check above instead of reading out
        // of range.
        for (size_t i = 0; i < c.records.size() && i < logs.size(); ++i)
            EXPECT_TRUE(logs[i].starts_with(c.records[i])) << Join(logs);
        // Only file copy failures ("f<n>") name the destination path in their first record.
        if (c.cpFail[0] == 'f' && !logs.empty()) {
            EXPECT_NE(logs[0].find("), to path(/tmpRoot/.orva/patch)"), std::string::npos) << logs[0];
        }
        EXPECT_EQ(BackupFiles(), std::vector<std::string>{"zImage"});
        EXPECT_EQ(DiskFile(".orva/patch/zImage"), "old copy");
        // A failed run must also leave no ".orva/patch.part" on the disk.
        EXPECT_EQ(DiskFile(".orva/patch.part"), "(none)");
        EXPECT_FALSE(TmpRootMounted());
    }
    // A whole copy takes the old one's place.
    a.Unlink("/tmp/cp.fail");
    EXPECT_EQ(Backup(), 0);
    EXPECT_EQ(BackupFiles(), (std::vector<std::string>{"checksum.orva", "grub_cksum.orva", "rd.gz", "zImage"}));
    EXPECT_EQ(DiskFile(".orva/patch/zImage"), a.ReadFile(std::string(kPatchDir) + "/zImage"));
}

// Each case breaks one precondition and expects -1, exactly the listed records, and /tmpRoot
// unmounted afterwards.
TEST_F(MigrationBackup, FailuresBeforeTheCopy) {
    struct Case {
        const char* name;
        std::function<void(MigrationBackup&)> setup;
        std::string cwd;
        std::vector<std::string> records;  // exactly these, in order
    } cases[] = {
        {"no patch directory",
         [](MigrationBackup& t) { t.a.Remove(kPatchDir); }, "/",
         {"fail to get system patch file names"}},
        {"no system disk",
         [](MigrationBackup& t) { t.a.Unlink("/dev/md0"); }, kPatchDir,
         {"fail to mount root partition at /tmpRoot"}},
        {"the backup folder cannot be made",
         [](MigrationBackup& t) {
             // A plain file named .orva makes it impossible to create .orva/patch under it.
             t.WithDisk([&] { t.a.WriteFile(std::string(kDiskMount) + "/.orva", "a file"); });
         },
         kPatchDir,
         {"fail to create orva boot folder (/tmpRoot/.orva/patch). WEXITSTATUS()=1",
          "fail to make orva boot folder (/tmpRoot/.orva/patch)."}},
        {"a file without a checksum line",
         [](MigrationBackup& t) {
             sandbox::PatchSpec spec;
             // rd.gz is left without a checksum line, so the lookup for it fails.
             spec.checksum_names = {"zImage", "grub_cksum.orva"};
             t.Patch(spec);
         },
         kPatchDir,
         {"failed to get checksum, file(rd.gz), Error[1]", "fail to back up image to /tmpRoot/.orva/patch"}},
        {"names not found from the working directory",
         [](MigrationBackup&) {}, "/",
         {"can't stat file ", "fail to backup image files. file(", "fail to back up image to /tmpRoot/.orva/patch"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The patch is rebuilt for each case, since the first case removes it.
        Patch();
        c.setup(*this);
        EXPECT_EQ(Backup(c.cwd), -1);
        std::vector<std::string> logs = Logs();
        ASSERT_EQ(logs.size(), c.records.size()) << Join(logs);
        // The ASSERT above makes both sizes equal, so indexing c.records by i stays in range.
        for (size_t i = 0; i < logs.size(); ++i) EXPECT_TRUE(logs[i].starts_with(c.records[i])) << Join(logs);
        EXPECT_FALSE(TmpRootMounted());
        // These steps undo each case's damage to the disk so later cases start from a usable disk.
        if (c.name == std::string("no system disk")) a.AddBlockDevice("/dev/md0", 16, "ext4");
        if (c.name == std::string("the backup folder cannot be made")) {
            WithDisk([&] { a.Unlink(std::string(kDiskMount) + "/.orva"); });
        }
    }
}

TEST_F(MigrationBackup, ShortOfSpaceIsLoggedAndTheCopyTried) {
    // A system file larger than the whole root partition.
    sandbox::PatchSpec spec;
    // 20 << 20 is 20,971,520 bytes. The empty rd_gz and grub_cksum leave zImage as the file the
    // records name.
    spec.zimage = std::string(20 << 20, 'Z');
    spec.rd_gz.clear();
    spec.grub_cksum.clear();
    Patch(spec);
    // The shortage is only logged, and the copy still runs. The -1 comes from the failed copy of
    // zImage, as the second record shows.
    EXPECT_EQ(Backup(), -1);
    std::vector<std::string> logs = Logs();
    ASSERT_EQ(logs.size(), 3u) << Join(logs);
    EXPECT_EQ(logs[0], "not enough space.");
    EXPECT_EQ(logs[1], "fail to backup image files. file(zImage), to path(/tmpRoot/.orva/patch)");
    EXPECT_EQ(logs[2], "fail to back up image to /tmpRoot/.orva/patch");
    EXPECT_FALSE(TmpRootMounted());
}

// Each name must reach cp as one literal argument. "-rf" must not be read as options, and the
// quotes and $( ) must not run. If they were run by a shell, PW or PX would appear.
TEST_F(MigrationBackup, HostileFileNamesStayOneArgument) {
    sandbox::PatchSpec spec;
    spec.rd_gz.clear();
    spec.grub_cksum.clear();
    spec.extra_files = {{"-rf", "dash"}, {"a b'c\";touch PW;$(touch PX)", "quote"}};
    // Three checksum lines, for the three files, match the three copied lines checked below.
    spec.checksum_names = {"zImage", "-rf", "a b'c\";touch PW;$(touch PX)"};
    Patch(spec);
    ASSERT_EQ(Backup(), 0) << Join(Logs());
    EXPECT_EQ(BackupFiles(),
              (std::vector<std::string>{"-rf", "a b'c\";touch PW;$(touch PX)", "checksum.orva", "zImage"}));
    EXPECT_EQ(DiskFile(".orva/patch/-rf"), "dash");
    EXPECT_EQ(Lines(DiskFile(".orva/patch/checksum.orva")).size(), 3u);
    // Both the root and the patch directory are checked, since a stray command could run in either
    // one.
    for (const char* p : {"/PW", "/PX", "/tmp/upd@te/PW", "/tmp/upd@te/PX"}) EXPECT_FALSE(a.Exists(p)) << p;
    EXPECT_FALSE(TmpRootMounted());
}

}  // namespace
