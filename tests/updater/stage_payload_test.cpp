// Payload staging in the appliance sandbox: the sample patch's xz-compressed
// system payload, data volumes that are real small file systems, the fake
// cksum, and fake xz programs that the test holds at a chosen point.
//
// The progress file is replaced by a FIFO during a staging run; a recorder
// process reads every record in order into "/tmp/progress.log", and can
// open a gate (another FIFO) that a fake xz waits on once it has written
// part of its output. So the progress during decompression is seen without
// any timing assumption.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "orva_boot.h"
#include "progress_recorder.h"
#include "log_checks.h"
#include "sandbox/appliance.h"
#include "updater.h"
#include "updater_util.h"

namespace {

using sandbox::Appliance;
using log_checks::Contains;
using log_checks::ContainsPrefix;
using log_checks::Join;

constexpr const char* kPatchDir = "/tmp/upd@te";
constexpr const char* kVolume = "/volume1";
constexpr const char* kGate = "/tmp/xz.gate";
constexpr const char* kSource = "updater_stage_payload.cpp";

const char* const kStagedNames[] = {"OrvaUpgrade.tar",        "OrvaUpgrade.tar.gz",
                                    "OrvaUpgradePackages",    "OrvaUpgradeIndexdb.txz",
                                    "OrvaUpgradeOrvahdpackImg.txz", "sas_fw_upgrade_tool"};

// When the recorder opens the gate: at the count-th record letter:value.
struct GateRule {
    bool enabled = false;
    char letter = 'C';
    int value = 0;
    int count = 1;
};

struct StageRun {
    std::string volume = kVolume;
    std::string patchDir = kPatchDir;
    bool groupUpdate = false;
    bool alwaysDecompress = false;
    bool smallUpdate = false;
    bool forceMigrationBackup = false;
    int64_t extractSize = 1024;
    int64_t packageExtractSize = 512;
    int64_t indexdbExtractSize = 0;
    int64_t hdpackImgExtractSize = 0;
    GateRule gate;
};

using progress_test::kProgressLog;
using progress_test::Records;
using progress_test::Show;

// Called by the recorder with each progress record: opens the gate once by
// the rule; should the rule never match, it opens it after twelve records
// anyway, so that a wrong progress value fails the test instead of hanging
// it.
progress_test::RecordHook GateOpener(GateRule gate) {
    if (!gate.enabled) return nullptr;
    return [gate, matched = 0, total = 0, released = false](char letter, int value) mutable {
        ++total;
        if (letter == gate.letter && value == gate.value) ++matched;
        if (!released && (matched >= gate.count || total >= 12)) {
            // Not waiting for the reader: should the fake not be at its
            // gate yet, the next record tries again.
            int g = ::open(kGate, O_WRONLY | O_NONBLOCK);
            if (g >= 0) {
                (void)!::write(g, "go\n", 3);
                ::close(g);
                released = true;
            }
        }
    };
}

// The staging run itself, in the appliance child, with its progress
// recorded. Returns its result.
int StageInside(const StageRun& run) {
    return progress_test::WithRecorder(
        [&] {
            UPDTContextInit(&g_updateContext);
            std::snprintf(g_updateContext.volumePath, sizeof(g_updateContext.volumePath), "%s",
                          run.volume.c_str());
            std::snprintf(g_updateContext.patchDir, sizeof(g_updateContext.patchDir), "%s",
                          run.patchDir.c_str());
            g_updateContext.groupUpdate = run.groupUpdate ? 1 : 0;
            (void)!::chdir(run.patchDir.c_str());
            RunOptions options{};
            options.alwaysDecompress = run.alwaysDecompress;
            options.smallUpdate = run.smallUpdate;
            options.forceMigrationBackup = run.forceMigrationBackup;
            PatchVersionInfo patch{};
            patch.extractSize = run.extractSize;
            patch.packageExtractSize = run.packageExtractSize;
            patch.indexdbExtractSize = run.indexdbExtractSize;
            patch.hdpackImgExtractSize = run.hdpackImgExtractSize;
            // The fake xz that kills the decompression child finds it by
            // this pid.
            if (FILE* f = std::fopen("/tmp/stage.pid", "w")) {
                std::fprintf(f, "%d\n", static_cast<int>(::getpid()));
                std::fclose(f);
            }
            return UPDTStagePayload(&g_updateContext, &options, &patch);
        },
        GateOpener(run.gate));
}

// A fake xz: writes its arguments to "/tmp/xz.args", half bytes of output,
// waits for the gate, then the rest bytes and ends with 0.
std::string GatedXz(long long half, long long rest) {
    std::ostringstream s;
    s << "#!/bin/sh\n"
      << "printf '%s\\n' \"$@\" > /tmp/xz.args\n"
      << "head -c " << half << " /dev/zero\n"
      // Bounded only so that a crashed staging run cannot leave it waiting.
      << "timeout 120 sh -c 'read go < " << kGate << "'\n"
      << "head -c " << rest << " /dev/zero\n"
      << "exit 0\n";
    return s.str();
}

// A fake xz that writes a little and then kills the decompression child
// (the child of the staging process, one of its own ancestors) with SIGKILL.
constexpr const char* kKillingXz = R"(#!/bin/sh
head -c 4096 /dev/zero
stage=$(cat /tmp/stage.pid)
p=$$
while [ "$p" -gt 1 ]; do
    pp=$(sed -n 's/^PPid:[[:space:]]*//p' /proc/$p/status)
    if [ "$pp" = "$stage" ]; then
        kill -KILL "$p"
        exit 0
    fi
    p=$pp
done
exit 3
)";

class StagePayload : public testing::Test {
protected:
    void SetUp() override {
        // The migration backup has its own tests; here it is not made.
        sandbox::Profile profile;
        profile.portcube = true;
        a.SetProfile(profile);
    }

    void AddVolume(uint64_t bytes = 64ull << 20) { a.AddVolume(kVolume, bytes); }

    std::string Patch(sandbox::PatchSpec spec = {}) {
        if (spec.dir == "/volume1/upd@te") spec.dir = kPatchDir;
        return a.BuildPatch(spec);
    }

    int Stage(const StageRun& run) {
        seen_ = a.Syslog().size();
        a.Unlink(kProgressLog);
        return a.Call([run] { return StageInside(run); });
    }

    Records Progress() { return progress_test::ReadRecords(a); }

    // Records of the staging module since the last run.
    std::vector<std::string> Logs(const std::string& file = kSource) {
        return log_checks::MessagesSince(a, seen_, file);
    }
    std::vector<std::string> AllLogs() {
        std::vector<std::string> out;
        std::vector<sandbox::LogRecord> all = a.Syslog();
        for (size_t i = seen_; i < all.size(); ++i) out.push_back(all[i].text);
        return out;
    }


    uint64_t FreeKB(const std::string& mountPoint) {
        struct statfs s {};
        if (::statfs(a.HostPath(mountPoint).c_str(), &s) != 0) return 0;
        return static_cast<uint64_t>(s.f_bsize) * s.f_bavail / 1024;
    }

    // 0 when the volume's checksum record verifies its staged file.
    int VerifyRecord(const std::string& volume = kVolume) {
        return a.Call([volume] { return ORVABootChecksumVerify(volume.c_str()) == ORVA_CKSUM_OK ? 0 : 1; });
    }

    // The file named by the volume's checksum record (its third field).
    std::string RecordName(const std::string& volume = kVolume) {
        std::istringstream in(a.ReadFile(volume + "/checksum.orva"));
        std::string crc, size, name;
        in >> crc >> size >> name;
        return name;
    }

    // The decompressed payload of the sample patch is a tar of its files.
    bool IsSampleTar(const std::string& path) {
        sandbox::Result r = a.Run({"/bin/tar", "-tf", path});
        return r.exit_code == 0 && r.out.find("./etc/orva-release") != std::string::npos &&
               r.out.find("./usr/bin/hello") != std::string::npos;
    }

    Appliance a;
    size_t seen_ = 0;
};

// ---------------------------------------------------------------------------
// Decompress or move.

TEST_F(StagePayload, FreeSpaceEdgeChoosesMoveOrDecompress) {
    AddVolume(48ull << 20);
    struct Case {
        const char* name;
        int64_t margin;  // free space minus the sum of the extract sizes
        bool decompress;
    } cases[] = {
        {"plus 10239 KB moves", 10239, false},
        {"plus 10240 KB decompresses", 10240, true},
        {"far below moves", 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* n : kStagedNames) a.Remove(std::string(kVolume) + "/" + n);
        a.Unlink("/volume1/checksum.orva");
        Patch();
        const uint64_t freeKB = FreeKB(kVolume);
        ASSERT_GT(freeKB, 20000u);
        // The four sizes count together.
        StageRun run;
        const int64_t required = static_cast<int64_t>(freeKB) - c.margin;
        run.extractSize = required - 700;
        run.packageExtractSize = 400;
        run.indexdbExtractSize = 200;
        run.hdpackImgExtractSize = 100;

        ASSERT_EQ(Stage(run), 0);
        std::vector<std::string> logs = Logs();
        const std::string require = "Require " + std::to_string(required + 10240) + " KB > free space " +
                                    std::to_string(freeKB) + " KB";
        if (c.decompress) {
            EXPECT_TRUE(Contains(logs, "Decompress hda1.tgz to OrvaUpgrade.tar")) << Join(logs);
            EXPECT_FALSE(ContainsPrefix(logs, "Require ")) << Join(logs);
            EXPECT_FALSE(ContainsPrefix(logs, "Move hda1.tgz")) << Join(logs);
            EXPECT_TRUE(IsSampleTar("/volume1/OrvaUpgrade.tar"));
            EXPECT_FALSE(a.Exists("/volume1/OrvaUpgrade.tar.gz"));
            // The compressed payload stays in the patch directory.
            EXPECT_TRUE(a.Exists(std::string(kPatchDir) + "/hda1.tgz"));
        } else {
            EXPECT_TRUE(Contains(logs, require)) << Join(logs);
            EXPECT_TRUE(Contains(logs, "Move hda1.tgz to OrvaUpgrade.tar.gz")) << Join(logs);
            EXPECT_FALSE(Contains(logs, "Decompress hda1.tgz to OrvaUpgrade.tar")) << Join(logs);
            EXPECT_FALSE(a.Exists("/volume1/OrvaUpgrade.tar"));
            EXPECT_FALSE(a.Exists(std::string(kPatchDir) + "/hda1.tgz"));
            EXPECT_EQ(a.Run({"/usr/bin/xz", "-t", "/volume1/OrvaUpgrade.tar.gz"}).exit_code, 0);
        }
        EXPECT_TRUE(Contains(Logs(""), std::string("checksum of /volume1/") +
                                  (c.decompress ? "OrvaUpgrade.tar" : "OrvaUpgrade.tar.gz") + " is written"))
            << Join(logs);
        EXPECT_EQ(VerifyRecord(), 0);
        EXPECT_EQ(RecordName(), c.decompress ? "OrvaUpgrade.tar" : "OrvaUpgrade.tar.gz");
        Records p = Progress();
        ASSERT_GE(p.size(), 3u) << Show(p);
        EXPECT_EQ(p.front(), std::make_pair('C', 0)) << Show(p);
        EXPECT_EQ(p[p.size() - 2], std::make_pair('C', 70)) << Show(p);
        EXPECT_EQ(p.back(), std::make_pair('C', 100)) << Show(p);
        // A move writes no decompression records.
        if (!c.decompress) {
            EXPECT_EQ(p.size(), 3u) << Show(p);
        }
    }
}

TEST_F(StagePayload, HowThePayloadIsStaged) {
    struct Case {
        const char* name;
        bool alwaysDecompress;
        int64_t sizes[4];
        bool decompress;
        const char* record;  // a record that must be there (prefix)
    } cases[] = {
        {"sizes summing to 0 move", false, {0, 0, 0, 0}, false, "Bad parameters 0"},
        {"a negative sum moves", false, {1000, -2000, 0, 0}, false, "Bad parameters -1000"},
        {"sizes beyond any range move", false, {INT64_MAX, INT64_MAX, 0, 0}, false,
         "Require 9223372036854786047 KB > free space "},
        {"-x decompresses whatever the space", true, {1ll << 40, 0, 0, 0}, true,
         "Decompress hda1.tgz to OrvaUpgrade.tar"},
        {"-x with sizes of 0", true, {0, 0, 0, 0}, true, "Decompress hda1.tgz to OrvaUpgrade.tar"},
    };
    AddVolume(32ull << 20);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* n : kStagedNames) a.Remove(std::string(kVolume) + "/" + n);
        Patch();
        StageRun run;
        run.alwaysDecompress = c.alwaysDecompress;
        run.extractSize = c.sizes[0];
        run.packageExtractSize = c.sizes[1];
        run.indexdbExtractSize = c.sizes[2];
        run.hdpackImgExtractSize = c.sizes[3];
        ASSERT_EQ(Stage(run), 0);
        std::vector<std::string> logs = Logs();
        EXPECT_TRUE(ContainsPrefix(logs, c.record)) << Join(logs);
        if (c.decompress) {
            EXPECT_FALSE(ContainsPrefix(logs, "Require ")) << Join(logs);
            EXPECT_FALSE(ContainsPrefix(logs, "Bad parameters")) << Join(logs);
            EXPECT_TRUE(IsSampleTar("/volume1/OrvaUpgrade.tar"));
            // With an extract size of 0 the progress stays at 0 (no
            // division by zero).
            for (const auto& [l, v] : Progress()) {
                if (c.sizes[0] == 0 && v != 70 && v != 100) {
                    EXPECT_EQ(v, 0);
                }
            }
        } else {
            EXPECT_TRUE(a.Exists("/volume1/OrvaUpgrade.tar.gz"));
            EXPECT_FALSE(a.Exists("/volume1/OrvaUpgrade.tar"));
        }
        EXPECT_EQ(VerifyRecord(), 0);
    }
}

TEST_F(StagePayload, WithoutSystemPayloadOnlyTheOtherPartsAreStaged) {
    AddVolume();
    sandbox::PatchSpec spec;
    spec.write_hda1 = false;
    spec.extra_files = {{"indexdb.txz", "index"}};
    Patch(spec);
    ASSERT_EQ(Stage(StageRun{}), 0);
    EXPECT_EQ(Progress(), (Records{{'C', 0}, {'C', 70}, {'C', 100}}));
    std::vector<std::string> logs = Logs("");
    EXPECT_FALSE(ContainsPrefix(logs, "Decompress")) << Join(logs);
    EXPECT_FALSE(ContainsPrefix(logs, "Move")) << Join(logs);
    EXPECT_FALSE(ContainsPrefix(logs, "checksum of")) << Join(logs);
    EXPECT_FALSE(a.Exists("/volume1/checksum.orva"));
    EXPECT_EQ(a.ReadFile("/volume1/OrvaUpgradeIndexdb.txz"), "index");
}

// ---------------------------------------------------------------------------
// Progress while xz runs.

TEST_F(StagePayload, ProgressDuringDecompressionFollowsTheOutput) {
    AddVolume();
    Patch();
    a.MakeFifo(kGate);
    // 2048 KB expected; xz stops after half of it until the recorder has
    // seen the record 35 (0.7 x 50).
    a.InstallScript("/usr/bin/xz", GatedXz(1024 * 1024, 1024 * 1024));
    StageRun run;
    run.alwaysDecompress = true;
    run.extractSize = 2048;
    run.gate = {true, 'C', 35, 1};
    ASSERT_EQ(Stage(run), 0);

    Records p = Progress();
    ASSERT_GE(p.size(), 4u) << Show(p);
    EXPECT_EQ(p.front(), std::make_pair('C', 0));
    EXPECT_EQ(p[p.size() - 2], std::make_pair('C', 70)) << Show(p);
    EXPECT_EQ(p.back(), std::make_pair('C', 100)) << Show(p);
    bool saw35 = false;
    int last = 0;
    for (size_t i = 1; i + 2 < p.size(); ++i) {
        EXPECT_EQ(p[i].first, 'C');
        // Polls see nothing yet, half the output, or (just before the end)
        // all of it.
        EXPECT_TRUE(p[i].second == 0 || p[i].second == 35 || p[i].second == 70) << Show(p);
        EXPECT_GE(p[i].second, last) << Show(p);
        last = p[i].second;
        saw35 = saw35 || p[i].second == 35;
    }
    EXPECT_TRUE(saw35) << Show(p);
    EXPECT_EQ(a.ReadFile("/tmp/xz.args"), "-T0\n--memlimit-mt-decompress=256MiB\n-cd\n/tmp/upd@te/hda1.tgz\n");
    EXPECT_EQ(a.ReadFile("/volume1/OrvaUpgrade.tar").size(), 2u << 20);
    EXPECT_EQ(VerifyRecord(), 0);
}

// xz is asked for a thread per core: a payload of one block and one of many
// blocks (as mkpatch writes it) both come out as the very tar that went in.
TEST_F(StagePayload, OneBlockAndManyBlocksDecompressByteForByte) {
    AddVolume();
    const char* const blockOptions[] = {"", "--block-size=64KiB"};
    for (const char* blocks : blockOptions) {
        SCOPED_TRACE(*blocks ? blocks : "one block");
        Patch();
        // A tar of about 1 MiB with some of it repeating, compressed anew.
        std::string data;
        uint32_t x = 12345;
        for (int i = 0; i < (1 << 20); ++i) {
            x = x * 1103515245u + 12345u;
            data.push_back(i % 3 == 0 ? 'a' : static_cast<char>(x >> 24));
        }
        a.MakeDir("/tmp/tree");
        a.WriteFile("/tmp/tree/payload.bin", data);
        ASSERT_EQ(a.Run({"/bin/tar", "-cf", "/tmp/hda1.tar", "-C", "/tmp/tree", "."}).exit_code, 0);
        std::vector<std::string> xz = {"/usr/bin/xz", "-6", "-T1", "-c"};
        if (*blocks) xz.push_back(blocks);
        xz.push_back("/tmp/hda1.tar");
        sandbox::Result packed = a.Run(xz);
        ASSERT_EQ(packed.exit_code, 0) << packed.err;
        a.WriteFile(std::string(kPatchDir) + "/hda1.tgz", packed.out);
        sandbox::Result list = a.Run({"/usr/bin/xz", "--robot", "--list", std::string(kPatchDir) + "/hda1.tgz"});
        const bool several = list.out.find("\ntotals\t1\t1\t") == std::string::npos;
        EXPECT_EQ(several, *blocks != '\0') << list.out;

        StageRun run;
        run.alwaysDecompress = true;
        ASSERT_EQ(Stage(run), 0);
        EXPECT_TRUE(a.ReadFile("/volume1/OrvaUpgrade.tar") == a.ReadFile("/tmp/hda1.tar"));
        EXPECT_EQ(VerifyRecord(), 0);
        for (const char* n : kStagedNames) a.Remove(std::string(kVolume) + "/" + n);
    }
}

TEST_F(StagePayload, ExtractSizeZeroReportsZeroWhileDecompressing) {
    AddVolume();
    Patch();
    a.MakeFifo(kGate);
    a.InstallScript("/usr/bin/xz", GatedXz(300 * 1024, 1));
    StageRun run;
    run.alwaysDecompress = true;
    run.extractSize = 0;
    // The second "C" 0 is a poll of the running decompression.
    run.gate = {true, 'C', 0, 2};
    ASSERT_EQ(Stage(run), 0);
    Records p = Progress();
    ASSERT_GE(p.size(), 4u) << Show(p);
    for (size_t i = 0; i + 2 < p.size(); ++i) EXPECT_EQ(p[i], std::make_pair('C', 0)) << Show(p);
    EXPECT_EQ(p[p.size() - 2], std::make_pair('C', 70));
    EXPECT_EQ(p.back(), std::make_pair('C', 100));
    EXPECT_EQ(a.ReadFile("/volume1/OrvaUpgrade.tar").size(), 300u * 1024 + 1);
}

// ---------------------------------------------------------------------------
// Failures of the system payload.

// Earlier staged files on the volume; all of them go after a failure except
// the checksum record.
void PlantStagedFiles(Appliance& a) {
    a.WriteFile("/volume1/OrvaUpgrade.tar.gz", "old");
    a.WriteFile("/volume1/OrvaUpgradePackages/pkg/file", "old");
    a.WriteFile("/volume1/OrvaUpgradeIndexdb.txz", "old");
    a.WriteFile("/volume1/OrvaUpgradeOrvahdpackImg.txz", "old");
    a.WriteFile("/volume1/sas_fw_upgrade_tool/tool", "old");
    a.WriteFile("/volume1/checksum.orva", "old record\n");
}

TEST_F(StagePayload, FailuresRemoveTheStagedFilesAndEndWith26) {
    struct Case {
        const char* name;
        std::function<void(Appliance&, sandbox::PatchSpec&, StageRun&)> setup;
        std::vector<std::string> records;  // prefixes, in this order
        bool killingXz = false;  // installed once the patch is built
    } cases[] = {
        {"xz exits with 1",
         [](Appliance&, sandbox::PatchSpec& s, StageRun& r) {
             s.hda1_corrupt = true;
             r.alwaysDecompress = true;
         },
         {"Decompress hda1.tgz to OrvaUpgrade.tar",
          "UPDTExecute(/usr/bin/xz -T0 --memlimit-mt-decompress=256MiB -cd /tmp/upd@te/hda1.tgz > "
          "/volume1/OrvaUpgrade.tar) fail.",
          "Fail to move/extract hda1 and packages!!"}},
        {"the cksum of the staged file fails",
         [](Appliance& a, sandbox::PatchSpec&, StageRun& r) {
             a.SetTool("/usr/bin/cksum", 1, "", "cksum: failed\n");
             r.extractSize = r.packageExtractSize = 0;
         },
         {"Move hda1.tgz to OrvaUpgrade.tar.gz", "Failed to write checksum of OrvaUpgrade.tar.gz under /volume1",
          "Fail to move/extract hda1 and packages!!"}},
        {"the decompression child is killed",
         [](Appliance&, sandbox::PatchSpec&, StageRun& r) { r.alwaysDecompress = true; },
         {"Decompress hda1.tgz to OrvaUpgrade.tar", "Fail to move/extract hda1 and packages!!"}, true},
    };
    AddVolume();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        a.ResetTool("/usr/bin/cksum");
        a.Remove("/volume1/OrvaUpgrade.tar");
        PlantStagedFiles(a);
        sandbox::PatchSpec spec;
        spec.extra_files = {{"indexdb.txz", "new index"}};
        StageRun run;
        c.setup(a, spec, run);
        Patch(spec);
        if (c.killingXz) a.InstallScript("/usr/bin/xz", kKillingXz);
        a.WriteFile(std::string(kPatchDir) + "/packages/new", "pkg");

        EXPECT_EQ(Stage(run), 26);
        std::vector<std::string> logs = Logs();
        size_t at = 0;
        for (const std::string& want : c.records) {
            while (at < logs.size() && !logs[at].starts_with(want)) ++at;
            EXPECT_LT(at, logs.size()) << "missing or out of order: " << want << "\n" << Join(logs);
        }
        for (const char* n : kStagedNames) EXPECT_FALSE(a.Exists(std::string("/volume1/") + n)) << n;
        EXPECT_EQ(a.ReadFile("/volume1/checksum.orva"), "old record\n");
        // A payload that was moved goes back into the patch folder: it is
        // its only copy.
        EXPECT_TRUE(a.Exists(std::string(kPatchDir) + "/hda1.tgz"));
        // Nothing else was moved; the last record is from before the failure
        // (the caller writes the failure record).
        EXPECT_TRUE(a.Exists(std::string(kPatchDir) + "/packages/new"));
        EXPECT_TRUE(a.Exists(std::string(kPatchDir) + "/indexdb.txz"));
        Records p = Progress();
        ASSERT_FALSE(p.empty());
        EXPECT_EQ(p.front(), std::make_pair('C', 0));
        for (const auto& [l, v] : p) EXPECT_LT(v, 70) << Show(p);
    }
}

// An update that did not end may have moved the payload out of the patch
// folder, or left a part of a decompressed one: the next run stages the
// patch's payload afresh, and only one staged payload is left.
TEST_F(StagePayload, PayloadLeftByAnUpdateThatDidNotEndIsStagedAfresh) {
    struct Case {
        const char* name;
        bool moved;          // hda1.tgz was moved to the volume
        bool partialTar;     // a decompression was cut short
        bool alwaysDecompress;
        const char* staged;  // what the record names afterwards
    } const cases[] = {
        {"moved, then moved again", true, false, false, "OrvaUpgrade.tar.gz"},
        {"moved, then decompressed", true, false, true, "OrvaUpgrade.tar"},
        {"cut decompression, then moved", false, true, false, "OrvaUpgrade.tar.gz"},
    };
    AddVolume();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* n : kStagedNames) a.Remove(std::string("/volume1/") + n);
        a.Unlink("/volume1/checksum.orva");
        Patch();
        const std::string payload = a.ReadFile(std::string(kPatchDir) + "/hda1.tgz");
        if (c.moved) {
            a.WriteFile("/volume1/OrvaUpgrade.tar.gz", payload);
            a.Unlink(std::string(kPatchDir) + "/hda1.tgz");
        }
        if (c.partialTar) a.WriteFile("/volume1/OrvaUpgrade.tar", std::string(5000, 'T'));
        StageRun run;
        run.alwaysDecompress = c.alwaysDecompress;
        run.extractSize = run.packageExtractSize = 0;  // no size known: moved unless -x
        ASSERT_EQ(Stage(run), 0) << Join(Logs());
        EXPECT_EQ(RecordName(), c.staged);
        EXPECT_EQ(VerifyRecord(), 0);
        const bool tar = std::string(c.staged) == "OrvaUpgrade.tar";
        EXPECT_EQ(a.Exists("/volume1/OrvaUpgrade.tar"), tar);
        EXPECT_EQ(a.Exists("/volume1/OrvaUpgrade.tar.gz"), !tar);
        if (tar) {
            EXPECT_TRUE(IsSampleTar("/volume1/OrvaUpgrade.tar"));
        } else {
            EXPECT_EQ(a.ReadFile("/volume1/OrvaUpgrade.tar.gz"), payload);
        }
    }

    // A staged file that is not this patch's payload is not taken for it.
    for (const char* n : kStagedNames) a.Remove(std::string("/volume1/") + n);
    a.WriteFile("/volume1/checksum.orva", "old record\n");
    Patch();
    a.Unlink(std::string(kPatchDir) + "/hda1.tgz");
    a.WriteFile("/volume1/OrvaUpgrade.tar.gz", "some other payload");
    ASSERT_EQ(Stage(StageRun{}), 0);
    EXPECT_FALSE(a.Exists(std::string(kPatchDir) + "/hda1.tgz"));
    EXPECT_EQ(a.ReadFile("/volume1/OrvaUpgrade.tar.gz"), "some other payload");
    EXPECT_EQ(a.ReadFile("/volume1/checksum.orva"), "old record\n");
}

TEST_F(StagePayload, AMissingVolumeFailsTheMove) {
    Patch();
    StageRun run;
    run.volume = "/volume9";
    EXPECT_EQ(Stage(run), 26);
    std::vector<std::string> logs = Logs();
    EXPECT_TRUE(ContainsPrefix(logs, "Failed to statfs /volume9 [No such file or directory]")) << Join(logs);
    EXPECT_TRUE(Contains(logs, "UPDTExecute(/bin/mv -f /tmp/upd@te/hda1.tgz /volume9/OrvaUpgrade.tar.gz) fail."))
        << Join(logs);
    EXPECT_TRUE(Contains(logs, "Fail to move/extract hda1 and packages!!")) << Join(logs);
    EXPECT_TRUE(a.Exists(std::string(kPatchDir) + "/hda1.tgz"));
}

// ---------------------------------------------------------------------------
// The other payload parts.

TEST_F(StagePayload, OtherPartsAreMovedAndTheirFailuresIgnored) {
    AddVolume();
    sandbox::PatchSpec spec;
    spec.write_hda1 = false;
    spec.extra_files = {{"indexdb.txz", "index"},
                        {"orvahdpack_img.txz", "hdpack"},
                        {"sas_fw_upgrade_tool", "#!/bin/sh\n", 0755}};
    Patch(spec);
    a.WriteFile(std::string(kPatchDir) + "/packages/a.pkg", "A");
    // An older tool on the volume (a folder) is replaced.
    a.WriteFile("/volume1/sas_fw_upgrade_tool/old", "old");
    // The move of the packages fails.
    a.WriteFile("/usr/lib/orva-sandbox/real-mv", a.ReadFile("/bin/mv"), 0755);
    a.InstallScript("/bin/mv", "#!/bin/sh\ncase \"$1 $2\" in *packages*) exit 1 ;; esac\n"
                               "exec /usr/lib/orva-sandbox/real-mv \"$@\"\n");

    ASSERT_EQ(Stage(StageRun{}), 0);
    std::vector<std::string> logs = Logs();
    EXPECT_TRUE(Contains(logs, "mv packages to /volume1/OrvaUpgradePackages fail.")) << Join(logs);
    EXPECT_TRUE(a.Exists(std::string(kPatchDir) + "/packages/a.pkg"));
    EXPECT_EQ(a.ReadFile("/volume1/OrvaUpgradeIndexdb.txz"), "index");
    EXPECT_EQ(a.ReadFile("/volume1/OrvaUpgradeOrvahdpackImg.txz"), "hdpack");
    EXPECT_EQ(a.ReadFile("/volume1/sas_fw_upgrade_tool"), "#!/bin/sh\n");
    EXPECT_FALSE(a.Exists(std::string(kPatchDir) + "/indexdb.txz"));
    EXPECT_EQ(Progress(), (Records{{'C', 0}, {'C', 70}, {'C', 100}}));

    // Second round: packages go through, in place of the folder that an
    // earlier update left (a move onto it would put them inside it); a tool
    // that is not executable stays.
    a.InstallScript("/bin/mv", a.ReadFile("/usr/lib/orva-sandbox/real-mv"));
    a.WriteFile("/volume1/OrvaUpgradePackages/old.pkg", "old");
    a.WriteFile(std::string(kPatchDir) + "/sas_fw_upgrade_tool", "not executable", 0644);
    a.WriteFile(std::string(kPatchDir) + "/indexdb.txz", "index 2");
    ASSERT_EQ(Stage(StageRun{}), 0);
    logs = Logs();
    EXPECT_FALSE(ContainsPrefix(logs, "mv ")) << Join(logs);
    EXPECT_EQ(a.ReadFile("/volume1/OrvaUpgradePackages/a.pkg"), "A");
    EXPECT_FALSE(a.Exists("/volume1/OrvaUpgradePackages/packages"));
    EXPECT_FALSE(a.Exists("/volume1/OrvaUpgradePackages/old.pkg"));
    EXPECT_FALSE(a.Exists(std::string(kPatchDir) + "/packages"));
    EXPECT_EQ(a.ReadFile("/volume1/OrvaUpgradeIndexdb.txz"), "index 2");
    EXPECT_EQ(a.ReadFile("/volume1/sas_fw_upgrade_tool"), "#!/bin/sh\n");
    EXPECT_TRUE(a.Exists(std::string(kPatchDir) + "/sas_fw_upgrade_tool"));
}

TEST_F(StagePayload, HostileDirectoryNamesStayOneArgument) {
    // Blanks, both quotes, ";", "$(...)" and back quotes in both paths.
    const std::string volume = "/tmp/v o'l\";`touch /tmp/X`";
    const std::string patchDir = "/tmp/p a't\"h; touch /tmp/PWNED; $(touch /tmp/Y)";
    ASSERT_LT(volume.size(), 32u);
    a.MakeDir(volume);
    sandbox::PatchSpec spec;
    spec.dir = patchDir;
    spec.extra_files = {{"indexdb.txz", "index"},
                        {"orvahdpack_img.txz", "hdpack"},
                        {"sas_fw_upgrade_tool", "#!/bin/sh\n", 0755}};
    a.BuildPatch(spec);
    a.WriteFile(patchDir + "/packages/a.pkg", "A");
    a.WriteFile(volume + "/sas_fw_upgrade_tool", "old");

    for (bool decompress : {true, false}) {
        SCOPED_TRACE(decompress ? "decompress" : "move");
        if (!decompress) {
            a.Remove(patchDir);
            a.BuildPatch(spec);
            a.WriteFile(patchDir + "/packages/a.pkg", "A");
            a.Remove(volume + "/OrvaUpgradePackages");
        }
        StageRun run;
        run.volume = volume;
        run.patchDir = patchDir;
        run.alwaysDecompress = decompress;
        run.extractSize = run.packageExtractSize = 0;
        ASSERT_EQ(Stage(run), 0) << Join(AllLogs());
        if (decompress) {
            EXPECT_TRUE(IsSampleTar(volume + "/OrvaUpgrade.tar"));
        } else {
            EXPECT_EQ(a.Run({"/usr/bin/xz", "-t", volume + "/OrvaUpgrade.tar.gz"}).exit_code, 0);
        }
        EXPECT_EQ(VerifyRecord(volume), 0);
        EXPECT_EQ(a.ReadFile(volume + "/OrvaUpgradePackages/a.pkg"), "A");
        EXPECT_EQ(a.ReadFile(volume + "/OrvaUpgradeIndexdb.txz"), "index");
        EXPECT_EQ(a.ReadFile(volume + "/OrvaUpgradeOrvahdpackImg.txz"), "hdpack");
        EXPECT_EQ(a.ReadFile(volume + "/sas_fw_upgrade_tool"), "#!/bin/sh\n");
        for (const char* p : {"/tmp/X", "/tmp/Y", "/tmp/PWNED", "/touch"}) EXPECT_FALSE(a.Exists(p)) << p;
        std::vector<std::string> logs = Logs("");
        if (decompress) {
            EXPECT_TRUE(Contains(logs, "Decompress hda1.tgz to OrvaUpgrade.tar")) << Join(logs);
            EXPECT_TRUE(Contains(logs, "checksum of " + volume + "/OrvaUpgrade.tar is written")) << Join(logs);
        } else {
            EXPECT_TRUE(Contains(logs, "Move hda1.tgz to OrvaUpgrade.tar.gz")) << Join(logs);
            EXPECT_TRUE(Contains(logs, "checksum of " + volume + "/OrvaUpgrade.tar.gz is written")) << Join(logs);
        }
        for (const std::string& l : AllLogs()) EXPECT_EQ(l.find("fail"), std::string::npos) << l;
    }
}

// ---------------------------------------------------------------------------
// Group, small and portcube updates; the migration backup's failure.

TEST_F(StagePayload, ModesDecideWhatIsStagedAndWhetherTheBackupRuns) {
    struct Case {
        const char* name;
        bool groupUpdate, smallUpdate, forceMigrationBackup, portcube, dualHead;
        int rc;
        bool backupTried;
        bool staged;
    } cases[] = {
        {"group update", true, false, false, false, false, 0, false, false},
        {"group update on a dual-controller appliance", true, false, false, false, true, 0, false, false},
        {"small update", false, true, false, false, false, 0, false, false},
        {"small update with -i", false, true, true, false, false, 0, true, false},
        {"small update with -i, dual controller", false, true, true, false, true, 61, true, false},
        {"full update, failed backup ignored", false, false, false, false, false, 0, true, true},
        {"full update, dual controller", false, false, false, false, true, 61, true, false},
        {"portcube makes no backup", false, false, false, true, true, 0, false, true},
    };
    AddVolume();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sandbox::Profile profile;
        profile.portcube = c.portcube;
        profile.support_dual_head = c.dualHead;
        a.SetProfile(profile);
        a.Unlink("/tmp/.dualhead");
        a.Unlink("/tmp/.not.dualhead");
        for (const char* n : kStagedNames) a.Remove(std::string(kVolume) + "/" + n);
        sandbox::PatchSpec spec;
        spec.extra_files = {{"indexdb.txz", "index"}};
        Patch(spec);
        StageRun run;
        run.groupUpdate = c.groupUpdate;
        run.smallUpdate = c.smallUpdate;
        run.forceMigrationBackup = c.forceMigrationBackup;
        run.extractSize = run.packageExtractSize = 0;  // moved: no decompression records

        // No system disk: the backup fails at its mount.
        EXPECT_EQ(Stage(run), c.rc);
        std::vector<std::string> backupLogs = Logs("updater_migration_backup.cpp");
        EXPECT_EQ(Contains(backupLogs, "fail to mount root partition at /tmpRoot"), c.backupTried) << Join(backupLogs);
        std::vector<std::string> logs = Logs();
        EXPECT_EQ(Contains(logs, "Failed to backup image"), c.rc == 61) << Join(logs);
        EXPECT_EQ(a.Exists("/volume1/OrvaUpgrade.tar.gz"), c.staged);
        EXPECT_EQ(a.Exists("/volume1/OrvaUpgradeIndexdb.txz"), c.staged);
        EXPECT_NE(a.Exists(std::string(kPatchDir) + "/hda1.tgz"), c.staged);
        Records p = Progress();
        Records want = c.rc == 61 ? Records{{'C', 0}}
                       : c.staged  ? Records{{'C', 0}, {'C', 70}, {'C', 100}}
                                   : Records{{'C', 0}, {'C', 100}};
        EXPECT_EQ(p, want) << Show(p);
    }
}

// ---------------------------------------------------------------------------
// Removal of the staged files.

class RemoveUpgradeFiles : public StagePayload {
protected:
    int Remove() {
        seen_ = a.Syslog().size();
        return a.Call([] {
            UPDTContextInit(&g_updateContext);
            UPDTRemoveUpgradeFiles();
            return 0;
        });
    }
};

TEST_F(RemoveUpgradeFiles, RemovesEveryStagedNameButTheChecksumRecord) {
    AddVolume();
    PlantStagedFiles(a);
    a.WriteFile("/volume1/OrvaUpgrade.tar", "tar");
    a.WriteFile("/volume1/other", "kept");
    // A staged name that is a link: the link goes, not its target.
    a.Remove("/volume1/OrvaUpgradeIndexdb.txz");
    a.Symlink("/volume1/other", "/volume1/OrvaUpgradeIndexdb.txz");
    ASSERT_EQ(Remove(), 0);
    for (const char* n : kStagedNames) EXPECT_FALSE(a.Exists(std::string("/volume1/") + n)) << n;
    EXPECT_EQ(a.ReadFile("/volume1/checksum.orva"), "old record\n");
    EXPECT_EQ(a.ReadFile("/volume1/other"), "kept");
    EXPECT_TRUE(Logs().empty()) << Join(Logs());

    // Nothing there: nothing logged.
    ASSERT_EQ(Remove(), 0);
    EXPECT_TRUE(Logs().empty()) << Join(Logs());
}

TEST_F(RemoveUpgradeFiles, FailuresAreLoggedAndTheRestIsRemoved) {
    AddVolume();
    PlantStagedFiles(a);
    // A folder where a file is expected cannot be unlinked; a mount point
    // cannot be removed by rm.
    a.WriteFile("/volume1/OrvaUpgrade.tar/inside", "x");
    ASSERT_EQ(a.Call([] {
        return ::mount("tmpfs", "/volume1/OrvaUpgradePackages", "tmpfs", 0, "size=1m") == 0 ? 0 : 1;
    }), 0);
    ASSERT_EQ(Remove(), 0);
    std::vector<std::string> logs = Logs();
    ASSERT_EQ(logs.size(), 2u) << Join(logs);
    EXPECT_EQ(logs[0], "unlink /volume1/OrvaUpgrade.tar fail [Is a directory]");
    EXPECT_TRUE(logs[1].starts_with("remove /volume1/OrvaUpgradePackages fail [")) << logs[1];
    EXPECT_TRUE(a.Exists("/volume1/OrvaUpgrade.tar/inside"));
    for (const char* n : {"OrvaUpgrade.tar.gz", "OrvaUpgradeIndexdb.txz", "OrvaUpgradeOrvahdpackImg.txz",
                          "sas_fw_upgrade_tool"})
        EXPECT_FALSE(a.Exists(std::string("/volume1/") + n)) << n;
}

}  // namespace
