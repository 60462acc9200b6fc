// The system disk's root partition and the list of a patch's system files:
// the device path and the mount at "/tmpRoot" run in the appliance sandbox,
// the file list on a private temporary directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "olibc_volume.h"
#include "orva_boot.h"
#include "sandbox/appliance.h"
#include "support/temp_dir.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

using orva::test::TempDir;
using Slots = char (*)[ORVA_PATCH_FILE_SLOT_SIZE];

// Regular files of dir in the order the directory delivers them.
std::vector<std::string> DirectoryOrder(const std::string& dir, const std::vector<std::string>& only) {
    // Keeps only the names in only, in readdir order, so the expected list follows the same order
    // as the function's own scan.
    std::vector<std::string> names;
    if (DIR* dp = ::opendir(dir.c_str())) {
        while (dirent* ent = ::readdir(dp))
            if (std::find(only.begin(), only.end(), ent->d_name) != only.end()) names.push_back(ent->d_name);
        ::closedir(dp);
    }
    return names;
}

// Each slot is read as a NUL-terminated string.
std::vector<std::string> Names(Slots slots, uint32_t count) {
    std::vector<std::string> names;
    for (uint32_t i = 0; i < count; ++i) names.push_back(slots[i]);
    return names;
}

TEST(SystemPatchFileGet, ListsRegularFilesButTheExcludedOnes) {
    TempDir dir;
    // Only zImage and rd.gz are expected back, so the other six names are excluded by name.
    for (const char* name : {"zImage", "rd.gz", "hda1.tgz", "checksum.orva", "indexdb.txz",
                             "orvahdpack_img.txz", "Orvanet.sig", "RedBoot.msys"})
        ASSERT_TRUE(orva::test::WriteFile(dir / name, "x"));
    ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
    // The link points at a listed file but must still be left out, like the directory and the
    // FIFO.
    ASSERT_EQ(::symlink("zImage", (dir / "link").c_str()), 0);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);

    char slots[32][ORVA_PATCH_FILE_SLOT_SIZE];
    // 99 shows that the call really writes count.
    uint32_t count = 99;
    ASSERT_EQ(ORVASystemPatchFileGet(dir.c_str(), slots, sizeof(slots), &count), 0);
    EXPECT_EQ(Names(slots, count), DirectoryOrder(dir.path(), {"zImage", "rd.gz"}));

    TempDir empty;
    count = 99;
    // An empty directory succeeds with count 0.
    EXPECT_EQ(ORVASystemPatchFileGet(empty.c_str(), slots, sizeof(slots), &count), 0);
    EXPECT_EQ(count, 0u);
}

TEST(SystemPatchFileGet, AFullBufferStopsWithTheNamesStoredSoFar) {
    TempDir dir;
    for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(orva::test::WriteFile(dir / name, ""));
    // Exactly sized heap blocks: a write past the given size is caught.
    for (uint32_t size : {128u, 100u, 64u, 63u}) {
        char* block = static_cast<char*>(std::malloc(size));
        std::memset(block, 'G', size);
        uint32_t count = 99;
        const uint32_t fits = size / ORVA_PATCH_FILE_SLOT_SIZE;
        // -7 when more names remain than there are whole slots.
        EXPECT_EQ(ORVASystemPatchFileGet(dir.c_str(), reinterpret_cast<Slots>(block), size, &count), -7)
            << size;
        EXPECT_EQ(count, fits) << size;
        if (size == 100) {
            // Bytes past the last whole slot stay 'G', so nothing is written into a partial slot.
            EXPECT_EQ(block[64], 'G');  // the partial second slot stays unused
        }
        std::vector<std::string> stored = Names(reinterpret_cast<Slots>(block), count);
        // Which names get stored depends on directory order, so only membership is checked.
        for (const std::string& name : stored) EXPECT_TRUE(name == "a" || name == "b" || name == "c");
        std::free(block);
    }
}

TEST(SystemPatchFileGet, NamesTooLongForASlotAreLeftOut) {
    TempDir dir;
    // 63 characters plus the NUL fill a 64-byte slot; 64 and 200 do not fit and are skipped
    // without failing the call.
    const std::string fits(63, 'f'), exact(64, 'e'), huge(200, 'h');
    for (const std::string& name : {fits, exact, huge, std::string("zImage")})
        ASSERT_TRUE(orva::test::WriteFile(dir / name, ""));
    char* block = static_cast<char*>(std::malloc(2 * ORVA_PATCH_FILE_SLOT_SIZE));
    uint32_t count = 0;
    ASSERT_EQ(ORVASystemPatchFileGet(dir.c_str(), reinterpret_cast<Slots>(block),
                                     2 * ORVA_PATCH_FILE_SLOT_SIZE, &count),
              0);
    EXPECT_EQ(Names(reinterpret_cast<Slots>(block), count), DirectoryOrder(dir.path(), {fits, "zImage"}));
    std::free(block);
}

TEST(SystemPatchFileGet, MissingArgumentsAndUnreadableDirectory) {
    TempDir dir;
    char slots[2][ORVA_PATCH_FILE_SLOT_SIZE];
    uint32_t count = 7;
    EXPECT_EQ(ORVASystemPatchFileGet(nullptr, slots, sizeof(slots), &count), -1);
    EXPECT_EQ(ORVASystemPatchFileGet(dir.c_str(), nullptr, sizeof(slots), &count), -1);
    EXPECT_EQ(ORVASystemPatchFileGet(dir.c_str(), slots, sizeof(slots), nullptr), -1);
    EXPECT_EQ(ORVASystemPatchFileGet(dir.c_str(), slots, 0, &count), -1);
    // -5 for a directory that cannot be opened; none of these failures touches count.
    EXPECT_EQ(ORVASystemPatchFileGet((dir / "absent").c_str(), slots, sizeof(slots), &count), -5);
    EXPECT_EQ(count, 7u);
}

TEST(DiskSysDevicePathGet, RaidModelsUseTheRaidDevice) {
    sandbox::Appliance a;
    struct Case {
        bool raid;
        int32_t size;
        std::string path;
    } cases[] = {
        {true, 32, "/dev/md0"}, {false, 32, "/dev/sda1"}, {false, 5, "/dev"}, {true, 1, ""},
    };
    for (const Case& c : cases) {
        sandbox::Profile p;
        p.supportraid = c.raid;
        a.SetProfile(p);
        // Removing the old result keeps a failed call from passing on the previous case's text.
        a.Remove("/tmp/result");
        ASSERT_EQ(a.Call([&] {
                      char buf[32];
                      std::memset(buf, 'G', sizeof(buf));
                      if (ORVADiskSysDevicePathGet(buf, c.size) != 0) return 1;
                      // The terminator must lie within the size that was passed.
                      if (std::memchr(buf, '\0', static_cast<size_t>(c.size)) == nullptr) return 2;
                      int fd = ::open("/tmp/result", O_WRONLY | O_CREAT | O_TRUNC, 0644);
                      ssize_t n = ::write(fd, buf, std::strlen(buf));
                      ::close(fd);
                      return n == static_cast<ssize_t>(std::strlen(buf)) ? 0 : 3;
                  }),
                  0);
        EXPECT_EQ(a.ReadFile("/tmp/result"), c.path) << c.raid << " " << c.size;
    }
    // Masking with 0xFF makes -1 and an exit status of 255 compare the same.
    EXPECT_EQ(a.Call([] { return ORVADiskSysDevicePathGet(nullptr, 32) & 0xFF; }), 0xFF);
    EXPECT_EQ(a.Call([] {
                  char buf[4];
                  return ORVADiskSysDevicePathGet(buf, 0) & 0xFF;
              }),
              0xFF);
}

// Entries of the appliance's mount table at "/tmpRoot", as "device" lines.
std::string MountsAtTmpRoot(sandbox::Appliance& a) {
    a.Remove("/tmp/mounts");
    // grep keeps lines whose mount point field is "/tmpRoot" and cut keeps the device, in mount
    // order, so stacked devices are listed bottom first.
    a.Call([] { return std::system("grep ' /tmpRoot ' /proc/mounts | cut -d' ' -f1 > /tmp/mounts"); });
    return a.ReadFile("/tmp/mounts");
}

// Matches the whole message, not a prefix.
bool HasRecord(sandbox::Appliance& a, const std::string& message) {
    for (const auto& r : a.Syslog())
        if (r.file == "root_partition_mount.cpp" && r.severity == LOG_ERR && r.message == message)
            return true;
    return false;
}

// Mounts device at "/tmpRoot" in a child inside the appliance. The child
// leaves with _exit, past the leak check at exit, so the check runs here;
// kLeaked stands for a record the mount forgot to free.
constexpr int kLeaked = 250;
int MountRoot(sandbox::Appliance& a, const char* device) {
    return a.Call([device] {
        const int rc = ORVARootPartitionMount(device);
#if defined(__SANITIZE_ADDRESS__)
        // The recoverable check reports leaks without ending the process; nonzero means some were
        // found.
        if (__lsan_do_recoverable_leak_check() != 0) return kLeaked;
#endif
        return rc;
    });
}

TEST(RootPartitionMount, MountsOnceAndStacksAnotherDevice) {
    sandbox::Appliance a;
    a.AddBlockDevice("/dev/sda1", 16, "ext4");
    a.AddBlockDevice("/dev/sdb1", 16, "ext4");
    // /tmpRoot does not exist beforehand, so the mount has to create it.
    EXPECT_FALSE(a.Exists("/tmpRoot"));
    EXPECT_EQ(MountRoot(a, "/dev/sda1"), 0);
    EXPECT_EQ(MountsAtTmpRoot(a), "/dev/sda1\n");
    // The marker lives on sda1's root and becomes hidden once another device is stacked on top.
    a.Call([] { return ::creat("/tmpRoot/marker", 0644) < 0; });

    // Already there: no second mount.
    EXPECT_EQ(MountRoot(a, "/dev/sda1"), 0);
    EXPECT_EQ(MountsAtTmpRoot(a), "/dev/sda1\n");
    // The repeated mount succeeds but is still logged at LOG_ERR.
    EXPECT_TRUE(HasRecord(a, "already mounted. dev=/dev/sda1, path=/tmpRoot"));

    // Another device goes on top of it.
    EXPECT_EQ(MountRoot(a, "/dev/sdb1"), 0);
    EXPECT_EQ(MountsAtTmpRoot(a), "/dev/sda1\n/dev/sdb1\n");
    EXPECT_FALSE(a.Exists("/tmpRoot/marker"));
}

TEST(RootPartitionMount, FailuresReturnTheCommandsExitCode) {
    sandbox::Appliance a;
    a.AddBlockDevice("/dev/sda1", 8, "");  // an empty disk: no file system
    const int rc = MountRoot(a, "/dev/sda1");
    EXPECT_NE(rc, 0);
    EXPECT_EQ(rc, 32);  // mount's "mount failure"
    EXPECT_TRUE(HasRecord(a, "mount root partition failed. devPath=/dev/sda1, path=/tmpRoot"));
    EXPECT_EQ(MountsAtTmpRoot(a), "");

    // A device text is one argument, never shell syntax.
    EXPECT_NE(MountRoot(a, "/dev/sda1 /tmp; touch /tmp/pwned"), 0);
    // No file is created, so the text was not run as a command.
    EXPECT_FALSE(a.Exists("/tmp/pwned"));

    a.Remove("/tmpRoot");
    // A regular file at /tmpRoot makes directory creation fail; that failure returns 1, not
    // mount's code.
    a.WriteFile("/tmpRoot", "not a directory");
    EXPECT_EQ(MountRoot(a, "/dev/sda1"), 1);
    EXPECT_TRUE(HasRecord(a, "fail to make directory :/tmpRoot"));
}

}  // namespace
