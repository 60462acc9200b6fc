// The shared checksum file code off the appliance's tools: the CRC computed
// in process is what the appliance's cksum prints, lines made here verify,
// and the in-process verification reaches the same verdict as the
// appliance's (which asks cksum) and says where and why it failed.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orva_boot.h"
#include "orva_checksum.h"
#include "sandbox/appliance.h"

namespace {

constexpr const char* kDir = "/srv/ck";

// Builds n bytes where byte i is (i*7+3) & 0xFF, so every size gets the same reproducible content;
// for example, i=37 gives 262 & 255 = 6.
std::string Bytes(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += static_cast<char>((i * 7 + 3) & 0xFF);
    return s;
}

class SharedChecksum : public ::testing::Test {
protected:
    // Both verdicts for dir, from inside the appliance; each result code has
    // a zero low byte and travels in an exit code shifted.
    std::pair<int, int> Verdicts(const std::string& dir) {
        // An exit code carries only 0 to 255, so each code is shifted right by 8 inside the child
        // and shifted back here. A code of 0x0200 leaves as exit status 2 and returns as 0x0200.
        int appliance = a.Call([dir] { return ORVABootChecksumVerify(dir.c_str()) >> 8; }) << 8;
        int local = a.Call([dir] { return ORVABootChecksumVerifyLocal(dir.c_str(), nullptr) >> 8; }) << 8;
        return {appliance, local};
    }

    // The appliance is used by every test through Call, Run, WriteFile and the other helpers.
    sandbox::Appliance a;
};

TEST_F(SharedChecksum, CrcIsWhatTheAppliancesCksumPrints) {
    // The sizes cover an empty file, a single byte, both sides of 256, and files past 65536 bytes.
    for (size_t size : {size_t{0}, size_t{1}, size_t{255}, size_t{256}, size_t{65537}, size_t{200000}}) {
        SCOPED_TRACE(size);
        const std::string path = std::string(kDir) + "/f" + std::to_string(size);
        a.WriteFile(path, Bytes(size));
        sandbox::Result cksum = a.Run({"/usr/bin/cksum", "-o", "3", path});
        ASSERT_EQ(cksum.exit_code, 0) << cksum.err;
        // Call returns only an exit code, so the comparison is done in the child. A result of 2
        // means the CRC could not be computed, and 1 means the text differs.
        const int rc = a.Call([path, expected = cksum.out] {
            uint32_t crc = 0;
            int64_t length = 0;
            if (ORVABootChecksumCrcAt(AT_FDCWD, path.c_str(), &crc, &length) != ORVA_CKSUM_OK) return 2;
            // Rebuilds cksum's output as "crc length path" plus a newline and compares it with
            // what cksum printed.
            return std::to_string(crc) + " " + std::to_string(length) + " " + path + "\n" == expected ? 0 : 1;
        });
        EXPECT_EQ(rc, 0) << cksum.out;
    }
}

TEST_F(SharedChecksum, LocalVerdictMatchesTheAppliancesAndNamesTheFault) {
    a.WriteFile(std::string(kDir) + "/img", Bytes(5000));
    a.WriteFile(std::string(kDir) + "/tiny", "\x05\x07");
    a.WriteFile(std::string(kDir) + "/empty", "");
    a.MakeFifo(std::string(kDir) + "/fifo");
    a.MakeNode(std::string(kDir) + "/chr", S_IFCHR | 0600, makedev(1, 3));
    a.Symlink("/etc/no-such-target", std::string(kDir) + "/link");
    // Lines as the harness computes them, sample offset 1.
    std::vector<std::string> lines;
    // The six names cover a regular file, a two-byte file, an empty file, a FIFO, a character
    // device and a dangling symlink.
    for (const char* name : {"img", "tiny", "empty", "fifo", "chr", "link"})
        lines.push_back(a.MakeChecksumLine(std::string(kDir) + "/" + name, 1).Format());
    std::string all;
    for (const auto& l : lines) all += l;

    struct Case {
        const char* what;
        std::string text;
        int rc;
        // Counts data lines from 1. It is 0 only in the passing case, where no failure is read.
        int line;              // where the local check stops
        const char* name;      // the file it names there
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"every kind of file", all, ORVA_CKSUM_OK, 0, "", ""},
        {"wrong crc", "1" + lines[0], ORVA_CKSUM_MISMATCH, 1, "img", "the CRC differs"},
        {"missing file", lines[0] + "1 2 gone 3 4\n", ORVA_CKSUM_STAT, 2, "gone",
         "the file is missing or cannot be examined"},
        {"four fields", lines[1] + "1 2 img 3\n", ORVA_CKSUM_MISMATCH, 2, "", "malformed line (fewer than five fields)"},
        {"short key", "0 2 tiny 1 12\n", ORVA_CKSUM_POSITION, 1, "tiny",
         "the position key is smaller than the file size"},
        {"wrong sum", "0 0 fifo 51 1825\n", ORVA_CKSUM_MISMATCH, 1, "fifo", "the sample sum differs"},
        {"link as cksum sees its target", "4294967295 19 link 20 1\n", ORVA_CKSUM_MISMATCH, 1, "link",
         "the CRC differs"},
        {"empty line", lines[0] + "\n", ORVA_CKSUM_MISMATCH, 2, "", "empty line"},
        {"bad trailer", lines[3] + "#Orvacksum 0 51 1825\n", ORVA_CKSUM_MISMATCH, 2, "",
         "the trailer's totals differ"},
        {"only a trailer", "#Orvacksum 0 0 0\n", ORVA_CKSUM_MISMATCH, 1, "", "trailer before any data line"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The checksum file is overwritten for each case, so the cases do not affect each other.
        a.WriteFile(std::string(kDir) + "/checksum.orva", c.text);
        auto [appliance, local] = Verdicts(kDir);
        EXPECT_EQ(appliance, c.rc);
        EXPECT_EQ(local, c.rc);
        if (c.rc == ORVA_CKSUM_OK) continue;
        // Verdicts passes no failure record, so a second local check fills one and compares the
        // line, name and reason in the child.
        const int report = a.Call([c] {
            ORVAChecksumFailure f{};
            ORVABootChecksumVerifyLocal(kDir, &f);
            return f.line == c.line && std::string(f.name) == c.name && f.reason != nullptr &&
                           std::string(f.reason) == c.reason
                       ? 0
                       : 1;
        });
        EXPECT_EQ(report, 0);
    }
}

TEST_F(SharedChecksum, LinesMadeHereVerifyAndFollowTheSampleRules) {
    a.WriteFile(std::string(kDir) + "/img", Bytes(100));
    a.MakeFifo(std::string(kDir) + "/fifo");
    struct Case {
        const char* name;
        int64_t offset;
    } const cases[] = {{"img", 0}, {"img", 50}, {"img", 99}, {"img", -1}, {"fifo", 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.offset));
        // The line travels back through a file: Call runs in a child.
        const int rc = a.Call([c] {
            // The directory descriptor lets ORVABootChecksumLineAt look up the name relative to
            // kDir.
            int dir = ::open(kDir, O_PATH | O_DIRECTORY | O_CLOEXEC);
            char line[ORVA_CKSUM_LINE_MAX + 1];
            int r = ORVABootChecksumLineAt(dir, c.name, c.offset, line, sizeof(line));
            ::close(dir);
            if (r != ORVA_CKSUM_OK) return 1;
            FILE* out = std::fopen("/srv/ck/checksum.orva", "w");
            if (out == nullptr) return 2;
            std::fputs(line, out);
            return std::fclose(out) == 0 ? 0 : 3;
        });
        ASSERT_EQ(rc, 0);
        // The written line is read back to print beside any failed verdict and to compare with the
        // harness's line.
        const std::string made = a.ReadFile(std::string(kDir) + "/checksum.orva");
        auto [appliance, local] = Verdicts(kDir);
        EXPECT_EQ(appliance, ORVA_CKSUM_OK) << made;
        EXPECT_EQ(local, ORVA_CKSUM_OK) << made;
        if (c.offset >= 0) {
            // The harness's own computation for the same offset.
            EXPECT_EQ(made, a.MakeChecksumLine(std::string(kDir) + "/" + c.name, c.offset).Format());
        }
    }
}

}  // namespace
