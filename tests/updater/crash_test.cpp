// A full update killed with SIGKILL at every step, then run again at once
// from the same patch folder, as an operator would: the second run must
// complete as a first run would. The steps are every program the update
// starts (a wrapper in place of each tool kills the updater when its turn
// comes), every progress record it writes (the recorder kills it), and
// points inside the decompression of the payload.
//
// Between the two runs: nothing the killed run started is still running,
// and a backup of the boot images, where there is one, is whole.
//
// Each kill point gets an appliance of its own. The points are shared out
// among worker processes, so the five-second settle time of every run is
// waited for side by side; a worker stops at the first point that the run
// never reaches (the run then ends by itself), so the number of steps is not
// written down anywhere and follows the update as it changes.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "orva_boot.h"
#include "sandbox/appliance.h"
#include "support/boot_state.h"
#include "support/kill_points.h"
#include "support/update_checks.h"

namespace {

using orva::test::kOldImages;
using kill_points::Inspect;
using kill_points::Kind;
using kill_points::Names;
using kill_points::Outcome;
using kill_points::Point;
using kill_points::Read;
using orva::test::RecoveryCopyProblem;

constexpr const char* kUpdater = UPDATER_BINARY;
constexpr const char* kVolume = "/volume1";

class Scene {
public:
    Scene() {
        a.AddBootPartitions();
        for (const auto& [name, content] : kOldImages) a.WriteBootFile(2, name, content);
        a.AddVolume(kVolume, 64ull << 20);
        a.AddBlockDevice("/dev/md0", 16, "ext4");
        // Large enough that the decompression takes a while.
        patch_.updater_from_host = kUpdater;
        patch_.payload.push_back({"usr/share/big.bin", std::string(3 << 20, 'b')});
        patch_.extractsize = 4096;
        patch_.checksum_names = {"zImage", "rd.gz", "grub_cksum.orva", "hda1.tgz", "updater", "VERSION"};
        const std::string dir = kill_points::CopyOfPatch(a, "default", [&] { return a.BuildPatch(patch_); });
        dir_ = dir;
        static long long tarSize = -1;
        if (tarSize < 0) {
            sandbox::Result r = a.Run({"/bin/sh", "-c", "xz -cd '" + dir + "/hda1.tgz' | wc -c"});
            tarSize = std::atoll(r.out.c_str());
        }
        stagedTarSize_ = tarSize;
        kill_points::InstallWrappers(a);
    }

    // Runs the update; with the kill point armed it is expected to die.
    // Returns the exit code, or 128 + the signal.
    int Update(const Point* kill) { return kill_points::RunKilledAt(a, kill, dir_ + "/updater", {}); }

    // Between the runs: nothing the dead run started runs on (the appliance
    // has no process but its init and the caller, waited for up to one
    // seconds); a backup of the boot images, where there is one, holds the
    // old images whole; the recovery copy, where there is one, verifies.
    std::vector<std::string> KilledRunProblems() {
        return Inspect(a, [] { return kill_points::KilledRunProblems(kVolume); });
    }

    // What a completed update leaves: the final record, the new images
    // verified on the second boot partition, the payload staged with a
    // record that matches it, no backup folder, nothing mounted, the boot
    // lock free, a recovery copy that verifies.
    std::vector<std::string> CompletedProblems() {
        std::vector<std::string> p;
        const progress_test::Records records = progress_test::ReadRecords(a);
        if (records.empty() || records.back() != std::make_pair('R', 0))
            p.push_back("last record is not R 0: " + progress_test::Show(records));
        const std::map<std::string, std::string> images = {
            {"zImage", patch_.zimage}, {"rd.gz", patch_.rd_gz}, {"grub_cksum.orva", patch_.grub_cksum}};
        const long long tarSize = stagedTarSize_;
        for (std::string& problem : Inspect(a, [&] {
                 std::vector<std::string> q = orva::test::CompletedUpdateProblems(kVolume, images);
                 std::istringstream record(Read(std::string(kVolume) + "/checksum.orva"));
                 std::string crc, size, name;
                 record >> crc >> size >> name;
                 struct stat st {};
                 const std::string tar = std::string(kVolume) + "/OrvaUpgrade.tar";
                 if (name != "OrvaUpgrade.tar" || ::stat(tar.c_str(), &st) != 0 || st.st_size != tarSize)
                     q.push_back("the record does not name the whole decompressed payload: " + name);
                 return q;
             }))
            p.push_back(std::move(problem));
        return p;
    }

    sandbox::Appliance a;

private:
    sandbox::PatchSpec patch_;
    std::string dir_;
    long long stagedTarSize_ = 0;
};

// One kill point: the killed run, the checks between the runs, the second
// run and what it must leave.
Outcome Check(const Point& point) {
    Outcome o;
    Scene s;
    const int killed = s.Update(&point);
    if (killed != 128 + SIGKILL) {
        o.reached = false;
        if (killed != 0) o.problems.push_back("run not killed ended with " + std::to_string(killed));
        return o;
    }
    for (std::string& p : s.KilledRunProblems()) o.problems.push_back(std::move(p));

    const int again = s.Update(nullptr);
    if (again != 0)
        o.problems.push_back("the second run ended with " + std::to_string(again) + ": " +
                             s.a.ReadFile("/tmp/updater.out"));
    for (std::string& p : s.CompletedProblems()) o.problems.push_back(std::move(p));
    return o;
}

void ExpectAllKillPointsRecover(Kind kind, int first, int stride, int workers, int minCovered) {
    int covered = 0;
    const std::vector<std::string> problems = kill_points::RunWorkers(
        [kind](int n) { return Point{kind, n}; }, Check, first, stride, workers, kill_points::kLimit, &covered);
    for (const std::string& p : problems) ADD_FAILURE() << p;
    // The runs were really killed at many steps.
    EXPECT_GE(covered, minCovered);
    std::printf("kill points covered: %d\n", covered);
}

// Every program start and every progress record. Each kind is shared out
// among shards (by the remainder of the point's number), tests of their own
// that run side by side, each with a few workers.
constexpr int kProgramShards = 5;
constexpr int kRecordShards = 2;

class ProgramStarts : public testing::TestWithParam<int> {};
TEST_P(ProgramStarts, KilledAtEachStart) {
    ExpectAllKillPointsRecover(Kind::kProgramStart, GetParam() + 1, kProgramShards, 3, 6);
}
INSTANTIATE_TEST_SUITE_P(Crash, ProgramStarts, testing::Range(0, kProgramShards));

class ProgressRecords : public testing::TestWithParam<int> {};
TEST_P(ProgressRecords, KilledAtEachRecord) {
    ExpectAllKillPointsRecover(Kind::kProgressRecord, GetParam() + 1, kRecordShards, 3, 6);
}
INSTANTIATE_TEST_SUITE_P(Crash, ProgressRecords, testing::Range(0, kRecordShards));

// Inside the decompression: after its first bytes, a part and nearly all of
// the output (a little over 3 MiB in all), side by side.
TEST(Crash, KilledInsideTheDecompression) {
    static const int kBytes[] = {4096, 1 << 20, (3 << 20) - 4096};
    int covered = 0;
    const std::vector<std::string> problems = kill_points::RunWorkers(
        [](int n) { return Point{Kind::kInsideDecompression, kBytes[n - 1]}; }, Check, 1, 1, 3, 3, &covered);
    for (const std::string& p : problems) ADD_FAILURE() << p;
    EXPECT_EQ(covered, 3);
}

}  // namespace
