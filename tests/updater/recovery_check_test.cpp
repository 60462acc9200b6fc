// The recovery patch check (-a) of the real program in the appliance: the
// patch kept under "<root>/.orva/patch" verifies against its checksum file.
#include <syslog.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sandbox/appliance.h"

namespace {

// True when any record in the whole syslog, not just since a run, matches both file and message
// and has severity LOG_ERR; matches at other severities do not count.
bool HasRecord(sandbox::Appliance& a, const std::string& file, const std::string& message) {
    for (const auto& r : a.Syslog())
        if (r.file == file && r.message == message && r.severity == LOG_ERR) return true;
    return false;
}

sandbox::Result RunCheck(sandbox::Appliance& a, const std::string& root) {
    // The root is passed as its own argument after "-a", so the hostile root case tests that it
    // reaches the program unsplit.
    return a.Run({a.HostProgram(UPDATER_BINARY), "-a", root});
}

// Parameterized on whether the appliance is a network install; each instance builds its own
// appliance from that flag.
class RecoveryCheck : public ::testing::TestWithParam<bool> {
protected:
    RecoveryCheck() : a(Options()) {}
    // GetParam is static in gtest, so the options can be built in the initializer list before the
    // appliance exists.
    static sandbox::Options Options() {
        sandbox::Options o;
        o.network_install = GetParam();
        return o;
    }
    sandbox::Appliance a;
};

TEST_P(RecoveryCheck, ValidPatchEndsWith0AndAnyFaultWith255) {
    struct Case {
        const char* what;
        std::string root;
        int exit;
        bool build = true;
        sandbox::PatchSpec spec = {};
    };
    std::vector<Case> cases = {
        {"valid", "/mnt", 0},
        {"valid, no trailer", "/mnt", 0},
        {"bad crc", "/mnt", 255},
        {"bad trailer", "/mnt", 255},
        {"short position", "/mnt", 255},
        {"no checksum file", "/mnt", 255},
        {"no patch at all", "/srv/empty", 255, false},
        // The root is cut to 31 characters before "/.orva/patch" is added.
        {"long root", "/srv/abcdefghijklmnopqrstuvwxyz0123456789", 0},
        // The root goes to the tools as one argument, never through a shell.
        {"hostile root", "/srv/r;touch${IFS}/tmp/pwned", 0},
    };
    // These indices must follow the order of the list above: 1 is "valid, no trailer", 5 is "no
    // checksum file".
    cases[1].spec.checksum_trailer = false;
    cases[2].spec.bad_crc = "rd.gz";
    cases[3].spec.bad_trailer = true;
    cases[4].spec.short_position = "zImage";
    cases[5].spec.write_checksum = false;

    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        // For "long root" this takes "/srv/" plus the 26 letters, 31 characters, giving
        // "/srv/abcdefghijklmnopqrstuvwxyz/.orva/patch".
        const std::string dir = c.root.substr(0, 31) + "/.orva/patch";
        // Clears a patch that an earlier /mnt case built.
        a.Remove("/mnt/.orva");
        c.spec.dir = dir;
        if (c.build) a.BuildPatch(c.spec);
        // Syslog records from earlier cases are erased below, so the flags see only this run.
        size_t before = a.Syslog().size();

        sandbox::Result r = RunCheck(a, c.root);
        ASSERT_TRUE(r.exited) << r.err;
        EXPECT_EQ(r.exit_code, c.exit) << r.err;

        auto records = a.Syslog();
        records.erase(records.begin(), records.begin() + static_cast<long>(before));
        bool verifyFailed = false, checkFailed = false;
        for (const auto& rec : records) {
            verifyFailed |=
                rec.file == "ORVABootVerifyPatch" && rec.message == "fail to copy checksum file.";
            checkFailed |= rec.file == "updater.cpp" &&
                           rec.message == "fail to verify recover patch at " + dir;
        }
        // Both failure records appear exactly when a nonzero exit is expected.
        EXPECT_EQ(verifyFailed, c.exit != 0);
        EXPECT_EQ(checkFailed, c.exit != 0);
        EXPECT_FALSE(a.Exists("/tmp/pwned"));
        // The check writes no status file.
        EXPECT_FALSE(a.Exists("/tmp/update.progress"));
    }
    // Checked once, after all cases.
    EXPECT_TRUE(HasRecord(a, "updater.cpp", "Start of the updater..."));
}

// Bool yields false, then true; the lambda names them.
INSTANTIATE_TEST_SUITE_P(InstalledAndNetworkInstall, RecoveryCheck, ::testing::Bool(),
                         [](const auto& info) {
                             return info.param ? "NetworkInstall" : "Installed";
                         });

}  // namespace
