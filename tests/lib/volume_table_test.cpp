// The volume table reader and the volume lists built from it, run inside
// the appliance sandbox: "/run/orvastorage/volumetab", the volumes' mounts
// and the distributed file system's settings are appliance paths.
#include <fcntl.h>
#include <sys/mount.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "olibc_error.h"
#include "olibc_volume.h"
#include "sandbox/appliance.h"
#include "support/child_text.h"

namespace {

constexpr const char* kTable = "/run/orvastorage/volumetab";

using orva::test::InAppliance;

// Writes one line per entry in list order. Status and task are joined with no space, so "normal
// none" shows as "11" and "crashed building" as "22". Container appears as cN and location as lN.
std::string Describe(const VolumeTableEntry* head) {
    std::string out;
    for (const VolumeTableEntry* e = head; e != nullptr; e = e->next) {
        out += std::string(e->devicePath) + " " + e->mountPoint + " " + std::to_string(e->status) +
               std::to_string(e->task) + " c" + std::to_string(e->container) + " l" +
               std::to_string(e->location) + "\n";
    }
    return out;
}

// " sized" is appended only when totalBytes is positive, so expected strings depend on whether a
// size was read, not on its exact value. An unmounted volume shows t-1 and no " sized".
std::string Describe(const VolumeInfo* head) {
    std::string out;
    for (const VolumeInfo* v = head; v != nullptr; v = v->next) {
        out += std::string(v->mountPath) + " n" + std::to_string(v->number) + " k" +
               std::to_string(v->kind) + " c" + std::to_string(v->container) + " t" +
               std::to_string(v->fsType) + " " + v->devicePath + " m" +
               std::to_string(v->mounted) + " w" + std::to_string(v->writable) +
               (v->totalBytes > 0 ? " sized" : "") + "\n";
    }
    return out;
}

// Enumerates with an optional filter, reports the return code through rc when given, and frees the
// list before returning its text. Each caller inside the sandbox therefore leaves nothing
// allocated.
std::string ReadTable(OLIBCVolumeTableFilterFn filter = nullptr, void* data = nullptr,
                      int* rc = nullptr) {
    VolumeTableEntry* head = nullptr;
    int result = OLIBCVolumeTableEnum(&head, filter, data);
    if (rc != nullptr) *rc = result;
    std::string out = Describe(head);
    OLIBCVolumeTableListFree(head);
    return out;
}

// Matches a record only if it comes from volume_table_enum.cpp at LOG_DEBUG and has exactly this
// message text.
bool HasDebugRecord(sandbox::Appliance& a, const std::string& message) {
    for (const auto& r : a.Syslog())
        if (r.file == "volume_table_enum.cpp" && r.severity == LOG_DEBUG && r.message == message)
            return true;
    return false;
}

// The table is absent on the first pass and a directory on the second. Both must return 0 and
// leave head pointing at the marker, so the enumerator neither fails nor writes null to head.
TEST(VolumeTableEnum, NoTableGivesAnEmptyListAndLeavesTheHeadAlone) {
    sandbox::Appliance a;
    for (bool directory : {false, true}) {
        a.Remove(kTable);
        if (directory) a.MakeDir(kTable);
        EXPECT_EQ(InAppliance(a,
                              [] {
                                  VolumeTableEntry marker{};
                                  VolumeTableEntry* head = &marker;
                                  int rc = OLIBCVolumeTableEnum(&head, nullptr, nullptr);
                                  // An empty string means success, because InAppliance hands back
                                  // the lambda's text for comparison with "".
                                  return rc == 0 && head == &marker ? std::string() : "changed";
                              }),
                  "")
            << "directory " << directory;
    }
    // A null head must return -1 and set OLIBC_ERR_BAD_PARAMETERS.
    EXPECT_EQ(InAppliance(a,
                          [] {
                              OLIBC_ERR_SET(OLIBC_ERR_NONE);
                              int rc = OLIBCVolumeTableEnum(nullptr, nullptr, nullptr);
                              return rc == -1 && OLIBCErrGet() == OLIBC_ERR_BAD_PARAMETERS
                                         ? std::string()
                                         : "accepted";
                          }),
              "");
}

// Valid rows come out in reverse file order. Tabs and repeated spaces separate columns, and the
// last row is parsed without a trailing newline. Rows with five or seven columns, a blank line and
// an unknown location are skipped. The row whose first column is 1030 characters yields no
// /volume6 entry. Location words map loc-internal to l1, loc-eunit to l2, loc-usb to l4 and
// loc-esata to l8. Container words map cnr-cross to c1, cnr-internal to c2 and cnr-eunit to c4;
// cnr-other and unrecognised words such as "whatever" or the 1100 'c' column give c8.
TEST(VolumeTableEnum, ValidRowsLastLineFirstMalformedRowsSkippedAndLogged) {
    sandbox::Appliance a;
    const std::string longDevice = "/dev/" + std::string(1500, 'x');
    const std::string longUnit = "/dev/md8 /volume8 normal none loc-internal " + std::string(1100, 'c');
    a.WriteFile(kTable,
                "/dev/md2 /volume1 normal none loc-internal cnr-internal\n"
                "\n"
                "\t/dev/md3\t/volume2  crashed\tbuilding loc-eunit cnr-eunit  \n"
                "/dev/md4 /volume3 normal none loc-internal\n"
                "/dev/md5 /volume4 normal none loc-internal cnr-internal extra\n"
                "/dev/sdq1 /volumeUSB1/usbshare normal none loc-cloud cnr-other\n"
                "/dev/sdr1 /volumeUSB2/usbshare normal none loc-usb cnr-cross\n" +
                    longDevice + " /volume9 normal none loc-internal cnr-internal\n" +
                    // Its tail alone would look like a row of its own.
                    std::string(1030, 'z') + " /dev/md6 /volume6 normal none loc-internal cnr-internal\n" +
                    longUnit + "\n" +
                    "/dev/sds1 /volumeSATA1/satashare normal none loc-esata whatever");
    // The 1505-character device column is kept as a row, with the device listed cut to its first
    // 127 characters.
    const std::string cutDevice = longDevice.substr(0, 127);
    EXPECT_EQ(InAppliance(a, [] { return ReadTable(); }),
              "/dev/sds1 /volumeSATA1/satashare 11 c8 l8\n"
              "/dev/md8 /volume8 11 c8 l1\n" +
                  cutDevice + " /volume9 11 c2 l1\n" +
                  "/dev/sdr1 /volumeUSB2/usbshare 11 c1 l4\n"
                  "/dev/md3 /volume2 22 c4 l2\n"
                  "/dev/md2 /volume1 11 c2 l1\n");

    // The logged row text includes its newline inside the brackets, so a blank line logs as
    // "[\n]".
    EXPECT_TRUE(HasDebugRecord(a, "Wrong volume table row format [\n]"));
    EXPECT_TRUE(HasDebugRecord(
        a, "Wrong volume table row format [/dev/md4 /volume3 normal none loc-internal\n]"));
    EXPECT_TRUE(HasDebugRecord(a,
                               "Wrong volume table row format [/dev/md5 /volume4 normal none "
                               "loc-internal cnr-internal extra\n]"));
    // An unknown location leaves two records: one naming the column, one quoting the whole row.
    EXPECT_TRUE(HasDebugRecord(a, "Invalid location [loc-cloud] in volumetab column"));
    EXPECT_TRUE(HasDebugRecord(a,
                               "Fail to parse volume table column from [/dev/sdq1 "
                               "/volumeUSB1/usbshare normal none loc-cloud cnr-other\n]"));
}

// The filter is called once per valid row, in file order, until it stops. In the first case v1=0
// keeps /volume1, v2=1 drops /volume2, and usb=2 keeps the USB row and stops, so the SATA row is
// never offered: 3 calls, rc 0, listed USB then /volume1. A verdict of 3 on the second row ends
// with rc -1 and an empty list after 2 calls.
TEST(VolumeTableEnum, FilterResultsKeepDropStopAndAbort) {
    sandbox::Appliance a;
    a.WriteFile(kTable,
                "/dev/md2 /volume1 normal none loc-internal cnr-internal\n"
                "/dev/md3 /volume2 normal none loc-eunit cnr-eunit\n"
                "/dev/sdr1 /volumeUSB2/usbshare normal none loc-usb cnr-other\n"
                "/dev/sds1 /volumeSATA1/satashare normal none loc-esata cnr-other\n");
    struct Verdicts {
        int v1, v2, usb, sata;
        int calls = 0;
    };
    auto byMount = [](const VolumeTableEntry* e, void* data) {
        auto* v = static_cast<Verdicts*>(data);
        ++v->calls;
        if (std::strcmp(e->mountPoint, "/volume1") == 0) return v->v1;
        if (std::strcmp(e->mountPoint, "/volume2") == 0) return v->v2;
        if (std::strncmp(e->mountPoint, "/volumeUSB", 10) == 0) return v->usb;
        return v->sata;
    };
    struct Case {
        Verdicts verdicts;
        int rc;
        int calls;
        std::string list;
    } cases[] = {
        {{0, 1, 2, 0}, 0, 3,
         "/dev/sdr1 /volumeUSB2/usbshare 11 c8 l4\n/dev/md2 /volume1 11 c2 l1\n"},
        {{1, 1, 1, 1}, 0, 4, ""},
        {{2, 0, 0, 0}, 0, 1, "/dev/md2 /volume1 11 c2 l1\n"},
        {{0, 3, 0, 0}, -1, 2, ""},
    };
    for (Case& c : cases) {
        EXPECT_EQ(InAppliance(a,
                              [&] {
                                  // Copying the case's verdicts gives each run its own call
                                  // counter starting at zero.
                                  Verdicts v = c.verdicts;
                                  int rc = 0;
                                  std::string list = ReadTable(byMount, &v, &rc);
                                  return std::to_string(rc) + " " + std::to_string(v.calls) + "\n" +
                                         list;
                              }),
                  std::to_string(c.rc) + " " + std::to_string(c.calls) + "\n" + c.list);
    }

    // OLIBCVolumeTableLocationFilter keeps rows whose location bit is set in the mask pointed to
    // by data. A mask of 0 keeps none.
    struct MaskCase {
        uint32_t mask;
        std::string list;
    } masks[] = {
        {OLIBC_VOLUME_LOC_INTERNAL, "/dev/md2 /volume1 11 c2 l1\n"},
        {OLIBC_VOLUME_LOC_INTERNAL | OLIBC_VOLUME_LOC_EUNIT,
         "/dev/md3 /volume2 11 c4 l2\n/dev/md2 /volume1 11 c2 l1\n"},
        {OLIBC_VOLUME_LOC_USB | OLIBC_VOLUME_LOC_ESATA,
         "/dev/sds1 /volumeSATA1/satashare 11 c8 l8\n/dev/sdr1 /volumeUSB2/usbshare 11 c8 l4\n"},
        {0, ""},
    };
    for (MaskCase& m : masks) {
        EXPECT_EQ(InAppliance(a, [&] { return ReadTable(OLIBCVolumeTableLocationFilter, &m.mask); }),
                  m.list)
            << m.mask;
    }
    // A null entry gives OLIBC_VOLTAB_ABORT.
    uint32_t mask = 1;
    EXPECT_EQ(OLIBCVolumeTableLocationFilter(nullptr, &mask), OLIBC_VOLTAB_ABORT);
}

// Volumes of every kind and state: ext4 /volume1, expansion unit X2,
// crashed /volume3, unmounted /volume4, read-only /volume5, a USB share.
class VolumeListTest : public testing::Test {
protected:
    // /volume1 is a 24 MiB ext4 image and the others are 4 MiB tmpfs. /volume5 is mounted
    // read-only by a direct mount call, and /volume4 is in the table but never mounted. The table
    // lists the rows out of number order, so listings must be sorted.
    void SetUp() override {
        a.AddVolume("/volume1", 24 << 20, sandbox::VolumeFs::kExt4, "/dev/md2");
        a.AddVolume("/volumeX2", 4 << 20, sandbox::VolumeFs::kTmpfs);
        a.AddVolume("/volume3", 4 << 20, sandbox::VolumeFs::kTmpfs);
        a.AddVolume("/volumeUSB1/usbshare", 4 << 20, sandbox::VolumeFs::kTmpfs);
        a.MakeDir("/volume5");
        ASSERT_EQ(a.Call([] {
                      return ::mount("ro5", "/volume5", "tmpfs", MS_RDONLY, "size=1m") == 0 ? 0 : 1;
                  }),
                  0);
        a.WriteFile(kTable,
                    "/dev/md2 /volume1 normal none loc-internal cnr-internal\n"
                    "/dev/md4 /volume4 normal none loc-internal cnr-internal\n"
                    "/dev/md3 /volume3 crashed none loc-internal cnr-internal\n"
                    "/dev/sdq1 /volumeUSB1/usbshare normal none loc-usb cnr-other\n"
                    "/dev/md5 /volume5 normal none loc-internal cnr-cross\n"
                    "/dev/md9 /volumeX2 normal none loc-eunit cnr-eunit\n");
    }

    // Runs fn inside the appliance, then describes and frees the list it returns.
    std::string Enum(std::function<VolumeInfo*()> fn) {
        return InAppliance(a, [&] {
            VolumeInfo* list = fn();
            std::string out = Describe(list);
            OLIBCVolumeInfoListFree(list);
            return out;
        });
    }

    sandbox::Appliance a;
    // Expected records list the number after n, kind after k, container after c, and t2 for ext4,
    // t1 for tmpfs or t-1 when not mounted. m is the mounted flag and w the writable flag: crashed
    // /volume3 is mounted but w0, and read-only /volume5 is w0.
    const std::string v1 = "/volume1 n1 k1 c2 t2 /dev/md2 m1 w1 sized\n";
    const std::string x2 = "/volumeX2 n2 k2 c4 t1 /dev/md9 m1 w1 sized\n";
    const std::string v3 = "/volume3 n3 k1 c2 t1 /dev/md3 m1 w0 sized\n";
    const std::string v4 = "/volume4 n4 k1 c2 t-1 /dev/md4 m0 w0\n";
    const std::string v5 = "/volume5 n5 k1 c1 t1 /dev/md5 m1 w0 sized\n";
    const std::string usb = "/volumeUSB1/usbshare n1 k4 c8 t1 /dev/sdq1 m1 w1 sized\n";
};

TEST_F(VolumeListTest, InternalAndExpansionUnitVolumesSortedWithTheirFileSystems) {
    // Internal and expansion-unit volumes come sorted by number, so X2 (number 2) falls between
    // /volume1 and /volume3. The USB share is not included.
    EXPECT_EQ(Enum([] { return OLIBCVolumeMountVolInfoEnum(0, 0); }), v1 + x2 + v3 + v4 + v5);
    // The first record built is that of the table's last matching line.
    EXPECT_EQ(Enum([] { return OLIBCVolumeMountVolInfoEnum(1, 0); }), x2);
    // A zero mask gives the same list. With USB bits in the mask the USB share is listed after the
    // sorted internal volumes. The eSATA bit adds nothing because no table row has that location.
    EXPECT_EQ(Enum([] { return OLIBCVolumeMountVolAllEnum(0, 0, 0); }), v1 + x2 + v3 + v4 + v5);
    EXPECT_EQ(Enum([] { return OLIBCVolumeMountVolAllEnum(0, OLIBC_VOLUME_LOC_USB, 0); }), usb);
    EXPECT_EQ(Enum([] {
                  return OLIBCVolumeMountVolAllEnum(
                      0, OLIBC_VOLUME_LOC_INTERNAL | OLIBC_VOLUME_LOC_USB | OLIBC_VOLUME_LOC_ESATA, 0);
              }),
              v1 + x2 + v3 + v4 + v5 + usb);
    // Sizes come from the file system: the ext4 volume is a little smaller
    // than its image, its free space smaller still.
    EXPECT_EQ(InAppliance(a,
                          [] {
                              VolumeInfo* list = OLIBCVolumeMountVolInfoEnum(1, 0);
                              list = OLIBCVolumeInfoListSort(list);
                              std::string out;
                              VolumeInfo* all = OLIBCVolumeMountVolInfoEnum(0, 0);
                              const VolumeInfo* first = all;
                              // The ext4 total must lie between 16 and 24 MiB. Free space must be
                              // below the total and equal to what OLIBCFSGetFSAvailSize reports
                              // for the same mount.
                              if (first == nullptr || first->totalBytes > (24u << 20) ||
                                  first->totalBytes < (16u << 20) ||
                                  first->freeBytes >= first->totalBytes ||
                                  first->freeBytes != OLIBCFSGetFSAvailSize("/volume1"))
                                  out = "sizes of /volume1";
                              OLIBCVolumeInfoListFree(list);
                              OLIBCVolumeInfoListFree(all);
                              return out;
                          }),
              "");
}

TEST_F(VolumeListTest, AnUnparsableMountPointFailsTheInternalList) {
    // First line, so read last: the records built before it must be freed.
    a.WriteFile(kTable, "/dev/md7 /volume1abc normal none loc-internal cnr-internal\n" +
                            a.ReadFile(kTable));
    // The whole internal list must come back null, with OLIBC_ERR_VOLUME_LIST set.
    EXPECT_EQ(InAppliance(a,
                          [] {
                              VolumeInfo* list = OLIBCVolumeMountVolInfoEnum(0, 0);
                              std::string out = list == nullptr ? "" : "list built\n";
                              if (OLIBCErrGet() != OLIBC_ERR_VOLUME_LIST) out += "error code\n";
                              OLIBCVolumeInfoListFree(list);
                              return out;
                          }),
              "");
    // The failure is logged from volume_info.cpp, naming the path that would not parse.
    bool logged = false;
    for (const auto& r : a.Syslog())
        logged |= r.file == "volume_info.cpp" && r.message == "Failed to parse volume path: /volume1abc";
    EXPECT_TRUE(logged);
    // The external volumes are still listed.
    EXPECT_EQ(Enum([] {
                  return OLIBCVolumeMountVolAllEnum(0, OLIBC_VOLUME_LOC_INTERNAL | OLIBC_VOLUME_LOC_USB, 0);
              }),
              usb);
}

// A record holds a device path and a mount point of up to 31 characters:
// a longer one is listed cut to 31, the rest of the record as it is.
TEST_F(VolumeListTest, APathLongerThanTheRecordHoldsIsCutTo31Characters) {
    // Both strings are exactly 31 characters, with 5 + 26 for the device and 9 + 22 for the mount.
    // The cases try 31, 32 and 33 characters. Each row is put first in the table, so it is read
    // last; after sorting it is listed at the end as number 7, t-1 because /volume7 is not
    // mounted.
    const std::string device31 = "/dev/" + std::string(26, 'd');
    const std::string mount31 = "/volume7/" + std::string(22, 'm');
    struct Case {
        std::string device, mount;
    } cases[] = {
        {device31, "/volume7"},
        {"/dev/md7", mount31},
        {device31 + "d", "/volume7"},
        {"/dev/md7", mount31 + "m"},
        {device31 + "dd", mount31 + "mm"},
    };
    const std::string table = a.ReadFile(kTable);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device + " " + c.mount);
        a.WriteFile(kTable, c.device + " " + c.mount + " normal none loc-internal cnr-internal\n" + table);
        const std::string listed = InAppliance(a, [] {
            VolumeInfo* list = OLIBCVolumeMountVolInfoEnum(0, 0);
            std::string out = list == nullptr ? "no list, error " + std::to_string(OLIBCErrGet()) : Describe(list);
            OLIBCVolumeInfoListFree(list);
            return out;
        });
        EXPECT_EQ(listed, v1 + x2 + v3 + v4 + v5 + c.mount.substr(0, 31) + " n7 k1 c2 t-1 " + c.device.substr(0, 31) +
                              " m0 w0\n");
    }
}

// The existing record is zeroed with calloc, since OLIBCVolumeInfoListFree below releases it with
// the rest. The USB row is appended after it, rc is 0 and the head pointer is kept. Both records
// have number 1, and sorting keeps /existing first. A null head must give -1 and
// OLIBC_ERR_BAD_PARAMETERS.
TEST_F(VolumeListTest, ListFromTableAppendsAndSortKeepsEqualNumbersInOrder) {
    EXPECT_EQ(InAppliance(a,
                          [] {
                              VolumeTableEntry* table = nullptr;
                              uint32_t mask = OLIBC_VOLUME_LOC_USB;
                              OLIBCVolumeTableEnum(&table, OLIBCVolumeTableLocationFilter, &mask);
                              auto* existing = static_cast<VolumeInfo*>(calloc(1, sizeof(VolumeInfo)));
                              std::strcpy(existing->mountPath, "/existing");
                              existing->number = 1;
                              VolumeInfo* list = existing;
                              int rc = OLIBCVolumeInfoListFromTable(&list, table, 0, 0);
                              std::string out = std::to_string(rc) + " " + (list == existing ? "same" : "moved") + "\n";
                              list = OLIBCVolumeInfoListSort(list);
                              for (VolumeInfo* v = list; v; v = v->next) out += std::string(v->mountPath) + "\n";
                              OLIBCVolumeInfoListFree(list);
                              OLIBCVolumeTableListFree(table);
                              OLIBC_ERR_SET(OLIBC_ERR_NONE);
                              rc = OLIBCVolumeInfoListFromTable(nullptr, nullptr, 0, 0);
                              if (rc != -1 || OLIBCErrGet() != OLIBC_ERR_BAD_PARAMETERS) out += "null head accepted\n";
                              return out;
                          }),
              "0 same\n/existing\n/volumeUSB1/usbshare\n");
}

// The fleet setting "yes" and role 1 make this a storage node. A volume holding an @brick_
// directory is then left out unless the second argument is 1. Without /tmp/.dualhead, /volumeX2 is
// listed despite its brick.
TEST_F(VolumeListTest, BrickVolumesOfAStorageNodeAreLeftOutUnlessAskedFor) {
    a.WriteKeyValues("/etc/orvainfo.conf", {{"join_gxm_fleet", "yes"}});
    a.WriteKeyValues("/var/packages/BrickPoolAdmin/etc/orvagluster.conf",
                     {{"gluster_id", "fleet-1"}, {"role", "1"}});
    a.MakeDir("/volume1/@brick_a");
    a.MakeDir("/volumeX2/@brick_b");
    EXPECT_EQ(Enum([] { return OLIBCVolumeMountVolInfoEnum(0, 0); }), x2 + v3 + v4 + v5);
    EXPECT_EQ(Enum([] { return OLIBCVolumeMountVolInfoEnum(0, 1); }), v1 + x2 + v3 + v4 + v5);

    // On a dual-controller appliance expansion-unit bricks count too.
    a.WriteFile("/tmp/.dualhead", "");
    EXPECT_EQ(Enum([] { return OLIBCVolumeMountVolInfoEnum(0, 0); }), v3 + v4 + v5);

    struct Case {
        const char* path;
        int used;
    } cases[] = {
        {"/volume1/share", 1}, {"/volume1", 1},  {"/volume3", 0},
        {"/volumeX2/x", 1},    {"/volumeUSB1/usbshare", 0},
        {"/mnt/x", -1},        {"/volume7", -1},  // no such volume root to list
    };
    // The result is compared on its low eight bits, so -1 is expected as 0xFF. Any path under a
    // volume holding a brick gives 1, a volume without one gives 0, and a path with no listed
    // volume root gives -1. /volumeX2/x gives 1 here because /tmp/.dualhead exists.
    for (const Case& c : cases) {
        EXPECT_EQ(a.Call([&] { return OLIBCVolumeIsUsedByGlusterfs(c.path) & 0xFF; }), c.used & 0xFF)
            << c.path;
    }
    // A null path also gives -1.
    EXPECT_EQ(a.Call([] { return OLIBCVolumeIsUsedByGlusterfs(nullptr) & 0xFF; }), 0xFF);
}

// The role is read only when join_gxm_fleet is "yes" in any case and the package file has
// gluster_id. Values are accepted with or without quotes: 15 is kept but 16 and "abc" give 0.
// Roles 1, 3 and 15 are storage nodes and 2 is not. A value too long for its buffer gives -1 from
// both calls.
TEST(GlusterfsRole, RoleFromTheFleetSettingAndThePackageFile) {
    sandbox::Appliance a;
    a.MakeDir("/volume1/@brick_a");
    const std::string conf = "/var/packages/BrickPoolAdmin/etc/orvagluster.conf";
    struct Case {
        const char* join;         // null: key absent
        const char* confText;     // null: no package file
        int role;
        int storage;
    } cases[] = {
        {"yes", "gluster_id=fleet\nrole=1\n", 1, 1},
        {"YES", "gluster_id=fleet\nrole=\"3\"\n", 3, 1},
        {"yes", "gluster_id=fleet\nrole=2\n", 2, 0},
        {"yes", "gluster_id=fleet\nrole=15\n", 15, 1},
        {"yes", "gluster_id=fleet\nrole=16\n", 0, 0},
        {"yes", "gluster_id=fleet\nrole=abc\n", 0, 0},
        {"yes", "gluster_id=fleet\n", 0, 0},
        {"yes", "role=1\n", 0, 0},
        {"yes", "gluster_id=fleet\nrole=12345678\n", -1, -1},  // longer than its buffer
        {"yes", nullptr, 0, 0},
        {"no", "gluster_id=fleet\nrole=1\n", 0, 0},
        {nullptr, "gluster_id=fleet\nrole=1\n", 0, 0},
    };
    for (const Case& c : cases) {
        // When join is null the file is written empty, so the key is absent rather than the file.
        a.WriteFile("/etc/orvainfo.conf", c.join ? std::string("join_gxm_fleet=") + c.join + "\n" : "");
        if (c.confText)
            a.WriteFile(conf, c.confText);
        else
            a.Remove(conf);
        const std::string label = std::string(c.join ? c.join : "-") + " / " + (c.confText ? c.confText : "-");
        EXPECT_EQ(a.Call([] { return OLIBCGlusterfsRoleGet() & 0xFF; }), c.role & 0xFF) << label;
        EXPECT_EQ(a.Call([] { return OLIBCGlusterfsIsStorageNode() & 0xFF; }), c.storage & 0xFF) << label;
        // A failed look-up is passed on; a node that stores nothing uses no volume.
        EXPECT_EQ(a.Call([] { return OLIBCVolumeIsUsedByGlusterfs("/volume1") & 0xFF; }),
                  c.storage & 0xFF)
            << label;
    }
}

}  // namespace
