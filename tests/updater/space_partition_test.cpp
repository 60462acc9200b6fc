// System partition space: the partition rows of the first disk as the
// appliance's sfdisk prints them, the old resizable layouts, and the size of
// the RAID system device. The first disk and "/dev/md0" are loop devices of
// the appliance sandbox with real partition tables and exact sizes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sandbox/appliance.h"
#include "updater_util.h"

namespace {

using sandbox::Appliance;

constexpr const char* kRealSfdisk = "/usr/lib/orva-sandbox/real/sfdisk";

// One partition of a table: start and size in sectors, type id in hex.
struct Part {
    uint64_t start;
    uint64_t size;
    const char* type;
};

class SystemPartition : public testing::Test {
protected:
    explicit SystemPartition(bool raid = false) {
        sandbox::Profile p;
        p.supportraid = raid;
        a.SetProfile(p);
    }

    // Writes a DOS partition table onto the first disk.
    void Partition(const std::vector<Part>& parts) {
        std::string table = "label: dos\nunit: sectors\n\n";
        for (const Part& p : parts)
            table += "start=" + std::to_string(p.start) + ", size=" + std::to_string(p.size) +
                     ", type=" + p.type + "\n";
        sandbox::RunOptions o;
        o.stdin_text = table;
        sandbox::Result r =
            a.Run({kRealSfdisk, "-q", "--no-reread", "--no-tell-kernel", "--wipe", "always", "/dev/sda"}, o);
        ASSERT_EQ(r.exit_code, 0) << r.err;
    }

    void AddDisk() { a.AddBlockDevice("/dev/sda", 700, ""); }

    // Log messages since the last call.
    std::vector<std::string> NewMessages() {
        std::vector<sandbox::LogRecord> all = a.Syslog();
        std::vector<std::string> out;
        for (size_t i = seen_; i < all.size(); ++i) out.push_back(all[i].message);
        seen_ = all.size();
        return out;
    }

    static std::string Join(const std::vector<std::string>& v) {
        std::string s;
        for (const auto& x : v) s += "[" + x + "] ";
        return s;
    }

    static bool Contains(const std::vector<std::string>& v, const std::string& s) {
        for (const auto& x : v)
            if (x == s) return true;
        return false;
    }

    int SpaceCheck(int64_t extractSize) {
        return a.Call([extractSize] { return UPDTCheckSystemPartitionSpace(extractSize); });
    }

    Appliance a;
    size_t seen_ = 0;
};

class RaidSystemPartition : public SystemPartition {
protected:
    RaidSystemPartition() : SystemPartition(true) {}
};

// Result of RCPartitionConfigs in a child: size, start and type id.
struct Row {
    int64_t size = 0;
    uint64_t start = 0;
    uint64_t type = 0;
    bool operator==(const Row&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Row& r) {
    return os << "{size " << r.size << ", start " << r.start << ", type 0x" << std::hex << r.type
              << std::dec << "}";
}

// Runs RCPartitionConfigs inside the appliance; the row travels back
// through a file.
Row ReadRow(Appliance& a, int32_t partition, const char* disk) {
    a.Unlink("/tmp/row");
    int rc = a.Call([&] {
        uint64_t start = 7, type = 7;
        int64_t size = RCPartitionConfigs(partition, disk, &start, &type);
        FILE* f = std::fopen("/tmp/row", "w");
        if (!f) return 1;
        std::fprintf(f, "%lld %llu %llu", static_cast<long long>(size),
                     static_cast<unsigned long long>(start), static_cast<unsigned long long>(type));
        std::fclose(f);
        return 0;
    });
    EXPECT_EQ(rc, 0);
    Row r;
    long long size = 0;
    unsigned long long start = 0, type = 0;
    std::sscanf(a.ReadFile("/tmp/row").c_str(), "%lld %llu %llu", &size, &start, &type);
    r.size = size;
    r.start = start;
    r.type = type;
    return r;
}

TEST_F(SystemPartition, RowsComeFromTheRealPartitionTable) {
    AddDisk();
    Partition({{2048, 530082, "fd"}, {532130, 100000, "82"}, {1333332, 20000, "83"}});

    // The fake prints the appliance's row format from the table.
    sandbox::Result r = a.Run({"/sbin/sfdisk", "-l", "-uS", "-N3", "/dev/sda"});
    EXPECT_EQ(r.out, "/dev/sda3     1333332    1353331      20000 83 Linux\n");

    EXPECT_EQ(ReadRow(a, 1, "/dev/sda"), (Row{530082, 2048, 0xfd}));
    EXPECT_EQ(ReadRow(a, 1, "sda"), (Row{530082, 2048, 0xfd}));
    EXPECT_EQ(ReadRow(a, 2, "/dev/sda"), (Row{100000, 532130, 0x82}));
    EXPECT_EQ(ReadRow(a, 3, "sda"), (Row{20000, 1333332, 0x83}));
    // Not in the table: nothing printed; outputs untouched.
    EXPECT_EQ(ReadRow(a, 4, "sda"), (Row{-1, 7, 7}));
    // No such disk.
    EXPECT_EQ(ReadRow(a, 1, "sdb"), (Row{-1, 7, 7}));

    std::vector<std::vector<std::string>> calls = a.ToolCalls("/sbin/sfdisk");
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[1], (std::vector<std::string>{"/sbin/sfdisk", "-l", "-uS", "-N1", "/dev/sda"}));
    EXPECT_EQ(calls[2], (std::vector<std::string>{"/sbin/sfdisk", "-l", "-uS", "-N1", "/dev/sda"}));

    // Bad arguments never start the tool.
    size_t before = a.ToolCalls("/sbin/sfdisk").size();
    EXPECT_EQ(ReadRow(a, 0, "sda"), (Row{-1, 7, 7}));
    EXPECT_EQ(ReadRow(a, -1, "sda"), (Row{-1, 7, 7}));
    EXPECT_EQ(ReadRow(a, 1, nullptr), (Row{-1, 7, 7}));
    EXPECT_EQ(a.ToolCalls("/sbin/sfdisk").size(), before);

    // Null outputs are allowed.
    EXPECT_EQ(a.Call([] { return RCPartitionConfigs(2, "sda", nullptr, nullptr) == 100000 ? 0 : 1; }), 0);
}

TEST_F(SystemPartition, RowParsing) {
    struct Case {
        const char* out;
        int exit;
        Row row;
        const char* note;
    } cases[] = {
        {"", 0, {-1, 7, 7}, "no output"},
        {"/dev/sda1 2048 532129 530082 fd\n", 0, {-1, 7, 7}, "line ends after the type"},
        {"/dev/sda1 2048 532129 530082 fd", 0, {-1, 7, 7}, "output ends after the type"},
        {"/dev/sda1 2048 532129 530082\n", 0, {-1, 7, 7}, "four fields"},
        {"/dev/sda1 2048\n", 0, {-1, 7, 7}, "two fields"},
        {"\n/dev/sda1 2048 532129 530082 fd Linux\n", 0, {-1, 7, 7}, "first line empty"},
        {"/dev/sda1 2048 532129 530082 fd Linux raid autodetect\n", 0, {530082, 2048, 0xfd}, "row"},
        {"/dev/sda1\t2048\t532129\t530082\tfd\tLinux\n", 0, {530082, 2048, 0xfd}, "tabs"},
        {"   /dev/sda1    2048  532129   530082  83   Linux\n", 0, {530082, 2048, 0x83}, "runs of blanks"},
        {"/dev/sda1 2048 532129 530082 fd \n", 0, {530082, 2048, 0xfd}, "blank after the type"},
        {"/dev/sda1 2048 532129 530082 fd Linux\n", 1, {530082, 2048, 0xfd}, "exit status ignored"},
        {"/dev/sda1 2048 532129 530082 fd Linux\n/dev/sda1 1 2 3 4 x\n", 0, {530082, 2048, 0xfd},
         "first row only"},
        {"/dev/sda1 x2048 1 zz qq Linux\n", 0, {0, 0, 0}, "garbage numbers read as 0"},
        {"/dev/sda1 2048 1 -5 fd Linux\n", 0, {-5, 2048, 0xfd}, "negative size"},
        {"/dev/sda1 2048 1 530082k 0x1Fg Linux\n", 0, {530082, 2048, 0x1f}, "numbers end at a non-digit"},
        {"/dev/sda1 \r 9 \v 7 fd\n", 0, {0, 0, 0x7}, "other white space is a field of its own"},
        {"/dev/sda1 1 2 3 \f c Linux\n", 0, {3, 1, 0}, "a type field of other white space"},
    };
    for (const Case& c : cases) {
        a.SetTool("/sbin/sfdisk", c.exit, c.out);
        EXPECT_EQ(ReadRow(a, 1, "/dev/sda"), c.row) << c.note;
    }

    // A row longer than the 256-byte line: the first 255 bytes are the row.
    std::string longRow = "/dev/sda1 2048 532129 530082 fd " + std::string(400, 'x') + "\n";
    a.SetTool("/sbin/sfdisk", 0, longRow);
    EXPECT_EQ(ReadRow(a, 1, "sda"), (Row{530082, 2048, 0xfd}));
    std::string cutAtType = std::string(237, ' ') + "/dev/sda1 2 3 4 fdfd Linux\n";
    a.SetTool("/sbin/sfdisk", 0, cutAtType);  // byte 255 is inside the type field
    EXPECT_EQ(ReadRow(a, 1, "sda").size, -1);
}

TEST_F(SystemPartition, CapacityOfTheFirstDiskLayouts) {
    AddDisk();
    struct Case {
        const char* note;
        std::vector<Part> parts;
        int64_t largest;           // largest extract size that fits
        const char* log;           // a record of the check (or null)
    } cases[] = {
        {"old layout 1, partition 3 far enough: resized capacity",
         {{2048, 530082, "fd"}, {532130, 100000, "82"}, {1333332, 20000, "fd"}}, 361431 - 10240, nullptr},
        {"old layout 2", {{2048, 273042, "fd"}, {275090, 100000, "82"}, {1333332, 20000, "fd"}},
         361431 - 10240, nullptr},
        {"partition 3 at 1333331: not resizable",
         {{2048, 530082, "fd"}, {532130, 100000, "82"}, {1333331, 20000, "fd"}}, 265041 - 10240,
         "System Partition is not resizeable. (1333331)"},
        {"unknown layout: half the sectors, rounded down",
         {{2048, 530083, "fd"}, {532131, 100000, "82"}, {1333332, 20000, "fd"}}, 265041 - 10240, nullptr},
        {"no partition 3", {{2048, 530082, "fd"}}, 265041 - 10240, "RCPartitionConfigs(/dev/sda3) failed"},
        {"large partition 1", {{2048, 1200000, "fd"}}, 600000 - 10240, "RCPartitionConfigs(/dev/sda3) failed"},
    };
    for (const Case& c : cases) {
        Partition(c.parts);
        NewMessages();
        EXPECT_EQ(SpaceCheck(c.largest), 1) << c.note;
        std::vector<std::string> msgs = NewMessages();
        if (c.log) {
            EXPECT_TRUE(Contains(msgs, c.log)) << c.note << " " << Join(msgs);
        }
        EXPECT_EQ(SpaceCheck(c.largest + 1), 0) << c.note;
        int64_t capacity = c.largest + 10240;
        EXPECT_TRUE(Contains(NewMessages(), "System Partition is not sufficient. (" + std::to_string(capacity) +
                                                " < " + std::to_string(capacity + 1) + ")"))
            << c.note;
    }

    // The layout test alone.
    Partition({{2048, 530082, "fd"}, {532130, 100000, "82"}, {1333332, 20000, "fd"}});
    EXPECT_EQ(a.Call([] {
        return UPDTIsSystemPartitionResizable(530082) * 100 + UPDTIsSystemPartitionResizable(273042) * 10 +
               UPDTIsSystemPartitionResizable(530083);
    }), 110);
}

TEST_F(SystemPartition, UnmeasurablePartitionIsNotEnough) {
    // No first disk at all: sfdisk prints nothing.
    NewMessages();
    EXPECT_EQ(SpaceCheck(0), 0);
    EXPECT_TRUE(Contains(NewMessages(), "RCPartitionConfigs(/dev/sda1) failed"));
    // A row that ends after its type id.
    a.SetTool("/sbin/sfdisk", 0, "/dev/sda1 2048 532129 530082 fd\n");
    EXPECT_EQ(SpaceCheck(0), 0);
    EXPECT_TRUE(Contains(NewMessages(), "RCPartitionConfigs(/dev/sda1) failed"));
}

TEST_F(RaidSystemPartition, TwoGibibyteDeviceEdge) {
    a.AddBlockDevice("/dev/md0", 2048, "");
    // 2097152 KB: exactly the need of an extract size of 2086912 KB.
    EXPECT_EQ(SpaceCheck(2086912), 1);
    NewMessages();
    EXPECT_EQ(SpaceCheck(2086913), 0);
    EXPECT_TRUE(Contains(NewMessages(), "System Partition is not sufficient. (2097152 < 2097153)"));
    // Huge sizes from a patch do not wrap around.
    EXPECT_EQ(SpaceCheck(INT64_MAX), 0);
    // The first disk is not looked at on RAID models.
    EXPECT_TRUE(a.ToolCalls("/sbin/sfdisk").empty());
}

TEST_F(RaidSystemPartition, UnmeasurableDevice) {
    NewMessages();
    EXPECT_EQ(SpaceCheck(0), 0);
    EXPECT_TRUE(Contains(NewMessages(), "Failed to open [/dev/md0]"));
    a.WriteFile("/dev/md0", std::string(4096, 'x'));  // not a block device
    EXPECT_EQ(SpaceCheck(0), 0);
    EXPECT_TRUE(Contains(NewMessages(), "Failed to ioctl get size [BLKGETSIZE64]"));
}

}  // namespace
