// The checksum file of a boot image directory: the four-byte sample of one
// file, the comparison with the cksum output, and the verification of whole
// directories (run in the appliance, whose cksum takes "-o 3").
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "orva_boot.h"
#include "sandbox/appliance.h"
#include "support/temp_dir.h"

namespace {

using orva::test::TempDir;

// ---- Sample of one file ---------------------------------------------------

struct SampleResult {
    int rc = -1;
    int64_t offset = 0, sum = 0, size = 0;
};

// The position goes in through offset, and the chosen offset comes back in its place. Callers pass
// the key that a checksum line stores (size plus offset), or a negative value to get a random
// offset. For example, 150 on a 100-byte file yields offset 50.
SampleResult SampleOf(const std::string& path, int64_t position) {
    SampleResult r;
    r.offset = position;
    r.rc = ORVABootChecksumSample(path.c_str(), &r.offset, &r.sum, &r.size);
    return r;
}

// Produces bytes 1, 2, ... n. For the sizes used these are all below 256, so the window at offset
// o sums to 4o + 10 and each window has its own sum; at offset 0 that is 1 + 2 + 3 + 4 = 10.
std::string Bytes(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>(i + 1);
    return s;
}

// Sum of the bytes of s at [from, from + 4).
int64_t SumAt(const std::string& s, int64_t from) {
    // Stops at the end of s, so a file shorter than four bytes sums only the bytes it has.
    int64_t sum = 0;
    for (int64_t i = from; i < from + 4 && i < static_cast<int64_t>(s.size()); ++i)
        sum += static_cast<unsigned char>(s[static_cast<size_t>(i)]);
    return sum;
}

// Traced on the 100-byte file: key 150 gives offset 50, and 196 keeps 96, the last offset with
// four bytes after it. Keys 199 and 197 ask for 99 and 97 and get 95 and 93. Keys below the size
// fail with the position code, and a key far past the end fails with a short read. Files under
// four bytes sample from 0. Links are never read: their size is the target's length and their sum
// equals the offset. FIFOs and device nodes get the listed offsets and sums without being opened.
TEST(BootChecksumSample, EveryFileTypeFollowsTheOffsetRules) {
    TempDir tmp;
    const std::string hundred = Bytes(100);
    ASSERT_TRUE(orva::test::WriteFile(tmp / "hundred", hundred));
    ASSERT_TRUE(orva::test::WriteFile(tmp / "two", "\x10\xF0"));
    ASSERT_TRUE(orva::test::WriteFile(tmp / "three", "\x01\x02\x03"));
    ASSERT_TRUE(orva::test::WriteFile(tmp / "six", "\x01\x02\x04\x08\x10\x20"));
    ASSERT_TRUE(orva::test::WriteFile(tmp / "empty", ""));
    ASSERT_EQ(::symlink("a-target-name", (tmp / "link").c_str()), 0);    // link size 13
    ASSERT_EQ(::symlink("hundred", (tmp / "link-to-file").c_str()), 0);  // size 7, not followed
    ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
    // Nodes only: the sample looks at their type and never opens them.
    ASSERT_EQ(::mknod((tmp / "blk").c_str(), S_IFBLK | 0600, makedev(7, 250)), 0);
    ASSERT_EQ(::mknod((tmp / "chr").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);

    struct Case {
        const char* name;
        int64_t position;
        int rc;
        int64_t offset, sum, size;
    } const cases[] = {
        {"hundred", 150, 0, 50, SumAt(hundred, 50), 100},
        {"hundred", 100, 0, 0, 1 + 2 + 3 + 4, 100},
        {"hundred", 196, 0, 96, SumAt(hundred, 96), 100},  // last offset kept as is
        {"hundred", 199, 0, 95, SumAt(hundred, 95), 100},  // bytes 95..98
        {"hundred", 197, 0, 93, SumAt(hundred, 93), 100},
        {"two", 3, 0, 0, 0x10 + 0xF0, 2},  // shorter than 4: from 0, two bytes
        {"three", 5, 0, 0, 6, 3},
        {"six", 9, 0, 2, 0x04 + 0x08 + 0x10 + 0x20, 6},  // offset 3 too late: size - 4
        {"empty", 12345, 0, 0, 2767, 0},
        {"link", 13 + 5, 0, 5, 5, 13},
        {"link", 13 + 40, 0, 40, 40, 13},  // links are not read: any offset
        {"link-to-file", 7 + 2, 0, 2, 2, 7},
        {"fifo", 999, 0, 51, 1824, 0},
        {"blk", 3, 0, 117, 2552, 0},
        {"chr", 0, 0, 130, 1814, 0},
        {"hundred", 99, ORVA_CKSUM_POSITION, 0, 0, 0},
        {"link", 12, ORVA_CKSUM_POSITION, 0, 0, 0},
        {"hundred", 100 + 1000, ORVA_CKSUM_SHORT_READ, 0, 0, 0},  // far behind the end
        {"missing", 10, ORVA_CKSUM_STAT, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(c.position));
        SampleResult r = SampleOf(tmp / c.name, c.position);
        EXPECT_EQ(r.rc, c.rc);
        // A failed sample's output fields carry no meaning here, so only the code is compared.
        if (c.rc != 0) continue;
        EXPECT_EQ(r.offset, c.offset);
        EXPECT_EQ(r.sum, c.sum);
        EXPECT_EQ(r.size, c.size);
    }
}

// Two hundred random draws exercise offsets across the whole 0..96 range. Each draw must be
// reproducible from size plus offset, the key that a checksum line stores.
TEST(BootChecksumSample, RandomOffsetStaysInsideAndIsReproducedFromItsKey) {
    TempDir tmp;
    const std::string hundred = Bytes(100);
    ASSERT_TRUE(orva::test::WriteFile(tmp / "hundred", hundred));
    ASSERT_TRUE(orva::test::WriteFile(tmp / "two", "\x10\xF0"));
    for (int i = 0; i < 200; ++i) {
        SampleResult r = SampleOf(tmp / "hundred", -1);
        ASSERT_EQ(r.rc, 0);
        ASSERT_GE(r.offset, 0);
        ASSERT_LE(r.offset, 96);
        EXPECT_EQ(r.sum, SumAt(hundred, r.offset));
        // The key written into a checksum line is size + offset; reading
        // it back gives the same sample.
        SampleResult again = SampleOf(tmp / "hundred", r.size + r.offset);
        ASSERT_EQ(again.rc, 0);
        EXPECT_EQ(again.offset, r.offset);
        EXPECT_EQ(again.sum, r.sum);

        SampleResult small = SampleOf(tmp / "two", -5);
        ASSERT_EQ(small.rc, 0);
        EXPECT_EQ(small.offset, 0);
        // The sum 0x100 is 0x10 + 0xF0, because a two-byte file samples from 0 even when a random
        // offset is asked for.
        EXPECT_EQ(small.sum, 0x100);
    }
}

// ---- Verification in the appliance ---------------------------------------

class BootChecksumVerify : public ::testing::Test {
protected:
    // One appliance serves the whole suite, and each test works in its own directory named after
    // the test.
    static void SetUpTestSuite() { appliance_ = std::make_unique<sandbox::Appliance>(); }
    static void TearDownTestSuite() { appliance_.reset(); }

    void SetUp() override {
        dir_ = std::string("/srv/cksum/") +
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // Removing before MakeDir clears anything an earlier run of the same test left in the
        // shared appliance.
        a().Remove(dir_);
        a().MakeDir(dir_);
        a().ResetTool("/usr/bin/cksum");
        // CksumCalls drops the first cksumCallsBefore_ logged calls, so a test sees only the calls
        // made after its SetUp.
        cksumCallsBefore_ = a().ToolCalls("/usr/bin/cksum").size();
    }

    // The calls of the appliance's cksum made by this test.
    std::vector<std::vector<std::string>> CksumCalls() const {
        auto calls = a().ToolCalls("/usr/bin/cksum");
        calls.erase(calls.begin(), calls.begin() + static_cast<long>(cksumCallsBefore_));
        return calls;
    }

    static sandbox::Appliance& a() { return *appliance_; }
    std::string At(const std::string& name) const { return dir_ + "/" + name; }

    // The verifier's result code, as seen inside the appliance. Every code
    // has a zero low byte, so it travels in the exit code shifted.
    static int Verify(const std::string& dir) {
        int exit = a().Call([dir] {
            // The verifier runs from /tmp. Its temporary file /tmp/cksum.tmp lands there, and so
            // would anything a file name made a shell create, which is where the tests look.
            if (::chdir("/tmp") != 0) return 1;
            return ORVABootChecksumVerify(dir.c_str()) >> 8;
        });
        return exit << 8;
    }
    int Verify() const { return Verify(dir_); }

    void WriteChecksum(const std::string& text) { a().WriteFile(At("checksum.orva"), text); }

    // The line of a file in the directory for the given sample offset.
    std::string Line(const std::string& name, long long offset) {
        // The line has five fields in this order: crc, size, name, position key and sample sum, as
        // every data line must.
        return a().MakeChecksumLine(At(name), offset).Format();
    }

    // Adds up size, position key and sample sum over the lines, plus any deltas used to make a
    // wrong trailer. For img of 64 bytes at offset 10 it gives "#Orvacksum 64 74 <sum>".
    static std::string Trailer(const std::vector<sandbox::ChecksumLine>& lines,
                               long long sizeDelta = 0, long long positionDelta = 0,
                               long long sumDelta = 0) {
        long long size = sizeDelta, position = positionDelta, sum = sumDelta;
        for (const auto& l : lines) {
            size += l.size;
            position += l.position;
            sum += l.sample_sum;
        }
        return "#Orvacksum " + std::to_string(size) + " " + std::to_string(position) + " " +
               std::to_string(sum) + "\n";
    }

    static std::unique_ptr<sandbox::Appliance> appliance_;
    std::string dir_;
    size_t cksumCallsBefore_ = 0;
};

std::unique_ptr<sandbox::Appliance> BootChecksumVerify::appliance_;

TEST_F(BootChecksumVerify, SamplePatchesVerifyAndEachBreakerFailsWithItsCode) {
    struct Case {
        const char* what;
        sandbox::PatchSpec spec;
        int rc;
    };
    std::vector<Case> cases;
    auto add = [&](const char* what, int rc, auto change) {
        sandbox::PatchSpec spec;
        // Each case gets its own numbered subdirectory, taken from the count before the case is
        // added: "default" is 0 and "no checksum file" is 11.
        spec.dir = dir_ + "/" + std::to_string(cases.size());
        change(spec);
        cases.push_back({what, spec, rc});
    };
    add("default", 0, [](sandbox::PatchSpec&) {});
    add("no trailer", 0, [](sandbox::PatchSpec& s) { s.checksum_trailer = false; });
    add("other seed", 0, [](sandbox::PatchSpec& s) { s.seed = 77; });
    add("vender image", 0, [](sandbox::PatchSpec& s) { s.vender = std::string(10, 'V'); });
    add("bad crc", ORVA_CKSUM_MISMATCH, [](sandbox::PatchSpec& s) { s.bad_crc = "rd.gz"; });
    add("bad size", ORVA_CKSUM_MISMATCH, [](sandbox::PatchSpec& s) { s.bad_size = "zImage"; });
    add("bad sample", ORVA_CKSUM_MISMATCH,
        [](sandbox::PatchSpec& s) { s.bad_sample = "grub_cksum.orva"; });
    add("short position", ORVA_CKSUM_POSITION,
        [](sandbox::PatchSpec& s) { s.short_position = "hda1.tgz"; });
    add("bad trailer", ORVA_CKSUM_MISMATCH, [](sandbox::PatchSpec& s) { s.bad_trailer = true; });
    add("empty line", ORVA_CKSUM_MISMATCH, [](sandbox::PatchSpec& s) { s.empty_line = true; });
    add("empty line, no trailer", ORVA_CKSUM_MISMATCH, [](sandbox::PatchSpec& s) {
        s.empty_line = true;
        s.checksum_trailer = false;
    });
    add("no checksum file", ORVA_CKSUM_OPEN,
        [](sandbox::PatchSpec& s) { s.write_checksum = false; });

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // BuildPatch returns the directory it filled, and that directory is the one verified.
        std::string dir = a().BuildPatch(c.spec);
        EXPECT_EQ(Verify(dir), c.rc);
    }
}

TEST_F(BootChecksumVerify, SpecialFilesLinksAndTinyFilesVerifyWithoutBeingRead) {
    a().WriteFile(At("two"), "\x05\x07");
    a().WriteFile(At("empty"), "");
    a().WriteFile(At("big"), std::string(70000, 'b') + "tail");
    a().MakeFifo(At("fifo"));
    a().MakeNode(At("chr"), S_IFCHR | 0600, makedev(1, 3));
    a().MakeNode(At("blk"), S_IFBLK | 0600, makedev(7, 250));
    a().Symlink("/etc/no-such-target", At("link"));  // dangling: never followed

    // The link is sampled at 7 and its target has 19 characters, so its key is 26. The big file of
    // 70004 bytes is sampled at 69999, near its end.
    std::vector<sandbox::ChecksumLine> lines = {
        a().MakeChecksumLine(At("two"), 1),     a().MakeChecksumLine(At("empty"), 0),
        a().MakeChecksumLine(At("big"), 69999), a().MakeChecksumLine(At("fifo"), 0),
        a().MakeChecksumLine(At("chr"), 0),     a().MakeChecksumLine(At("blk"), 0),
        a().MakeChecksumLine(At("link"), 7),
    };
    std::string text;
    for (const auto& l : lines) text += l.Format();
    WriteChecksum(text + Trailer(lines));
    EXPECT_EQ(Verify(), 0);

    // The special files run no cksum at all; "/tmp/cksum.tmp" holds the
    // fixed text of the last line checked.
    auto calls = CksumCalls();
    // Only the three regular files (two, empty and big) are handed to cksum. The FIFO, the two
    // nodes and the dangling link are checked without it.
    ASSERT_EQ(calls.size(), 3u);
    // The first call is for "two", with the "-o 3" option this appliance's cksum takes.
    EXPECT_EQ(calls[0], (std::vector<std::string>{"/usr/bin/cksum", "-o", "3", At("two")}));
    EXPECT_EQ(a().ReadFile("/tmp/cksum.tmp"), "0 19\n");

    // A FIFO's position key does not matter; its sum does.
    WriteChecksum("0 0 fifo 5 1824\n0 0 chr 1 1814\n");
    EXPECT_EQ(Verify(), 0);
    WriteChecksum("0 0 fifo 51 1825\n");
    EXPECT_EQ(Verify(), ORVA_CKSUM_MISMATCH);
    // A link is "0" and its link size, whatever cksum would say.
    WriteChecksum("4294967295 19 link 26 7\n");
    EXPECT_EQ(Verify(), ORVA_CKSUM_MISMATCH);
}

TEST_F(BootChecksumVerify, MalformedFilesFailWithTheMismatchCode) {
    a().WriteFile(At("img"), Bytes(64));
    // img holds bytes 1..64, and at offset 10 its key is 74, the number the hand-built lines below
    // use.
    const std::string good = Line("img", 10);
    sandbox::ChecksumLine l = a().MakeChecksumLine(At("img"), 10);
    const std::string trailer = Trailer({l});
    const std::string crc = l.crc;
    // The crc is matched as text, so a leading zero fails. Lines after a matching trailer are
    // ignored, but an empty line, or a trailer before any data, fails. A missing file gives the
    // stat code even after a good line.
    struct Case {
        const char* what;
        std::string text;
        int rc;
    } const cases[] = {
        {"one line, no trailer", good, 0},
        {"one line and its trailer", good + trailer, 0},
        {"no newline at the end", good.substr(0, good.size() - 1), 0},
        {"leading blanks and tabs, extra fields",
         " \t" + good.substr(0, good.size() - 1) + "\tmore stuff\n", 0},
        {"blanks inside the trailer",
         good + "#  \tOrvacksum\t64 74  " + std::to_string(l.sample_sum) + "\n", 0},
        {"lines after a matching trailer are not read", good + trailer + "garbage\n\n#x\n", 0},
        {"empty file", "", ORVA_CKSUM_MISMATCH},
        {"only a newline", "\n", ORVA_CKSUM_MISMATCH},
        {"empty line first", "\n" + good, ORVA_CKSUM_MISMATCH},
        {"empty line after a data line", good + "\n" + trailer, ORVA_CKSUM_MISMATCH},
        {"trailer before any data line", trailer + good, ORVA_CKSUM_MISMATCH},
        {"only a trailer of zeros", "#Orvacksum 0 0 0\n", ORVA_CKSUM_MISMATCH},
        {"trailer size off", good + Trailer({l}, 1), ORVA_CKSUM_MISMATCH},
        {"trailer position off", good + Trailer({l}, 0, -1), ORVA_CKSUM_MISMATCH},
        {"trailer sum off", good + Trailer({l}, 0, 0, 1), ORVA_CKSUM_MISMATCH},
        {"trailer totals in the wrong order",
         good + "#Orvacksum " + std::to_string(l.sample_sum) + " 74 64\n", ORVA_CKSUM_MISMATCH},
        {"trailer missing a total", good + "#Orvacksum 64 74\n", ORVA_CKSUM_MISMATCH},
        {"trailer with another word",
         good + "#OrvacksumX 64 74 " + std::to_string(l.sample_sum) + "\n", ORVA_CKSUM_MISMATCH},
        {"trailer without its word", good + "# 64 74 " + std::to_string(l.sample_sum) + "\n",
         ORVA_CKSUM_MISMATCH},
        {"four fields", crc + " 64 img 74\n", ORVA_CKSUM_MISMATCH},
        {"only blanks", "   \t\n", ORVA_CKSUM_MISMATCH},
        {"wrong crc",
         std::to_string(std::stoull(crc) + 1) + " 64 img 74 " + std::to_string(l.sample_sum) + "\n",
         ORVA_CKSUM_MISMATCH},
        {"crc with a leading zero", "0" + good, ORVA_CKSUM_MISMATCH},
        {"wrong size", crc + " 65 img 75 " + std::to_string(l.sample_sum) + "\n",
         ORVA_CKSUM_MISMATCH},
        {"wrong sum", crc + " 64 img 74 1\n", ORVA_CKSUM_MISMATCH},
        {"line of a missing file", good + crc + " 64 no-such-img 74 1\n", ORVA_CKSUM_STAT},
        {"position key smaller than the size", crc + " 64 img 63 1\n", ORVA_CKSUM_POSITION},
        {"position key not a number", crc + " 64 img x 1\n", ORVA_CKSUM_POSITION},
        // A negative key would ask the sampler for a random offset; a key
        // read from a file is only ever a size plus an offset.
        {"negative position key", crc + " 64 img -1 " + std::to_string(l.sample_sum) + "\n",
         ORVA_CKSUM_POSITION},
    };
    // Each case overwrites the same checksum file, so no case sees another case's text.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteChecksum(c.text);
        EXPECT_EQ(Verify(), c.rc);
    }
}

TEST_F(BootChecksumVerify, OverLongFieldsAreCutAndTheRestIsTheNextField) {
    a().WriteFile(At("img"), Bytes(64));
    sandbox::ChecksumLine l = a().MakeChecksumLine(At("img"), 10);  // key 74
    const std::string sum = std::to_string(l.sample_sum);
    // A 15-digit key runs straight into the sum: the cut separates them.
    WriteChecksum(l.crc + " 64 img 000000000000074" + sum + "\n");
    // The key is read from its first 15 characters, "000000000000074", which is 74.
    EXPECT_EQ(Verify(), 0);
    // A 16-character size leaves "4" as the name.
    WriteChecksum(l.crc + " 0000000000000064 img 74 " + sum + "\n");
    // The size is read as "000000000000006", and no file "4" exists, hence the stat code.
    EXPECT_EQ(Verify(), ORVA_CKSUM_STAT);

    // Names are cut after 255 characters and the rest becomes the position
    // key; the joined path is cut to 255 characters as well.
    const std::string field(255, 'n');
    // Sized so that dir_ + "/" + file is exactly 255 characters, the longest joined path kept
    // whole.
    const std::string file = field.substr(0, 255 - dir_.size() - 1);
    a().WriteFile(At(file), Bytes(8));
    sandbox::ChecksumLine n = a().MakeChecksumLine(At(file), 1);  // key 9
    const std::string nsum = std::to_string(n.sample_sum);
    WriteChecksum(n.crc + " 8 " + file + " 9 " + nsum + "\n");
    EXPECT_EQ(Verify(), 0);
    // Here the name field is 255 n's followed by "9". The name is cut to the 255 n's and "9"
    // becomes the key. The joined path, cut to 255 characters, is file's path again. The trailing
    // "0" is an extra field, which lines may carry.
    WriteChecksum(n.crc + " 8 " + field + "9 " + nsum + " 0\n");
    EXPECT_EQ(Verify(), 0);
    WriteChecksum(n.crc + " 8 " + field + "x 9 " + nsum + "\n");
    // Here "x" becomes the key, and it is not a number.
    EXPECT_EQ(Verify(), ORVA_CKSUM_POSITION);

    // A line longer than 511 characters is read as two lines: its tail is
    // a line of its own and must hold five fields too.
    WriteChecksum(l.crc + " 64 img 74 " + sum + std::string(600, ' ') + "x\n");
    // The head alone would verify, but the tail is a line holding only "x".
    EXPECT_EQ(Verify(), ORVA_CKSUM_MISMATCH);
}

TEST_F(BootChecksumVerify, DirectoryAndToolFailuresHaveTheirCodes) {
    // An empty path gives the no-directory code, and so does a null pointer. A directory without a
    // checksum file gives the open code.
    EXPECT_EQ(Verify(""), ORVA_CKSUM_NO_DIR);
    // Called without changing to /tmp, because the null directory alone decides the code.
    EXPECT_EQ(a().Call([] { return ORVABootChecksumVerify(nullptr) >> 8; }) << 8,
              ORVA_CKSUM_NO_DIR);
    EXPECT_EQ(Verify(dir_ + "/missing"), ORVA_CKSUM_OPEN);

    a().WriteFile(At("img"), Bytes(64));
    WriteChecksum(Line("img", 3));
    ASSERT_EQ(Verify(), 0);

    a().SetTool("/usr/bin/cksum", 1);
    // The fake cksum now exits 1, which the verifier reports as a failed system call.
    EXPECT_EQ(Verify(), ORVA_CKSUM_SYSCALL);
    // A run that succeeds but prints this line, and then a run with empty output, both give the
    // mismatch code.
    a().SetTool("/usr/bin/cksum", 0, "123 64 " + At("img") + "\n");
    EXPECT_EQ(Verify(), ORVA_CKSUM_MISMATCH);
    a().SetTool("/usr/bin/cksum", 0, "");
    EXPECT_EQ(Verify(), ORVA_CKSUM_MISMATCH);
    // With no cksum binary the check fails as a system error. InstallFake and ResetTool put the
    // logging fake back before the good run.
    a().Unlink("/usr/bin/cksum");
    EXPECT_EQ(Verify(), ORVA_CKSUM_SYSCALL);
    a().InstallFake("cksum.sh");
    a().ResetTool("/usr/bin/cksum");
    EXPECT_EQ(Verify(), 0);

    // The temporary file cannot be created.
    a().Unlink("/tmp/cksum.tmp");
    // A directory stands in the way of /tmp/cksum.tmp. It is removed afterwards because the suite
    // shares this appliance.
    a().MakeDir("/tmp/cksum.tmp");
    EXPECT_EQ(Verify(), ORVA_CKSUM_SYSCALL);
    a().Remove("/tmp/cksum.tmp");
}

// Each name holds shell metacharacters or looks like an option. Every cksum call must end with
// that name's full path as one argument, and no marker file may appear.
TEST_F(BootChecksumVerify, HostileNamesInTheFileRunNothing) {
    // Names hold no "/"; what they would run lands in the current
    // directory, "/tmp".
    const std::vector<std::string> names = {
        "a;touch${IFS}pwned1",  "$(touch${IFS}pwned2)", "`touch${IFS}pwned3`", "it's\"q\"", "-n",
        "x|touch${IFS}pwned4&",
    };
    std::string text;
    for (size_t i = 0; i < names.size(); ++i) {
        a().WriteFile(At(names[i]), Bytes(static_cast<int>(10 + i)));
        // File i holds 10 + i bytes and is sampled at offset i, so its key is 10 + 2i.
        text += Line(names[i], static_cast<long long>(i));
    }
    WriteChecksum(text);
    EXPECT_EQ(Verify(), 0);
    for (const char* f : {"/tmp/pwned1", "/tmp/pwned2", "/tmp/pwned3", "/tmp/pwned4"})
        EXPECT_FALSE(a().Exists(f)) << f;
    auto calls = CksumCalls();
    ASSERT_EQ(calls.size(), names.size());
    for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(calls[i].back(), At(names[i]));
}

TEST_F(BootChecksumVerify, HugeKeysDoNotOverflowTheTotals) {
    a().MakeFifo(At("fifo"));
    // Each FIFO line verifies whatever its key; 10000 keys of 15 nines add
    // up beyond 64 bits. Without a trailer the totals are not looked at.
    std::string lines;
    // Each line has crc 0, size 0, the FIFO, a key of 15 nines, and the FIFO's sum.
    for (int i = 0; i < 10000; ++i) lines += "0 0 fifo 999999999999999 1824\n";
    WriteChecksum(lines);
    EXPECT_EQ(Verify(), 0);
    // These totals are those of a single line while 10000 lines were checked, so the trailer must
    // fail.
    WriteChecksum(lines + "#Orvacksum 0 999999999999999 1824\n");
    EXPECT_EQ(Verify(), ORVA_CKSUM_MISMATCH);
}

// The first line of /tmp/cksum.tmp is split at blanks and tabs, and its first two fields are
// compared as text, each cut at 15 characters. For "1234567890123456 45", the crc is
// "123456789012345" and the leftover "6" is read as the size.
TEST_F(BootChecksumVerify, CompareTempTakesTheFirstTwoFieldsOfTheFirstLine) {
    struct Case {
        const char* text;
        const char* crc;
        const char* size;
        int rc;
    } const cases[] = {
        {"123 45 /x/y\n", "123", "45", 0},
        {" \t123\t 45\n", "123", "45", 0},
        {"123 45\nsecond line\n", "123", "45", 0},
        {"123 46 /x/y\n", "123", "45", ORVA_CKSUM_MISMATCH},
        {"124 45 /x/y\n", "123", "45", ORVA_CKSUM_MISMATCH},
        {"0123 45\n", "123", "45", ORVA_CKSUM_MISMATCH},  // compared as text
        {"123\n", "123", "45", ORVA_CKSUM_MISMATCH},
        {"\n123 45\n", "123", "45", ORVA_CKSUM_MISMATCH},
        {"", "123", "45", ORVA_CKSUM_MISMATCH},
        {"1234567890123456 45\n", "123456789012345", "6", 0},  // 15 characters a field
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        a().WriteFile("/tmp/cksum.tmp", c.text);
        std::string crc = c.crc, size = c.size;
        // The result travels shifted like Verify's and is shifted back before the comparison.
        int rc = a().Call(
            [crc, size] { return ORVABootChecksumCompareTemp(crc.c_str(), size.c_str()) >> 8; });
        EXPECT_EQ(rc << 8, c.rc);
    }
    // Once the temporary file is gone, the comparison fails with the open code.
    a().Unlink("/tmp/cksum.tmp");
    EXPECT_EQ(a().Call([] { return ORVABootChecksumCompareTemp("1", "2") >> 8; }) << 8,
              ORVA_CKSUM_OPEN);
}

TEST_F(BootChecksumVerify, VerifyPatchReportsFailureWithItsRecord) {
    a().WriteFile(At("img"), Bytes(20));
    // Counts every matching record in the appliance's log, so the expected values are running
    // totals.
    auto records = [&] {
        int n = 0;
        for (const auto& r : a().Syslog())
            if (r.file == "ORVABootVerifyPatch" && r.message == "fail to copy checksum file.") ++n;
        return n;
    };
    const std::string dir = dir_;
    auto verifyPatch = [&] {
        return a().Call([dir] { return ORVABootVerifyPatch(dir.c_str()) == 0 ? 0 : 1; });
    };

    // With no checksum file yet, the call fails and logs the record once.
    EXPECT_EQ(verifyPatch(), 1);  // no checksum file
    EXPECT_EQ(records(), 1);
    WriteChecksum(Line("img", 4));
    EXPECT_EQ(verifyPatch(), 0);
    EXPECT_EQ(records(), 1);
    // A trailing empty line stops the checksum file from verifying, which logs the same record a
    // second time.
    WriteChecksum(Line("img", 4) + "\n");
    EXPECT_EQ(verifyPatch(), 1);
    EXPECT_EQ(records(), 2);
}

}  // namespace
