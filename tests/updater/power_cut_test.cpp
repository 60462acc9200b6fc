// A full update cut by a power failure, then the appliance started again
// from what its disks held and the same update run once more, as an
// operator would.
//
// The disks (boot partitions, data volume, system disk) are loop devices
// over images served by the sandbox's disk recorder, which logs every write
// and flush the loop driver sends. A reference update is recorded once (for
// a whole CTest run by the fixture case PowerCutReference.Record, which the
// shards read); the disks after a cut are rebuilt from its base images and
// log: at every flush (each disk keeps what it had flushed), and at some
// writes between flushes with the unflushed writes before them kept too;
// around the two renames that make a copy count as whole (the backup folder
// of the boot images, the recovery copy on the system disk), at every write.
// A few cuts freeze a fresh run instead (sync(2) is system-wide, so a second
// run does not meet the same flushes at the same moments).
//
// After each cut, on the rebuilt disks, repaired by e2fsck as a boot would:
// - a whole set of boot images exists: the old set on the boot partition,
//   the new set there matching its checksum file, or the old set in the
//   backup folder that a restore reads;
// - no record says done for data that is not there: a payload checksum
//   record on the volume matches its payload; the recovery copy on the
//   system disk verifies or is absent;
// - the update run again completes as a first run would.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "orva_boot.h"
#include "progress_recorder.h"
#include "sandbox/appliance.h"
#include "support/boot_state.h"
#include "support/update_checks.h"
#include "support/workers.h"

namespace {

using orva::test::kOldImages;
constexpr const char* kUpdater = UPDATER_BINARY;
constexpr const char* kVolume = "/volume1";
constexpr const char* kMarks = "/tmp/power-cut.marks";

using Disks = std::map<std::string, std::string>;
using orva::test::Inspect;
using orva::test::Read;
using orva::test::RecoveryCopyProblem;

std::map<std::string, std::string> Files(const std::string& dir) {
    std::map<std::string, std::string> files;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != ".." && name != "lost+found") files[name] = Read(dir + "/" + name);
        }
        ::closedir(d);
    }
    return files;
}

// The patch and the new boot images it brings.
sandbox::PatchSpec Patch() {
    sandbox::PatchSpec patch;
    patch.updater_from_host = kUpdater;
    patch.payload.push_back({"usr/share/big.bin", std::string(1 << 20, 'b')});
    patch.extractsize = 2048;
    patch.checksum_names = {"zImage", "rd.gz", "grub_cksum.orva", "hda1.tgz", "updater", "VERSION"};
    return patch;
}

// An appliance with the disks of the update: fresh ones (the old images on
// the second boot partition, the patch on the volume), recorded; or the
// disks a cut left.
class Scene {
public:
    explicit Scene(const Disks* disks = nullptr) : a(Opts(disks)) {
        a.AddBootPartitions();
        a.AddVolume(kVolume, 64ull << 20);
        a.AddBlockDevice("/dev/md0", 16, "ext4");
        dir_ = Patch().dir;
        if (disks != nullptr) return;
        for (const auto& [name, content] : kOldImages) a.WriteBootFile(2, name, content);
        a.BuildPatch(Patch());
        if (a.Run({"/bin/sync"}).exit_code != 0) throw std::runtime_error("sync before the mark");
        a.MarkDisks();
    }

    // Runs the update; with marks, notes the recorder's log length at each
    // progress record ("letter value events"); with a freeze record, at
    // that record the volume's journal is committed (as its timer or any
    // fsync on it would) and the disks freeze at once.
    int Update(bool marks, std::pair<char, int> freezeAt = {0, 0}) {
        progress_test::RecordHook hook;
        if (freezeAt.first != 0) {
            hook = [freezeAt](char letter, int value) {
                if (std::make_pair(letter, value) != freezeAt) return;
                const int dir = ::open(kVolume, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                if (dir >= 0) {
                    ::fsync(dir);
                    ::close(dir);
                }
                std::ofstream("/run/orva-sandbox/disks/.control") << "freeze 0\n";
            };
        } else if (marks) {
            hook = [](char letter, int value) {
                std::ifstream status("/run/orva-sandbox/disks/.control");
                std::string word;
                long writes = 0, flushes = 0;
                status >> word >> writes >> word >> flushes;
                std::ofstream(kMarks, std::ios::app) << letter << " " << value << " " << writes + flushes << "\n";
            };
        }
        const std::string exe = dir_ + "/updater";
        return a.Call([&] {
            return progress_test::WithRecorder([&] { return progress_test::Exec(exe, {exe}, "/"); }, hook);
        });
    }

    // The e2fsck runs that could not repair a disk.
    std::vector<std::string> RepairProblems() {
        std::vector<std::string> p;
        for (const auto& [disk, r] : a.RepairResults())
            if (!r.exited || r.exit_code >= 4)
                p.push_back("e2fsck of " + disk + " ended with " + std::to_string(r.exit_code) + ": " + r.out + r.err);
        return p;
    }

    // What the disks hold after a cut.
    std::vector<std::string> CutProblems() {
        const sandbox::PatchSpec patch = Patch();
        return Inspect(a, [&] {
            std::vector<std::string> q;
            std::map<std::string, std::string> boot;
            bool verifies = false;
            if (ORVABootMountPartition2() != 0) {
                q.push_back("boot partition cannot be mounted");
            } else {
                boot = Files("/tmp/bootmnt");
                verifies = ORVABootVerifyPatch("/tmp/bootmnt") == 0;
                ORVABootUnmount();
            }
            bool oldWhole = true, newWhole = verifies;
            for (const auto& [name, content] : kOldImages)
                oldWhole = oldWhole && boot.contains(name) && boot[name] == content;
            for (const auto& [name, content] : std::map<std::string, std::string>{
                     {"zImage", patch.zimage}, {"rd.gz", patch.rd_gz}, {"grub_cksum.orva", patch.grub_cksum}})
                newWhole = newWhole && boot.contains(name) && boot[name] == content;
            const std::string backup = std::string(kVolume) + "/orvab@ckup";
            const bool backupWhole = Files(backup) == kOldImages;
            if (!oldWhole && !newWhole && !backupWhole) {
                std::string names;
                for (const auto& [name, content] : boot) names += " " + name + "(" + std::to_string(content.size()) + ")";
                q.push_back("no whole set of boot images: boot partition holds" + names);
            }
            const std::string record = std::string(kVolume) + "/checksum.orva";
            if (::access(record.c_str(), F_OK) == 0 && ORVABootChecksumVerify(kVolume) != ORVA_CKSUM_OK)
                q.push_back("the payload's checksum record does not match (" +
                            std::to_string(Read(record).size()) + " bytes): " + Read(record));
            if (std::string r = RecoveryCopyProblem(); !r.empty()) q.push_back(r);
            return q;
        });
    }

    // What a completed update leaves (as after a kill).
    std::vector<std::string> CompletedProblems() {
        std::vector<std::string> p;
        const progress_test::Records records = progress_test::ReadRecords(a);
        if (records.empty() || records.back() != std::make_pair('R', 0))
            p.push_back("last record is not R 0: " + progress_test::Show(records));
        const sandbox::PatchSpec patch = Patch();
        const std::map<std::string, std::string> images = {
            {"zImage", patch.zimage}, {"rd.gz", patch.rd_gz}, {"grub_cksum.orva", patch.grub_cksum}};
        for (std::string& problem : Inspect(a, [&] { return orva::test::CompletedUpdateProblems(kVolume, images); }))
            p.push_back(std::move(problem));
        return p;
    }

    // The progress records of the recorded run with the recorder's log
    // length at each.
    std::vector<std::pair<std::string, size_t>> Marks() {
        std::vector<std::pair<std::string, size_t>> marks;
        std::istringstream in(a.Exists(kMarks) ? a.ReadFile(kMarks) : "");
        char letter;
        int value;
        size_t at;
        while (in >> letter >> value >> at) marks.emplace_back(std::string(1, letter) + " " + std::to_string(value), at);
        return marks;
    }

    sandbox::Appliance a;

private:
    static sandbox::Options Opts(const Disks* disks) {
        sandbox::Options o;
        if (disks != nullptr)
            o.disk_images = *disks;
        else
            o.record_disk_writes = true;
        return o;
    }

    std::string dir_;
};

// One cut: the disks it left, what they hold, and, with rerun, the run on
// them.
std::vector<std::string> CheckCut(const Disks& disks, bool rerun = true) {
    Scene s(&disks);
    std::vector<std::string> p = s.RepairProblems();
    for (std::string& q : s.CutProblems()) p.push_back(std::move(q));
    if (!rerun) return p;
    const int again = s.Update(false);
    if (again != 0)
        p.push_back("the run after the cut ended with " + std::to_string(again) + ": " + s.a.ReadFile("/tmp/updater.out"));
    for (std::string& q : s.CompletedProblems()) p.push_back(std::move(q));
    return p;
}

// The recorded reference update.
struct Reference {
    Disks bases;
    std::vector<sandbox::DiskEvent> log;
    std::vector<std::pair<std::string, size_t>> marks;
    int exit = -1;
    std::string problems;

    // The last progress record written before the log reached end.
    std::string RecordBefore(size_t end) const {
        std::string last = "(before the first record)";
        for (const auto& [record, at] : marks)
            if (at <= end) last = record;
        return last;
    }

    // The log length at the first mark of record (e.g. "P 40"); the log's
    // end when there is none.
    size_t At(const std::string& record) const {
        for (const auto& [r, at] : marks)
            if (r == record) return at;
        return log.size();
    }

    void Save(const std::string& dir) const;
    static Reference Load(const std::string& dir);
};

// A reference kept in a folder: the base image of each disk ("<name>.img",
// sparse), the log ("log": per event its kind, disk, offset and data), the
// marks ("marks": "letter value events" lines) and the outcome ("outcome":
// the exit code, then the problems found).
void PutNumber(std::string& out, uint64_t n) { out.append(reinterpret_cast<const char*>(&n), sizeof n); }

void PutText(std::string& out, const std::string& text) {
    PutNumber(out, text.size());
    out += text;
}

uint64_t TakeNumber(const std::string& in, size_t& at) {
    uint64_t n = 0;
    if (at + sizeof n > in.size()) throw std::runtime_error("reference log cut short");
    std::memcpy(&n, in.data() + at, sizeof n);
    at += sizeof n;
    return n;
}

std::string TakeText(const std::string& in, size_t& at) {
    const uint64_t size = TakeNumber(in, at);
    if (at + size > in.size()) throw std::runtime_error("reference log cut short");
    std::string text = in.substr(at, size);
    at += size;
    return text;
}

void WriteWhole(const std::string& path, const std::string& content, bool sparse = false) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot create " + path);
    bool ok = ::ftruncate(fd, static_cast<off_t>(content.size())) == 0;
    constexpr size_t kBlock = 4096;
    for (size_t at = 0; ok && at < content.size(); at += kBlock) {
        const size_t n = std::min(kBlock, content.size() - at);
        const char* block = content.data() + at;
        if (sparse && std::all_of(block, block + n, [](char c) { return c == '\0'; })) continue;
        ok = ::pwrite(fd, block, n, static_cast<off_t>(at)) == static_cast<ssize_t>(n);
    }
    ok = ::close(fd) == 0 && ok;
    if (!ok) throw std::runtime_error("cannot write " + path);
}

void Reference::Save(const std::string& dir) const {
    // Made whole beside its place, then put there: a reader never meets a
    // part of one.
    const std::string part = dir + ".part";
    std::filesystem::remove_all(part);
    std::filesystem::create_directories(part);
    for (const auto& [disk, image] : bases) WriteWhole(part + "/" + disk + ".img", image, true);
    std::string text;
    for (const sandbox::DiskEvent& e : log) {
        PutNumber(text, e.flush ? 1 : 0);
        PutText(text, e.disk);
        PutNumber(text, e.offset);
        PutText(text, e.data);
    }
    WriteWhole(part + "/log", text);
    std::string lines;
    for (const auto& [record, at] : marks) lines += record + " " + std::to_string(at) + "\n";
    WriteWhole(part + "/marks", lines);
    WriteWhole(part + "/outcome", std::to_string(exit) + "\n" + problems);
    std::filesystem::remove_all(dir);
    std::filesystem::rename(part, dir);
}

Reference Reference::Load(const std::string& dir) {
    Reference r;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename();
        if (name.ends_with(".img")) r.bases[name.substr(0, name.size() - 4)] = Read(entry.path());
    }
    const std::string text = Read(dir + "/log");
    for (size_t at = 0; at < text.size();) {
        sandbox::DiskEvent e;
        e.flush = TakeNumber(text, at) != 0;
        e.disk = TakeText(text, at);
        e.offset = TakeNumber(text, at);
        e.data = TakeText(text, at);
        r.log.push_back(std::move(e));
    }
    std::istringstream lines(Read(dir + "/marks"));
    char letter;
    int value;
    size_t at;
    while (lines >> letter >> value >> at)
        r.marks.emplace_back(std::string(1, letter) + " " + std::to_string(value), at);
    std::istringstream outcome(Read(dir + "/outcome"));
    if (!(outcome >> r.exit)) throw std::runtime_error("no reference in " + dir);
    outcome.ignore(1);
    r.problems.assign(std::istreambuf_iterator<char>(outcome), {});
    return r;
}

Reference Record() {
    Reference r;
    Scene s;
    r.exit = s.Update(true);
    for (const std::string& p : s.CompletedProblems()) r.problems += p + "\n";
    r.bases = s.a.DiskBases();
    r.log = s.a.DiskLog();
    r.marks = s.Marks();
    return r;
}

// Where CTest has the fixture case keep the reference of its run; unset
// when the suite runs by hand.
const char* ReferenceFolder() { return std::getenv("POWER_CUT_REFERENCE"); }

// The reference of this run: the one the fixture case recorded, or, without
// one, recorded here once per process.
const Reference& TheReference() {
    static const Reference ref = [] {
        const char* dir = ReferenceFolder();
        return dir != nullptr ? Reference::Load(dir) : Record();
    }();
    return ref;
}

struct Cut {
    size_t end;  // events of the log kept (through a flush, or a write)
    bool keepUnflushed;
    std::string Name(const Reference& ref) const {
        const sandbox::DiskEvent& e = ref.log[end - 1];
        return std::string(keepUnflushed ? "write" : "flush") + " of " + e.disk + " at event " +
               std::to_string(end) + " (after " + ref.RecordBefore(end) + ")";
    }
};

// Every flush, and the middle write of every run of writes between two
// flushes (unflushed writes kept); a cut that leaves the same disks as an
// earlier one (a flush of a disk with nothing new to keep) is left out.
std::vector<Cut> Cuts(const Reference& ref) {
    std::vector<Cut> cuts;
    std::set<std::map<std::string, size_t>> seen;  // writes kept of each disk
    auto add = [&](size_t end, bool keepUnflushed) {
        std::map<std::string, size_t> writes, kept;
        for (size_t i = 0; i < end; ++i) {
            const sandbox::DiskEvent& e = ref.log[i];
            if (!e.flush) ++writes[e.disk];
            if (e.flush || keepUnflushed) kept[e.disk] = writes[e.disk];
        }
        if (seen.insert(kept).second) cuts.push_back({end, keepUnflushed});
    };
    size_t lastFlush = 0;
    for (size_t i = 0; i < ref.log.size(); ++i) {
        if (!ref.log[i].flush) continue;
        if (i > lastFlush + 1) add(lastFlush + (i - lastFlush + 1) / 2, true);
        add(i + 1, false);
        lastFlush = i + 1;
    }
    return cuts;
}

// Runs the checks of the given cuts in worker processes side by side; their
// problems, one per line.
std::vector<std::string> RunSideBySide(const std::vector<std::function<std::vector<std::string>()>>& jobs,
                                       int workers) {
    return orva::test::InWorkers(workers, [&](int w, const orva::test::Emit& emit) {
        for (size_t j = static_cast<size_t>(w); j < jobs.size(); j += static_cast<size_t>(workers)) {
            std::vector<std::string> p;
            try {
                p = jobs[j]();
            } catch (const std::exception& e) {
                p.push_back(std::string("sandbox: ") + e.what());
            }
            for (const std::string& line : p) emit(std::to_string(j) + "\t" + line);
        }
    });
}

// The cuts are shared out among shards (by their number's remainder), tests
// of their own that run side by side, each with three workers; the update is
// run again after every cut (a run takes about ten seconds).
constexpr int kShards = 16;

// Runs the checks of the given cuts of the reference (with the run again
// after each, or not) side by side and reports each problem with its cut.
void ExpectCutsHold(const Reference& ref, const std::vector<Cut>& cuts, bool rerun) {
    std::vector<std::function<std::vector<std::string>()>> jobs;
    std::vector<std::string> names;
    for (const Cut& cut : cuts) {
        names.push_back(cut.Name(ref) + (rerun ? ", run again" : ""));
        jobs.push_back([&ref, cut, rerun] {
            return CheckCut(sandbox::DisksAt(ref.bases, ref.log, cut.end, cut.keepUnflushed), rerun);
        });
    }
    for (const std::string& p : RunSideBySide(jobs, 3)) {
        const size_t tab = p.find('\t');
        ADD_FAILURE() << names[std::stoul(p.substr(0, tab))] << ": " << p.substr(tab + 1);
    }
    std::printf("cuts checked: %zu\n", jobs.size());
}

// Every write of the disk between the events from and to, with the writes
// before it kept (flushed or not).
std::vector<Cut> EveryWrite(const Reference& ref, const std::string& disk, size_t from, size_t to) {
    std::vector<Cut> cuts;
    for (size_t i = from; i < std::min(to, ref.log.size()); ++i)
        if (!ref.log[i].flush && ref.log[i].disk == disk) cuts.push_back({i + 1, true});
    return cuts;
}

// The first flush of disk at or after event from; the log's end if none.
size_t NextFlush(const Reference& ref, const std::string& disk, size_t from) {
    for (size_t i = from; i < ref.log.size(); ++i)
        if (ref.log[i].flush && ref.log[i].disk == disk) return i + 1;
    return ref.log.size();
}

// Fresh runs frozen between flushes: at a progress record, right after a
// commit of the volume's journal; or after a number of writes.
struct Freeze {
    std::pair<char, int> record;
    long writes;
    std::string Name() const {
        return record.first != 0 ? std::string("frozen at ") + record.first + " " + std::to_string(record.second)
                                 : "frozen after " + std::to_string(writes) + " writes";
    }
};

std::vector<std::string> CheckFrozenRun(const Freeze& freeze) {
    Disks disks;
    {
        Scene s;
        if (freeze.record.first == 0) s.a.FreezeDisks(freeze.writes);
        s.Update(false, freeze.record);
        if (s.a.ReadFile("/run/orva-sandbox/disks/.control").find("frozen 1") == std::string::npos)
            return {"the disks did not freeze"};
        const std::vector<sandbox::DiskEvent> log = s.a.DiskLog();
        disks = sandbox::DisksAt(s.a.DiskBases(), log, log.size());
    }
    return CheckCut(disks);
}

// After the staging says it is done, before the update ends: the payload
// and its checksum record are on the volume whole. Before and after it,
// after a number of writes.
TEST(PowerCut, FrozenRunsBetweenFlushes) {
    const std::vector<Freeze> freezes = {{{'C', 100}, 0}, {{'C', 70}, 0}};
    std::vector<std::function<std::vector<std::string>()>> jobs;
    for (const Freeze& f : freezes) jobs.push_back([f] { return CheckFrozenRun(f); });
    for (const std::string& p : RunSideBySide(jobs, 2)) {
        const size_t tab = p.find('\t');
        ADD_FAILURE() << freezes[std::stoul(p.substr(0, tab))].Name() << ": " << p.substr(tab + 1);
    }
}

class FlushPoints : public testing::TestWithParam<int> {};
TEST_P(FlushPoints, EveryCutLeavesWholeDisksAndTheRunAgainCompletes) {
    const Reference& ref = TheReference();
    ASSERT_EQ(ref.exit, 0) << ref.problems;
    const std::vector<Cut> cuts = Cuts(ref);
    ASSERT_GE(cuts.size(), static_cast<size_t>(kShards));
    std::vector<Cut> mine;
    for (size_t i = static_cast<size_t>(GetParam()); i < cuts.size(); i += kShards) mine.push_back(cuts[i]);
    ExpectCutsHold(ref, mine, true);
}
INSTANTIATE_TEST_SUITE_P(PowerCut, FlushPoints, testing::Range(0, kShards));

// The backup folder of the boot images is renamed into place ("orvab@ckup")
// before "P" 40, and the new images are written onto the boot partition
// after it: at every write from the last flush before that record to the
// volume's next flush after it, a whole set of boot images exists.
TEST(PowerCut, EveryWriteAroundTheBootImageBackup) {
    const Reference& ref = TheReference();
    ASSERT_EQ(ref.exit, 0) << ref.problems;
    const size_t install = ref.At("P 40");
    size_t from = install;
    while (from > 0 && !ref.log[from - 1].flush) --from;
    const size_t to = NextFlush(ref, "md2", install);
    std::vector<Cut> cuts = EveryWrite(ref, "md2", from, to);
    for (const Cut& c : EveryWrite(ref, "orvaboot2", from, to)) cuts.push_back(c);
    ASSERT_FALSE(cuts.empty()) << "no write between events " << from << " and " << to;
    ExpectCutsHold(ref, cuts, false);
}

// The recovery copy on the system disk is made while the staging is at "C"
// 0, before the payload is decompressed ("C" 70 after it): at every write
// of the system disk then, the copy verifies or is absent. Whether its
// files' data can be committed after the copy is swapped into place depends
// on when the file system converts their blocks, so a copy made without
// syncing them first fails here in some recordings only. Two shards.
class RecoveryCopyWrites : public testing::TestWithParam<int> {};
TEST_P(RecoveryCopyWrites, CopyVerifiesOrIsAbsent) {
    const Reference& ref = TheReference();
    ASSERT_EQ(ref.exit, 0) << ref.problems;
    const std::vector<Cut> cuts = EveryWrite(ref, "md0", ref.At("C 0"), ref.At("C 70"));
    ASSERT_GE(cuts.size(), 2u);
    std::vector<Cut> mine;
    for (size_t i = static_cast<size_t>(GetParam()); i < cuts.size(); i += 2) mine.push_back(cuts[i]);
    ExpectCutsHold(ref, mine, false);
}
INSTANTIATE_TEST_SUITE_P(PowerCut, RecoveryCopyWrites, testing::Range(0, 2));

TEST(PowerCut, ReferenceUpdateCompletesAndFlushesEveryDisk) {
    const Reference& ref = TheReference();
    ASSERT_EQ(ref.exit, 0);
    EXPECT_EQ(ref.problems, "");
    std::map<std::string, int> flushes;
    for (const sandbox::DiskEvent& e : ref.log) flushes[e.disk] += e.flush;
    for (const char* disk : {"orvaboot2", "md2", "md0"}) EXPECT_GE(flushes[disk], 1) << disk;
    std::printf("events %zu, cuts %zu; flushes:", ref.log.size(), Cuts(ref).size());
    for (const auto& [disk, n] : flushes) std::printf(" %s %d", disk.c_str(), n);
    std::printf("\n");
    for (const auto& [record, at] : ref.marks) std::printf("%s at event %zu\n", record.c_str(), at);
    for (const Cut& cut : Cuts(ref)) std::printf("cut: %s\n", cut.Name(ref).c_str());
}

// Records the reference update of a CTest run into the folder the shards
// read (the fixture they require); by hand, with no folder named, there is
// nothing to do.
TEST(PowerCutReference, Record) {
    const char* dir = ReferenceFolder();
    if (dir == nullptr) GTEST_SKIP() << "POWER_CUT_REFERENCE names no folder";
    const Reference ref = Record();
    ASSERT_EQ(ref.exit, 0) << ref.problems;
    ref.Save(dir);
    EXPECT_EQ(Reference::Load(dir).log.size(), ref.log.size());
}

}  // namespace
