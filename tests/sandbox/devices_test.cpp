// Disks of the appliance, and that nothing of an appliance stays on the host.
#include <signal.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "sandbox/appliance.h"

namespace {

using sandbox::Appliance;

// Reads the mount table of the test process's own namespace, which is compared before and after an
// appliance lives.
std::string HostMounts() {
    std::ifstream in("/proc/self/mounts");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Sorting the listing makes two listings comparable. Because stderr is discarded, a failing
// losetup gives empty text.
std::string HostLoops() {
    FILE* p = ::popen("losetup -a 2>/dev/null | sort", "r");
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

// The backing files of the given loop devices as "losetup -a" shows them;
// they carry the appliance's unique tag, unlike the device names, which
// parallel tests reuse at once.
std::vector<std::string> BackingFiles(const std::vector<std::string>& devices) {
    std::vector<std::string> files;
    std::istringstream in(HostLoops());
    for (std::string line; std::getline(in, line);) {
        for (const auto& d : devices) {
            // Matching "DEVICE:" at the line start keeps /dev/loop1 from also matching
            // /dev/loop10.
            if (line.rfind(d + ":", 0) != 0) continue;
            size_t open = line.rfind('(');
            // Keeps the text from the last '(' on, the parenthesised backing path: a line ending
            // in "(/x/img)" yields "(/x/img)".
            if (open != std::string::npos) files.push_back(line.substr(open));
        }
    }
    return files;
}

// Returns the given backing entries still in a fresh listing, separated by spaces. Empty means all
// were detached; otherwise the failure message names what is left.
std::string StillAttached(const std::vector<std::string>& backing) {
    std::string now = HostLoops(), left;
    for (const auto& b : backing)
        if (now.find(b) != std::string::npos) left += b + " ";
    return left;
}

TEST(ApplianceDisks, BootPartitionsAreExt2OnLoopDevicesReachableBeforeAndAfter) {
    Appliance a;
    a.AddBootPartitions(8);
    // There is one loop device for each of orvaboot1 and orvaboot2.
    EXPECT_EQ(a.LoopDevices().size(), 2u);
    EXPECT_EQ(a.Run({"/usr/bin/stat", "-c", "%F", "/dev/orvaboot1", "/dev/orvaboot2"}).out,
              "block special file\nblock special file\n");
    a.WriteBootFile(2, "zImage", "old kernel");
    EXPECT_EQ(a.ListBootFiles(2), std::vector<std::string>{"zImage"});
    EXPECT_TRUE(a.ListBootFiles(1).empty());
    // The program under test mounts it the way the boot lock does.
    sandbox::Result r = a.Run({"/bin/sh", "-c",
                               "mkdir -p /tmp/bootmnt && mount -t ext2 /dev/orvaboot2 /tmp/bootmnt && "
                               "cat /tmp/bootmnt/zImage && echo new > /tmp/bootmnt/rd.gz && umount /tmp/bootmnt"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "old kernel");
    // A file written through the mount inside the appliance is read back by ReadBootFile, so both
    // reach the same device.
    EXPECT_EQ(a.ReadBootFile(2, "rd.gz"), "new\n");
    a.RemoveBootFile(2, "zImage");
    EXPECT_EQ(a.ListBootFiles(2), std::vector<std::string>{"rd.gz"});
    // Inspection leaves no mount behind in the appliance.
    EXPECT_EQ(a.Run({"/bin/grep", "-c", "orvaboot", "/proc/mounts"}).out, "0\n");
    // Only the appliance sees the loop devices' nodes and mounts.
    EXPECT_EQ(HostMounts().find("orvaboot"), std::string::npos);
}

TEST(ApplianceDisks, VolumesHaveTheChosenSize) {
    Appliance a;
    a.AddVolume("/volume1", 64ull << 20);
    a.AddVolume("/volume2", 8ull << 20, sandbox::VolumeFs::kTmpfs);
    auto free_mb = [&](const char* path) {
        return a.Call([path] {
            struct statvfs s;
            if (::statvfs(path, &s) < 0) return 255;
            // f_bavail times f_frsize is the free bytes available; shifting right by 20 gives
            // whole MiB, so the 8 MiB tmpfs gives 8. A statvfs failure returns 255.
            return static_cast<int>(s.f_bavail * s.f_frsize >> 20);
        });
    };
    int v1 = free_mb("/volume1");
    // The 40 to 64 range on the 64 MiB ext4 volume leaves room for the filesystem's own overhead.
    EXPECT_GE(v1, 40);
    EXPECT_LE(v1, 64);
    EXPECT_EQ(free_mb("/volume2"), 8);
    sandbox::Result r = a.Run({"/bin/sh", "-c", "grep -E ' /volume[12] ' /proc/mounts | cut -d' ' -f1-3"});
    // Inside the appliance the ext4 volume is mounted from /dev/md2.
    EXPECT_EQ(r.out, "/dev/md2 /volume1 ext4\ntmpfs /volume2 tmpfs\n");
    // Filling the volume fails as on a real disk.
    EXPECT_NE(a.Run({"/bin/dd", "if=/dev/zero", "of=/volume2/big", "bs=1M", "count=9"}).exit_code, 0);
}

TEST(ApplianceCleanup, NothingRemainsOnTheHostAfterDestruction) {
    const std::string mounts_before = HostMounts();
    std::vector<std::string> backing;
    {
        Appliance a;
        a.AddBootPartitions(4);
        a.AddVolume("/volume1", 16ull << 20);
        // This mount must be torn down by destruction alone.
        a.MountBoot(2, "/tmp/bootmnt");  // left mounted on purpose
        ASSERT_EQ(a.Run({"/bin/sh", "-c", "ipcmk -S 1 >/dev/null"}).exit_code, 0);
        backing = BackingFiles(a.LoopDevices());
        // Three backing files: two boot partitions and the ext4 volume.
        ASSERT_EQ(backing.size(), 3u);
        EXPECT_EQ(HostMounts(), mounts_before);
    }
    EXPECT_EQ(StillAttached(backing), "");
    EXPECT_EQ(HostMounts(), mounts_before);
    // std::system returns a wait status: 256 means grep exited with 1, finding no semaphore key
    // line in the host's list.
    EXPECT_EQ(std::system("ipcs -s | grep -q '^0x'"), 256 * 1) << "a semaphore set reached the host";
}

TEST(ApplianceCleanup, AKilledHarnessLeavesNothingBehind) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t harness = ::fork();
    ASSERT_GE(harness, 0);
    // The child builds the appliance, sends its loop device names through the pipe, then waits
    // until it is killed.
    if (harness == 0) {
        ::close(ready[0]);
        Appliance a;
        a.AddBootPartitions(4);
        a.AddVolume("/volume1", 16ull << 20);
        a.MountBoot(1, "/tmp/bootmnt");
        a.Run({"/bin/sh", "-c", "ipcmk -S 1"});
        std::string msg;
        for (const auto& l : a.LoopDevices()) msg += l + "\n";
        (void)!::write(ready[1], msg.data(), msg.size());
        ::close(ready[1]);
        // pause never returns into gtest, so the Appliance destructor never runs, and only the
        // kernel's own release can free the devices.
        for (;;) ::pause();
    }
    ::close(ready[1]);
    // The read loop reaches EOF only because the parent has closed its write end and the child has
    // closed its own.
    std::string loops;
    char buf[512];
    ssize_t n;
    while ((n = ::read(ready[0], buf, sizeof buf)) > 0) loops.append(buf, static_cast<size_t>(n));
    ::close(ready[0]);
    std::vector<std::string> devices;
    std::istringstream in(loops);
    for (std::string l; std::getline(in, l);) devices.push_back(l);
    // The backing files are read while the harness is still alive, because after the kill the
    // device names may be reused.
    std::vector<std::string> backing = BackingFiles(devices);
    ASSERT_EQ(backing.size(), 3u) << loops;
    ::kill(harness, SIGKILL);
    ::waitpid(harness, nullptr, 0);
    // The kernel releases the appliance shortly after its first process dies.
    std::string left;
    // Release happens asynchronously, so the listing is polled every 50 ms for up to 10 seconds.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        left = StillAttached(backing);
    } while (!left.empty() && std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(left, "");
    EXPECT_EQ(HostMounts().find("orvaboot"), std::string::npos);
}

}  // namespace
