// Every run mode that writes, killed with SIGKILL at every step and then run
// again at once with the same command line, as an operator would: the BIOS
// update (-b), the factory partition update (-f), the pre-upgrade hooks with
// the key vault to move (-k pre), the group update (-g), the small update
// (-r), the update that stages onto another volume (-v) and the update in the
// network-installation environment. The steps are every program the run
// starts and every progress record it writes (see support/kill_points.h;
// the default mode has a suite of its own, crash_test.cpp).
//
// Between the two runs nothing the killed run started runs on, and a backup
// of the boot images, where there is one, holds the old images whole. The
// second run must end with 0 and leave what a first run leaves.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "orva_boot.h"
#include "sandbox/appliance.h"
#include "support/boot_state.h"
#include "support/kill_points.h"
#include "support/vault_reference.h"

namespace {

using orva::test::kOldImages;
using kill_points::Inspect;
using kill_points::Kind;
using kill_points::Names;
using kill_points::Outcome;
using kill_points::Point;
using kill_points::Read;
using orva::test::RecoveryCopyProblem;
using Problems = std::vector<std::string>;

constexpr const char* kUpdater = UPDATER_BINARY;
constexpr const char* kVolume = "/volume1";

// What a full-sequence mode leaves when it completes, beyond its exit code.
struct Sequence {
    std::string volume = kVolume;  // where the payload is staged and the backup lives
    bool verified = true;          // the new images verify (not in a small update)
    bool staged = true;            // the payload is staged (not in a group or small update)
    bool factory = false;          // the loader files are on the first boot partition
};

class Scene;

struct Mode {
    std::string name;
    bool networkInstall = false;
    std::function<void(Scene&)> setup;       // the appliance, the program and its arguments
    std::function<Problems(Scene&)> done;    // what the completed second run left
};

class Scene {
public:
    explicit Scene(const Mode& mode) : a(Options(mode)), mode_(mode) {
        mode.setup(*this);
        kill_points::InstallWrappers(a);
    }

    int Run(const Point* kill) { return kill_points::RunKilledAt(a, kill, exe, args); }

    // Boot partitions with the old images, the data volume, the system disk
    // and the sample patch (with the real program) in the volume's update
    // folder, built once per mode.
    void FullSequence(const std::function<void(sandbox::PatchSpec&)>& adjust = nullptr) {
        a.AddBootPartitions(8);
        // One mount for all the old images.
        a.MountBoot(2, "/mnt/boot2");
        for (const auto& [name, content] : kOldImages) a.WriteFile("/mnt/boot2/" + name, content);
        a.UnmountBoot("/mnt/boot2");
        a.AddVolume(kVolume, 64ull << 20);
        a.AddBlockDevice("/dev/md0", 16, "ext4");
        patch.updater_from_host = kUpdater;
        patch.checksum_names = {"zImage", "rd.gz", "grub_cksum.orva", "hda1.tgz", "updater", "VERSION"};
        if (adjust) adjust(patch);
        exe = kill_points::CopyOfPatch(a, mode_.name, [&] { return a.BuildPatch(patch); }) + "/updater";
    }

    // Between the runs: nothing the dead run started runs on; a backup of
    // the boot images on volume, where there is one, holds the old images
    // whole; the recovery copy, where there is one, verifies.
    Problems KilledRunProblems(const std::string& volume) {
        return Inspect(a, [&] { return kill_points::KilledRunProblems(volume); });
    }

    // What a completed full-sequence run leaves: the final record, the new
    // images on the second boot partition, the payload staged with a record
    // that matches it (or nothing staged), no backup folder, nothing
    // mounted, the boot lock free, a recovery copy that verifies.
    Problems SequenceProblems(const Sequence& seq) {
        Problems p;
        const progress_test::Records records = progress_test::ReadRecords(a);
        if (records.empty() || records.back() != std::make_pair('R', 0))
            p.push_back("last record is not R 0: " + progress_test::Show(records));
        const std::map<std::string, std::string> images = {
            {"zImage", patch.zimage}, {"rd.gz", patch.rd_gz}, {"grub_cksum.orva", patch.grub_cksum}};
        for (std::string& problem : Inspect(a, [&] {
                 Problems q = orva::test::CompletedUpdateProblems(seq.volume, images, {seq.verified, seq.staged});
                 if (seq.factory) {
                     if (ORVABootMountPartition1() != 0) {
                         q.push_back("factory partition cannot be mounted");
                     } else {
                         if (Read("/tmp/bootmnt/zImage") != patch.zimage || Read("/tmp/bootmnt/rd.gz") != patch.rd_gz ||
                             Read("/tmp/bootmnt/EFI/boot/grub.conf") != "new grub.conf\n")
                             q.push_back("factory partition lacks the new loader files");
                         ORVABootUnmountPartition1();
                     }
                 }
                 return q;
             }))
            p.push_back(std::move(problem));
        return p;
    }

    sandbox::Appliance a;
    sandbox::PatchSpec patch;
    std::string exe;
    std::vector<std::string> args;
    std::string killedVolume = kVolume;  // where a killed run's backup would be

private:
    static sandbox::Options Options(const Mode& mode) {
        sandbox::Options o;
        o.network_install = mode.networkInstall;
        return o;
    }

    const Mode& mode_;
};

// Inside the appliance: nothing mounted at the boot mount points and the
// lock free.
Problems BootMediaReleased() {
    Problems q;
    for (const char* mp : {"/tmp/bootmnt", "/boot/efi"})
        if (orva::test::IsMounted(mp)) q.push_back(std::string("left mounted: ") + mp);
    if (orva::test::SemValue() > 1) q.push_back("boot lock raised above 1");
    if (orva::test::SemValue() == 0) q.push_back("boot lock held");
    return q;
}

// -b: the patch folder with the image, the flash tool (the fake) and its
// configuration; the module in "/lib/modules".
constexpr const char* kBiosPatch = "/tmp/patch";
constexpr const char* kFlashToolCalls = "/usr/lib/orva-sandbox/flash/H2OFFT-Lx64";
constexpr const char* kModuleLoaded = "/run/orva-sandbox/modules/phy_alloc_0815_x64";

// -k pre: a system old enough for the vault hook, a vault under the legacy
// key of this machine's processor text, the packages' library copies, and
// a temporary vault file that a write cut short left behind.
const char* const kLibraries[] = {
    "/var/packages/ContainerHost/target/lib/liborvapki.so",
    "/var/packages/GuestHost/target/lib/liborvapki.so.6",
    "/var/packages/RapidXferServer/target/lib/liborvapki.so",
};

orva::test::VaultIdentity HostIdentity() {
    orva::test::VaultIdentity id;
    id.cpuinfo = Read("/proc/cpuinfo");
    return id;
}

std::vector<Mode> Modes() {
    std::vector<Mode> modes;
    modes.push_back(
        {"bios", false,
         [](Scene& s) {
             s.a.AddBootPartitions(8);
             s.a.MakeDir(kBiosPatch);
             s.a.WriteFile(std::string(kBiosPatch) + "/bios.ROM", std::string(4096, 'B'));
             s.a.WriteFile(std::string(kBiosPatch) + "/platform.ini", "[Platform]\n");
             s.a.WriteFile(std::string(kBiosPatch) + "/H2OFFT-Lx64", s.a.ReadFile(kFlashToolCalls), 0755);
             s.a.MakeDir("/lib/modules");
             s.a.WriteFile("/lib/modules/phy_alloc_0815_x64.ko", "module");
             s.exe = s.a.HostProgram(kUpdater);
             s.args = {"-b", kBiosPatch};
         },
         [](Scene& s) {
             Problems p = Inspect(s.a, BootMediaReleased);
             if (s.a.Exists(kModuleLoaded)) p.push_back("the flash module is left loaded");
             if (s.a.ToolCalls(kFlashToolCalls).empty()) p.push_back("never flashed");
             return p;
         }});
    modes.push_back({"factory", false,
                     [](Scene& s) {
                         s.a.AddBootPartitions(8);
                         s.a.MakeDir(kBiosPatch);
                         s.exe = s.a.HostProgram(kUpdater);
                         s.args = {"-f", kBiosPatch};
                     },
                     [](Scene& s) { return Inspect(s.a, BootMediaReleased); }});
    modes.push_back(
        {"vault", false,
         [](Scene& s) {
             sandbox::Profile old = s.a.profile();
             old.buildnumber = 23000;
             s.a.SetProfile(old);
             s.a.AddBootPartitions(8);
             const orva::test::VaultIdentity id = HostIdentity();
             id.Apply(s.a);
             s.a.WriteBootFile(2, "Sone.9",
                               orva::test::Seal(orva::test::SampleContents('k'), id.LegacyKey(), id.Nonce()), 0400);
             s.a.WriteBootFile(2, "Sone.9.tmp", std::string(100, 'h'), 0400);
             for (const char* path : kLibraries) s.a.WriteFile(path, "ELF copy", 0755);
             s.exe = s.a.HostProgram(kUpdater);
             s.args = {"-k", "pre"};
         },
         [](Scene& s) {
             Problems p = Inspect(s.a, BootMediaReleased);
             const orva::test::VaultIdentity id = HostIdentity();
             orva::test::Bytes contents;
             if (!orva::test::Unseal(s.a.ReadBootFile(2, "Sone.9"), id.CurrentKey(), id.Nonce(), &contents) ||
                 contents != orva::test::SampleContents('k'))
                 p.push_back("the vault is not the old contents under the current key");
             for (const std::string& name : s.a.ListBootFiles(2))
                 if (name != "Sone.9" && name != "lost+found") p.push_back("left on the boot partition: " + name);
             for (const char* path : kLibraries)
                 if (s.a.Exists(path)) p.push_back(std::string("library copy left: ") + path);
             return p;
         }});
    modes.push_back({"group", false,
                     [](Scene& s) {
                         s.FullSequence([](sandbox::PatchSpec& spec) {
                             spec.extra_files = {{".update_orvaboot1", ""}, {"grub.conf", "new grub.conf\n"}};
                         });
                         s.a.MountBoot(1, "/mnt/boot1");
                         s.a.MakeDir("/mnt/boot1/EFI/boot");
                         s.a.WriteFile("/mnt/boot1/EFI/boot/grub.conf", "old grub.conf\n");
                         s.a.UnmountBoot("/mnt/boot1");
                         s.args = {"-g"};
                     },
                     [](Scene& s) { return s.SequenceProblems({kVolume, true, false, true}); }});
    modes.push_back({"small", false,
                     [](Scene& s) {
                         s.FullSequence();
                         s.args = {"-r", kVolume};
                     },
                     [](Scene& s) { return s.SequenceProblems({kVolume, false, false, false}); }});
    modes.push_back({"volume", false,
                     [](Scene& s) {
                         s.FullSequence();
                         s.a.AddVolume("/volume2", 64ull << 20);
                         s.args = {"-v", "/volume2"};
                         s.killedVolume = "/volume2";
                     },
                     [](Scene& s) { return s.SequenceProblems({"/volume2", true, true, false}); }});
    modes.push_back({"network", true, [](Scene& s) { s.FullSequence(); },
                     [](Scene& s) { return s.SequenceProblems({kVolume, true, true, false}); }});
    return modes;
}

const Mode& ModeNamed(const std::string& name) {
    static const std::vector<Mode> modes = Modes();
    for (const Mode& m : modes)
        if (m.name == name) return m;
    throw std::runtime_error("no mode " + name);
}

// One kill point of a mode: the killed run, the checks between the runs,
// the second run and what it must leave.
Outcome Check(const Mode& mode, const Point& point) {
    Outcome o;
    Scene s(mode);
    const int killed = s.Run(&point);
    if (killed != 128 + SIGKILL) {
        o.reached = false;
        if (killed != 0)
            o.problems.push_back("run not killed ended with " + std::to_string(killed) + ": " +
                                 s.a.ReadFile("/tmp/updater.out"));
        // A run that was not killed must have completed as well.
        for (std::string& p : mode.done(s)) o.problems.push_back("run not killed: " + p);
        return o;
    }
    for (std::string& p : s.KilledRunProblems(s.killedVolume)) o.problems.push_back(std::move(p));
    const int again = s.Run(nullptr);
    if (again != 0)
        o.problems.push_back("the second run ended with " + std::to_string(again) + ": " +
                             s.a.ReadFile("/tmp/updater.out"));
    for (std::string& p : mode.done(s)) o.problems.push_back(std::move(p));
    return o;
}

// One shard: the points of one kind whose number leaves the remainder
// shard when divided by shards, shared out among workers.
struct Shard {
    std::string mode;
    Kind kind;
    int shard;
    int shards;
    int workers;
    int minCovered;  // the runs were really killed at this many points at least
};

void PrintTo(const Shard& s, std::ostream* os) {
    *os << s.mode << (s.kind == Kind::kProgramStart ? " program starts " : " records ") << s.shard << "/" << s.shards;
}

std::string ShardName(const testing::TestParamInfo<Shard>& info) {
    const Shard& s = info.param;
    return s.mode + (s.kind == Kind::kProgramStart ? "_ProgramStarts_" : "_Records_") + std::to_string(s.shard);
}

// The shards of a mode: its program starts in starts shards, its records
// in records shards, each killed at least at minCovered points.
void AddShards(std::vector<Shard>& out, const std::string& mode, int starts, int records, int workers,
               int minCovered) {
    for (int i = 0; i < starts; ++i) out.push_back({mode, Kind::kProgramStart, i, starts, workers, minCovered});
    for (int i = 0; i < records; ++i)
        out.push_back({mode, Kind::kProgressRecord, i, records, workers, minCovered});
}

std::vector<Shard> AllShards() {
    std::vector<Shard> shards;
    // The factory update and the vault hook start no program (the hook
    // makes the mount point itself): their one run is only checked.
    AddShards(shards, "factory", 1, 0, 1, 0);
    AddShards(shards, "bios", 1, 0, 3, 3);
    AddShards(shards, "vault", 1, 0, 1, 0);
    AddShards(shards, "group", 3, 2, 3, 4);
    AddShards(shards, "small", 2, 2, 3, 4);
    AddShards(shards, "volume", 8, 3, 3, 4);
    AddShards(shards, "network", 8, 3, 3, 4);
    return shards;
}

class KilledMode : public testing::TestWithParam<Shard> {};

TEST_P(KilledMode, SecondRunCompletes) {
    const Shard& shard = GetParam();
    const Mode& mode = ModeNamed(shard.mode);
    int covered = 0;
    const Problems problems = kill_points::RunWorkers(
        [&](int n) { return Point{shard.kind, n}; }, [&](const Point& p) { return Check(mode, p); },
        shard.shard + 1, shard.shards, shard.workers, kill_points::kLimit, &covered);
    for (const std::string& p : problems) ADD_FAILURE() << p;
    EXPECT_GE(covered, shard.minCovered);
    std::printf("kill points covered: %d\n", covered);
}

INSTANTIATE_TEST_SUITE_P(Crash, KilledMode, testing::ValuesIn(AllShards()), ShardName);

}  // namespace
