// The disk recorder of the power-cut simulator: what file systems on the
// appliance's loop devices write and flush reaches it, in order, and the
// disks rebuilt from its log hold what was flushed and lose what was not.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "sandbox/appliance.h"

namespace {

using sandbox::DiskEvent;

// A text that names itself, long enough to be found in an image only where
// it was written, and short enough to fit one block of the boot partitions
// (1 KiB): the blocks of a longer file need not lie side by side, so its
// text would not be found whole in the image.
std::string Marker(const std::string& name) {
    std::string text;
    while (text.size() < 900) text += "<" + name + " power cut marker>";
    return text + "\n";
}

bool Holds(const std::string& image, const std::string& text) { return image.find(text) != std::string::npos; }

int Flushes(const std::vector<DiskEvent>& log, const std::string& disk) {
    int n = 0;
    for (const DiskEvent& e : log) n += e.flush && e.disk == disk;
    return n;
}

class DiskRecorder : public testing::Test {
protected:
    DiskRecorder() : a(Opts()) {
        a.AddBootPartitions();
        a.AddVolume("/volume1", 32ull << 20);
        EXPECT_EQ(a.Run({"/bin/sync"}).exit_code, 0);
        a.MarkDisks();
    }
    static sandbox::Options Opts() {
        sandbox::Options o;
        o.record_disk_writes = true;
        return o;
    }
    sandbox::Appliance a;
};

// An fsync of a file on the ext4 volume is a flush of the volume's device,
// and the data written before it is kept by the flush.
TEST_F(DiskRecorder, FsyncOfAFileReachesItAsAFlush) {
    a.WriteFile("/volume1/one", Marker("one"));
    ASSERT_EQ(a.Run({"/bin/sync", "/volume1/one"}).exit_code, 0);
    const std::vector<DiskEvent> log = a.DiskLog();
    EXPECT_GE(Flushes(log, "md2"), 1);
    EXPECT_EQ(Flushes(log, "orvaboot1"), 0);
    const auto bases = a.DiskBases();
    ASSERT_TRUE(bases.contains("md2"));
    EXPECT_FALSE(Holds(bases.at("md2"), Marker("one")));
    EXPECT_TRUE(Holds(sandbox::DisksAt(bases, log, log.size()).at("md2"), Marker("one")));
}

// sync(2) flushes every disk: the boot partition's file is kept.
TEST_F(DiskRecorder, SyncFlushesTheBootPartition) {
    a.MountBoot(1, "/mnt/boot1");
    a.WriteFile("/mnt/boot1/kept", Marker("kept"));
    ASSERT_EQ(a.Run({"/bin/sync"}).exit_code, 0);
    const std::vector<DiskEvent> log = a.DiskLog();
    a.UnmountBoot("/mnt/boot1");
    EXPECT_GE(Flushes(log, "orvaboot1"), 1);
    EXPECT_TRUE(Holds(sandbox::DisksAt(a.DiskBases(), log, log.size()).at("orvaboot1"), Marker("kept")));
}

// A disk keeps the writes up to its own last flush before the cut; a flush
// of another disk keeps nothing of it; kept unflushed, every write before
// the cut is there.
TEST(DisksAt, EachDiskKeepsWhatItsLastFlushCovers) {
    const std::map<std::string, std::string> bases = {{"a", "...."}, {"b", "...."}};
    const std::vector<DiskEvent> log = {
        {false, "a", 0, "1"}, {true, "a", 0, ""}, {false, "a", 1, "2"}, {false, "b", 0, "x"},
        {true, "b", 0, ""},   {false, "a", 2, "3"}, {true, "a", 0, ""}, {false, "a", 3, "4"},
    };
    struct Case {
        size_t end;
        bool keepUnflushed;
        std::string a, b;
    };
    const Case cases[] = {
        {0, false, "....", "...."}, {1, false, "....", "...."}, {2, false, "1...", "...."},
        {4, false, "1...", "...."}, {5, false, "1...", "x..."}, {7, false, "123.", "x..."},
        {8, false, "123.", "x..."}, {4, true, "12..", "x..."},  {8, true, "1234", "x..."},
    };
    for (const Case& c : cases) {
        const auto disks = sandbox::DisksAt(bases, log, c.end, c.keepUnflushed);
        EXPECT_EQ(disks.at("a"), c.a) << c.end << " " << c.keepUnflushed;
        EXPECT_EQ(disks.at("b"), c.b) << c.end << " " << c.keepUnflushed;
    }
}

// Frozen, the disks take no more writes or flushes: a file written and
// synced after the freeze is not on the rebuilt volume, which a fresh
// appliance repairs and mounts with the file synced before it.
TEST_F(DiskRecorder, FrozenDisksDropWritesAndTheRebuiltVolumeMounts) {
    a.WriteFile("/volume1/before", Marker("before"));
    ASSERT_EQ(a.Run({"/bin/sync"}).exit_code, 0);
    a.FreezeDisks(0);
    const size_t frozenAt = a.DiskLog().size();
    a.WriteFile("/volume1/after", Marker("after"));
    ASSERT_EQ(a.Run({"/bin/sync"}).exit_code, 0);
    const std::vector<DiskEvent> log = a.DiskLog();
    EXPECT_EQ(log.size(), frozenAt);
    sandbox::Options o;
    o.disk_images = sandbox::DisksAt(a.DiskBases(), log, log.size());
    sandbox::Appliance after(o);
    after.AddVolume("/volume1", 32ull << 20);
    ASSERT_TRUE(after.RepairResults().contains("md2"));
    EXPECT_LT(after.RepairResults().at("md2").exit_code, 4) << after.RepairResults().at("md2").out;
    EXPECT_EQ(after.ReadFile("/volume1/before"), Marker("before"));
    EXPECT_FALSE(after.Exists("/volume1/after"));
}

// Frozen after a number of writes: exactly that many are logged.
TEST_F(DiskRecorder, FreezesAfterTheGivenNumberOfWrites) {
    a.FreezeDisks(3);
    a.WriteFile("/volume1/some", Marker("some"));
    ASSERT_EQ(a.Run({"/bin/sync"}).exit_code, 0);
    int writes = 0;
    for (const DiskEvent& e : a.DiskLog()) writes += !e.flush;
    EXPECT_EQ(writes, 3);
}

}  // namespace
