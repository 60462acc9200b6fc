// Fake appliance tools and the appliance profile.
#include <unistd.h>

#include <set>

#include <gtest/gtest.h>

#include "sandbox/appliance.h"

namespace {

using sandbox::Appliance;

// The fake cksum takes "-o 3", and what it prints matches both the system cksum kept under the
// sandbox's real directory and the CRC the appliance computes itself; "-o 1" is refused with exit
// 1, and both calls, the refused one too, are recorded in order with their full argument lists.
TEST(FakeTools, CksumAcceptsTheAlgorithmOptionAndPrintsTheRealChecksum) {
    Appliance a;
    a.WriteFile("/tmp/d/data", "hello checksum\n");
    sandbox::RunOptions in_dir;
    in_dir.cwd = "/tmp/d";
    // The relative name "data" is found through cwd /tmp/d, so the fake runs in the directory it
    // is given.
    sandbox::Result fake = a.Run({"/usr/bin/cksum", "-o", "3", "data"}, in_dir);
    ASSERT_EQ(fake.exit_code, 0) << fake.err;
    // The system's own cksum, kept aside, and the CRC computed here agree.
    sandbox::Result real = a.Run({"/usr/lib/orva-sandbox/real/cksum", "data"}, in_dir);
    EXPECT_EQ(fake.out, real.out);
    sandbox::ChecksumLine line = a.MakeChecksumLine("/tmp/d/data", 0);
    // 15 is the byte count of "hello checksum\n": 14 characters and the newline.
    EXPECT_EQ(fake.out, line.crc + " 15 data\n");
    EXPECT_EQ(a.Run({"/usr/bin/cksum", "-o", "1", "data"}, in_dir).exit_code, 1);
    EXPECT_EQ(a.ToolCalls("/usr/bin/cksum"),
              (std::vector<std::vector<std::string>>{{"/usr/bin/cksum", "-o", "3", "data"},
                                                     {"/usr/bin/cksum", "-o", "1", "data"}}));
}

TEST(FakeTools, RecordCallsAndAnswerAsTold) {
    Appliance a;
    // sfdisk answers from the real partition table by default (see the space
    // check tests); it is told what to answer here like the others.
    a.SetTool("/sbin/sfdisk", 0);
    const std::vector<std::string> tools = {"/sbin/sfdisk", "/usr/orva/etc/rc.d/J30DisableNCQ.sh"};
    for (const auto& t : tools) {
        SCOPED_TRACE(t);
        EXPECT_TRUE(a.ToolCalls(t).empty());
        // The empty argument is kept as its own entry in the record, between "arg one" and "two".
        sandbox::Result r = a.Run({t, "arg one", "", "two"});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, "");
        a.SetTool(t, 4, "told output\n", "told error\n");
        // Run through /bin/sh, the call is still recorded, as the shell split it: {t, "x"}.
        r = a.Run({"/bin/sh", "-c", t + " x"});
        EXPECT_EQ(r.exit_code, 4);
        EXPECT_EQ(r.out, "told output\n");
        EXPECT_EQ(r.err, "told error\n");
        // ResetTool puts back the default answer but keeps the recorded calls, so the list below
        // still holds all three; sfdisk's default reads the partition table, so it is told 0
        // again.
        a.ResetTool(t);
        if (t == "/sbin/sfdisk") a.SetTool(t, 0);
        EXPECT_EQ(a.Run({t}).exit_code, 0);
        EXPECT_EQ(a.ToolCalls(t), (std::vector<std::vector<std::string>>{{t, "arg one", "", "two"}, {t, "x"}, {t}}));
    }
    // The host's own tools are untouched.
    EXPECT_EQ(::access("/usr/orva/etc/rc.d/J30DisableNCQ.sh", F_OK), -1);
}

// insmod and rmmod keep which modules are loaded, and fail as the real ones
// do on a module that is loaded already or not loaded; told answers come
// first.
TEST(FakeTools, ModuleToolsKeepWhatIsLoaded) {
    Appliance a;
    const std::string module = "/lib/modules/phy_alloc_0815_x64.ko";
    // Nothing is loaded at the start, so rmmod fails.
    EXPECT_EQ(a.Run({"/sbin/rmmod", "phy_alloc"}).exit_code, 1);
    // The rmmod calls below name phy_alloc for the module inserted from this file.
    EXPECT_EQ(a.Run({"/sbin/insmod", module}).exit_code, 0);
    const sandbox::Result again = a.Run({"/sbin/insmod", module});
    EXPECT_EQ(again.exit_code, 1);
    EXPECT_NE(again.err.find("File exists"), std::string::npos) << again.err;
    EXPECT_EQ(a.Run({"/sbin/rmmod", "phy_alloc"}).exit_code, 0);
    const sandbox::Result gone = a.Run({"/sbin/rmmod", "phy_alloc"});
    EXPECT_EQ(gone.exit_code, 1);
    EXPECT_NE(gone.err.find("not currently loaded"), std::string::npos) << gone.err;
    EXPECT_EQ(a.Run({"/sbin/insmod", module}).exit_code, 0);
    // A told answer wins over the kept state: rmmod of "other", never loaded, exits 0.
    a.SetTool("/sbin/rmmod", 0);
    EXPECT_EQ(a.Run({"/sbin/rmmod", "other"}).exit_code, 0);
    a.SetTool("/sbin/insmod", 4, "", "told error\n");
    const sandbox::Result told = a.Run({"/sbin/insmod", "/lib/modules/other.ko"});
    EXPECT_EQ(told.exit_code, 4);
    EXPECT_EQ(told.err, "told error\n");
    // Every call is recorded, failures and told answers included: four insmod and four rmmod calls
    // above.
    EXPECT_EQ(a.ToolCalls("/sbin/insmod").size(), 4u);
    EXPECT_EQ(a.ToolCalls("/sbin/rmmod").size(), 4u);
}

TEST(FakeTools, ConcurrentCallsAreAllRecorded) {
    Appliance a;
    // 24 insmod calls run at once in the background; wait makes the shell return only when all
    // have ended.
    ASSERT_EQ(a.Run({"/bin/sh", "-c", "for i in $(seq 24); do /sbin/insmod m$i & done; wait"}).exit_code, 0);
    auto calls = a.ToolCalls("/sbin/insmod");
    ASSERT_EQ(calls.size(), 24u);
    std::set<std::string> seen;
    // Distinct arguments m1 to m24 show that no record was lost or written twice.
    for (auto& c : calls) seen.insert(c.at(1));
    EXPECT_EQ(seen.size(), 24u);
}

TEST(FakeTools, MoreToolsAreOneScriptEach) {
    Appliance a;
    // The script names itself in FAKE_TOOL before sourcing the shared fake library; untold, the
    // library lets it go on to echo default.
    a.InstallScript("/usr/orva/bin/orvapkg",
                    "#!/bin/sh\nFAKE_TOOL=/usr/orva/bin/orvapkg\n. /usr/lib/orva-sandbox/fake-lib.sh\necho default\n");
    EXPECT_EQ(a.Run({"/usr/orva/bin/orvapkg", "list"}).out, "default\n");
    // Once told, only the told output comes back, without the script's own echo.
    a.SetTool("/usr/orva/bin/orvapkg", 0, "pkgA\npkgB\n");
    EXPECT_EQ(a.Run({"/usr/orva/bin/orvapkg", "list"}).out, "pkgA\npkgB\n");
    EXPECT_EQ(a.ToolCalls("/usr/orva/bin/orvapkg").size(), 2u);
}

TEST(ApplianceProfile, WritesVersionAndSettingsFiles) {
    Appliance a;
    EXPECT_NE(a.ReadFile("/etc.defaults/VERSION").find("majorversion=\"7\"\n"), std::string::npos);
    sandbox::Profile p;
    p.major = 6;
    p.minor = 2;
    p.buildnumber = 25556;
    p.unique = "orvanas_x86_64_test";
    p.support_emmc_boot = true;
    p.runha = true;
    p.defaults_extra = {{"custom", "v"}};
    a.SetProfile(p);
    // buildphase and productversion are not taken from the fields set here: productversion stays
    // 7.2.1 with major 6.
    EXPECT_EQ(a.ReadFile("/etc.defaults/VERSION"),
              "majorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"3\"\nbuildnumber=\"25556\"\n"
              "productversion=\"7.2.1\"\n");
    // true is written as "yes"; defaults_extra comes after the fixed keys.
    EXPECT_EQ(a.ReadFile("/etc.defaults/orvainfo.conf"),
              "unique=\"orvanas_x86_64_test\"\nsupport_emmc_boot=\"yes\"\nsupportraid=\"yes\"\nportcube=\"no\"\n"
              "support_dual_head=\"no\"\nsupport_ha=\"no\"\ncustom=\"v\"\n");
    // runha goes to /etc/orvainfo.conf, not the defaults file.
    EXPECT_EQ(a.ReadFile("/etc/orvainfo.conf"), "runha=\"yes\"\nrunsystemdr=\"no\"\n");
    EXPECT_EQ(a.profile().buildnumber, 25556);
}

}  // namespace
