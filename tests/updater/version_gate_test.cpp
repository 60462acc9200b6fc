// The version gate in the appliance sandbox: the major-version rule, the
// minimum-version ladder and its message, the build-number rule for each
// caller situation, and the update-log line of an accepted update.
#include <sys/mman.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <new>
#include <regex>
#include <string>
#include <vector>

#include "sandbox/appliance.h"
#include "updater_util.h"

namespace {

// NewMessages keeps only syslog records whose file field equals this name, so logging from other
// code is ignored.
constexpr const char* kSource = "updater_util_gate.cpp";
constexpr const char* kMessageFile = "/tmp/update.message";
constexpr const char* kUpdateLog = "/var/log/orvaupdate.log";
// Stored in the error slot before each call; finding it afterwards shows the gate set no error
// code.
constexpr int32_t kUntouched = -12345;

using Messages = std::vector<std::string>;

struct Result {
    int rc = 0;
    int32_t error = 0;
};

// A result shared with the child that Call runs.
class SharedResult {
public:
    // An anonymous MAP_SHARED mapping stays shared across fork, so what the child writes into the
    // Result is visible to the parent afterwards. Placement new builds the Result in that memory.
    SharedResult() {
        void* p = ::mmap(nullptr, sizeof(Result), PROT_READ | PROT_WRITE,
                         MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        p_ = new (p) Result{};
    }
    ~SharedResult() { ::munmap(p_, sizeof(Result)); }
    // Copying is forbidden because each copy would unmap the same region when destroyed.
    SharedResult(const SharedResult&) = delete;
    SharedResult& operator=(const SharedResult&) = delete;
    Result* get() { return p_; }

private:
    Result* p_;
};

// versionNumber is major * 100 + minor % 100, so (7, 2) gives 702, and (2, -50) gives 150 because
// % keeps the sign of the dividend.
SystemVersionInfo System(int32_t major, int32_t minor, int32_t build, const char* product = "",
                         int32_t phase = 0) {
    SystemVersionInfo info = {};
    info.majorVersion = major;
    info.minorVersion = minor;
    info.versionNumber = major * 100 + minor % 100;
    info.buildNumber = build;
    info.buildPhase = phase;
    std::snprintf(info.productVersion, sizeof(info.productVersion), "%s", product);
    std::snprintf(info.uniqueId, sizeof(info.uniqueId), "%s", "orvanas_x86_64_gxm4");
    std::snprintf(info.osName, sizeof(info.osName), "%s", "GXM");
    return info;
}

// The patch counterpart. Its default product version "7.3" names the patch in the update-log line,
// whatever its numbers.
PatchVersionInfo Patch(int32_t major, int32_t minor, int32_t build, const char* product = "7.3") {
    PatchVersionInfo info = {};
    info.majorVersion = major;
    info.minorVersion = minor;
    info.versionNumber = major * 100 + minor % 100;
    info.buildNumber = build;
    std::snprintf(info.productVersion, sizeof(info.productVersion), "%s", product);
    std::snprintf(info.uniqueId, sizeof(info.uniqueId), "%s", "orvanas_x86_64_gxm4");
    info.extractSize = 1024;
    return info;
}

// The line the gate is expected to write into the message file: the key, the quoted text and a
// newline.
std::string Extramsg(const std::string& text) { return "extramsg=\"" + text + "\"\n"; }

class VersionGate : public testing::Test {
protected:
    // One appliance serves the whole suite, so per-test state is reset in SetUp rather than by
    // building a new appliance.
    static void SetUpTestSuite() { appliance_ = new sandbox::Appliance(); }
    static void TearDownTestSuite() {
        delete appliance_;
        appliance_ = nullptr;
    }
    void SetUp() override {
        // Remembering the syslog length here lets NewMessages return only records logged during
        // this test.
        seen_ = appliance_->Syslog().size();
        appliance_->Remove(kMessageFile);
        appliance_->Remove(kUpdateLog);
    }

    sandbox::Appliance& appliance() { return *appliance_; }

    // Runs the gate in the appliance; the message file and the update log
    // are removed first unless keepFiles is set.
    Result Gate(const SystemVersionInfo* system, const PatchVersionInfo* patch,
                int32_t networkInstall, int32_t onDiskSystem, bool keepFiles = false) {
        // The shared result outlives the child, and its contents are copied out before the mapping
        // is released on return.
        SharedResult out;
        Result* result = out.get();
        int rc = appliance_->Call([&] {
            ::closelog();  // never the harness's log connection
            // keepFiles lets a test seed the message file and see how the gate edits it.
            if (!keepFiles) {
                ::unlink(kMessageFile);
                ::unlink(kUpdateLog);
            }
            int32_t error = kUntouched;
            result->rc = UPDTCheckUpgradeVersion(system, patch, networkInstall, onDiskSystem,
                                                 &error);
            result->error = error;
            return 0;
        });
        // Call returning 0 shows the child ran the lambda to its end.
        EXPECT_EQ(rc, 0);
        return *result;
    }

    // The gate's records since the last call, each checked for error priority.
    Messages NewMessages() {
        std::vector<sandbox::LogRecord> all = appliance_->Syslog();
        Messages out;
        // Records from other sources are skipped but still counted when seen_ advances, so the
        // next call starts after them.
        for (size_t i = seen_; i < all.size(); ++i) {
            if (all[i].file != kSource) continue;
            EXPECT_EQ(all[i].severity, LOG_ERR) << all[i].text;
            out.push_back(all[i].message);
        }
        seen_ = all.size();
        return out;
    }

    // The message file's contents, "" when there is none.
    std::string MessageFile() {
        return appliance_->Exists(kMessageFile) ? appliance_->ReadFile(kMessageFile) : "";
    }

    // The update log's event texts (time stamp and TAB checked and removed).
    Messages UpdateLogEvents() {
        Messages events;
        if (!appliance_->Exists(kUpdateLog)) return events;
        std::string log = appliance_->ReadFile(kUpdateLog);
        static const std::regex line(R"((\d{4}/\d\d/\d\d \d\d:\d\d:\d\d)\t([^\n]*)\n)");
        auto begin = std::sregex_iterator(log.begin(), log.end(), line);
        // Each match must start exactly where covered stands, and covered must end at the log's
        // size, so stray text or a broken line fails the check.
        size_t covered = 0;
        for (auto it = begin; it != std::sregex_iterator(); ++it) {
            EXPECT_EQ(static_cast<size_t>(it->position(0)), covered) << log;
            covered += static_cast<size_t>(it->length(0));
            events.push_back((*it)[2]);
        }
        EXPECT_EQ(covered, log.size()) << log;
        return events;
    }

    static sandbox::Appliance* appliance_;
    size_t seen_ = 0;
};

sandbox::Appliance* VersionGate::appliance_ = nullptr;

struct LadderCase {
    int32_t major, minor, build;
    int32_t onDiskSystem;
    const char* message;
};

// Outside a network installation every system of build 7320 or older is
// sent to an intermediate version, chosen by its version and then its build.
TEST_F(VersionGate, OldSystemsAreSentToTheIntermediateVersionFirst) {
    // By these expectations, version numbers 150 and 200 go to 2.1, 201 to 402 go to 4.3, and 403
    // to 499 go to 5.0. From 500 up, a build below 5565 goes to 5.2-5565, even at 900, and builds
    // 5565 to 7320 go to 6.0-7321.
    const LadderCase cases[] = {
        {2, 0, 5000, 0, "Please upgrade to GXM 2.1 first."},
        {2, -50, 7000, 0, "Please upgrade to GXM 2.1 first."},
        {2, 1, 5000, 0, "Please upgrade to GXM 4.3 first."},
        {4, 2, 7320, 0, "Please upgrade to GXM 4.3 first."},
        {4, 3, 5000, 0, "Please upgrade to GXM 5.0 first."},
        {4, 99, 7000, 0, "Please upgrade to GXM 5.0 first."},
        {5, 0, 5564, 0, "Please upgrade to GXM 5.2-5565 first."},
        {5, 2, 5564, 0, "Please upgrade to GXM 5.2-5565 first."},
        {9, 0, 1000, 0, "Please upgrade to GXM 5.2-5565 first."},
        {5, 2, 5565, 0, "Please upgrade to GXM 6.0-7321 first."},
        {7, 2, 7320, 0, "Please upgrade to GXM 6.0-7321 first."},
        // A system on a disk is no exception outside a network installation.
        {6, 2, 7000, 1, "Please upgrade to GXM 6.0-7321 first."},
    };
    // Build 64600 is newer than every system build here, so only the ladder can refuse.
    const PatchVersionInfo patch = Patch(7, 3, 64600);
    for (const LadderCase& c : cases) {
        SystemVersionInfo system = System(c.major, c.minor, c.build, "x.y");
        SCOPED_TRACE(testing::Message() << "system " << system.versionNumber << " build "
                                        << c.build << " onDisk " << c.onDiskSystem);
        Result r = Gate(&system, &patch, 0, c.onDiskSystem);
        // A ladder refusal returns -1 with error 20, writes the message file, leaves the update
        // log absent and logs the system's version number once.
        EXPECT_EQ(r.rc, -1);
        EXPECT_EQ(r.error, 20);
        EXPECT_EQ(MessageFile(), Extramsg(c.message));
        EXPECT_TRUE(UpdateLogEvents().empty());
        EXPECT_EQ(NewMessages(),
                  Messages{"orgGXMVersion=" + std::to_string(system.versionNumber)});
    }
}

// Writing the message replaces an earlier one and keeps the other lines.
TEST_F(VersionGate, MessageReplacesTheEarlierOneAndKeepsOtherLines) {
    // The seed has a comment line, an earlier extramsg and a last line without a newline; only the
    // quoted value is expected to change, with everything else kept byte for byte.
    appliance().WriteFile(kMessageFile, "# status\nextramsg=\"Not enough space\"\nother=1");
    // Version 403 with build 6000 lands on the 5.0 step.
    const SystemVersionInfo system = System(4, 3, 6000);
    const PatchVersionInfo patch = Patch(7, 3, 64600);
    Result r = Gate(&system, &patch, 0, 0, /*keepFiles=*/true);
    EXPECT_EQ(r.error, 20);
    EXPECT_EQ(MessageFile(), "# status\nextramsg=\"Please upgrade to GXM 5.0 first.\"\nother=1");
}

// A message that cannot be written is logged; the refusal stands.
TEST_F(VersionGate, UnwritableMessageFileIsLoggedAndTheRefusalStands) {
    // A directory at the message path makes writing the message fail.
    appliance().MakeDir(kMessageFile);
    // Version 600 with build 7000 is refused by the 6.0-7321 step.
    const SystemVersionInfo system = System(6, 0, 7000);
    const PatchVersionInfo patch = Patch(7, 3, 64600);
    Result r = Gate(&system, &patch, 0, 0, /*keepFiles=*/true);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.error, 20);
    Messages messages = NewMessages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], "orgGXMVersion=600");
    // The source line number inside the record varies, so it is matched with \d+.
    EXPECT_TRUE(std::regex_match(messages[1], std::regex(R"(Failed to OLIBCFileSetKeyValue\[0x0900 file_set_key_value\.cpp:\d+\])")))
        << messages[1];
    EXPECT_TRUE(UpdateLogEvents().empty());
    // The appliance is shared by the suite, so the directory is removed before the next test runs.
    appliance().Remove(kMessageFile);
}

struct MajorCase {
    int32_t systemMajor, patchMajor, systemBuild;
    int32_t networkInstall, onDiskSystem;
};

// Major version 1 or less on either side ends the check first, in every
// situation, without a message for the user.
TEST_F(VersionGate, MajorVersionOneOrLessIsRefusedBeforeAnyOtherRule) {
    // A major of 1, 0 or -3 sits on either side, next to builds as low as 1000 that other rules
    // would also refuse, under every combination of flags. Error 13 shows the major rule decided
    // first.
    const MajorCase cases[] = {
        {1, 7, 64570, 0, 0}, {1, 7, 64570, 1, 1}, {7, 1, 64570, 0, 0}, {7, 1, 64570, 1, 0},
        {0, 7, 1000, 0, 0},  {-3, 7, 1000, 0, 1}, {7, 0, 64570, 0, 1}, {1, 1, 1000, 1, 1},
    };
    for (const MajorCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.systemMajor << " -> " << c.patchMajor << " flags "
                                        << c.networkInstall << c.onDiskSystem);
        const SystemVersionInfo system = System(c.systemMajor, 2, c.systemBuild);
        const PatchVersionInfo patch = Patch(c.patchMajor, 3, 64600);
        Result r = Gate(&system, &patch, c.networkInstall, c.onDiskSystem);
        EXPECT_EQ(r.rc, -1);
        EXPECT_EQ(r.error, 13);
        EXPECT_EQ(MessageFile(), "");
        EXPECT_TRUE(UpdateLogEvents().empty());
        EXPECT_EQ(NewMessages(), Messages{"orgMajorVersion=" + std::to_string(c.systemMajor) +
                                          ", patch version: " + std::to_string(c.patchMajor)});
    }
}

// The running system takes only a newer build; a network installation or a
// system on a disk may get the same build again; an older build never.
TEST_F(VersionGate, BuildNumberRuleForEachCallerSituation) {
    // Build 7321 is one past 7320, the last build the ladder sends onward, so it passes the ladder
    // in every situation.
    const int32_t systemBuild = 7321;  // the oldest build past the ladder
    const SystemVersionInfo system = System(7, 2, systemBuild, "7.2.1", 3);
    for (int32_t networkInstall : {0, 1}) {
        for (int32_t onDiskSystem : {0, 1}) {
            for (int32_t delta : {-1, 0, 1, 1000}) {
                const int32_t patchBuild = systemBuild + delta;
                // A newer build (delta 1 or 1000) is always accepted. The same build is accepted
                // only with a network installation or a system on a disk, and delta -1 is refused
                // everywhere.
                const bool accepted = delta > 0 || (delta == 0 && (networkInstall || onDiskSystem));
                SCOPED_TRACE(testing::Message() << "flags " << networkInstall << onDiskSystem
                                                << " patch build " << patchBuild);
                const PatchVersionInfo patch = Patch(7, 3, patchBuild);
                Result r = Gate(&system, &patch, networkInstall, onDiskSystem);
                EXPECT_EQ(r.rc, accepted ? 0 : -1);
                // Error 10 marks a refusal by the build rule.
                EXPECT_EQ(r.error, accepted ? kUntouched : 10);
                EXPECT_EQ(MessageFile(), "");
                // The build comparison is logged whether the update is accepted or refused.
                EXPECT_EQ(NewMessages(), Messages{"orgBuildNumber = 7321, newBuildNumber=" +
                                                  std::to_string(patchBuild)});
                Messages expectedLog;
                if (accepted) {
                    // The system is named by its product version and build, and the patch by "7.3"
                    // and its build; for example, delta 1000 gives 7.3.8321.
                    expectedLog.push_back("Upgrade from version 7.2.1.7321 to version 7.3." +
                                          std::to_string(patchBuild));
                }
                EXPECT_EQ(UpdateLogEvents(), expectedLog);
            }
        }
    }
}

struct AcceptCase {
    const char* name;
    SystemVersionInfo system;
    PatchVersionInfo patch;
    int32_t networkInstall, onDiskSystem;
    std::string event;
};

// The update-log line names the system by its product version, or by its
// four numbers when it has none. A network installation skips the ladder.
TEST_F(VersionGate, AcceptedUpdateWritesOneUpdateLogLine) {
    // Without a product version the system is named major.minor.phase.build, so (7, 2, phase 3,
    // build 64570) gives 7.2.3.64570, and an empty patch product leaves ".41890". The fifth patch
    // is numbered 2.1 but is named by its default "7.3". Versions 300 and 200 with low builds
    // would meet a ladder step, but the network installation skips it. Both 32-character product
    // versions appear whole.
    const AcceptCase cases[] = {
        {"product version", System(7, 2, 64570, "7.2.1", 3), Patch(7, 3, 64600, "7.3"), 0, 0,
         "Upgrade from version 7.2.1.64570 to version 7.3.64600"},
        {"no product version: four numbers", System(7, 2, 64570, "", 3), Patch(7, 3, 64600), 0, 0,
         "Upgrade from version 7.2.3.64570 to version 7.3.64600"},
        {"patch without product version", System(6, 2, 25556, "6.2.4"), Patch(7, 0, 41890, ""), 0,
         1, "Upgrade from version 6.2.4.25556 to version .41890"},
        {"network installation over a very old disk", System(3, 0, 1000), Patch(7, 3, 1000), 1, 1,
         "Upgrade from version 3.0.0.1000 to version 7.3.1000"},
        {"network installation, running system of build 2000", System(2, 0, 2000), Patch(2, 1, 2001),
         1, 0, "Upgrade from version 2.0.0.2000 to version 7.3.2001"},
        {"longest product versions", System(7, 2, 99999999, "12345678901234567890123456789012"),
         Patch(7, 3, 99999999, "abcdefghijklmnopqrstuvwxyzABCDEF"), 1, 1,
         "Upgrade from version 12345678901234567890123456789012.99999999 to version "
         "abcdefghijklmnopqrstuvwxyzABCDEF.99999999"},
    };
    for (const AcceptCase& c : cases) {
        SCOPED_TRACE(c.name);
        Result r = Gate(&c.system, &c.patch, c.networkInstall, c.onDiskSystem);
        EXPECT_EQ(r.rc, 0);
        // kUntouched shows that an accepted update leaves the error code alone.
        EXPECT_EQ(r.error, kUntouched);
        EXPECT_EQ(MessageFile(), "");
        EXPECT_EQ(UpdateLogEvents(), Messages{c.event});
        EXPECT_EQ(NewMessages(),
                  Messages{"orgBuildNumber = " + std::to_string(c.system.buildNumber) +
                           ", newBuildNumber=" + std::to_string(c.patch.buildNumber)});
    }
}

TEST_F(VersionGate, NullArgumentsAreRefusedWithoutACode) {
    const SystemVersionInfo system = System(7, 2, 64570, "7.2.1");
    const PatchVersionInfo patch = Patch(7, 3, 64600);
    SharedResult out;
    Result* result = out.get();
    int rc = appliance().Call([&] {
        ::closelog();
        int32_t error = kUntouched;
        int failures = 0;
        // Each comparison adds 1 when the call returns -1, so 3 means all three were refused.
        failures += UPDTCheckUpgradeVersion(nullptr, &patch, 0, 0, &error) == -1;
        failures += UPDTCheckUpgradeVersion(&system, nullptr, 0, 0, &error) == -1;
        failures += UPDTCheckUpgradeVersion(&system, &patch, 0, 0, nullptr) == -1;
        result->rc = failures;
        result->error = error;
        return 0;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(result->rc, 3);
    // The first two calls had a valid error pointer, so kUntouched shows that a null argument is
    // refused without setting a code.
    EXPECT_EQ(result->error, kUntouched);
    // Each refusal logs one "bad parameters" record, and no files are written.
    EXPECT_EQ(NewMessages(), Messages(3, "bad parameters"));
    EXPECT_TRUE(UpdateLogEvents().empty());
    EXPECT_EQ(MessageFile(), "");
}

}  // namespace
