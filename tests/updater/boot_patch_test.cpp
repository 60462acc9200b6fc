// Installing, backing up, verifying and restoring the boot images on the
// second boot partition, a real ext2 partition of the appliance, mounted at
// "/tmp/bootmnt" under the boot lock as the update does it.
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "orva_boot.h"
#include "sandbox/appliance.h"
#include "updater.h"

namespace {

constexpr const char* kPatchDir = "/volume1/upd@te";
constexpr const char* kStepsOut = "/tmp/boot-steps.out";

// One run of boot file operations in a single process of the appliance, as
// the update sequence makes them.
struct Session {
    std::string volume = "/volume1";
    std::string patchDir = kPatchDir;
    bool emmc = false;
    bool smallUpdate = false;
    // Rows added after the eight of the table (name and patch name alike).
    std::vector<std::string> extraRows;
};

// Steps: I init, B backup, X install, V unmount + mount + verify,
// R restore. Each runs whatever the ones before it gave; the result is
// "I0 B0 X-1 R0" (step letter and result, blank-separated).
std::string RunSteps(sandbox::Appliance& a, const std::string& steps, const Session& s = {}) {
    a.Unlink(kStepsOut);
    int rc = a.Call([&steps, &s] {
        UPDTContextInit(&g_updateContext);
        std::snprintf(g_updateContext.volumePath, sizeof(g_updateContext.volumePath), "%s",
                      s.volume.c_str());
        std::snprintf(g_updateContext.patchDir, sizeof(g_updateContext.patchDir), "%s",
                      s.patchDir.c_str());
        g_updateContext.emmcBoot = s.emmc;
        if (::chdir(g_updateContext.patchDir) != 0) return 2;

        std::vector<ORVABootFile> rows(ORVA_BOOT_FILE_TABLE,
                                       ORVA_BOOT_FILE_TABLE + ORVA_BOOT_FILE_COUNT);
        for (const std::string& name : s.extraRows)
            rows.push_back({name.c_str(), name.c_str(), 0, 0});
        const int32_t count = static_cast<int32_t>(rows.size());

        if (ORVABootMountPartition2() != 0) return 3;
        std::string out;
        for (char step : steps) {
            int result = -99;
            switch (step) {
                case 'I':
                    result = ORVABootInitPatch(rows.data(), count);
                    break;
                case 'B':
                    result = ORVABootBackupPatch(rows.data(), count);
                    break;
                case 'X':
                    result = ORVABootInstallPatch(rows.data(), count, s.smallUpdate);
                    break;
                case 'R':
                    result = ORVABootRestorePatch(rows.data(), count);
                    break;
                case 'V':
                    ORVABootUnmount();
                    if (ORVABootMountPartition2() != 0) return 4;
                    result = ORVABootVerifyPatch("/tmp/bootmnt");
                    break;
            }
            if (!out.empty()) out += ' ';
            out += step + std::to_string(result);
        }
        ORVABootUnmount();
        std::ofstream(kStepsOut) << out;
        return 0;
    });
    if (rc != 0) return "session failed with " + std::to_string(rc);
    return a.ReadFile(kStepsOut);
}

bool HasRecord(sandbox::Appliance& a, const std::string& file, const std::string& message) {
    for (const auto& r : a.Syslog())
        if (r.file == file && r.message == message && r.severity == LOG_ERR) return true;
    return false;
}

std::vector<std::string> Messages(sandbox::Appliance& a, const std::string& file) {
    std::vector<std::string> out;
    for (const auto& r : a.Syslog())
        if (r.file == file) out.push_back(r.message);
    return out;
}

// The partition before the update: the files of an older system.
const std::map<std::string, std::string> kOldFiles = {
    {"zImage", "old kernel"},
    {"rd.gz", "old ramdisk"},
    {"grub_cksum.orva", "old grub"},
    {"hda1.tgz", "old payload"},
    {"updater", "old updater"},
    {"VERSION", "old version"},
    {"checksum.orva", "old checksum lines\n"},
};

class BootPatch : public ::testing::Test {
protected:
    void SetUp() override {
        a.AddBootPartitions();
        a.AddVolume("/volume1", 32ull << 20, sandbox::VolumeFs::kTmpfs);
        for (const auto& [name, content] : kOldFiles) a.WriteBootFile(2, name, content);
    }

    // Names on the partition other than ext2's own.
    std::vector<std::string> BootFiles() {
        std::vector<std::string> names;
        for (auto& n : a.ListBootFiles(2))
            if (n != "lost+found") names.push_back(n);
        return names;
    }

    std::string PatchFile(const std::string& name) {
        return a.ReadFile(std::string(kPatchDir) + "/" + name);
    }

    // The patch's checksum lines of the given files, in this order.
    std::string LinesOf(const std::vector<std::string>& names) {
        std::string all = PatchFile("checksum.orva"), out;
        for (const auto& name : names) {
            size_t at = all.find(" " + name + " ");
            EXPECT_NE(at, std::string::npos) << name;
            size_t begin = all.rfind('\n', at);
            begin = begin == std::string::npos ? 0 : begin + 1;
            out += all.substr(begin, all.find('\n', at) + 1 - begin);
        }
        return out;
    }

    sandbox::Appliance a;
};

TEST_F(BootPatch, InstallVerifyAndRestoreOnTheRealPartition) {
    a.BuildPatch({.dir = kPatchDir});
    EXPECT_EQ(RunSteps(a, "IBXV"), "I0 B0 X0 V0");

    // New images and the collected checksum lines, in table order and
    // without a trailer; the files that are only removed are gone.
    EXPECT_EQ(BootFiles(),
              (std::vector<std::string>{"checksum.orva", "grub_cksum.orva", "rd.gz", "zImage"}));
    for (const char* name : {"zImage", "rd.gz", "grub_cksum.orva"})
        EXPECT_EQ(a.ReadBootFile(2, name), PatchFile(name)) << name;
    EXPECT_EQ(a.ReadBootFile(2, "checksum.orva"), LinesOf({"zImage", "rd.gz", "grub_cksum.orva"}));
    EXPECT_TRUE(HasRecord(
        a, "orva_boot_patch.cpp",
        "checksum generated by [/bin/grep -i rd.gz checksum.orva >> /tmp/checksum.orva.tmp]"));
    EXPECT_TRUE(
        HasRecord(a, "orva_boot_patch.cpp", "file [/tmp/bootmnt/updater] is being removed"));
    EXPECT_TRUE(
        HasRecord(a, "orva_boot_patch.cpp", "file [zImage] is being copied to [/tmp/bootmnt]"));
    EXPECT_TRUE(HasRecord(a, "orva_boot_patch.cpp", "file [/tmp/bootmnt/hda1.tgz] process done."));
    EXPECT_TRUE(HasRecord(
        a, "orva_boot_patch.cpp",
        "checksum file updated by [/bin/cp -f /tmp/checksum.orva.tmp /tmp/bootmnt/checksum.orva]"));

    // The backup holds the partition's old copies of what the patch brings.
    for (const auto& [name, content] : kOldFiles)
        EXPECT_EQ(a.ReadFile("/volume1/orvab@ckup/" + name), content) << name;

    // Restoring puts every old file back.
    EXPECT_EQ(RunSteps(a, "IR"), "I0 R0");
    for (const auto& [name, content] : kOldFiles)
        EXPECT_EQ(a.ReadBootFile(2, name), content) << name;
    EXPECT_EQ(BootFiles().size(), kOldFiles.size());
    EXPECT_TRUE(HasRecord(a, "orva_boot_patch.cpp", "Skip restoring [vendor]"));
    EXPECT_TRUE(
        HasRecord(a, "orva_boot_patch.cpp",
                  "Copying file [/volume1/orvab@ckup/zImage] as [/tmp/bootmnt/zImage], result[0]"));

    // Every mount was given back.
    EXPECT_EQ(a.InstallCount(), 0);
}

TEST_F(BootPatch, PatchWithTheVendorImageInstallsAndVerifies) {
    a.BuildPatch({.dir = kPatchDir, .vender = "vendor image"});
    EXPECT_EQ(RunSteps(a, "IBXV"), "I0 B0 X0 V0");
    EXPECT_EQ(a.ReadBootFile(2, "vender"), "vendor image");
    EXPECT_EQ(a.ReadBootFile(2, "checksum.orva"),
              LinesOf({"zImage", "rd.gz", "vender", "grub_cksum.orva"}));
    EXPECT_TRUE(HasRecord(
        a, "orva_boot_patch.cpp",
        "checksum generated by [/bin/grep -i vender checksum.orva >> /tmp/checksum.orva.tmp]"));
    EXPECT_EQ(a.InstallCount(), 0);
}

TEST_F(BootPatch, EmmcBootInstallsThePayloadAndRestoreRemovesWhatWasNew) {
    a.RemoveBootFile(2, "hda1.tgz");
    a.BuildPatch({.dir = kPatchDir});
    Session emmc;
    emmc.emmc = true;
    EXPECT_EQ(RunSteps(a, "IBXV", emmc), "I0 B0 X0 V0");
    EXPECT_EQ(a.ReadBootFile(2, "hda1.tgz"), PatchFile("hda1.tgz"));
    EXPECT_EQ(a.ReadBootFile(2, "checksum.orva"),
              LinesOf({"zImage", "rd.gz", "grub_cksum.orva", "hda1.tgz"}));
    EXPECT_FALSE(a.Exists("/volume1/orvab@ckup/hda1.tgz"));  // the partition had none

    EXPECT_EQ(RunSteps(a, "IR", emmc), "I0 R0");
    auto files = BootFiles();
    EXPECT_EQ(std::count(files.begin(), files.end(), "hda1.tgz"), 0);
    EXPECT_TRUE(
        HasRecord(a, "orva_boot_patch.cpp", "Removing file [/tmp/bootmnt/hda1.tgz], result[0]"));
    EXPECT_EQ(a.ReadBootFile(2, "zImage"), "old kernel");
}

TEST_F(BootPatch, SmallUpdateKeepsTheOldChecksumFile) {
    a.BuildPatch({.dir = kPatchDir});
    a.WriteFile("/tmp/checksum.orva.tmp", "left from before\n");
    Session small;
    small.smallUpdate = true;
    EXPECT_EQ(RunSteps(a, "IX", small), "I0 X0");
    EXPECT_EQ(a.ReadBootFile(2, "zImage"), PatchFile("zImage"));
    EXPECT_EQ(a.ReadBootFile(2, "checksum.orva"), "old checksum lines\n");
    EXPECT_FALSE(a.Exists("/tmp/checksum.orva.tmp"));  // removed, no line collected
    for (const auto& m : Messages(a, "orva_boot_patch.cpp"))
        EXPECT_EQ(m.find("grep"), std::string::npos) << m;
}

TEST_F(BootPatch, InitFindsWhatThePatchBringsAndStopsAtMissingOrUnreadableFiles) {
    // The present flags decide what is backed up: only rows the patch
    // brings, here without "hda1.tgz" and "vender".
    a.BuildPatch({.dir = kPatchDir, .write_hda1 = false});
    EXPECT_EQ(RunSteps(a, "IB"), "I0 B0");
    EXPECT_FALSE(a.Exists("/volume1/orvab@ckup/hda1.tgz"));
    EXPECT_TRUE(a.Exists("/volume1/orvab@ckup/updater"));

    struct Case {
        const char* what;
        std::function<void()> change;
        std::string file;
        std::string message;
    } const cases[] = {
        {"no grub_cksum.orva", [&] { a.Unlink(std::string(kPatchDir) + "/grub_cksum.orva"); },
         "orva_boot_patch.cpp", "Lake of grub_cksum.orva for upgrade"},
        {"dangling zImage",
         [&] {
             a.Unlink(std::string(kPatchDir) + "/zImage");
             a.Symlink("/nowhere", std::string(kPatchDir) + "/zImage");
         },
         "ORVABootInitPatch", "failed to stat file zImage"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        a.BuildPatch({.dir = kPatchDir});
        c.change();
        EXPECT_EQ(RunSteps(a, "I"), "I-1");
        EXPECT_TRUE(HasRecord(a, c.file, c.message));
    }
}

TEST_F(BootPatch, InitFailsWhenTheBootFileOfAnAbsentRowCannotBeExamined) {
    a.BuildPatch({.dir = kPatchDir});
    // Checked without a mount: "/tmp/bootmnt" is a plain file here.
    a.Remove("/tmp/bootmnt");
    a.WriteFile("/tmp/bootmnt", "not a directory");
    int rc = a.Call([] {
        if (::chdir(kPatchDir) != 0) return 2;
        ORVABootFile rows[ORVA_BOOT_FILE_COUNT];
        std::copy(ORVA_BOOT_FILE_TABLE, ORVA_BOOT_FILE_TABLE + ORVA_BOOT_FILE_COUNT, rows);
        return ORVABootInitPatch(rows, ORVA_BOOT_FILE_COUNT) == -1 ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(HasRecord(a, "orva_boot_patch.cpp", "Failed to stat file /tmp/bootmnt/vender"));
}

TEST_F(BootPatch, BackupFailsOnlyForRequiredFiles) {
    a.BuildPatch({.dir = kPatchDir});
    a.RemoveBootFile(2, "hda1.tgz");
    EXPECT_EQ(RunSteps(a, "IB"), "I0 B0");  // an optional file not copied is fine
    EXPECT_FALSE(a.Exists("/volume1/orvab@ckup/hda1.tgz"));

    a.Remove("/volume1/orvab@ckup");
    a.RemoveBootFile(2, "rd.gz");
    EXPECT_EQ(RunSteps(a, "IB"), "I0 B-1");
    EXPECT_TRUE(HasRecord(a, "orva_boot_patch.cpp",
                          "fail to backup images. cp -f /tmp/bootmnt/rd.gz /volume1/orvab@ckup.part"));
    // The copies made before it do not count as a backup.
    EXPECT_FALSE(a.Exists("/volume1/orvab@ckup"));
    EXPECT_FALSE(a.Exists("/volume1/orvab@ckup.part"));

    // The folder cannot be made.
    a.Remove("/volume1/orvab@ckup");
    a.WriteFile("/volume1/orvab@ckup", "a file in the way");
    EXPECT_EQ(RunSteps(a, "IB"), "I0 B-1");
    EXPECT_TRUE(HasRecord(a, "orva_boot_patch.cpp", "fail to create orvab@ckup."));
}

// The backup folder only ever holds a whole backup: it is made aside and
// renamed into place. One found at the start comes from an update that did
// not end, while the partition may hold some new images now; it is kept.
TEST_F(BootPatch, BackupIsMadeWholeAndOneFoundAtTheStartIsKept) {
    a.BuildPatch({.dir = kPatchDir});
    // What a backup cut short left.
    a.MakeDir("/volume1/orvab@ckup.part");
    a.WriteFile("/volume1/orvab@ckup.part/zImage", "half");
    EXPECT_EQ(RunSteps(a, "IB"), "I0 B0");
    EXPECT_FALSE(a.Exists("/volume1/orvab@ckup.part"));
    for (const auto& [name, content] : kOldFiles)
        EXPECT_EQ(a.ReadFile("/volume1/orvab@ckup/" + name), content) << name;

    // Killed after the install: the partition holds the new images, the
    // backup the old ones. The next run backs up nothing over it, and its
    // restore brings the old images back.
    EXPECT_EQ(RunSteps(a, "IX"), "I0 X0");
    EXPECT_EQ(RunSteps(a, "IBR"), "I0 B0 R0");
    EXPECT_TRUE(HasRecord(a, "orva_boot_patch.cpp",
                          "keep /volume1/orvab@ckup of an update that did not end"));
    for (const auto& [name, content] : kOldFiles) {
        EXPECT_EQ(a.ReadFile("/volume1/orvab@ckup/" + name), content) << name;
        EXPECT_EQ(a.ReadBootFile(2, name), content) << name;
    }
}

// The backup kept from an update whose patch brought other files: what this
// patch brings besides joins it with the partition's old copy before the
// install, so that a restore brings the old set back whole instead of
// deleting a file of it as new.
TEST_F(BootPatch, KeptBackupOfAnotherPatchGainsWhatThisOneBringsBesides) {
    // The earlier patch brought no system payload; its update was killed
    // after the install.
    a.BuildPatch({.dir = kPatchDir, .write_hda1 = false});
    EXPECT_EQ(RunSteps(a, "IBX"), "I0 B0 X0");
    EXPECT_FALSE(a.Exists("/volume1/orvab@ckup/hda1.tgz"));
    // This one does; its install removes the partition's copy.
    a.Remove(kPatchDir);
    a.BuildPatch({.dir = kPatchDir});
    EXPECT_EQ(RunSteps(a, "IBXR"), "I0 B0 X0 R0");
    EXPECT_EQ(a.ReadFile("/volume1/orvab@ckup/hda1.tgz"), "old payload");
    EXPECT_FALSE(a.Exists("/volume1/orvab@ckup/hda1.tgz.part"));
    for (const auto& [name, content] : kOldFiles) EXPECT_EQ(a.ReadBootFile(2, name), content) << name;
}

TEST_F(BootPatch, InstallStopsAtAFileWithoutChecksumLineAndRestoreUndoesIt) {
    a.BuildPatch({.dir = kPatchDir, .checksum_names = {"zImage", "grub_cksum.orva", "hda1.tgz"}});
    EXPECT_EQ(RunSteps(a, "IBX"), "I0 B0 X-1");
    EXPECT_TRUE(HasRecord(
        a, "orva_boot_patch.cpp",
        "Fail to get checksum. [/bin/grep -i rd.gz checksum.orva >> /tmp/checksum.orva.tmp]"));
    EXPECT_EQ(a.ReadBootFile(2, "zImage"), PatchFile("zImage"));  // partly updated
    EXPECT_EQ(a.ReadBootFile(2, "rd.gz"), "old ramdisk");
    EXPECT_EQ(a.ReadBootFile(2, "checksum.orva"), "old checksum lines\n");

    EXPECT_EQ(RunSteps(a, "IR"), "I0 R0");
    for (const auto& [name, content] : kOldFiles)
        EXPECT_EQ(a.ReadBootFile(2, name), content) << name;
}

TEST_F(BootPatch, InstallFailsWhenTheChecksumFileCannotBeCopiedOrTheSyncFails) {
    a.BuildPatch({.dir = kPatchDir});
    const char* realCp = "exec /usr/lib/orva-sandbox/real/cp \"$@\"\n";
    // cp refuses only the collected checksum file.
    a.InstallScript("/bin/cp", std::string("#!/bin/sh\n[ \"$2\" = /tmp/checksum.orva.tmp ] && exit 1\n") +
                                   realCp);
    EXPECT_EQ(RunSteps(a, "IX"), "I0 X-1");
    const std::string copy = "/bin/cp -f /tmp/checksum.orva.tmp /tmp/bootmnt/checksum.orva";
    bool logged = false;
    for (const auto& m : Messages(a, "orva_boot_patch.cpp"))
        logged |= m.starts_with("Cmd [" + copy + "] fail, ret = -1 [");
    EXPECT_TRUE(logged);
    EXPECT_FALSE(HasRecord(a, "orva_boot_patch.cpp", "checksum file updated by [" + copy + "]"));
    EXPECT_EQ(a.ReadBootFile(2, "checksum.orva"), "old checksum lines\n");

    a.InstallScript("/bin/cp", std::string("#!/bin/sh\n") + realCp);
    a.InstallScript("/bin/sync", "#!/bin/sh\nexit 1\n");
    EXPECT_EQ(RunSteps(a, "IX"), "I0 X-1");
    EXPECT_TRUE(HasRecord(a, "orva_boot_patch.cpp", "checksum file updated by [" + copy + "]"));
    EXPECT_TRUE(HasRecord(a, "orva_boot_patch.cpp", "Cmd [/bin/sync] fail, ret = 256"));
}

TEST_F(BootPatch, InstallReturnsTheVersionReadersErrorCodes) {
    a.BuildPatch({.dir = kPatchDir});
    a.Unlink(std::string(kPatchDir) + "/VERSION");
    EXPECT_EQ(RunSteps(a, "IX"), "I0 X7");
    EXPECT_TRUE(HasRecord(a, "orva_boot_patch.cpp", "Failed to get patch (/volume1/upd@te) info"));

    a.Unlink("/etc.defaults/VERSION");
    EXPECT_EQ(RunSteps(a, "IX"), "I0 X6");
    EXPECT_TRUE(HasRecord(a, "orva_boot_patch.cpp", "Failed to get sys (/) info"));
    // Nothing was touched.
    for (const auto& [name, content] : kOldFiles)
        EXPECT_EQ(a.ReadBootFile(2, name), content) << name;
}

TEST_F(BootPatch, RestoreTriesEveryRowAndReportsFailures) {
    a.BuildPatch({.dir = kPatchDir});
    ASSERT_EQ(RunSteps(a, "IBX"), "I0 B0 X0");
    // A backup that cannot be copied back, and a row the patch and the old
    // partition both lack (nothing to restore).
    a.Remove("/volume1/orvab@ckup/rd.gz");
    a.MakeDir("/volume1/orvab@ckup/rd.gz");
    a.Remove("/volume1/orvab@ckup/updater");
    EXPECT_EQ(RunSteps(a, "IR"), "I0 R-1");
    EXPECT_TRUE(
        HasRecord(a, "orva_boot_patch.cpp", "Restore [rd.gz] fail, remove it from orvaboot"));
    EXPECT_EQ(a.ReadBootFile(2, "rd.gz"), PatchFile("rd.gz"));  // stays as it is
    // The rows after it were still restored.
    EXPECT_EQ(a.ReadBootFile(2, "zImage"), "old kernel");
    EXPECT_EQ(a.ReadBootFile(2, "VERSION"), "old version");
    EXPECT_EQ(a.ReadBootFile(2, "checksum.orva"), "old checksum lines\n");
    EXPECT_TRUE(
        HasRecord(a, "orva_boot_patch.cpp", "Removing file [/tmp/bootmnt/updater], result[0]"));
    EXPECT_FALSE(
        HasRecord(a, "orva_boot_patch.cpp", "Restore [updater] fail, remove it from orvaboot"));
}

TEST_F(BootPatch, HostileNamesAndVolumePathRunNothing) {
    const std::vector<std::string> hostile = {
        "a;touch${IFS}pwned1", "$(touch${IFS}pwned2)", "`touch${IFS}pwned3`",
        "it's\"q\"$HOME",      "b|touch${IFS}pwned4&", "c'$(touch${IFS}pwned5)'",
    };
    // The patch directory's own name is hostile too.
    const std::string patchDir = "/volume1/upd@te;touch${IFS}pwned7";
    sandbox::PatchSpec spec{.dir = patchDir};
    spec.checksum_names = {"zImage", "rd.gz", "grub_cksum.orva", "hda1.tgz"};
    for (const auto& name : hostile) {
        spec.extra_files.push_back({name, "hostile " + name});
        spec.checksum_names.push_back(name);
    }
    spec.checksum_trailer = false;
    a.BuildPatch(spec);
    const std::string volume = "/volume1/v;touch${IFS}pwned6";
    a.MakeDir(volume);

    Session s;
    s.extraRows = hostile;
    s.volume = volume;
    s.patchDir = patchDir;
    EXPECT_EQ(RunSteps(a, "IBXV", s), "I0 B0 X0 V0");
    for (const auto& name : hostile) EXPECT_EQ(a.ReadBootFile(2, name), "hostile " + name) << name;
    EXPECT_EQ(a.ReadFile(volume + "/orvab@ckup/zImage"), "old kernel");

    EXPECT_EQ(RunSteps(a, "IR", s), "I0 R0");
    EXPECT_EQ(BootFiles().size(), kOldFiles.size());
    EXPECT_EQ(a.ReadBootFile(2, "zImage"), "old kernel");

    for (const std::string& dir :
         {patchDir, std::string("/tmp/bootmnt"), std::string("/volume1"), std::string("/")})
        for (int i = 1; i <= 7; ++i)
            EXPECT_FALSE(a.Exists(std::string(dir) + "/pwned" + std::to_string(i)))
                << dir << " " << i;
}

}  // namespace
