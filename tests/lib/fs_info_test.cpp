// File-system records and mount points read from the kernel's mount table:
// real mounts in a private mount namespace, and hand-written mount tables
// bound over this process's "/proc/self/mounts" for types and options that
// cannot be mounted here.
#include <mntent.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "olibc_list.h"
#include "olibc_volume.h"
#include "support/private_mounts.h"
#include "support/temp_dir.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

using orva::test::TempDir;

// Runs body in a child with mounts of its own. The child leaves with _exit,
// past the leak check at exit, so the check runs here: a record or list the
// code forgets to free fails the test.
std::string RunInPrivateMounts(const std::function<std::string()>& body) {
    return orva::test::RunInPrivateMounts([&]() -> std::string {
        std::string result = body();
#if defined(__SANITIZE_ADDRESS__)
        // The recoverable check reports leaks found so far without ending the process, so a leak
        // becomes part of the child's result string; only address-sanitizer builds compile it.
        if (__lsan_do_recoverable_leak_check() != 0) result += "memory leaked\n";
#endif
        return result;
    });
}

// Given with the tmpfs case below, which expects code 1.
constexpr uint32_t kTmpfsMagic = 0x01021994;

// Mounts a tmpfs whose device field is source, which later checks use to tell mounts apart. A
// failed mkdir is ignored so a second mount can stack on an existing directory; success returns
// "", so messages from several calls can be joined and tested once.
std::string Mount(const std::string& source, const std::string& target, unsigned long flags,
                  const std::string& data) {
    ::mkdir(target.c_str(), 0755);
    if (::mount(source.c_str(), target.c_str(), "tmpfs", flags, data.c_str()) != 0)
        return "mount " + target + ": " + std::strerror(errno) + "\n";
    return "";
}

// Mounts a tmpfs at dir, writes table there and binds it over the mount
// table this process reads.
std::string UseMountTable(const std::string& dir, const std::string& table) {
    // Meant for RunInPrivateMounts bodies: the tmpfs and the bind over /proc/self/mounts end with
    // the child.
    std::string err = Mount("scratch", dir, 0, "size=1m");
    if (!err.empty()) return err;
    const std::string fake = dir + "/mounts";
    if (!orva::test::WriteFile(fake, table)) return "cannot write " + fake;
    if (::mount(fake.c_str(), "/proc/self/mounts", nullptr, MS_BIND, nullptr) != 0)
        return std::string("bind over /proc/self/mounts: ") + std::strerror(errno);
    return "";
}

// Slot i of an FSInfo array belongs to item i of this list, pushed in the given order.
struct Paths {
    OLIBCSzList* list = OLIBCSzListAlloc(512);
    explicit Paths(const std::vector<std::string>& paths) {
        for (const std::string& p : paths) OLIBCSzListPush(&list, p.c_str());
    }
    ~Paths() { OLIBCSzListFree(list); }
};

std::vector<std::string> Items(const OLIBCSzList* list) {
    std::vector<std::string> items;
    for (int32_t i = 0; i < list->nItem; ++i) items.push_back(OLIBCSzListGet(list, i));
    return items;
}

// Returns file, line and the failed condition from a child's body, so the first failed check ends
// it and appears in the parent's EXPECT_EQ.
#define CHECK(cond)                                                                \
    do {                                                                           \
        if (!(cond)) return std::string(__FILE__ ":") + std::to_string(__LINE__) + \
                            ": " #cond "\n";                                       \
    } while (0)

TEST(FSInfoTypeCode, TypeNameDecidesFirstThenTheMagicNumber) {
    struct Case {
        const char* name;
        uint64_t magic;
        int32_t code;
    } cases[] = {
        {"ext4", 0xEF53, 2},          {"ext4", 0, 2},
        {"ext3", 0xEF53, 1},          {"tmpfs", kTmpfsMagic, 1},
        {"vfat", 0x4D44, 0},          {"btrfs", 0x9123683E, 3},
        {"fuseblk.ntfs", 0, 5},       {"fuse.ntfs", 0x65735546, 5},
        {"ntfs3", 0x5346544E, 5},     {"cifs", 0xFF534D42, 6},
        {"smb3", 0xFE534D42, 6},      {"hfsplus", 0x482B, 7},
        {"iso9660", 0x9660, 8},       {"udf", 0x15013346, 9},
        {"fuse.glusterfs", 0, 10},    {"ubifs", 0x24051905, 11},
        {"fuse.gvfsd-fuse", 0, 12},   {"aufs", 0x61756673, 13},
        {"nfs", 0x6969, 14},          {"exfat", 0x2011BAB0, 18},
        {"fuse.orvaarcvvfs", 0, 20},  {"xfs", 0x58465342, -1},
        {"proc", 0x9FA0, -1},         {"fuse", 0x65735546, -1},
        {nullptr, 0xEF53, 1},         {"btrfs", 0xFFFFFFFF9123683EULL, 3},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FSInfoTypeCode(c.name, c.magic), c.code)
            << (c.name ? c.name : "(null)") << " " << std::hex << c.magic;
    }
}

TEST(FSInfoGetAll, RealMountsFirstEntryWinsEscapedBlanksReadOnlyAndManyMounts) {
    TempDir tmp;
    const std::string a = tmp / "a", spaced = tmp / "with space", ro = tmp / "ro";
    std::string failure = RunInPrivateMounts([&]() -> std::string {
        // Two tmpfs mounts stacked at a, one each at a path with a blank and a read-only one, and
        // 40 more, so the table is long and holds a stacked mount point and an escaped blank.
        std::string err = Mount("first", a, 0, "size=1m") + Mount("second", a, 0, "size=2m") +
                          Mount("spaced", spaced, 0, "size=1m") +
                          Mount("readonly", ro, MS_RDONLY, "size=1m");
        for (int i = 0; i < 40; ++i)
            err += Mount("m" + std::to_string(i), tmp / ("m" + std::to_string(i)), 0, "size=64k");
        if (!err.empty()) return err;

        // Which of the two mounts at a the mount table lists first.
        std::vector<std::string> atA;
        if (FILE* fp = ::setmntent("/proc/self/mounts", "r")) {
            // getmntent decodes "\040" escapes, so mnt_dir compares with the plain path.
            while (struct mntent* ent = ::getmntent(fp))
                if (a == ent->mnt_dir) atA.push_back(ent->mnt_fsname);
            ::endmntent(fp);
        }
        CHECK(atA.size() == 2);
        // These pointers stay valid because atA is not changed again.
        const char* firstAtA = atA[0].c_str();
        const char* secondAtA = atA[1].c_str();

        // The same path twice: each occurrence takes the next mount entry.
        Paths paths({tmp / "m39", spaced, a, tmp / "absent", ro, tmp / "m0", a});
        FSInfo** infos = nullptr;
        int found = FSInfoGetAll(paths.list, &infos);
        CHECK(infos != nullptr);
        std::string out;
        // Each filled slot must carry its device, read-write state, its own path as mount point,
        // OLIBC_FS_EXT3 (the code the type table gives tmpfs) and consistent sizes.
        auto check = [&](int slot, const char* device, int32_t rw) {
            FSInfo* info = infos[slot];
            if (info == nullptr) {
                out += "slot " + std::to_string(slot) + " empty\n";
                return;
            }
            if (std::string(info->device) != device || info->rwState != rw ||
                info->mountPoint != std::string(OLIBCSzListGet(paths.list, slot)) ||
                info->fsType != OLIBC_FS_EXT3 || info->totalBytes == 0 ||
                info->availBytes > info->totalBytes || info->totalInodes == 0 ||
                info->freeInodes > info->totalInodes)
                out += "slot " + std::to_string(slot) + " wrong: " + info->device + "\n";
        };
        // Six of the seven paths are mounted; the count leaves out the empty slot.
        if (found != 6) out += "found " + std::to_string(found) + "\n";
        check(0, "m39", OLIBC_FS_RW);
        check(1, "spaced", OLIBC_FS_RW);
        check(2, firstAtA, OLIBC_FS_RW);
        if (infos[3] != nullptr) out += "unmounted path reported\n";
        check(4, "readonly", OLIBC_FS_RO);
        check(5, "m0", OLIBC_FS_RW);
        check(6, secondAtA, OLIBC_FS_RW);
        // The size=1m option gives exactly 1 << 20 bytes in total.
        if (infos[1] != nullptr && infos[1]->totalBytes != (1u << 20)) out += "size of spaced\n";
        // Takes the slot count, empty slots included.
        FSInfoArrayFree(infos, paths.list->nItem);

        FSInfo* one = nullptr;
        // A single lookup returns 1 and, like the first occurrence in the array, the first entry
        // listed at a.
        CHECK(FSInfoGet(a.c_str(), &one) == 1);
        CHECK(one != nullptr);
        CHECK(std::string(one->device) == firstAtA && std::string(one->mountPoint) == a);
        FSInfoFree(one);
        // A non-null dummy, so the next checks prove an unmounted path clears the pointer as well
        // as returning 0.
        one = reinterpret_cast<FSInfo*>(&found);
        CHECK(FSInfoGet((tmp / "absent").c_str(), &one) == 0);
        CHECK(one == nullptr);
        return out;
    });
    EXPECT_EQ(failure, "");
}

TEST(FSInfoGetAll, EachEntryIsTypedOnItsOwnAndUnusableEntriesLeaveTheSlotEmpty) {
    TempDir tmp;
    const std::string d = tmp / "fs";
    std::string failure = RunInPrivateMounts([&]() -> std::string {
        // Hand-written entries that cannot be mounted here: an "ro" entry, one with "corrupt"
        // among its rw options, an escaped blank, and "gone", which gets no directory.
        std::string table = "/dev/sda5 " + d + "/d1 ext4 rw,relatime 0 0\n" +
                            "/dev/sdq1 " + d + "/d2 fuseblk.ntfs rw 0 0\n" +
                            "/dev/sdr1 " + d + "/d3 btrfs rw 0 0\n" +
                            "none " + d + "/d4 aufs rw 0 0\n" +
                            "/dev/sdt1 " + d + "/d5 weirdfs ro,noatime 0 0\n" +
                            "/dev/sdu1 " + d + "/d6 ext4 rw,corrupt 0 0\n" +
                            "/dev/sdv1 " + d + "/gone ext4 rw 0 0\n" +
                            "/dev/sdw1 " + d + "/with\\040blank ext4 rw 0 0\n";
        std::string err = UseMountTable(d, table);
        if (!err.empty()) return err;
        for (const char* sub : {"d1", "d2", "d3", "d4", "d5", "d6", "with blank"})
            ::mkdir((d + "/" + sub).c_str(), 0755);

        Paths paths({d + "/d1", d + "/d2", d + "/d3", d + "/d4", d + "/d5", d + "/d6",
                     d + "/gone", d + "/with blank"});
        FSInfo** infos = nullptr;
        // Two of the eight slots stay empty, those of the aufs entry and of "gone".
        CHECK(FSInfoGetAll(paths.list, &infos) == 6);
        struct Want {
            const char* device;  // null: slot empty
            int32_t type;
            int32_t rw;
        } want[] = {
            {"/dev/sda5", OLIBC_FS_EXT4, OLIBC_FS_RW}, {"/dev/sdq1", OLIBC_FS_NTFS, OLIBC_FS_RW},
            // Unknown name, tmpfs magic: not the NTFS code of the entry before.
            {"/dev/sdr1", OLIBC_FS_EXT3, OLIBC_FS_RW}, {nullptr, 0, 0},
            {"/dev/sdt1", OLIBC_FS_EXT3, OLIBC_FS_RO}, {"/dev/sdu1", OLIBC_FS_EXT4, OLIBC_FS_RO},
            {nullptr, 0, 0},                           {"/dev/sdw1", OLIBC_FS_EXT4, OLIBC_FS_RW},
        };
        std::string out;
        for (int i = 0; i < 8; ++i) {
            FSInfo* info = infos[i];
            if (want[i].device == nullptr) {
                if (info != nullptr) out += "slot " + std::to_string(i) + " should be empty\n";
            } else if (info == nullptr || std::string(info->device) != want[i].device ||
                       info->fsType != want[i].type || info->rwState != want[i].rw) {
                out += "slot " + std::to_string(i) + " wrong\n";
            }
        }
        FSInfoArrayFree(infos, paths.list->nItem);
        return out;
    });
    EXPECT_EQ(failure, "");
}

TEST(FSInfoGetAll, NullArgumentsFail) {
    // Points at itself so a non-null value is there to clear; the refusal must set it to null.
    FSInfo** infos = reinterpret_cast<FSInfo**>(&infos);
    EXPECT_EQ(FSInfoGetAll(nullptr, &infos), -1);
    EXPECT_EQ(infos, nullptr);
    Paths paths({"/"});
    EXPECT_EQ(FSInfoGetAll(paths.list, nullptr), -1);
    FSInfo* info = nullptr;
    EXPECT_EQ(FSInfoGet(nullptr, &info), -1);
    EXPECT_EQ(FSInfoGet("/", nullptr), -1);
}

// The prefix is a plain string prefix, so "/volume" also takes "/volumeUSB1/usbshare". RW or RO
// select by state, both or 0 take both, a null prefix drops the prefix test and a null filter
// lists all but the aufs entry, which no case lists. The escaped blank comes back decoded.
TEST(FSPathEnum, PrefixAndReadWriteFilter) {
    TempDir tmp;
    std::string failure = RunInPrivateMounts([&]() -> std::string {
        std::string err = UseMountTable(tmp / "fs",
                                        "/dev/md2 /volume1 ext4 rw,relatime 0 0\n"
                                        "/dev/sdq1 /volumeUSB1/usbshare fuseblk.ntfs rw 0 0\n"
                                        "/dev/md3 /volume2 btrfs ro,relatime 0 0\n"
                                        "none /volume3 aufs rw 0 0\n"
                                        "/dev/md4 /volume4/my\\040share ext4 rw 0 0\n"
                                        "/dev/sda1 /mnt ext4 rw 0 0\n");
        if (!err.empty()) return err;
        struct Case {
            const char* prefix;
            uint32_t flags;
            bool nullFilter;
            std::vector<std::string> want;
        } cases[] = {
            {"/volume", OLIBC_FS_PATH_RW, false,
             {"/volume1", "/volumeUSB1/usbshare", "/volume4/my share"}},
            {"/volume", OLIBC_FS_PATH_RO, false, {"/volume2"}},
            {"/volume", OLIBC_FS_PATH_RW | OLIBC_FS_PATH_RO, false,
             {"/volume1", "/volumeUSB1/usbshare", "/volume2", "/volume4/my share"}},
            {"/volume", 0, false,
             {"/volume1", "/volumeUSB1/usbshare", "/volume2", "/volume4/my share"}},
            {nullptr, OLIBC_FS_PATH_RO, false, {"/volume2"}},
            {nullptr, 0, true,
             {"/volume1", "/volumeUSB1/usbshare", "/volume2", "/volume4/my share", "/mnt"}},
        };
        std::string out;
        for (const Case& c : cases) {
            OLIBCSzList* list = OLIBCSzListAlloc(512);
            OLIBCSzListPush(&list, "kept");
            OLIBCFSPathFilter filter{c.prefix, c.flags};
            int rc = OLIBCFSPathEnum(c.nullFilter ? nullptr : &filter, &list);
            std::vector<std::string> want = c.want;
            want.insert(want.begin(), "kept");
            // Results follow "kept", so the call appends to the list's earlier content and returns
            // 0.
            if (rc != 0 || Items(list) != want)
                out += std::string("case ") + (c.prefix ? c.prefix : "-") + " " +
                       std::to_string(c.flags) + " gave " + testing::PrintToString(Items(list)) +
                       "\n";
            OLIBCSzListFree(list);
        }
        return out;
    });
    EXPECT_EQ(failure, "");
}

TEST(FSPathEnum, ManyRealMountsInMountTableOrder) {
    TempDir tmp;
    std::string failure = RunInPrivateMounts([&]() -> std::string {
        for (int i = 0; i < 120; ++i) {
            // 37 and 120 share no factor, so (i * 37) % 120 names mnt0 to mnt119 once each in
            // scrambled order: 0, 37, 74, 111, 28, and so on.
            const std::string p = tmp / ("mnt" + std::to_string((i * 37) % 120));
            std::string err = Mount("many", p, 0, "size=64k");
            if (!err.empty()) return err;
        }
        // The kernel decides the order of its table; read it as it stands.
        std::vector<std::string> want;
        if (FILE* fp = ::setmntent("/proc/self/mounts", "r")) {
            while (struct mntent* ent = ::getmntent(fp))
                if (std::string(ent->mnt_fsname) == "many") want.push_back(ent->mnt_dir);
            ::endmntent(fp);
        }
        CHECK(want.size() == 120);
        OLIBCSzList* list = OLIBCSzListAlloc(512);
        // The trailing slash limits the prefix to paths inside the temporary directory, not
        // siblings whose names begin the same.
        const std::string prefix = tmp.path() + "/";
        OLIBCFSPathFilter filter{prefix.c_str(), OLIBC_FS_PATH_RW};
        int rc = OLIBCFSPathEnum(&filter, &list);
        std::vector<std::string> got = Items(list);
        OLIBCSzListFree(list);
        CHECK(rc == 0);
        // The enumeration must keep the kernel's order, not sort it.
        CHECK(got == want);
        return "";
    });
    EXPECT_EQ(failure, "");
}

TEST(FSPathEnum, BadListIsRefused) {
    // A null filter is accepted elsewhere, so these refusals come from the list argument: a null
    // pointer to it, or a null list.
    EXPECT_EQ(OLIBCFSPathEnum(nullptr, nullptr), -1);
    OLIBCSzList* none = nullptr;
    EXPECT_EQ(OLIBCFSPathEnum(nullptr, &none), -1);
}

TEST(FSAvailSize, FollowsTheFileSystemOfThePath) {
    TempDir tmp;
    std::string failure = RunInPrivateMounts([&]() -> std::string {
        const std::string d = tmp / "small";
        std::string err = Mount("small", d, 0, "size=1m");
        if (!err.empty()) return err;
        // A fresh 1m tmpfs reports all 1 << 20 bytes free; after a 256 KiB file 1024 - 256 = 768
        // KiB remain, measured through the file's own path.
        CHECK(OLIBCFSGetFSAvailSize(d.c_str()) == (1u << 20));
        CHECK(orva::test::WriteFile(d + "/fill", std::string(256 * 1024, 'x')));
        CHECK(OLIBCFSGetFSAvailSize((d + "/fill").c_str()) == (768u << 10));
        // A missing path and null both give 0.
        CHECK(OLIBCFSGetFSAvailSize((d + "/absent").c_str()) == 0);
        CHECK(OLIBCFSGetFSAvailSize(nullptr) == 0);
        return "";
    });
    EXPECT_EQ(failure, "");
}

}  // namespace
