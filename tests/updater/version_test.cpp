// Version records of the installed system and of a patch, read in the
// appliance sandbox: value syntax, buffer limits, number conversion, the
// error codes and their system log records.
#include <sys/mman.h>
#include <syslog.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "sandbox/appliance.h"
#include "updater_util.h"

namespace {

// Source file name that NewMessages filters system log records on; records logged from any other
// file are skipped, so only the readers' own messages are compared.
constexpr const char* kSource = "updater_util_version.cpp";
// Preset into the error code before each call, so a case expecting this value proves that the
// reader did not write a code at all, which is what a success must leave.
constexpr int32_t kUntouched = -12345;

// A record shared with the child that Call runs, so that the child can hand
// back what the readers filled in.
template <typename T>
class Shared {
public:
    // Maps an anonymous MAP_SHARED region, so stores made by the child that Call runs are still
    // visible to the parent after the child ends. Placement new value-initializes T, so every
    // field starts at zero.
    Shared() {
        void* p = ::mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                         -1, 0);
        // A failed mapping throws instead of leaving p_ pointing at MAP_FAILED, which operator->
        // would otherwise hand out.
        if (p == MAP_FAILED) throw std::bad_alloc();
        p_ = new (p) T{};
    }
    // Only unmaps the region; the destructor of the T built by placement new is not invoked.
    ~Shared() { ::munmap(p_, sizeof(T)); }
    // Copying is disabled because two copies would unmap the same region twice.
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;
    T* operator->() { return p_; }
    T& operator*() { return *p_; }

private:
    T* p_;
};

// What one reader call returns and fills in, copied out of the child: the return code, the error
// code and the info record.
template <typename Info>
struct Outcome {
    int rc = 0;
    int32_t error = 0;
    Info info{};
};

std::string Repeat(char c, size_t n) { return std::string(n, c); }

// One appliance for the whole suite; every case rewrites the files it reads.
class VersionRecords : public testing::Test {
protected:
    // The appliance is created once for the whole suite and deleted in TearDownTestSuite, so files
    // written by one test stay until a test removes or overwrites them.
    static void SetUpTestSuite() { appliance_ = new sandbox::Appliance(); }
    static void TearDownTestSuite() {
        delete appliance_;
        appliance_ = nullptr;
    }
    // Starts the log cursor at the current number of system log records, so records from earlier
    // tests are never returned by NewMessages.
    void SetUp() override { seen_ = appliance_->Syslog().size(); }

    sandbox::Appliance& appliance() { return *appliance_; }

    // Runs UPDTGetSystemVersion inside the child and copies rc, error and info into the shared
    // Outcome. The parent's check that Call returned 0 confirms that the child reached its end.
    Outcome<SystemVersionInfo> ReadSystem(const std::string& root) {
        Shared<Outcome<SystemVersionInfo>> out;
        int rc = appliance_->Call([&] {
            ::closelog();  // never the harness's log connection
            SystemVersionInfo info = {};
            // A local copy of the code is preset and then copied out, so a reader that leaves it
            // alone reports kUntouched.
            int32_t error = kUntouched;
            out->rc = UPDTGetSystemVersion(root.c_str(), &info, &error);
            out->error = error;
            out->info = info;
            return 0;
        });
        EXPECT_EQ(rc, 0);
        // Returned by value, so the result outlives the shared mapping that is unmapped when out
        // goes out of scope.
        return *out;
    }

    // Same flow as ReadSystem, but for UPDTGetPatchVersion with a patch directory instead of a
    // system root.
    Outcome<PatchVersionInfo> ReadPatch(const std::string& dir) {
        Shared<Outcome<PatchVersionInfo>> out;
        int rc = appliance_->Call([&] {
            ::closelog();
            PatchVersionInfo info = {};
            int32_t error = kUntouched;
            out->rc = UPDTGetPatchVersion(dir.c_str(), &info, &error);
            out->error = error;
            out->info = info;
            return 0;
        });
        EXPECT_EQ(rc, 0);
        return *out;
    }

    // Messages of this module's records since the last call (or the test's
    // start), each checked for error priority.
    std::vector<std::string> NewMessages() {
        // Only records from the cursor onward are looked at. Each one from kSource must have
        // LOG_ERR severity, and the failure output shows its full text.
        std::vector<sandbox::LogRecord> all = appliance_->Syslog();
        std::vector<std::string> out;
        for (size_t i = seen_; i < all.size(); ++i) {
            if (all[i].file != kSource) continue;
            EXPECT_EQ(all[i].severity, LOG_ERR) << all[i].text;
            out.push_back(all[i].message);
        }
        // Moving the cursor to the end means the next call reports only records logged after this
        // one.
        seen_ = all.size();
        return out;
    }

    static sandbox::Appliance* appliance_;
    size_t seen_ = 0;
};

// The static member is defined outside the class so the suite's set-up and tear-down can assign
// it.
sandbox::Appliance* VersionRecords::appliance_ = nullptr;

using Messages = std::vector<std::string>;

// ---------------------------------------------------------------------------
// The installed system.

constexpr const char* kSettingsOk = "unique=\"orvanas_x86_64_gxm4\"\nsupportraid=\"yes\"\n";
// The leading slashes arise because the reader places "//etc.defaults/VERSION" after the root.
// With root "/" the path becomes "///etc.defaults/VERSION", and the error messages quote that
// form.
constexpr const char* kVersionPath = "///etc.defaults/VERSION";
// Same joining rule for the settings file that holds unique and os_name.
constexpr const char* kSettingsPath = "///etc.defaults/orvainfo.conf";

// Builds a VERSION text with each value quoted, one key per line. The phase and product default to
// "3" and "6.2", which most cases expect unchanged.
std::string SystemVersionFile(const std::string& major, const std::string& minor,
                              const std::string& build, const std::string& phase = "3",
                              const std::string& product = "6.2") {
    return "majorversion=\"" + major + "\"\nminorversion=\"" + minor + "\"\nbuildphase=\"" +
           phase + "\"\nproductversion=\"" + product + "\"\nbuildnumber=\"" + build + "\"\n";
}

// One reader run against a given VERSION text and settings text, with the expected return code,
// error code, record fields and log messages.
struct SystemCase {
    const char* name;
    std::string version;   // "/etc.defaults/VERSION"
    std::string settings;  // "/etc.defaults/orvainfo.conf"
    int rc;
    int32_t error;
    // Expected record on success (and on the "bad numbers" refusal, which
    // leaves it filled).
    int32_t major, minor, versionNumber, build, phase;
    std::string product, unique, osName;
    Messages messages;
};

// versionNumber comes out as major*100 + minor%100, for example 6*100 + 102%100 = 602. A negative
// minor keeps its sign, so 7*100 + (-105%100 = -5) = 695. Each refusal case also shows that a
// result below 100 or a build of 0 returns -1 with code 6. The buffer limits shown are 4
// characters for major and minor, 16 for the phase, 8 for the build and os_name, 32 for the
// product and 128 for unique.
TEST_F(VersionRecords, SystemRecordFromVersionAndSettingsFiles) {
    // 128 characters is the longest unique accepted; 129 fails in the next test.
    const std::string unique128 = Repeat('u', 128);
    // 32 characters is the longest product version kept; one more character logs a message and
    // leaves the field empty.
    const std::string product32 = Repeat('p', 32);
    const SystemCase cases[] = {
        {"plain values, os name absent", SystemVersionFile("6", "2", "7321"), kSettingsOk, 0,
         kUntouched, 6, 2, 602, 7321, 3, "6.2", "orvanas_x86_64_gxm4", "GXM", {}},
        {"blanks and quotes around keys and values",
         "  majorversion =  \"7\"  \nminorversion=3\r\n buildphase = \" 12 \"\n"
         "productversion=\"7.3.1\"\n\"buildnumber\"=\"64570\"",
         "os_name = \"ORVA\"\n\"unique\" = \"orvanas_x86_64_gxm4\"\n", 0, kUntouched, 7, 3, 703,
         64570, 12, "7.3.1", "orvanas_x86_64_gxm4", "ORVA", {}},
        {"minor 102 counts as 2", SystemVersionFile("6", "102", "7321"), kSettingsOk, 0,
         kUntouched, 6, 102, 602, 7321, 3, "6.2", "orvanas_x86_64_gxm4", "GXM", {}},
        {"negative minor keeps its sign in the remainder", SystemVersionFile("7", "-105", "8000"),
         kSettingsOk, 0, kUntouched, 7, -105, 695, 8000, 3, "6.2", "orvanas_x86_64_gxm4", "GXM",
         {}},
        {"longest values fit their buffers",
         SystemVersionFile("9999", "9999", "12345678", "1234567890123456", product32),
         "unique=" + unique128 + "\nos_name=12345678\n", 0, kUntouched, 9999, 9999, 999999,
         12345678, static_cast<int32_t>(1234567890123456LL), product32, unique128, "12345678",
         {}},
        {"numbers stop at the first non-digit, phase text is 0",
         SystemVersionFile(" +7x", "2.5", "64570b", "rc1"), kSettingsOk, 0, kUntouched, 7, 2, 702,
         64570, 0, "6.2", "orvanas_x86_64_gxm4", "GXM", {}},
        {"version 1.00 is the lowest valid", SystemVersionFile("1", "0", "1"), kSettingsOk, 0,
         kUntouched, 1, 0, 100, 1, 3, "6.2", "orvanas_x86_64_gxm4", "GXM", {}},
        {"absent product version is empty and silent",
         "majorversion=6\nminorversion=2\nbuildphase=3\nbuildnumber=7321\n", kSettingsOk, 0,
         kUntouched, 6, 2, 602, 7321, 3, "", "orvanas_x86_64_gxm4", "GXM", {}},
        {"over-long product version is logged and left empty",
         SystemVersionFile("6", "2", "7321", "3", product32 + "x"), kSettingsOk, 0, kUntouched, 6,
         2, 602, 7321, 3, "", "orvanas_x86_64_gxm4", "GXM",
         {"fail to read porduct version in ///etc.defaults/VERSION"}},
        {"over-long os name", SystemVersionFile("6", "2", "7321"),
         "unique=a\nos_name=123456789\n", 0, kUntouched, 6, 2, 602, 7321, 3, "6.2", "a", "GXM",
         {}},
        {"os name without value reads as absent", SystemVersionFile("6", "2", "7321"),
         "unique=a\nos_name=\n", 0, kUntouched, 6, 2, 602, 7321, 3, "6.2", "a", "GXM", {}},
        // Refusals with the record filled.
        {"major 0", SystemVersionFile("0", "2", "7321"), kSettingsOk, -1, 6, 0, 2, 2, 7321, 3,
         "6.2", "orvanas_x86_64_gxm4", "GXM",
         {"bad buildnumber or version of system in [/]: 7321, 0, 2"}},
        {"version 0.99", SystemVersionFile("1", "-1", "7321"), kSettingsOk, -1, 6, 1, -1, 99, 7321,
         3, "6.2", "orvanas_x86_64_gxm4", "GXM",
         {"bad buildnumber or version of system in [/]: 7321, 1, -1"}},
        {"build number without digits", SystemVersionFile("6", "2", "abc"), kSettingsOk, -1, 6, 6,
         2, 602, 0, 3, "6.2", "orvanas_x86_64_gxm4", "GXM",
         {"bad buildnumber or version of system in [/]: abc, 6, 2"}},
    };
    // Every case rewrites both files, so nothing left from the previous case affects the next one.
    // SCOPED_TRACE names the case in any failure.
    for (const SystemCase& c : cases) {
        SCOPED_TRACE(c.name);
        appliance().WriteFile("/etc.defaults/VERSION", c.version);
        appliance().WriteFile("/etc.defaults/orvainfo.conf", c.settings);
        auto out = ReadSystem("/");
        EXPECT_EQ(out.rc, c.rc);
        EXPECT_EQ(out.error, c.error);
        EXPECT_EQ(out.info.majorVersion, c.major);
        EXPECT_EQ(out.info.minorVersion, c.minor);
        EXPECT_EQ(out.info.versionNumber, c.versionNumber);
        EXPECT_EQ(out.info.buildNumber, c.build);
        EXPECT_EQ(out.info.buildPhase, c.phase);
        // The char arrays are wrapped in std::string so an empty expected value compares as equal
        // to an empty buffer.
        EXPECT_EQ(std::string(out.info.productVersion), c.product);
        EXPECT_EQ(std::string(out.info.uniqueId), c.unique);
        EXPECT_EQ(std::string(out.info.osName), c.osName);
        // An empty expected list checks that a successful read logged nothing from kSource.
        EXPECT_EQ(NewMessages(), c.messages);
    }
}

// An expected refusal: a nullopt file is removed rather than written, and the reader must report
// this code and exactly one message.
struct SystemFailure {
    const char* name;
    std::optional<std::string> version;  // nullopt: no such file
    std::optional<std::string> settings;
    int32_t error;
    std::string message;
};

// Code 8 covers the settings file's unique value and code 6 covers the VERSION values. The first
// case gets code 8 with no VERSION file present, which shows that settings are read first. The
// case with an empty major before a valid one shows that the first matching line decides, even
// when its value is empty. Lines beginning with '#' or ';' are not taken as keys.
TEST_F(VersionRecords, UnreadableSystemValuesGiveCodesSixAndEight) {
    // Messages name the paths in their triple-slash form, as built for root "/".
    const std::string v = std::string(" in ") + kVersionPath;
    const std::string s = std::string(" in ") + kSettingsPath;
    const std::string good = SystemVersionFile("6", "2", "7321");
    const SystemFailure cases[] = {
        {"settings without unique (VERSION not even read)", std::nullopt, "os_name=GXM\n", 8,
         "fail to read company" + s},
        {"unique without value", good, "unique=\n", 8, "fail to read company" + s},
        {"unique of 129 characters", good, "unique=" + Repeat('u', 129) + "\n", 8,
         "fail to read company" + s},
        {"no settings file", good, std::nullopt, 8, "fail to read company" + s},
        {"no VERSION file", std::nullopt, kSettingsOk, 6, "fail to read major version" + v},
        {"empty VERSION file", "", kSettingsOk, 6, "fail to read major version" + v},
        {"blank lines and comments only", "\n  \n# majorversion=6\n;majorversion=6\n", kSettingsOk,
         6, "fail to read major version" + v},
        {"major of five characters", SystemVersionFile("10000", "2", "7321"), kSettingsOk, 6,
         "fail to read major version" + v},
        {"major without value hides a later line",
         "majorversion=\nmajorversion=6\nminorversion=2\nbuildphase=3\nbuildnumber=7321\n",
         kSettingsOk, 6, "fail to read major version" + v},
        {"minor missing", "majorversion=6\nbuildphase=3\nbuildnumber=7321\n", kSettingsOk, 6,
         "fail to read minor version" + v},
        {"minor of five characters", SystemVersionFile("6", "-1000", "7321"), kSettingsOk, 6,
         "fail to read minor version" + v},
        {"build phase missing", "majorversion=6\nminorversion=2\nbuildnumber=7321\n", kSettingsOk,
         6, "fail to read buildphase" + v},
        {"build phase of 17 characters",
         SystemVersionFile("6", "2", "7321", "12345678901234567"), kSettingsOk, 6,
         "fail to read buildphase" + v},
        {"build number missing", "majorversion=6\nminorversion=2\nbuildphase=3\n", kSettingsOk,
         6, "fail to read buildnumber" + v},
        {"build number of nine characters", SystemVersionFile("6", "2", "123456789"),
         kSettingsOk, 6, "fail to read buildnumber" + v},
    };
    // Both files are removed before writing, so a nullopt field really means the file is absent
    // rather than left over from an earlier case.
    for (const SystemFailure& c : cases) {
        SCOPED_TRACE(c.name);
        appliance().Remove("/etc.defaults/VERSION");
        appliance().Remove("/etc.defaults/orvainfo.conf");
        if (c.version) appliance().WriteFile("/etc.defaults/VERSION", *c.version);
        if (c.settings) appliance().WriteFile("/etc.defaults/orvainfo.conf", *c.settings);
        auto out = ReadSystem("/");
        // Every case here is a refusal, so only the code and the single message differ.
        EXPECT_EQ(out.rc, -1);
        EXPECT_EQ(out.error, c.error);
        EXPECT_EQ(NewMessages(), Messages{c.message});
    }
}

// A VERSION path that is a directory, a link loop or a dangling link cannot
// be read: code 6 like a missing file.
TEST_F(VersionRecords, VersionPathThatIsNoReadableFileGivesCodeSix) {
    // The settings file is valid, so each failure below comes from the VERSION path alone.
    appliance().WriteFile("/etc.defaults/orvainfo.conf", kSettingsOk);
    const std::string expected = std::string("fail to read major version in ") + kVersionPath;
    // A captureless lambda converts to this plain function pointer, since none of the shapes needs
    // outside state.
    struct Shape {
        const char* name;
        void (*make)(sandbox::Appliance&);
    } shapes[] = {
        {"directory", [](sandbox::Appliance& a) { a.MakeDir("/etc.defaults/VERSION"); }},
        {"link loop", [](sandbox::Appliance& a) {
             // A link naming itself makes opening the path fail on the loop.
             a.Symlink("/etc.defaults/VERSION", "/etc.defaults/VERSION");
         }},
        {"dangling link",
         [](sandbox::Appliance& a) { a.Symlink("/no/such/file", "/etc.defaults/VERSION"); }},
    };
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        // The old VERSION entry is removed before each shape is made, because a directory or link
        // cannot be written over a file that is already there.
        appliance().Remove("/etc.defaults/VERSION");
        shape.make(appliance());
        auto out = ReadSystem("/");
        EXPECT_EQ(out.rc, -1);
        EXPECT_EQ(out.error, 6);
        EXPECT_EQ(NewMessages(), Messages{expected});
    }
}

// The files are looked up under the root given, as for a system disk
// mounted at "/tmpRoot".
TEST_F(VersionRecords, SystemOnADiskIsReadUnderItsRoot) {
    // Files under "/" get different values, so the 601 read below shows that the reader used the
    // "/tmpRoot" copies and not the system ones.
    appliance().WriteFile("/etc.defaults/VERSION", SystemVersionFile("7", "2", "64570"));
    appliance().WriteFile("/etc.defaults/orvainfo.conf", kSettingsOk);
    appliance().WriteFile("/tmpRoot/etc.defaults/VERSION",
                          SystemVersionFile("6", "1", "15284", "5", "6.1.7"));
    appliance().WriteFile("/tmpRoot/etc.defaults/orvainfo.conf",
                          "unique=\"disk_platform\"\nos_name=\"DSK\"\n");
    auto out = ReadSystem("/tmpRoot");
    EXPECT_EQ(out.rc, 0);
    EXPECT_EQ(out.info.versionNumber, 601);
    EXPECT_EQ(out.info.buildNumber, 15284);
    EXPECT_EQ(out.info.buildPhase, 5);
    EXPECT_STREQ(out.info.productVersion, "6.1.7");
    EXPECT_STREQ(out.info.uniqueId, "disk_platform");
    EXPECT_STREQ(out.info.osName, "DSK");
    EXPECT_TRUE(NewMessages().empty());

    // Build 0 is refused, and the message names the root given, with the build text first, then
    // major and minor.
    appliance().WriteFile("/tmpRoot/etc.defaults/VERSION", SystemVersionFile("6", "1", "0"));
    out = ReadSystem("/tmpRoot");
    EXPECT_EQ(out.rc, -1);
    EXPECT_EQ(out.error, 6);
    EXPECT_EQ(NewMessages(),
              Messages{"bad buildnumber or version of system in [/tmpRoot]: 0, 6, 1"});
    // Removing the whole mounted root leaves the suite with only the "/" files.
    appliance().Remove("/tmpRoot");
}

// The system paths are built in 128 bytes. A root too long for them must
// not be read through a cut path, which may name another file.
TEST_F(VersionRecords, RootTooLongForThePathBufferIsNotReadThroughACutPath) {
    // 99 characters: "<root>//etc.defaults/orvainfo.conf" is 127 characters and fits.
    const std::string fits = "/" + Repeat('r', 98);
    // 100 characters: the settings path would be cut to ".../orvainfo.con".
    const std::string tooLong = "/" + Repeat('s', 99);
    // Both roots also get an "orvainfo.con" file, so a path cut at 127 characters would find a
    // readable settings file. Only a refusal can then give code 8. A 100-character root yields a
    // 128-character path, which needs 129 bytes with its terminator.
    for (const std::string& root : {fits, tooLong}) {
        appliance().WriteFile(root + "/etc.defaults/orvainfo.conf", kSettingsOk);
        appliance().WriteFile(root + "/etc.defaults/orvainfo.con", kSettingsOk);
        appliance().WriteFile(root + "/etc.defaults/VERSION", SystemVersionFile("7", "2", "64570"));
    }
    auto out = ReadSystem(fits);
    EXPECT_EQ(out.rc, 0);
    EXPECT_EQ(out.info.versionNumber, 702);
    EXPECT_TRUE(NewMessages().empty());

    out = ReadSystem(tooLong);
    EXPECT_EQ(out.rc, -1);
    EXPECT_EQ(out.error, 8);
    Messages messages = NewMessages();
    ASSERT_EQ(messages.size(), 1u);
    // rfind at position 0 checks only that the message starts with the expected text plus the long
    // root, leaving the rest of the logged path unchecked.
    EXPECT_EQ(messages[0].rfind("fail to read company in " + tooLong, 0), 0u) << messages[0];
    appliance().Remove(fits);
    appliance().Remove(tooLong);
}

// ---------------------------------------------------------------------------
// The patch.

constexpr const char* kPatchDir = "/volume1/upd@te";
// Directory name and VERSION path that the patch tests share.
constexpr const char* kPatchFile = "/volume1/upd@te/VERSION";

using Entries = std::vector<std::pair<std::string, std::string>>;

// A complete, valid patch VERSION set in file order, which the cases below change one key at a
// time.
Entries PatchEntries() {
    return {{"unique", "orvanas_x86_64_gxm4"},
            {"productversion", "7.3"},
            {"majorversion", "7"},
            {"minorversion", "3"},
            {"buildphase", "0"},
            {"buildnumber", "64600"},
            {"extractsize", "1048576"},
            {"packageextractsize", "2048"},
            {"indexdbextractsize", "0"},
            {"orvahdpackimgextractsize", "512"}};
}

// Replaces the value of every entry with that key; a key that is not present leaves the list
// unchanged.
Entries With(Entries entries, const std::string& key, const std::string& value) {
    for (auto& [k, v] : entries)
        if (k == key) v = value;
    return entries;
}

// Drops every entry with the key, so the formatted file lacks that line entirely.
Entries Without(Entries entries, const std::string& key) {
    std::erase_if(entries, [&](const auto& kv) { return kv.first == key; });
    return entries;
}

// Writes each entry as key="value" on its own line, keeping the order of the list.
std::string Format(const Entries& entries) {
    std::string text;
    for (const auto& [k, v] : entries) text += k + "=\"" + v + "\"\n";
    return text;
}

// An expected successful patch read: the VERSION text and every field of the filled record, with
// sizes as 64-bit values.
struct PatchCase {
    const char* name;
    std::string file;
    int32_t major, minor, versionNumber, phase, build;
    int64_t extract, package, indexdb, hdpack;
    std::string product;
    Messages messages;
};

// Sizes are parsed as 64-bit integers up to the first non-digit, after leading blanks and a sign.
// So " -5" gives -5, "12abc" gives 12, "abc" gives 0, and 127 nines saturate to the largest int64.
// The phase "4294967297" is 2^32+1, so its low 32 bits give 1. Unquoted values with CR line ends
// read like quoted ones, and a missing productversion is empty without a log message.
TEST_F(VersionRecords, PatchRecordFromItsVersionFile) {
    // 127 characters still fits the value buffer; the failure test shows that 128 is refused.
    const std::string digits127 = Repeat('9', 127);
    const PatchCase cases[] = {
        {"sample patch", Format(PatchEntries()), 7, 3, 703, 0, 64600, 1048576, 2048, 0, 512, "7.3",
         {}},
        {"sizes beyond 32 bits and odd texts",
         Format(With(With(With(With(PatchEntries(), "extractsize", "8589934592"),
                                "packageextractsize", " -5"),
                           "indexdbextractsize", "12abc"),
                      "orvahdpackimgextractsize", "abc")),
         7, 3, 703, 0, 64600, 8589934592LL, -5, 12, 0, "7.3", {}},
        {"127-digit size is taken as the largest 64-bit number",
         Format(With(PatchEntries(), "extractsize", digits127)), 7, 3, 703, 0, 64600,
         std::numeric_limits<int64_t>::max(), 2048, 0, 512, "7.3", {}},
        {"build phase keeps the low 32 bits",
         Format(With(PatchEntries(), "buildphase", "4294967297")), 7, 3, 703, 1, 64600, 1048576,
         2048, 0, 512, "7.3", {}},
        {"unquoted values with blanks and CR line ends",
         "unique = orvanas_x86_64_gxm4\r\nmajorversion = 8\r\nminorversion = 0\r\n"
         "buildphase = 2\r\nbuildnumber = 70000\r\nextractsize = 1\r\npackageextractsize = 2\r\n"
         "indexdbextractsize = 3\r\norvahdpackimgextractsize = 4",
         8, 0, 800, 2, 70000, 1, 2, 3, 4, "", {}},
        {"over-long product version is logged and left empty",
         Format(With(PatchEntries(), "productversion", Repeat('p', 33))), 7, 3, 703, 0, 64600,
         1048576, 2048, 0, 512, "", {"Fail to read new product version"}},
    };
    for (const PatchCase& c : cases) {
        SCOPED_TRACE(c.name);
        appliance().WriteFile(kPatchFile, c.file);
        auto out = ReadPatch(kPatchDir);
        EXPECT_EQ(out.rc, 0);
        // On success the error code must be left as preset.
        EXPECT_EQ(out.error, kUntouched);
        // Every case keeps the sample's unique value, so it is checked once here instead of in the
        // table.
        EXPECT_STREQ(out.info.uniqueId, "orvanas_x86_64_gxm4");
        EXPECT_EQ(std::string(out.info.productVersion), c.product);
        EXPECT_EQ(out.info.majorVersion, c.major);
        EXPECT_EQ(out.info.minorVersion, c.minor);
        EXPECT_EQ(out.info.versionNumber, c.versionNumber);
        EXPECT_EQ(out.info.buildPhase, c.phase);
        EXPECT_EQ(out.info.buildNumber, c.build);
        EXPECT_EQ(out.info.extractSize, c.extract);
        EXPECT_EQ(out.info.packageExtractSize, c.package);
        EXPECT_EQ(out.info.indexdbExtractSize, c.indexdb);
        EXPECT_EQ(out.info.hdpackImgExtractSize, c.hdpack);
        EXPECT_EQ(NewMessages(), c.messages);
    }
}

// An expected patch refusal; name is a std::string because some names are built at run time for
// missing keys.
struct PatchFailure {
    std::string name;
    std::string file;
    int32_t error;
    Messages messages;
};

// A missing, too long or absent unique gives code 9 and logs nothing. Every other bad value gives
// code 7 with one message. A version or build refusal logs the full VERSION path, the build as raw
// text, then major and minor.
TEST_F(VersionRecords, PatchValuesMissingOrInvalidGiveCodesSevenAndNine) {
    std::vector<PatchFailure> cases = {
        {"no unique: silent", Format(Without(PatchEntries(), "unique")), 9, {}},
        {"unique of 129 characters: silent",
         Format(With(PatchEntries(), "unique", Repeat('u', 129))), 9, {}},
        {"blank lines and comments only", "\n   \n# unique=x\n", 9, {}},
        {"major of five characters", Format(With(PatchEntries(), "majorversion", "10000")), 7,
         {"Fail to read new major version"}},
        {"build number of nine characters",
         Format(With(PatchEntries(), "buildnumber", "123456789")), 7,
         {"Fail to read new build number"}},
        {"size of 128 characters", Format(With(PatchEntries(), "extractsize", Repeat('1', 128))),
         7, {"Fail to get patch size"}},
        {"major 0", Format(With(PatchEntries(), "majorversion", "0")), 7,
         {"bad buildnumber or version of patch in [/volume1/upd@te/VERSION]: 64600, 0, 3"}},
        {"build number without digits", Format(With(PatchEntries(), "buildnumber", "x1")), 7,
         {"bad buildnumber or version of patch in [/volume1/upd@te/VERSION]: x1, 7, 3"}},
    };
    // Each required key after unique, paired with the message logged when its line is missing.
    const std::pair<const char*, const char*> missing[] = {
        {"majorversion", "Fail to read new major version"},
        {"minorversion", "Fail to read new minor version"},
        {"buildphase", "Fail to read new build phase"},
        {"buildnumber", "Fail to read new build number"},
        {"extractsize", "Fail to get patch size"},
        {"packageextractsize", "Fail to get package size"},
        {"indexdbextractsize", "Fail to get indexdb size"},
        {"orvahdpackimgextractsize", "Fail to get orvahdpack size"},
    };
    // Adds one case per key that removes only that line from the sample, all expected to fail with
    // code 7.
    for (const auto& [key, message] : missing) {
        cases.push_back({std::string("missing ") + key, Format(Without(PatchEntries(), key)), 7,
                         {message}});
    }
    // Each case overwrites the same VERSION file, so no state carries over between cases.
    for (const PatchFailure& c : cases) {
        SCOPED_TRACE(c.name);
        appliance().WriteFile(kPatchFile, c.file);
        auto out = ReadPatch(kPatchDir);
        EXPECT_EQ(out.rc, -1);
        EXPECT_EQ(out.error, c.error);
        EXPECT_EQ(NewMessages(), c.messages);
    }
}

// The patch's VERSION must be a non-empty regular file that its owner may
// read (links followed).
TEST_F(VersionRecords, PatchVersionFileThatIsNoReadableRegularFileGivesCodeSeven) {
    const std::string good = Format(PatchEntries());
    struct Shape {
        const char* name;
        // std::function is used because some shapes capture the good text, which a plain function
        // pointer cannot hold.
        std::function<void(sandbox::Appliance&)> make;
        int rc;
    } shapes[] = {
        {"missing", [](sandbox::Appliance&) {}, -1},
        {"empty", [](sandbox::Appliance& a) { a.WriteFile(kPatchFile, ""); }, -1},
        {"directory", [](sandbox::Appliance& a) { a.MakeDir(kPatchFile); }, -1},
        {"owner-read bit clear",
         [&](sandbox::Appliance& a) { a.WriteFile(kPatchFile, good, 0244); }, -1},
        {"dangling link", [](sandbox::Appliance& a) { a.Symlink("/nowhere", kPatchFile); }, -1},
        {"FIFO", [](sandbox::Appliance& a) { a.MakeFifo(kPatchFile); }, -1},
        {"owner read only", [&](sandbox::Appliance& a) { a.WriteFile(kPatchFile, good, 0400); },
         0},
        {"link to a good file",
         [&](sandbox::Appliance& a) {
             a.WriteFile("/volume1/elsewhere", good);
             a.Symlink("/volume1/elsewhere", kPatchFile);
         },
         0},
    };
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        // The patch directory is recreated empty before each shape, so "missing" really has no
        // VERSION file and a directory or FIFO can be made at the path.
        appliance().Remove(kPatchDir);
        appliance().MakeDir(kPatchDir);
        shape.make(appliance());
        auto out = ReadPatch(kPatchDir);
        EXPECT_EQ(out.rc, shape.rc);
        // Accepted shapes must parse the sample fully and stay silent. Refused ones give code 7
        // and a message naming the path.
        if (shape.rc == 0) {
            EXPECT_EQ(out.error, kUntouched);
            EXPECT_EQ(out.info.buildNumber, 64600);
            EXPECT_TRUE(NewMessages().empty());
        } else {
            EXPECT_EQ(out.error, 7);
            EXPECT_EQ(NewMessages(), Messages{"the file [/volume1/upd@te/VERSION]"});
        }
    }
    // Removes the patch directory along with the link target written beside it.
    appliance().Remove("/volume1");
}

// The patch path is built in 512 bytes; a directory name too long for it is
// refused rather than read through a cut path that names another file.
TEST_F(VersionRecords, PatchDirectoryTooLongForThePathBufferIsRefused) {
    // Components of at most 255 bytes; 503 characters make a 511-character path.
    const std::string fits = "/" + Repeat('a', 200) + "/" + Repeat('b', 200) + "/" + Repeat('c', 100);
    // 504 characters plus "/VERSION" make 512 characters, which need 513 bytes. Cut to 511, the
    // path ends in "/VERSIO".
    const std::string tooLong = fits + "d";
    ASSERT_EQ(fits.size(), 503u);
    for (const std::string& dir : {fits, tooLong}) {
        appliance().WriteFile(dir + "/VERSION", Format(PatchEntries()));
        // A readable "VERSIO" sits beside each VERSION, so reading through the cut path would
        // succeed. The expected refusal shows that the reader checks the length instead.
        appliance().WriteFile(dir + "/VERSIO", Format(PatchEntries()));
    }
    auto out = ReadPatch(fits);
    EXPECT_EQ(out.rc, 0);
    EXPECT_EQ(out.info.buildNumber, 64600);
    EXPECT_TRUE(NewMessages().empty());

    out = ReadPatch(tooLong);
    EXPECT_EQ(out.rc, -1);
    EXPECT_EQ(out.error, 7);
    // The message quotes the path as cut, which is why it ends in "/VERSIO".
    EXPECT_EQ(NewMessages(), Messages{"the file [" + tooLong + "/VERSIO]"});
    // Removing the top directory takes both the fitting and the too long trees with it.
    appliance().Remove("/" + Repeat('a', 200));
}

TEST_F(VersionRecords, NullArgumentsFailWithoutACode) {
    // A shared int carries the child's count of failed calls back to the parent.
    Shared<int> results;
    int rc = appliance().Call([&] {
        ::closelog();
        SystemVersionInfo system = {};
        PatchVersionInfo patch = {};
        int32_t error = kUntouched;
        int failures = 0;
        // Each comparison adds 1 when the call returns -1, so all six calls failing gives 6.
        failures += UPDTGetSystemVersion(nullptr, &system, &error) == -1;
        failures += UPDTGetSystemVersion("/", nullptr, &error) == -1;
        failures += UPDTGetSystemVersion("/", &system, nullptr) == -1;
        failures += UPDTGetPatchVersion(nullptr, &patch, &error) == -1;
        failures += UPDTGetPatchVersion(kPatchDir, nullptr, &error) == -1;
        failures += UPDTGetPatchVersion(kPatchDir, &patch, nullptr) == -1;
        *results = failures;
        // The child exits with 1 if any call wrote the error code, so rc 0 in the parent shows
        // that none of the null cases set a code.
        return error == kUntouched ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(*results, 6);
    // Each of the six refused calls logs "bad parameters" once.
    EXPECT_EQ(NewMessages(), Messages(6, "bad parameters"));
}

// The readers against the files the sandbox writes for an installed system
// and its sample patch.
TEST_F(VersionRecords, SandboxProfileAndSamplePatchReadBack) {
    // The profile values are what the sandbox writes into the system files. The check below
    // expects them back, with the version number derived as major*100 + minor.
    sandbox::Profile profile;
    profile.os_name = "GXM";
    appliance().SetProfile(profile);
    sandbox::PatchSpec sample;
    sample.write_hda1 = false;
    sample.productversion = "7.2.2";
    sample.extractsize = 4096;
    // BuildPatch writes a patch directory from the spec. The checks that follow expect its build
    // to be the profile's plus one and its unique and version to match the system.
    appliance().BuildPatch(sample);

    auto system = ReadSystem("/");
    EXPECT_EQ(system.rc, 0);
    EXPECT_EQ(system.info.majorVersion, profile.major);
    EXPECT_EQ(system.info.minorVersion, profile.minor);
    EXPECT_EQ(system.info.versionNumber, profile.major * 100 + profile.minor);
    EXPECT_EQ(system.info.buildNumber, profile.buildnumber);
    // The profile keeps the phase as text, so it is converted with stoi before being compared with
    // the parsed integer.
    EXPECT_EQ(system.info.buildPhase, std::stoi(profile.buildphase));
    EXPECT_EQ(std::string(system.info.productVersion), profile.productversion);
    EXPECT_EQ(std::string(system.info.uniqueId), profile.unique);
    EXPECT_STREQ(system.info.osName, "GXM");

    auto patch = ReadPatch(sample.dir);
    EXPECT_EQ(patch.rc, 0);
    EXPECT_EQ(std::string(patch.info.uniqueId), profile.unique);
    EXPECT_STREQ(patch.info.productVersion, "7.2.2");
    EXPECT_EQ(patch.info.buildNumber, profile.buildnumber + 1);
    EXPECT_EQ(patch.info.versionNumber, system.info.versionNumber);
    EXPECT_EQ(patch.info.extractSize, 4096);
    EXPECT_EQ(patch.info.packageExtractSize, sample.packageextractsize);
    EXPECT_TRUE(NewMessages().empty());
    // Removing "/volume1" deletes the built patch so later tests start without it.
    appliance().Remove("/volume1");
}

}  // namespace
