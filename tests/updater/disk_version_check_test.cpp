// The on-disk version check (-d) end to end: the real program in the
// network-installation environment of the appliance sandbox, with the system
// disk a loop-device image that holds (or lacks) an installed system.
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "sandbox/appliance.h"

namespace {

constexpr const char* kUpdater = UPDATER_BINARY;
// The patch folder handed to the updater after -d; each test writes the patch's VERSION file here,
// or leaves it out to test a patch without one.
constexpr const char* kPatchDir = "/tmp/upd@te";
// UpdateLogHas reads this log and matches whole messages, each preceded by a tab and ended by a
// newline.
constexpr const char* kUpdateLog = "/var/log/orvaupdate.log";

using KeyValues = std::vector<std::pair<std::string, std::string>>;

// The installed system on the disk: its VERSION and settings files.
struct DiskSystem {
    // With productversion present the update log names the disk system as
    // productversion.buildnumber, here 6.2.7321; without it, as
    // major.minor.buildphase.buildnumber, 6.2.3.7321.
    KeyValues version = {{"majorversion", "6"},
                         {"minorversion", "2"},
                         {"buildphase", "3"},
                         {"productversion", "6.2"},
                         {"buildnumber", "7321"}};
    KeyValues settings = {{"unique", "orvanas_x86_64_gxm4"}};
    // Setting either flag to false leaves that file off the disk, so a case can test a system that
    // lacks it.
    bool writeVersion = true;
    bool writeSettings = true;
};

// Builds the patch's VERSION keys. Each change replaces the value of every key of its name in
// place, or is appended when no key matches. Only after merging is any key whose value is
// "<absent>" dropped, so {{"extractsize", "<absent>"}} yields the default list without
// extractsize.
KeyValues PatchVersion(KeyValues changes = {}) {
    KeyValues kv = {{"unique", "orvanas_x86_64_gxm4"},
                    {"majorversion", "7"},
                    {"minorversion", "2"},
                    {"buildphase", "1"},
                    {"productversion", "7.2.1"},
                    {"buildnumber", "64570"},
                    {"extractsize", "1024"},
                    {"packageextractsize", "512"},
                    {"indexdbextractsize", "0"},
                    {"orvahdpackimgextractsize", "0"}};
    for (auto& [key, value] : changes) {
        bool replaced = false;
        for (auto& kvp : kv)
            if (kvp.first == key) {
                kvp.second = value;
                replaced = true;
            }
        if (!replaced) kv.emplace_back(key, value);
    }
    KeyValues out;
    for (auto& kvp : kv)
        if (kvp.second != "<absent>") out.push_back(kvp);
    return out;
}

// Unlike PatchVersion, a key not already in kv is never added; "<absent>" removes the key, so
// With(version, "productversion", "<absent>") leaves four entries in their order.
KeyValues With(KeyValues kv, const std::string& key, const std::string& value) {
    KeyValues out;
    for (auto& kvp : kv) {
        if (kvp.first == key) {
            if (value != "<absent>") out.emplace_back(key, value);
        } else {
            out.push_back(kvp);
        }
    }
    return out;
}

class DiskVersionCheck : public testing::Test {
protected:
    // The -d mode is refused with 255 outside a network installation, so every appliance here is
    // built with this option.
    static sandbox::Options NetworkInstall() {
        sandbox::Options o;
        o.network_install = true;
        return o;
    }

    // A formatted system disk at dev holding system (if given).
    void AddSystemDisk(const std::string& dev, const DiskSystem* system) {
        // The device is formatted even when system is null, so the updater finds a disk it can
        // mount that holds nothing.
        a.AddBlockDevice(dev, 16, "ext4");
        if (system == nullptr) return;
        a.MakeDir("/mnt/sysdisk");
        // The files are written through a mount inside the appliance and unmounted again, so the
        // updater starts from an unmounted disk and MountsAtTmpRoot sees only what the updater
        // leaves. A failed ASSERT returns from this method at once.
        ASSERT_EQ(a.Call([&] { return ::mount(dev.c_str(), "/mnt/sysdisk", "ext4", 0, nullptr); }), 0);
        a.MakeDir("/mnt/sysdisk/etc.defaults");
        if (system->writeVersion) a.WriteKeyValues("/mnt/sysdisk/etc.defaults/VERSION", system->version);
        if (system->writeSettings)
            a.WriteKeyValues("/mnt/sysdisk/etc.defaults/orvainfo.conf", system->settings);
        ASSERT_EQ(a.Call([] { return ::umount2("/mnt/sysdisk", 0); }), 0);
    }

    sandbox::Result RunCheck() {
        sandbox::Result r = a.Run({a.HostProgram(kUpdater), "-d", kPatchDir});
        // A run that did not exit is reported as a failure, but its result is still returned for
        // the caller's checks.
        EXPECT_TRUE(r.exited) << r.err;
        return r;
    }

    std::string MountsAtTmpRoot() {
        // The old output is removed first; the redirection creates the file even when grep matches
        // nothing, so "" means nothing is mounted at /tmpRoot. The spaces in the pattern match the
        // mount-point field exactly.
        a.Remove("/tmp/mounts");
        a.Call([] { return std::system("grep ' /tmpRoot ' /proc/mounts > /tmp/mounts"); });
        return a.ReadFile("/tmp/mounts");
    }

    bool UpdateLogHas(const std::string& text) {
        return a.Exists(kUpdateLog) && a.ReadFile(kUpdateLog).find("\t" + text + "\n") != std::string::npos;
    }

    // Matches file and message exactly, at any severity.
    bool HasRecord(const std::string& file, const std::string& message) {
        for (const auto& r : a.Syslog())
            if (r.file == file && r.message == message) return true;
        return false;
    }

    sandbox::Appliance a{NetworkInstall()};
};

TEST_F(DiskVersionCheck, AnAcceptedPatchLogsTheUpgradeAndLeavesTheDiskUnmounted) {
    DiskSystem system;
    AddSystemDisk("/dev/md0", &system);
    a.MakeDir(kPatchDir);
    a.WriteKeyValues(std::string(kPatchDir) + "/VERSION", PatchVersion());

    EXPECT_EQ(RunCheck().exit_code, 0);
    EXPECT_TRUE(UpdateLogHas("Upgrade from version 6.2.7321 to version 7.2.1.64570"))
        << a.ReadFile(kUpdateLog);
    EXPECT_FALSE(a.Exists("/tmp/update.message"));
    EXPECT_FALSE(a.Exists("/tmp/update.progress"));
    EXPECT_EQ(MountsAtTmpRoot(), "");
}

// Without RAID support the disk is /dev/sda1 instead of /dev/md0.
TEST_F(DiskVersionCheck, WithoutRaidTheFirstDisksFirstPartitionIsChecked) {
    sandbox::Profile profile;
    profile.supportraid = false;
    a.SetProfile(profile);
    DiskSystem system;
    system.version = With(system.version, "productversion", "<absent>");
    AddSystemDisk("/dev/sda1", &system);
    a.MakeDir(kPatchDir);
    a.WriteKeyValues(std::string(kPatchDir) + "/VERSION", PatchVersion());

    EXPECT_EQ(RunCheck().exit_code, 0);
    // No product version on the disk: the four-number form.
    EXPECT_TRUE(UpdateLogHas("Upgrade from version 6.2.3.7321 to version 7.2.1.64570"))
        << a.ReadFile(kUpdateLog);
    EXPECT_EQ(MountsAtTmpRoot(), "");
}

// Each case: what is on the disk, what the patch says, and the exit code.
struct Case {
    const char* name;
    KeyValues diskVersion;  // empty: the default system
    KeyValues diskSettings;
    bool diskVersionFile;
    KeyValues patch;  // empty: no VERSION file in the patch directory
    int exitCode;
    std::string upgradeLine;  // the update log's line when the gate accepts; else empty
};

// Lets gtest print a case by its name.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class DiskVersionCheckCases : public DiskVersionCheck, public testing::WithParamInterface<Case> {};

TEST_P(DiskVersionCheckCases, ExitCodeAndNoMessageFileAndDiskUnmounted) {
    const Case& c = GetParam();
    DiskSystem system;
    // Empty fields keep the DiskSystem defaults, so no case can ask for an empty key list on the
    // disk.
    if (!c.diskVersion.empty()) system.version = c.diskVersion;
    if (!c.diskSettings.empty()) system.settings = c.diskSettings;
    system.writeVersion = c.diskVersionFile;
    AddSystemDisk("/dev/md0", &system);
    a.MakeDir(kPatchDir);
    if (!c.patch.empty()) a.WriteKeyValues(std::string(kPatchDir) + "/VERSION", c.patch);

    sandbox::Result r = RunCheck();
    // The expected codes come from the cases below: 10 for an older build, 13 for major version
    // one on either side, 7 for an unreadable patch VERSION, 9 for a patch without unique.
    EXPECT_EQ(r.exit_code, c.exitCode) << r.err;
    // The gate of this mode never writes a message for the user.
    EXPECT_FALSE(a.Exists("/tmp/update.message"));
    // When the gate refuses, no upgrade line may appear in the log at all.
    if (c.upgradeLine.empty()) {
        EXPECT_EQ(a.ReadFile(kUpdateLog).find("Upgrade from version"), std::string::npos);
    } else {
        EXPECT_TRUE(UpdateLogHas(c.upgradeLine)) << a.ReadFile(kUpdateLog);
    }
    EXPECT_EQ(MountsAtTmpRoot(), "");
}

// Supplies the default disk version that the cases below change one key at a time with With.
const DiskSystem kDefault;

INSTANTIATE_TEST_SUITE_P(
    Refusals, DiskVersionCheckCases,
    testing::Values(
        // The same build may be installed again from the network installation.
        Case{"SameBuild", {}, {}, true, PatchVersion({{"buildnumber", "7321"}}), 0,
             "Upgrade from version 6.2.7321 to version 7.2.1.7321"},
        Case{"OlderPatch", {}, {}, true, PatchVersion({{"buildnumber", "7320"}}), 10},
        // The minimum-version ladder does not apply here: never 20.
        Case{"VeryOldSystem", With(kDefault.version, "buildnumber", "1000"), {}, true,
             PatchVersion(), 0, "Upgrade from version 6.2.1000 to version 7.2.1.64570"},
        Case{"SystemMajorOne", With(kDefault.version, "majorversion", "1"), {}, true, PatchVersion(),
             13},
        Case{"PatchMajorOne", {}, {}, true, PatchVersion({{"majorversion", "1"}}), 13},
        Case{"PatchWithoutVersionFile", {}, {}, true, {}, 7},
        Case{"PatchBadBuildNumber", {}, {}, true, PatchVersion({{"buildnumber", "none"}}), 7},
        Case{"PatchWithoutExtractSize", {}, {}, true, PatchVersion({{"extractsize", "<absent>"}}), 7},
        Case{"PatchWithoutUnique", {}, {}, true, PatchVersion({{"unique", "<absent>"}}), 9},
        // A system that cannot be read does not stop the installation:
        // its codes 6 and 8 are not this mode's result.
        Case{"SystemWithoutVersionFile", {}, {}, false, PatchVersion(), 0},
        Case{"SystemBadNumbers", With(kDefault.version, "majorversion", "0"), {}, true,
             PatchVersion(), 0},
        Case{"SystemWithoutUnique", {}, {{"os_name", "GXM"}}, true, PatchVersion(), 0}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// The record shows the disk was mounted at /tmpRoot and read; a system whose settings are missing
// still lets the check end with 0.
TEST_F(DiskVersionCheck, AnEmptyDiskHoldsNoSystemToProtect) {
    AddSystemDisk("/dev/md0", nullptr);
    a.MakeDir(kPatchDir);
    a.WriteKeyValues(std::string(kPatchDir) + "/VERSION", PatchVersion());
    EXPECT_EQ(RunCheck().exit_code, 0);
    EXPECT_TRUE(HasRecord("updater_util_version.cpp",
                          "fail to read company in /tmpRoot//etc.defaults/orvainfo.conf"));
    EXPECT_EQ(MountsAtTmpRoot(), "");
}

TEST_F(DiskVersionCheck, AnUnmountableDiskEndsWith5) {
    // With node set the device exists but has no file system; without it there is no device node
    // at all. Both must fail to mount and end with 5.
    for (bool node : {true, false}) {
        // Each pass builds an appliance of its own, so the fixture's appliance is not used here.
        sandbox::Appliance fresh{NetworkInstall()};
        if (node) fresh.AddBlockDevice("/dev/md0", 8, "");  // no file system
        fresh.MakeDir(kPatchDir);
        fresh.WriteKeyValues(std::string(kPatchDir) + "/VERSION", PatchVersion());
        sandbox::Result r = fresh.Run({fresh.HostProgram(kUpdater), "-d", kPatchDir});
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.exit_code, 5) << "device node " << node;
        bool logged = false;
        for (const auto& rec : fresh.Syslog())
            logged |= rec.file == "updater.cpp" && rec.message == "fail to mount root partition at /tmpRoot";
        EXPECT_TRUE(logged);
        EXPECT_FALSE(fresh.Exists("/tmp/update.message"));
    }
}

}  // namespace
