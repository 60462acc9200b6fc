// Sample patches: contents, the checksum file, and each breaking knob.
#include <gtest/gtest.h>

#include <sstream>

#include "sandbox/appliance.h"

namespace {

using sandbox::Appliance;
using sandbox::ChecksumLine;

// Sum of the four bytes at offset, read by the appliance's own od.
long long SampleByOd(Appliance& a, const std::string& path, long long offset) {
    // od -An -tu1 prints each byte as an unsigned decimal without offsets; -j skips to the offset
    // and -N stops after four bytes, so fewer bytes print when the file ends sooner, and the loop
    // adds whatever numbers come out.
    sandbox::Result r = a.Run({"/usr/bin/od", "-An", "-tu1", "-j", std::to_string(offset), "-N", "4", path});
    std::istringstream in(r.out);
    long long sum = 0, v;
    while (in >> v) sum += v;
    return sum;
}

// Each test gets a fresh appliance whose 32 MiB tmpfs volume at /volume1 (32 << 20 bytes) holds
// the patch folder upd@te that BuildPatch writes.
class PatchBuilder : public ::testing::Test {
protected:
    void SetUp() override { a.AddVolume("/volume1", 32ull << 20, sandbox::VolumeFs::kTmpfs); }
    Appliance a;
};

TEST_F(PatchBuilder, DefaultPatchIsCompleteAndItsChecksumsAreRight) {
    std::vector<ChecksumLine> lines;
    std::string dir = a.BuildPatch({}, &lines);
    EXPECT_EQ(dir, "/volume1/upd@te");
    for (const char* f : {"VERSION", "zImage", "rd.gz", "grub_cksum.orva", "updater", "hda1.tgz", "checksum.orva"})
        EXPECT_TRUE(a.Exists(dir + "/" + f)) << f;
    EXPECT_FALSE(a.Exists(dir + "/vender"));
    std::string version = a.ReadFile(dir + "/VERSION");
    EXPECT_NE(version.find("unique=\"orvanas_x86_64_gxm4\"\n"), std::string::npos);
    EXPECT_NE(version.find("buildnumber=\"64571\"\n"), std::string::npos);
    EXPECT_NE(version.find("orvahdpackimgextractsize=\"0\"\n"), std::string::npos);

    // The payload is an xz-compressed tar of the given files.
    sandbox::Result t = a.Run({"/bin/tar", "-tJf", dir + "/hda1.tgz"});
    EXPECT_EQ(t.exit_code, 0) << t.err;
    EXPECT_NE(t.out.find("./usr/bin/hello"), std::string::npos);

    // By default only these four files get a line, in this order, so lines[0] is zImage, lines[1]
    // rd.gz and lines[3] hda1.tgz; the knob test below indexes by this order.
    ASSERT_EQ(lines.size(), 4u);
    std::string expected;
    long long size = 0, pos = 0, sum = 0;
    sandbox::RunOptions in_dir;
    in_dir.cwd = dir;
    const char* names[] = {"zImage", "rd.gz", "grub_cksum.orva", "hda1.tgz"};
    for (size_t i = 0; i < lines.size(); ++i) {
        const ChecksumLine& l = lines[i];
        SCOPED_TRACE(l.name);
        EXPECT_EQ(l.name, names[i]);
        // Fields 1-3 are the appliance cksum's own output.
        sandbox::Result ck = a.Run({"/usr/bin/cksum", "-o", "3", l.name}, in_dir);
        EXPECT_EQ(ck.out, l.crc + " " + std::to_string(l.size) + " " + l.name + "\n");
        // The position field is the sample offset plus the size, so subtracting gives the offset
        // back; the offset must leave four whole bytes inside the file.
        long long offset = l.position - l.size;
        EXPECT_GE(offset, 0);
        EXPECT_LE(offset + 4, l.size);
        EXPECT_EQ(l.sample_sum, SampleByOd(a, dir + "/" + l.name, offset));
        expected += l.Format();
        size += l.size;
        pos += l.position;
        sum += l.sample_sum;
    }
    // The trailer adds up the sizes, positions and sample sums of all the lines.
    expected += "#Orvacksum " + std::to_string(size) + " " + std::to_string(pos) + " " + std::to_string(sum) + "\n";
    EXPECT_EQ(a.ReadFile(dir + "/checksum.orva"), expected);
    // The same seed gives the same file.
    a.BuildPatch();
    EXPECT_EQ(a.ReadFile(dir + "/checksum.orva"), expected);
}

TEST_F(PatchBuilder, SampleFollowsTheOffsetRules) {
    a.WriteFile("/tmp/two", "\x05\x07");
    a.WriteFile("/tmp/hundred", std::string(95, 'a') + "\x01\x02\x03\x04" + "z");
    a.WriteFile("/tmp/empty", "");
    a.MakeFifo("/tmp/fifo");
    a.Symlink("/etc/hostname", "/tmp/link");
    struct Case {
        const char* path;
        long long offset;
        std::string crc;
        long long size, position, sum;
    };
    // Offsets that would run past the end move back: for two bytes, offset 1 becomes 0 and 5 + 7 =
    // 12; for 100 bytes, 99 becomes 95 (position 100 + 95 = 195) and bytes 1 to 4 sum to 10;
    // offset 10 fits and reads four 'a'.
    const Case cases[] = {
        {"/tmp/two", 1, "", 2, 2, 12},           // offset moves to 0, two bytes summed
        {"/tmp/hundred", 99, "", 100, 195, 10},  // bytes 95..98
        {"/tmp/hundred", 10, "", 100, 110, 4 * 'a'},
        {"/tmp/empty", 0, "4294967295", 0, 0, 2767},
        {"/tmp/fifo", 0, "0", 0, 51, 1824},
        {"/tmp/link", 3, "0", 13, 16, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        ChecksumLine l = a.MakeChecksumLine(c.path, c.offset);
        // An empty crc in a case leaves the CRC unchecked.
        if (!c.crc.empty()) {
            EXPECT_EQ(l.crc, c.crc);
        }
        EXPECT_EQ(l.size, c.size);
        EXPECT_EQ(l.position, c.position);
        EXPECT_EQ(l.sample_sum, c.sum);
    }
}

TEST_F(PatchBuilder, KnobsBreakExactlyWhatTheyName) {
    std::vector<ChecksumLine> good;
    a.BuildPatch({}, &good);
    const std::string text = a.ReadFile("/volume1/upd@te/checksum.orva");
    struct Case {
        const char* what;
        sandbox::PatchSpec spec;
        // Each check gets the rebuilt lines and the text of the new checksum file, and compares
        // them with the default build taken above.
        std::function<void(const std::vector<ChecksumLine>&, const std::string&)> check;
    };
    std::vector<Case> cases;
    {
        sandbox::PatchSpec s;
        s.bad_crc = "rd.gz";
        cases.push_back({"crc", s, [&](auto& l, auto&) { EXPECT_NE(l[1].crc, good[1].crc); EXPECT_EQ(l[0].crc, good[0].crc); }});
    }
    {
        sandbox::PatchSpec s;
        s.bad_size = "zImage";
        cases.push_back({"size", s, [&](auto& l, auto&) { EXPECT_EQ(l[0].size, good[0].size + 1); }});
    }
    {
        sandbox::PatchSpec s;
        s.bad_sample = "hda1.tgz";
        cases.push_back({"sample", s, [&](auto& l, auto&) { EXPECT_EQ(l[3].sample_sum, good[3].sample_sum + 1); }});
    }
    {
        sandbox::PatchSpec s;
        s.short_position = "zImage";
        // A position below the size means the offset it encodes would be negative.
        cases.push_back({"position", s, [&](auto& l, auto&) { EXPECT_LT(l[0].position, l[0].size); }});
    }
    {
        sandbox::PatchSpec s;
        s.bad_trailer = true;
        cases.push_back({"trailer", s, [&](auto&, const std::string& t) {
                             EXPECT_NE(t, text);
                             // Everything before the first '#' stays as in the default build, so
                             // only the trailer differs.
                             EXPECT_EQ(t.substr(0, t.find('#')), text.substr(0, text.find('#')));
                         }});
    }
    {
        sandbox::PatchSpec s;
        s.empty_line = true;
        cases.push_back({"empty line", s, [&](auto&, const std::string& t) { EXPECT_NE(t.find("\n\n#Orvacksum"), std::string::npos); }});
    }
    {
        sandbox::PatchSpec s;
        s.checksum_trailer = false;
        s.checksum_names = {"zImage"};
        // Without the trailer and with one name, the file is exactly the zImage line.
        cases.push_back({"one line", s, [&](auto&, const std::string& t) { EXPECT_EQ(t, good[0].Format()); }});
    }
    // Every build rewrites the same folder, so each case reads only what its own spec produced.
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<ChecksumLine> lines;
        a.BuildPatch(c.spec, &lines);
        c.check(lines, a.ReadFile("/volume1/upd@te/checksum.orva"));
    }

    // One build combines the knobs that drop or spoil files: the payload fails xz -t, three files
    // are left out and a vender file is written.
    sandbox::PatchSpec broken;
    broken.hda1_corrupt = true;
    broken.write_checksum = false;
    broken.write_version = false;
    broken.zimage.clear();
    broken.vender = "vendor image";
    a.BuildPatch(broken);
    EXPECT_NE(a.Run({"/usr/bin/xz", "-t", "/volume1/upd@te/hda1.tgz"}).exit_code, 0);
    EXPECT_FALSE(a.Exists("/volume1/upd@te/checksum.orva"));
    EXPECT_FALSE(a.Exists("/volume1/upd@te/VERSION"));
    EXPECT_FALSE(a.Exists("/volume1/upd@te/zImage"));
    EXPECT_EQ(a.ReadFile("/volume1/upd@te/vender"), "vendor image");
}

TEST_F(PatchBuilder, CopiesTheProgramUnderTest) {
    sandbox::PatchSpec s;
    // The updater is copied from the host program, so /bin/true and /bin/false exiting 0 and 1
    // show that the patch runs that copy.
    s.updater_from_host = "/bin/true";
    a.BuildPatch(s);
    EXPECT_EQ(a.Run({"/volume1/upd@te/updater"}).exit_code, 0);
    s.updater_from_host = "/bin/false";
    a.BuildPatch(s);
    EXPECT_EQ(a.Run({"/volume1/upd@te/updater"}).exit_code, 1);
}

}  // namespace
