// The package check in front of a default-mode update and its volume space
// step, in the appliance sandbox: a RAID system device of exact size, data
// volumes that are real small file systems, the system disk mounted at
// "/tmpRoot" in a network installation.
#include <sched.h>
#include <sys/mount.h>
#include <sys/statfs.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "log_checks.h"
#include "sandbox/appliance.h"
#include "updater.h"
#include "updater_util.h"

namespace {

using sandbox::Appliance;
using log_checks::Contains;
using log_checks::ContainsPrefix;
using log_checks::Join;

constexpr const char* kPatchDir = "/tmp/upd@te";
constexpr const char* kSystemVolumeMessage =
    "extramsg=\"System volume is insufficient to extract upgrade patch, please backup all files "
    "and restore to factory default.\"\n";

class SpaceTest : public testing::Test {
protected:
    explicit SpaceTest(bool networkInstall = false) : a(MakeOptions(networkInstall)) {}

    static sandbox::Options MakeOptions(bool networkInstall) {
        sandbox::Options o;
        o.network_install = networkInstall;
        return o;
    }

    std::vector<std::string> NewMessages() {
        return log_checks::MessagesOf(log_checks::RecordsSince(a, &seen_));
    }

    // Free KB of a mounted file system of the appliance, as statfs tells it.
    uint64_t FreeKB(const std::string& mountPoint) {
        struct statfs s {};
        if (::statfs(a.HostPath(mountPoint).c_str(), &s) != 0) return 0;
        return (static_cast<uint64_t>(s.f_bsize) * s.f_bavail) >> 10;
    }

    int VolumeCheck(int64_t neededKB) {
        return a.Call([neededKB] { return UPDTCheckVolumeSpace(neededKB, "CheckPackageSize") & 0xFF; });
    }

    bool Mounted(const std::string& mountPoint) {
        sandbox::Result r = a.Run({"/bin/grep", "-c", " " + mountPoint + " ", "/proc/mounts"});
        return r.exit_code == 0;
    }

    // Runs the package check; the patch record it filled is left in
    // "/tmp/record" as "extractSize packageExtractSize uniqueId".
    int Check(bool networkInstall) {
        a.Unlink("/tmp/record");
        return a.Call([networkInstall] {
            UPDTContextInit(&g_updateContext);
            std::snprintf(g_updateContext.patchDir, sizeof(g_updateContext.patchDir), "%s", kPatchDir);
            g_updateContext.networkInstall = networkInstall ? 1 : 0;
            PatchVersionInfo patch;
            std::memset(&patch, 0x5A, sizeof(patch));
            int rc = CheckPackageSize(networkInstall ? 1 : 0, &patch);
            if (FILE* f = std::fopen("/tmp/record", "w")) {
                std::fprintf(f, "%lld %lld %.128s", static_cast<long long>(patch.extractSize),
                             static_cast<long long>(patch.packageExtractSize), patch.uniqueId);
                std::fclose(f);
            }
            return rc;
        });
    }

    std::string Message() { return a.Exists(UPDT_MESSAGE_FILE) ? a.ReadFile(UPDT_MESSAGE_FILE) : ""; }

    Appliance a;
    size_t seen_ = 0;
};

// ----------------------------------------------------------------------------
// Volume space.

TEST_F(SpaceTest, VolumeSpaceCountsInternalAndExternalVolumes) {
    // No data volume mounted at all.
    NewMessages();
    EXPECT_EQ(VolumeCheck(2048), UPDT_VOLUME_SPACE_PASSED);
    std::vector<std::string> msgs = NewMessages();
    EXPECT_TRUE(Contains(msgs, "CheckPackageSize, err=0")) << Join(msgs);
    EXPECT_FALSE(ContainsPrefix(msgs, "[CheckPackageSize] Find")) << Join(msgs);

    // Only a USB share: nothing to check.
    a.AddVolume("/volumeUSB1/usbshare", 8 << 20, sandbox::VolumeFs::kTmpfs);
    EXPECT_EQ(VolumeCheck(1 << 30), UPDT_VOLUME_SPACE_PASSED);
    msgs = NewMessages();
    EXPECT_TRUE(Contains(msgs, "CheckPackageSize, err=0")) << Join(msgs);
    EXPECT_FALSE(ContainsPrefix(msgs, "[CheckPackageSize] Find")) << Join(msgs);

    // An internal volume with exactly 2048 KB free: strictly more is needed.
    a.AddVolume("/volume1", 2048 << 10, sandbox::VolumeFs::kTmpfs);
    ASSERT_EQ(FreeKB("/volume1"), 2048u);
    EXPECT_EQ(VolumeCheck(2048), UPDT_VOLUME_SPACE_NO_ROOM);
    msgs = NewMessages();
    EXPECT_TRUE(Contains(msgs, "[CheckPackageSize] Find [2] internal volume, external volume count= [1]"))
        << Join(msgs);
    EXPECT_TRUE(Contains(msgs, "CheckPackageSize, err=-1")) << Join(msgs);
    EXPECT_EQ(VolumeCheck(2047), UPDT_VOLUME_SPACE_PASSED);
    msgs = NewMessages();
    EXPECT_TRUE(Contains(msgs, "[CheckPackageSize] Find [2] internal volume, external volume count= [1]"))
        << Join(msgs);
    EXPECT_TRUE(Contains(msgs, "CheckPackageSize, err=0")) << Join(msgs);

    // A read-only internal volume is not listed and does not count.
    a.MakeDir("/volume2");
    ASSERT_EQ(a.Run({"/bin/mount", "-t", "tmpfs", "-o", "ro,size=64m", "tmpfs", "/volume2"}).exit_code, 0);
    EXPECT_EQ(VolumeCheck(2048), UPDT_VOLUME_SPACE_NO_ROOM);
    msgs = NewMessages();
    EXPECT_TRUE(Contains(msgs, "[CheckPackageSize] Find [2] internal volume, external volume count= [1]"))
        << Join(msgs);

    // A larger ext4 volume after them is found; its own free space is the
    // edge again. The walk stops there: a later USB share is not counted.
    a.AddVolume("/volume3", 16 << 20);
    a.AddVolume("/volumeUSB2/usbshare", 8 << 20, sandbox::VolumeFs::kTmpfs);
    const uint64_t free3 = FreeKB("/volume3");
    ASSERT_GT(free3, 4096u);
    EXPECT_EQ(VolumeCheck(static_cast<int64_t>(free3) - 1), UPDT_VOLUME_SPACE_PASSED);
    msgs = NewMessages();
    EXPECT_TRUE(Contains(msgs, "[CheckPackageSize] Find [4] internal volume, external volume count= [1]"))
        << Join(msgs);
    EXPECT_EQ(VolumeCheck(static_cast<int64_t>(free3)), UPDT_VOLUME_SPACE_NO_ROOM);
    msgs = NewMessages();
    EXPECT_TRUE(Contains(msgs, "[CheckPackageSize] Find [4] internal volume, external volume count= [2]"))
        << Join(msgs);

    // The tag names the caller.
    EXPECT_EQ(a.Call([] { return UPDTCheckVolumeSpace(1, "CheckPackageSizeFullVolume"); }), 0);
    EXPECT_TRUE(Contains(NewMessages(), "CheckPackageSizeFullVolume, err=0"));
}

TEST_F(SpaceTest, VolumeSpaceWithoutMountTableIsAnError) {
    a.AddVolume("/volume1", 64 << 20, sandbox::VolumeFs::kTmpfs);
    NewMessages();
    // In a mount namespace of its own, the child hides /proc.
    int rc = a.Call([] {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", "/proc", "tmpfs", 0, "size=64k") != 0)
            return 100;
        return UPDTCheckVolumeSpace(2048, "CheckPackageSize") & 0xFF;
    });
    EXPECT_EQ(rc, UPDT_VOLUME_SPACE_ERROR & 0xFF);
    std::vector<std::string> msgs = NewMessages();
    EXPECT_TRUE(ContainsPrefix(msgs, "Failed to enumerate file system path, errno=")) << Join(msgs);
    EXPECT_TRUE(Contains(msgs, "CheckPackageSize, err=-1")) << Join(msgs);
}

// ----------------------------------------------------------------------------
// The package check on an installed system (RAID model, 64 MiB system device).

class PackageCheck : public SpaceTest {
protected:
    void SetUp() override { a.AddBlockDevice("/dev/md0", 64, ""); }
    void Patch(sandbox::PatchSpec spec = {}) {
        spec.dir = kPatchDir;
        spec.write_hda1 = false;
        a.Remove(kPatchDir);
        a.BuildPatch(spec);
        a.Unlink(UPDT_MESSAGE_FILE);
        NewMessages();
    }
};

TEST_F(PackageCheck, PassingPatchFillsTheRecord) {
    sandbox::PatchSpec spec;
    spec.extractsize = 4096;
    spec.packageextractsize = 777;
    Patch(spec);
    EXPECT_EQ(Check(false), 0);
    EXPECT_EQ(a.ReadFile("/tmp/record"), "4096 777 orvanas_x86_64_gxm4");
    EXPECT_EQ(Message(), "");
    std::vector<std::string> msgs = NewMessages();
    EXPECT_TRUE(Contains(msgs, "orgBuildNumber = 64570, newBuildNumber=64571")) << Join(msgs);
    // A new system's build: no volume check.
    EXPECT_FALSE(ContainsPrefix(msgs, "CheckPackageSize, err=")) << Join(msgs);
}

TEST_F(PackageCheck, SystemPartitionEdge) {
    // 65536 KB less the 10240 KB margin.
    sandbox::PatchSpec spec;
    spec.extractsize = 55296;
    Patch(spec);
    EXPECT_EQ(Check(false), 0);
    EXPECT_EQ(Message(), "");

    spec.extractsize = 55297;
    Patch(spec);
    EXPECT_EQ(Check(false), 16);
    EXPECT_EQ(Message(), kSystemVolumeMessage);
    std::vector<std::string> msgs = NewMessages();
    EXPECT_TRUE(Contains(msgs, "System Partition is not sufficient. (65536 < 65537)")) << Join(msgs);
    // Refused before the version gate.
    EXPECT_FALSE(ContainsPrefix(msgs, "orgBuildNumber")) << Join(msgs);
    // The record read so far is the caller's.
    EXPECT_EQ(a.ReadFile("/tmp/record"), "55297 512 orvanas_x86_64_gxm4");
}

TEST_F(PackageCheck, RefusalsInOrder) {
    struct Case {
        const char* note;
        std::function<void(Appliance&, sandbox::PatchSpec&)> setup;
        int code;
        const char* log;  // a record that must be there (prefix)
        const char* message;  // the message file afterwards
    } cases[] = {
        {"patch VERSION missing: read before anything else",
         [](Appliance& a, sandbox::PatchSpec& s) {
             s.write_version = false;
             a.Unlink("/dev/md0");
         },
         7, nullptr, ""},
        {"system device missing",
         [](Appliance& a, sandbox::PatchSpec&) { a.Unlink("/dev/md0"); }, 16, "Failed to open [/dev/md0]",
         kSystemVolumeMessage},
        {"running system's VERSION missing",
         [](Appliance& a, sandbox::PatchSpec&) { a.Unlink("/etc.defaults/VERSION"); }, 6, nullptr, ""},
        {"running system's unique missing",
         [](Appliance& a, sandbox::PatchSpec&) {
             a.WriteKeyValues("/etc.defaults/orvainfo.conf", {{"supportraid", "yes"}});
         },
         8, nullptr, ""},
        {"same build", [](Appliance&, sandbox::PatchSpec& s) { s.buildnumber = 64570; }, 10,
         "orgBuildNumber = 64570, newBuildNumber=64570", ""},
        {"other platform", [](Appliance&, sandbox::PatchSpec& s) { s.unique = "orvanas_armv8_gxm4"; }, 12,
         "Org Unique = [orvanas_x86_64_gxm4], New Unique=[orvanas_armv8_gxm4]", ""},
        {"message file cannot be written",
         [](Appliance& a, sandbox::PatchSpec& s) {
             s.extractsize = 1 << 20;
             a.MakeDir(UPDT_MESSAGE_FILE);
         },
         16, "Failed to OLIBCFileSetKeyValue[0x", nullptr},
    };
    for (Case& c : cases) {
        a.SetProfile(sandbox::Profile{});
        if (!a.Exists("/dev/md0")) a.AddBlockDevice("/dev/md0", 64, "");
        sandbox::PatchSpec spec;
        c.setup(a, spec);
        spec.dir = kPatchDir;
        spec.write_hda1 = false;
        a.Remove(kPatchDir);
        a.BuildPatch(spec);
        if (c.message) a.Remove(UPDT_MESSAGE_FILE);
        NewMessages();
        int rc = Check(false);
        std::vector<std::string> msgs = NewMessages();
        EXPECT_EQ(rc, c.code) << c.note << " " << Join(msgs);
        if (c.log) {
            EXPECT_TRUE(ContainsPrefix(msgs, c.log)) << c.note << " " << Join(msgs);
        }
        if (c.message) {
            EXPECT_EQ(Message(), c.message) << c.note;
        }
        a.Remove(UPDT_MESSAGE_FILE);
    }
}

// ----------------------------------------------------------------------------
// The package check in a network installation: old systems get the volume
// check, and the system on the disk passes the gate once more.

class NetworkPackageCheck : public SpaceTest {
protected:
    NetworkPackageCheck() : SpaceTest(true) {}

    void SetUp() override {
        // The installation environment's own records: an old system.
        sandbox::Profile p;
        p.major = 6;
        p.minor = 2;
        p.buildnumber = 7000;
        p.productversion = "6.2";
        a.SetProfile(p);
        a.AddBlockDevice("/dev/md0", 64, "ext4");
    }

    void Patch(long long packageExtractKB, int build = 7001) {
        sandbox::PatchSpec spec;
        spec.dir = kPatchDir;
        spec.write_hda1 = false;
        spec.major = 6;
        spec.minor = 2;
        spec.buildnumber = build;
        spec.packageextractsize = packageExtractKB;
        a.Remove(kPatchDir);
        a.BuildPatch(spec);
        a.Unlink(UPDT_MESSAGE_FILE);
        NewMessages();
    }

    // Puts a system of the given build on the system disk.
    void SystemOnDisk(int build) {
        std::string script =
            "set -e; mkdir -p /run/sysdisk; mount /dev/md0 /run/sysdisk; mkdir -p /run/sysdisk/etc.defaults;"
            "printf 'unique=\"orvanas_x86_64_gxm4\"\\n' > /run/sysdisk/etc.defaults/orvainfo.conf;"
            "printf 'majorversion=\"6\"\\nminorversion=\"2\"\\nbuildphase=\"1\"\\nbuildnumber=\"" +
            std::to_string(build) +
            "\"\\n' > /run/sysdisk/etc.defaults/VERSION; umount /run/sysdisk";
        sandbox::Result r = a.Run({"/bin/sh", "-c", script});
        ASSERT_EQ(r.exit_code, 0) << r.err;
    }
};

TEST_F(NetworkPackageCheck, OldSystemNeedsRoomOnAVolume) {
    // 2 x 1024 KB needed; exactly 2048 KB free is not enough.
    a.AddVolume("/volume1", 2048 << 10, sandbox::VolumeFs::kTmpfs);
    Patch(1024);
    EXPECT_EQ(Check(true), 16);
    EXPECT_EQ(Message(),
              "extramsg=\"Insufficient capacity for update. Please make sure the volume has at least 3.00 MB "
              "available.\"\n");
    std::vector<std::string> msgs = NewMessages();
    EXPECT_TRUE(Contains(msgs, "[CheckPackageSize] Find [1] internal volume, external volume count= [0]"))
        << Join(msgs);
    EXPECT_FALSE(Mounted("/tmpRoot"));

    // The MB figure: needed KB shifted by 10, plus one.
    Patch(1536);  // 3072 KB needed
    EXPECT_EQ(Check(true), 16);
    EXPECT_NE(Message().find("at least 4.00 MB available."), std::string::npos) << Message();
    Patch(1535);  // 3070 KB needed
    EXPECT_EQ(Check(true), 16);
    EXPECT_NE(Message().find("at least 3.00 MB available."), std::string::npos) << Message();

    // One KB less needed: the volume has room, and the empty disk holds no
    // system to check.
    Patch(1023);
    EXPECT_EQ(Check(true), 0);
    EXPECT_EQ(Message(), "");
    EXPECT_FALSE(Mounted("/tmpRoot"));
}

TEST_F(NetworkPackageCheck, VolumeListingFailureGivesNoMessage) {
    a.AddVolume("/volume1", 2048 << 10, sandbox::VolumeFs::kTmpfs);
    Patch(1024);
    int rc = a.Call([] {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", "/proc", "tmpfs", 0, "size=64k") != 0)
            return 100;
        UPDTContextInit(&g_updateContext);
        std::snprintf(g_updateContext.patchDir, sizeof(g_updateContext.patchDir), "%s", kPatchDir);
        g_updateContext.networkInstall = 1;
        PatchVersionInfo patch;
        return CheckPackageSize(1, &patch);
    });
    EXPECT_EQ(rc, 16);
    EXPECT_EQ(Message(), "");
}

TEST_F(NetworkPackageCheck, NewerSystemGetsNoVolumeCheck) {
    sandbox::Profile p = a.profile();
    p.buildnumber = 7278;
    a.SetProfile(p);
    a.AddVolume("/volume1", 1 << 20, sandbox::VolumeFs::kTmpfs);
    Patch(4096, 7300);
    EXPECT_EQ(Check(true), 0);
    std::vector<std::string> msgs = NewMessages();
    EXPECT_FALSE(ContainsPrefix(msgs, "CheckPackageSize, err=")) << Join(msgs);
    // 7277 and older do get it.
    p.buildnumber = 7277;
    a.SetProfile(p);
    EXPECT_EQ(Check(true), 16);
}

TEST_F(NetworkPackageCheck, SystemOnTheDiskPassesTheGateAgain) {
    struct Case {
        int onDisk;  // 0: no system on the disk
        int code;
    } cases[] = {{0, 0}, {7001, 0}, {7000, 0}, {7002, 10}};
    Patch(16);
    for (const Case& c : cases) {
        if (c.onDisk) SystemOnDisk(c.onDisk);
        NewMessages();
        EXPECT_EQ(Check(true), c.code) << c.onDisk;
        std::vector<std::string> msgs = NewMessages();
        if (c.onDisk) {
            EXPECT_TRUE(Contains(msgs, "orgBuildNumber = " + std::to_string(c.onDisk) + ", newBuildNumber=7001"))
                << Join(msgs);
        }
        EXPECT_FALSE(Mounted("/tmpRoot")) << c.onDisk;
    }
}

TEST_F(NetworkPackageCheck, TmpRootIsUnmountedOnEveryWayOut) {
    // Something left mounted at "/tmpRoot" goes, also when the check ends
    // early.
    Patch(16);
    a.MakeDir("/tmpRoot");
    ASSERT_EQ(a.Run({"/bin/mount", "-t", "tmpfs", "tmpfs", "/tmpRoot"}).exit_code, 0);
    sandbox::PatchSpec spec;
    spec.dir = kPatchDir;
    spec.write_hda1 = false;
    spec.unique = "orvanas_armv8_gxm4";
    spec.buildnumber = 7001;
    a.Remove(kPatchDir);
    a.BuildPatch(spec);
    EXPECT_EQ(Check(true), 12);
    EXPECT_FALSE(Mounted("/tmpRoot"));
}

TEST_F(NetworkPackageCheck, OtherPlatformIsRefusedBeforeTheVolumeAndDiskChecks) {
    // Both later steps would refuse: the only volume has no room for the
    // packages, and the disk holds a newer system than the patch.
    a.AddVolume("/volume1", 2048 << 10, sandbox::VolumeFs::kTmpfs);
    SystemOnDisk(7002);
    sandbox::PatchSpec spec;
    spec.dir = kPatchDir;
    spec.write_hda1 = false;
    spec.major = 6;
    spec.minor = 2;
    spec.buildnumber = 7001;
    spec.packageextractsize = 1024;
    spec.unique = "orvanas_armv8_gxm4";
    a.Remove(kPatchDir);
    a.BuildPatch(spec);
    a.Unlink(UPDT_MESSAGE_FILE);
    NewMessages();

    EXPECT_EQ(Check(true), 12);
    EXPECT_EQ(Message(), "");
    std::vector<std::string> msgs = NewMessages();
    EXPECT_TRUE(Contains(msgs, "Org Unique = [orvanas_x86_64_gxm4], New Unique=[orvanas_armv8_gxm4]"))
        << Join(msgs);
    EXPECT_FALSE(ContainsPrefix(msgs, "CheckPackageSize, err=")) << Join(msgs);
    EXPECT_FALSE(ContainsPrefix(msgs, "orgBuildNumber = 7002")) << Join(msgs);
    EXPECT_FALSE(Mounted("/tmpRoot"));
}

TEST_F(NetworkPackageCheck, SystemDiskThatCannotBeMounted) {
    // A RAID device without a file system.
    a.Unlink("/dev/md0");
    a.AddBlockDevice("/dev/md0", 64, "");
    Patch(16);
    NewMessages();
    EXPECT_EQ(Check(true), 5);
    EXPECT_TRUE(Contains(NewMessages(), "fail to mount root partition at /tmpRoot"));
    EXPECT_FALSE(Mounted("/tmpRoot"));
}

}  // namespace
