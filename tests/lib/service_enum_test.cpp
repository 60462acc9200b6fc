// Enumerating services: the valid default files are listed (as paths, or as
// service names), invalid ones are moved into the "error" directory.
#include <algorithm>

#include "service_fixture.h"

namespace {

using namespace svc_test;
using Logs = std::vector<std::string>;

constexpr const char* kFile = "servicecfg_enum.cpp ";
constexpr const char* kErrorDir = "/usr/orva/etc/orvaservice.d/error";

std::string Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return Join(v);
}

// Runs enumerate on a list that already holds "earlier"; the entries after
// it come back sorted (the directory's order is its own).
std::string Enumerate(sandbox::Appliance& a, int (*enumerate)(OLIBCSzList**)) {
    return InAppliance(a, [&] {
        List list{"earlier"};
        const int rc = enumerate(&list.handle);
        std::vector<std::string> entries = Entries(list.handle);
        if (entries.empty() || entries.front() != "earlier") return std::string("earlier lost");
        entries.erase(entries.begin());
        return std::to_string(rc) + " " + ErrText() + " [" + Sorted(entries) + "]";
    });
}

class ServiceEnumTest : public ::testing::Test {
protected:
    void SetUp() override {
        a_.WriteFile(DefaultPath("alpha"), kMinimalDefault);
        a_.WriteFile(DefaultPath("beta"), R"({"auto_start": "no", "init_job_map": {"upstart": ["b"]}})");
        // Not ".cfg" files: left alone whatever they hold.
        a_.WriteFile(std::string(kDefaultDir) + "/notes.txt", "not json");
        a_.WriteFile(std::string(kDefaultDir) + "/gamma.cfg.bak", "not json");
        a_.WriteFile(std::string(kDefaultDir) + "/cfg", "not json");
        // A directory named like a service file is not a regular file.
        a_.MakeDir(std::string(kDefaultDir) + "/dir.cfg");
    }
    sandbox::Appliance a_;
};

TEST_F(ServiceEnumTest, ListsValidFilesAndMovesInvalidOnesAside) {
    a_.WriteFile(DefaultPath("broken"), R"({"init_job_map": {"upstart": ["x"]}})");
    a_.WriteFile(DefaultPath("garbage"), "{{{");
    size_t mark = a_.Syslog().size();
    // The invalid files leave their validation code behind; the result is 0.
    EXPECT_EQ("0 0x4000 [/usr/orva/etc/orvaservice.d/alpha.cfg,/usr/orva/etc/orvaservice.d/beta.cfg]",
              Enumerate(a_, OLIBCServiceCfgEnum));
    EXPECT_FALSE(a_.Exists(DefaultPath("broken")));
    EXPECT_FALSE(a_.Exists(DefaultPath("garbage")));
    EXPECT_EQ(R"({"init_job_map": {"upstart": ["x"]}})", a_.ReadFile(std::string(kErrorDir) + "/broken.cfg"));
    EXPECT_EQ("{{{", a_.ReadFile(std::string(kErrorDir) + "/garbage.cfg"));
    for (const char* kept : {"/notes.txt", "/gamma.cfg.bak", "/cfg", "/dir.cfg", "/alpha.cfg"})
        EXPECT_TRUE(a_.Exists(std::string(kDefaultDir) + kept)) << kept;
    EXPECT_EQ("0755", ModeOf(a_, kErrorDir));
    // Two invalid files: the second mkdir finds the directory there and says
    // so; both files still move.
    const Logs logs = NewLogs(a_, &mark);
    int mkdirRecords = 0, moveRecords = 0;
    for (const std::string& r : logs) {
        mkdirRecords += r.starts_with(kFile + std::string("Failed to mkdir [") + kErrorDir + "] errno=17/");
        moveRecords += r.find("Failed to move") != std::string::npos;
    }
    EXPECT_EQ(1, mkdirRecords);
    EXPECT_EQ(0, moveRecords);

    // The next round finds only the valid files.
    EXPECT_EQ("0 0x0000 [alpha,beta]", Enumerate(a_, OLIBCServiceEnum));
    EXPECT_EQ(Logs{}, NewLogs(a_, &mark));
}

TEST_F(ServiceEnumTest, ServiceNamesDropTheSuffix) {
    a_.WriteFile(DefaultPath("no-auto-start"), R"({"init_job_map": {"upstart": ["x"]}})");
    a_.WriteFile(DefaultPath("with.dots"), kMinimalDefault);
    EXPECT_EQ("0 0x4000 [alpha,beta,with.dots]", Enumerate(a_, OLIBCServiceEnum));
    EXPECT_FALSE(a_.Exists(DefaultPath("no-auto-start")));
    EXPECT_TRUE(a_.Exists(std::string(kErrorDir) + "/no-auto-start.cfg"));
}

TEST_F(ServiceEnumTest, ExistingErrorDirectoryIsUsedAndAFailedMoveIsLogged) {
    a_.MakeDir(kErrorDir);
    a_.WriteFile(DefaultPath("bad1"), "[]");
    size_t mark = a_.Syslog().size();
    EXPECT_EQ("0 0x4000 [alpha,beta]", Enumerate(a_, OLIBCServiceEnum));
    EXPECT_TRUE(a_.Exists(std::string(kErrorDir) + "/bad1.cfg"));
    Logs logs = NewLogs(a_, &mark);
    EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [](const std::string& r) {
        return r.starts_with(kFile + std::string("Failed to mkdir [") + kErrorDir + "] errno=17/");
    })) << Join(logs);

    // "error" taken by a plain file: neither mkdir nor the move can work, the
    // invalid file stays where it is and the valid ones are still listed.
    a_.Remove(kErrorDir);
    a_.WriteFile(kErrorDir, "in the way");
    a_.WriteFile(DefaultPath("bad2"), "[]");
    EXPECT_EQ("0 0x4000 [alpha,beta]", Enumerate(a_, OLIBCServiceEnum));
    EXPECT_TRUE(a_.Exists(DefaultPath("bad2")));
    logs = NewLogs(a_, &mark);
    const std::string move = kFile + std::string("Failed to move file [") + DefaultPath("bad2") +
                             "] to [" + kErrorDir + "/bad2.cfg] errno=20/";
    EXPECT_TRUE(std::any_of(logs.begin(), logs.end(),
                            [&](const std::string& r) { return r.starts_with(move); }))
        << Join(logs);
}

TEST_F(ServiceEnumTest, NameTooLongForThePathIsLeftAlone) {
    // A file name of 226 characters makes a path of exactly 254; one more
    // would be cut, and a cut path names some other file.
    const std::string fits(222, 'f');
    const std::string tooLong(223, 'g');
    a_.WriteFile(DefaultPath(fits), kMinimalDefault);
    a_.WriteFile(DefaultPath(tooLong), kMinimalDefault);
    a_.WriteFile(DefaultPath(std::string(223, 'h')), "[]");
    EXPECT_EQ("0 0x0000 [alpha,beta," + fits + "]", Enumerate(a_, OLIBCServiceEnum));
    EXPECT_TRUE(a_.Exists(DefaultPath(std::string(223, 'h'))));
    EXPECT_FALSE(a_.Exists(std::string(kErrorDir) + "/" + std::string(223, 'h') + ".cfg"));
}

TEST(ServiceEnum, MissingDirectoryAndBadArguments) {
    sandbox::Appliance a;
    a.Remove(kDefaultDir);
    EXPECT_EQ("-1 0x0900 []", Enumerate(a, OLIBCServiceCfgEnum));
    EXPECT_EQ("-1 0x0900 []", Enumerate(a, OLIBCServiceEnum));
    for (auto* enumerate : {OLIBCServiceCfgEnum, OLIBCServiceEnum}) {
        EXPECT_EQ("-1 0x0D00 -1 0x0D00", InAppliance(a, [&] {
                      const int rc1 = enumerate(nullptr);
                      const std::string e1 = ErrText();
                      ClearErr();
                      OLIBCSzList* none = nullptr;
                      const int rc2 = enumerate(&none);
                      return std::to_string(rc1) + " " + e1 + " " + std::to_string(rc2) + " " + ErrText();
                  }));
    }
}

TEST(ServiceEnum, ManyServicesGrowTheCallersList) {
    sandbox::Appliance a;
    a.Remove(kDefaultDir);
    std::vector<std::string> names;
    for (int i = 0; i < 60; ++i) {
        names.push_back("service-with-a-fairly-long-name-" + std::to_string(100 + i));
        a.WriteFile(DefaultPath(names.back()), kMinimalDefault);
    }
    EXPECT_EQ("0 0x0000 [" + Sorted(names) + "]", Enumerate(a, OLIBCServiceEnum));
}

}  // namespace
