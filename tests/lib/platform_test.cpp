// Platform facts and flags. Every query reads the appliance's settings files
// and marker files in /tmp, so each runs in a child inside the appliance
// sandbox; the host process never calls a query itself. Each Call is a fresh
// process, so the per-process caches start empty in every one.
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <syslog.h>
#include <unistd.h>

#include "internal/scoped.h"
#include "olibc_platform.h"
#include "sandbox/appliance.h"

namespace {

constexpr const char* kDefaultsConf = "/etc.defaults/orvainfo.conf";
constexpr const char* kLiveConf = "/etc/orvainfo.conf";

constexpr const char* kMarkers[] = {
    "/tmp/.dualhead",      "/tmp/.not.dualhead",   "/tmp/.systemdr.running",
    "/tmp/.systemdr.not.running", "/tmp/.ha.running", "/tmp/.ha.not.running",
    "/tmp/ha_role_active",
};

// Rewrites a settings file inside the appliance from within a Call child.
bool WriteSettings(const char* path, const std::string& text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
    return static_cast<bool>(out.flush());
}

class PlatformFactsTest : public ::testing::Test {
protected:
    PlatformFactsTest() : app_(MakeOptions()) {}

    static sandbox::Options MakeOptions() {
        sandbox::Options options;
        options.install_fakes = false;
        return options;
    }

    void SetUp() override {
        for (const char* marker : kMarkers) app_.Remove(marker);
        app_.WriteFile(kDefaultsConf, "unique=\"orvanas_x86_64_gxm4\"\n");
        app_.WriteFile(kLiveConf, "");
    }

    void Defaults(const std::string& text) { app_.WriteFile(kDefaultsConf, text); }
    void Live(const std::string& text) { app_.WriteFile(kLiveConf, text); }

    // Records of the system log whose text is exactly message.
    int CountLog(const std::string& message) {
        int n = 0;
        for (const sandbox::LogRecord& r : app_.Syslog()) {
            if (r.message == message) {
                EXPECT_EQ("platform_facts.cpp", r.file);
                EXPECT_EQ(LOG_ERR, r.severity);
                ++n;
            }
        }
        return n;
    }

    sandbox::Appliance app_;
};

TEST_F(PlatformFactsTest, ConfIsYesReadsTheDefaultsFile) {
    struct Case {
        const char* line;
        int expected;
    };
    const Case cases[] = {
        {"support_emmc_boot=yes\n", 1},
        {"support_emmc_boot=\"YES\"\n", 1},
        {"support_emmc_boot = Yes \n", 1},
        {"support_emmc_boot=yes ", 1},      // trailing blank, no newline
        {"support_emmc_boot=yesx\n", 0},    // four letters starting with yes
        {"support_emmc_boot=yes!!\n", 0},   // does not fit the 5-byte buffer
        {"support_emmc_boot=no\n", 0},
        {"support_emmc_boot=\n", 0},
        {"support_emmc_boot=y\n", 0},
        {"#support_emmc_boot=yes\n", 0},
        {"other=yes\n", 0},
    };
    for (const Case& c : cases) {
        Defaults(c.line);
        EXPECT_EQ(c.expected, app_.Call([] { return OLIBCConfIsYes("support_emmc_boot"); }))
            << c.line;
    }
    // The live file does not count, and neither does a missing key name.
    Defaults("");
    Live("support_emmc_boot=yes\n");
    EXPECT_EQ(0, app_.Call([] { return OLIBCConfIsYes("support_emmc_boot"); }));
    Defaults("support_emmc_boot=yes\n");
    EXPECT_EQ(0, app_.Call([] { return OLIBCConfIsYes(nullptr); }));
    // A missing settings file is no.
    app_.Remove(kDefaultsConf);
    EXPECT_EQ(0, app_.Call([] { return OLIBCConfIsYes("support_emmc_boot"); }));
}

TEST_F(PlatformFactsTest, ModelFactsAreAnsweredOncePerProcess) {
    struct Case {
        const char* key;
        int (*query)();
    };
    for (const Case& c : {Case{"portcube", OLIBCIsPortcube}, Case{"supportraid", OLIBCIsSupportRAID}}) {
        const std::string yes = std::string(c.key) + "=\"yes\"\n";
        const std::string no = std::string(c.key) + "=\"no\"\n";
        Defaults(yes);
        // First answer, then the file changes, then the same process asks again.
        EXPECT_EQ(0b11, app_.Call([&] {
                      int first = c.query();
                      if (!WriteSettings(kDefaultsConf, no)) return 100;
                      return first | c.query() << 1;
                  })) << c.key;
        // A new process sees the new value.
        EXPECT_EQ(0b00, app_.Call([&] {
                      int first = c.query();
                      if (!WriteSettings(kDefaultsConf, yes)) return 100;
                      return first | c.query() << 1;
                  })) << c.key;
        // No marker files for these.
        for (const char* marker : kMarkers) EXPECT_FALSE(app_.Exists(marker)) << marker;
    }
}

TEST_F(PlatformFactsTest, DualHeadAnswerIsRecordedInAMarkerFile) {
    Defaults("support_dual_head=YES\n");
    EXPECT_EQ(1, app_.Call([] { return OLIBCIsDualHead(); }));
    EXPECT_TRUE(app_.Exists("/tmp/.dualhead"));
    EXPECT_FALSE(app_.Exists("/tmp/.not.dualhead"));

    // The marker decides for later processes, whatever the settings say.
    Defaults("support_dual_head=no\n");
    EXPECT_EQ(1, app_.Call([] { return OLIBCIsDualHead(); }));

    app_.Remove("/tmp/.dualhead");
    EXPECT_EQ(0, app_.Call([] { return OLIBCIsDualHead(); }));
    EXPECT_TRUE(app_.Exists("/tmp/.not.dualhead"));
    EXPECT_FALSE(app_.Exists("/tmp/.dualhead"));
    Defaults("support_dual_head=\"yes\"\n");
    EXPECT_EQ(0, app_.Call([] { return OLIBCIsDualHead(); }));
}

TEST_F(PlatformFactsTest, DualHeadMarkersOfAnyKindCount) {
    // A directory as the yes marker counts; the yes marker wins over the no
    // marker.
    Defaults("support_dual_head=no\n");
    app_.MakeDir("/tmp/.dualhead");
    app_.WriteFile("/tmp/.not.dualhead", "");
    EXPECT_EQ(1, app_.Call([] { return OLIBCIsDualHead(); }));

    app_.Remove("/tmp/.dualhead");
    Defaults("support_dual_head=yes\n");
    EXPECT_EQ(0, app_.Call([] { return OLIBCIsDualHead(); }));
}

TEST_F(PlatformFactsTest, DualHeadIsCachedForTheProcess) {
    Defaults("support_dual_head=yes\n");
    EXPECT_EQ(0b11, app_.Call([] {
                  int first = OLIBCIsDualHead();
                  ::unlink("/tmp/.dualhead");
                  if (!WriteSettings(kDefaultsConf, "support_dual_head=no\n")) return 100;
                  return first | OLIBCIsDualHead() << 1;
              }));
    // The cached call wrote no marker again.
    EXPECT_FALSE(app_.Exists("/tmp/.dualhead"));
    EXPECT_FALSE(app_.Exists("/tmp/.not.dualhead"));
}

// Makes /tmp read-only for the calling child only (a private mount
// namespace), so that creating a marker fails.
bool ReadOnlyTmp() {
    return ::unshare(CLONE_NEWNS) == 0 &&
           ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount("/tmp", "/tmp", nullptr, MS_BIND, nullptr) == 0 &&
           ::mount(nullptr, "/tmp", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
}

TEST_F(PlatformFactsTest, MarkerThatCannotBeWrittenIsLoggedAndTheAnswerStands) {
    Defaults("support_dual_head=yes\n");
    Live("runsystemdr=no\n");
    EXPECT_EQ(0b01, app_.Call([] {
                  if (!ReadOnlyTmp()) return 100;
                  return OLIBCIsDualHead() | OLIBCIsSystemDRRunning() << 1;
              }));
    EXPECT_FALSE(app_.Exists("/tmp/.dualhead"));
    EXPECT_FALSE(app_.Exists("/tmp/.systemdr.not.running"));
    EXPECT_EQ(1, CountLog("Failed to touch '/tmp/.dualhead'"));
    EXPECT_EQ(1, CountLog("Failed to touch '/tmp/.systemdr.not.running'"));

    // The pair fact does not log its failure.
    Defaults("support_ha=no\n");
    EXPECT_EQ(0, app_.Call([] {
                  if (!ReadOnlyTmp()) return 100;
                  return OLIBCIsHARunning();
              }));
    EXPECT_FALSE(app_.Exists("/tmp/.ha.not.running"));
    EXPECT_EQ(0, CountLog("Failed to touch '/tmp/.ha.not.running'"));
}

TEST_F(PlatformFactsTest, SystemDRReadsTheLiveFileAndIsNotCached) {
    Defaults("runsystemdr=yes\n");  // the defaults file does not count
    Live("runsystemdr=\"Yes\"\n");
    EXPECT_EQ(1, app_.Call([] { return OLIBCIsSystemDRRunning(); }));
    EXPECT_TRUE(app_.Exists("/tmp/.systemdr.running"));
    EXPECT_FALSE(app_.Exists("/tmp/.systemdr.not.running"));

    app_.Remove("/tmp/.systemdr.running");
    Live("runsystemdr=no\n");
    // Within one process: no, then a yes marker appears and the next query
    // sees it.
    EXPECT_EQ(0b10, app_.Call([] {
                  int first = OLIBCIsSystemDRRunning();
                  if (::access("/tmp/.systemdr.not.running", F_OK) != 0) return 101;
                  ::unlink("/tmp/.systemdr.not.running");
                  if (::mkdir("/tmp/.systemdr.running", 0755) != 0) return 102;  // any kind
                  return first | OLIBCIsSystemDRRunning() << 1;
              }));
}

TEST_F(PlatformFactsTest, HARunningNeedsSupportAndRunAndWritesOnlyTheNoMarker) {
    struct Case {
        const char* defaults;
        const char* live;
        int expected;
    };
    const Case cases[] = {
        {"support_ha=yes\n", "runha=yes\n", 1},
        {"support_ha=\"YES\"\n", "runha=\"yes\"\n", 1},
        {"support_ha=yes\n", "runha=no\n", 0},
        {"support_ha=no\n", "runha=yes\n", 0},
        {"", "runha=yes\n", 0},
        {"support_ha=yes\nrunha=yes\n", "", 0},  // runha counts only in the live file
    };
    for (const Case& c : cases) {
        for (const char* marker : kMarkers) app_.Remove(marker);
        Defaults(c.defaults);
        Live(c.live);
        EXPECT_EQ(c.expected, app_.Call([] { return OLIBCIsHARunning(); }))
            << c.defaults << c.live;
        EXPECT_FALSE(app_.Exists("/tmp/.ha.running"));
        EXPECT_EQ(c.expected == 0, app_.Exists("/tmp/.ha.not.running")) << c.defaults << c.live;
    }
}

TEST_F(PlatformFactsTest, HAMarkersMustBeRegularFiles) {
    Defaults("support_ha=no\n");
    app_.WriteFile("/tmp/.ha.running", "");
    EXPECT_EQ(1, app_.Call([] { return OLIBCIsHARunning(); }));

    // A directory is no marker: the settings decide, and say no.
    app_.Remove("/tmp/.ha.running");
    app_.MakeDir("/tmp/.ha.running");
    EXPECT_EQ(0, app_.Call([] { return OLIBCIsHARunning(); }));
    EXPECT_TRUE(app_.Exists("/tmp/.ha.not.running"));

    // The no marker wins over the settings, and is not cached in the process.
    Defaults("support_ha=yes\n");
    Live("runha=yes\n");
    EXPECT_EQ(0b10, app_.Call([] {
                  int first = OLIBCIsHARunning();
                  ::unlink("/tmp/.ha.not.running");
                  return first | OLIBCIsHARunning() << 1;
              }));
}

TEST_F(PlatformFactsTest, HARoleActiveNeedsTheRunningPair) {
    struct Case {
        bool running;
        bool role;
        bool roleIsDir;
        int expected;
    };
    for (const Case& c : {Case{false, true, false, 0}, Case{true, false, false, 0},
                          Case{true, true, false, 1}, Case{true, true, true, 0}}) {
        for (const char* marker : kMarkers) app_.Remove(marker);
        app_.WriteFile(c.running ? "/tmp/.ha.running" : "/tmp/.ha.not.running", "");
        if (c.role && c.roleIsDir) app_.MakeDir("/tmp/ha_role_active");
        if (c.role && !c.roleIsDir) app_.WriteFile("/tmp/ha_role_active", "");
        EXPECT_EQ(c.expected, app_.Call([] { return OLIBCIsHARoleActive(); }))
            << c.running << c.role << c.roleIsDir;
    }
}

// The banner touches no appliance path; it runs on the host with standard
// output sent to a temporary file.
TEST(PlatformBannerTest, PrintsHeadYearAndTail) {
    char tmpl[] = "/tmp/orva-test.XXXXXX";
    orva::UniqueFd file(::mkstemp(tmpl));
    ASSERT_TRUE(file);
    orva::ScopeExit removeFile([&] { ::unlink(tmpl); });

    std::fflush(stdout);
    orva::UniqueFd savedStdout(::dup(STDOUT_FILENO));
    ASSERT_TRUE(savedStdout);
    ASSERT_EQ(STDOUT_FILENO, ::dup2(file.get(), STDOUT_FILENO));
    OLIBCPrintBuildBanner();
    std::fflush(stdout);
    ASSERT_EQ(STDOUT_FILENO, ::dup2(savedStdout.get(), STDOUT_FILENO));

    std::ifstream in(tmpl);
    std::stringstream printed;
    printed << in.rdbuf();

    const std::string date = __DATE__;
    const std::string year = date.substr(date.rfind(' ') + 1);
    // Built from pieces, so that the whole texts appear nowhere in this test
    // program unless the library stored them in the clear.
    const std::string head = std::string("Copy") + "right (c) 2000-";
    const std::string tail = std::string(" Orva Net") + "works. All rights reserved.";
    ASSERT_EQ(19u, head.size());
    ASSERT_EQ(36u, tail.size());
    EXPECT_EQ(head + year + tail + "\n", printed.str());

    std::ifstream self("/proc/self/exe", std::ios::binary);
    std::stringstream image;
    image << self.rdbuf();
    ASSERT_GT(image.str().size(), 0u);
    EXPECT_EQ(std::string::npos, image.str().find(head));
    EXPECT_EQ(std::string::npos, image.str().find(tail));
}

}  // namespace
