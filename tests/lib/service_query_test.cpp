// Questions answered from a service's merged configuration: a text value,
// the run key, enabled, package service.
#include "service_fixture.h"

namespace {

using namespace svc_test;
using Logs = std::vector<std::string>;

// A default file with the given extra top-level members.
std::string DefaultWith(const std::string& members) {
    // The default always carries auto_start and init_job_map, which the tests below need for a
    // valid default; extra members follow a comma, so "x": 1 gives {..., "x": 1}.
    return R"({"auto_start": "yes", "init_job_map": {"upstart": ["job"]})" +
           (members.empty() ? std::string() : ", " + members) + "}";
}

// StringValue fills the 64-byte buffer with '#' and passes size as given; the buffer is shown only
// for a return of 1, while 0 means the key is absent and -1 is an error.
std::string StringValue(sandbox::Appliance& a, const char* name, const char* key, int32_t size,
                        bool nullBuf = false) {
    return InAppliance(a, [&] {
        char buf[64];
        std::memset(buf, '#', sizeof(buf));
        buf[sizeof(buf) - 1] = '\0';
        const int rc = OLIBCServiceCfgStringValueGet(name, key, nullBuf ? nullptr : buf, size);
        std::string out = std::to_string(rc) + " " + ErrText();
        if (rc == 1) out += " [" + std::string(buf) + "]";
        return out;
    });
}

// Each key is looked up in the merged configuration. display_name comes from the run-time layer
// over the override and default, a string is cut to size - 1 (size 8 gives the 7 letters
// "Runtime"), and a present value that is not a string, even null, is an error.
TEST(ServiceCfgStringValue, ReadsTopLevelStringsOfTheMergedConfiguration) {
    struct Case {
        const char* key;
        int32_t size;
        const char* expected;
    } cases[] = {
        {"display_name", 64, "1 0x0000 [Runtime name]"},
        {"start_hook", 64, "1 0x0000 [/usr/bin/start]"},  // from the override
        {"status_hook", 64, "1 0x0000 [/usr/bin/status]"},  // from the default
        {"empty", 64, "1 0x0000 []"},
        {"display_name", 8, "1 0x0000 [Runtime]"},  // cut to size - 1
        {"display_name", 1, "1 0x0000 []"},
        {"absent", 64, "0 0x0000"},
        {"upstart", 64, "0 0x0000"},  // only the top level is looked at
        {"init_job_map", 64, "-1 0x4000"},
        {"number", 64, "-1 0x4000"},
        {"nothing", 64, "-1 0x4000"},  // a JSON null is present, not a string
    };
    sandbox::Appliance a;
    // Each of the three layers supplies a different member so the cases can tell which layer a
    // value came from.
    a.WriteFile(DefaultPath("svc"),
                DefaultWith(R"("display_name": "Default", "status_hook": "/usr/bin/status",
                               "empty": "", "number": 7, "nothing": null)"));
    a.WriteFile(OverridePath("svc"), R"({"display_name": "Override", "start_hook": "/usr/bin/start"})");
    a.WriteFile(RuntimePath("svc"), R"({"display_name": "Runtime name"})");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + std::to_string(c.size));
        EXPECT_EQ(c.expected, StringValue(a, "svc", c.key, c.size));
    }
}

// A null name, key or buffer, or a size of zero or less, gives 0x0D00; a service with no default
// file fails with -1 but leaves the code at zero.
TEST(ServiceCfgStringValue, FailsWithoutArgumentsOrConfiguration) {
    sandbox::Appliance a;
    a.WriteFile(DefaultPath("svc"), DefaultWith(R"("display_name": "x")"));
    EXPECT_EQ("-1 0x0D00", StringValue(a, nullptr, "display_name", 64));
    EXPECT_EQ("-1 0x0D00", StringValue(a, "svc", nullptr, 64));
    EXPECT_EQ("-1 0x0D00", StringValue(a, "svc", "display_name", 64, true));
    EXPECT_EQ("-1 0x0D00", StringValue(a, "svc", "display_name", 0));
    EXPECT_EQ("-1 0x0D00", StringValue(a, "svc", "display_name", -1));
    EXPECT_EQ("-1 0x0000", StringValue(a, "absent", "display_name", 64));
}

// key starts at -7 so the result shows whether the call wrote it; ErrText is read before
// OLIBCServiceIsEnabled so that later call cannot change the reported code.
std::string Runkey(sandbox::Appliance& a, const char* name) {
    return InAppliance(a, [&] {
        int key = -7;
        const int rc = OLIBCServiceCfgServiceRunkeyGet(name, &key);
        const std::string err = ErrText();
        const int enabled = OLIBCServiceIsEnabled(name);
        return std::to_string(rc) + " " + std::to_string(key) + " " + err +
               " enabled=" + std::to_string(enabled);
    });
}

// auto_start "yes", "no" and "pause" give keys 1, 2 and 3 whatever their case; a pause of "yes"
// moves key 1 to 3 but leaves "no" at 2; enabled is 1 for keys 1 and 3. Any other value, or a
// non-string, gives 0x4000 and leaves key untouched.
TEST(ServiceRunkey, FollowsAutoStartAndPause) {
    struct Case {
        const char* members;  // "auto_start" and "pause" in the runtime layer
        const char* expected;
    } cases[] = {
        {R"("auto_start": "yes")", "0 1 0x0000 enabled=1"},
        {R"("auto_start": "Yes", "pause": "YES")", "0 3 0x0000 enabled=1"},
        {R"("auto_start": "yes", "pause": "no")", "0 1 0x0000 enabled=1"},
        {R"("auto_start": "yes", "pause": "")", "0 1 0x0000 enabled=1"},
        {R"("auto_start": "no")", "0 2 0x0000 enabled=0"},
        {R"("auto_start": "NO", "pause": "yes")", "0 2 0x0000 enabled=0"},
        {R"("auto_start": "pause")", "0 3 0x0000 enabled=1"},
        {R"("auto_start": "PAUSE", "pause": "no")", "0 3 0x0000 enabled=1"},
        {R"("auto_start": "maybe")", "-1 -7 0x4000 enabled=0"},
        {R"("auto_start": "")", "-1 -7 0x4000 enabled=0"},
        {R"("auto_start": "yess")", "-1 -7 0x4000 enabled=0"},
        // Not strings: the value cannot be read.
        {R"("auto_start": true)", "-1 -7 0x4000 enabled=0"},
        {R"("auto_start": "yes", "pause": 1)", "-1 -7 0x4000 enabled=0"},
    };
    sandbox::Appliance a;
    a.WriteFile(DefaultPath("svc"), kMinimalDefault);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.members);
        // The run-time file is rewritten for each case, so its auto_start and pause replace those
        // of the minimal default.
        a.WriteFile(RuntimePath("svc"), std::string("{") + c.members + "}");
        EXPECT_EQ(c.expected, Runkey(a, "svc"));
    }
}

TEST(ServiceRunkey, AbsentAutoStartOrServiceGivesNoKey) {
    sandbox::Appliance a;
    // The default must have "auto_start"; a service without a valid default
    // has no configuration at all.
    EXPECT_EQ("-1 -7 0x0000 enabled=0", Runkey(a, "absent"));
    // This default has no auto_start, so it fails validation and no key can be read.
    a.WriteFile(DefaultPath("svc"), R"({"init_job_map": {"upstart": ["job"]}})");
    EXPECT_EQ("-1 -7 0x4000 enabled=0", Runkey(a, "svc"));
    EXPECT_EQ("-1 -7 0x0D00 enabled=0", Runkey(a, nullptr));
    // A null output pointer is refused with 0x0D00 even for a service that exists; RcErr pairs the
    // return value with the error code.
    EXPECT_EQ("-1 0x0D00", InAppliance(a, [] {
                  return RcErr([] { return OLIBCServiceCfgServiceRunkeyGet("svc", nullptr); });
              }));
}

TEST(ServiceIsEnabled, NullNameIsLogged) {
    sandbox::Appliance a;
    size_t mark = 0;
    // A null name makes OLIBCServiceIsEnabled return 0 while setting 0x0D00 and writing one log
    // line.
    EXPECT_EQ("0 0x0D00", InAppliance(a, [] {
                  return RcErr([] { return OLIBCServiceIsEnabled(nullptr); });
              }));
    EXPECT_EQ(Logs{"servicecfg_query.cpp Invaild Argument (((void *)0) != szService)=[0]\n"},
              NewLogs(a, &mark));
}

// Only the exact, lower-case "yes" of the merged is_package counts; a run-time value replaces the
// default one in either direction.
TEST(ServiceIsPackage, OnlyTheExactYesCounts) {
    struct Case {
        const char* members;  // in the default file
        const char* runtime;  // run-time layer, or null
        int expected;
    } cases[] = {
        {R"("is_package": "yes")", nullptr, 1},
        {R"("is_package": "Yes")", nullptr, 0},
        {R"("is_package": "YES")", nullptr, 0},
        {R"("is_package": "yes ")", nullptr, 0},
        {R"("is_package": "no")", nullptr, 0},
        {R"("is_package": true)", nullptr, 0},
        {"", nullptr, 0},
        {R"("is_package": "no")", R"({"is_package": "yes"})", 1},
        {R"("is_package": "yes")", R"({"is_package": "no"})", 0},
        // A long value cut to 31 characters is still not "yes".
        {R"("is_package": "yes-and-a-great-deal-more-text-after-it")", nullptr, 0},
    };
    sandbox::Appliance a;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.members) + " / " + (c.runtime ? c.runtime : "-"));
        a.WriteFile(DefaultPath("svc"), DefaultWith(c.members));
        // Removing the run-time file first keeps one case's run-time layer from carrying into the
        // next.
        a.Remove(RuntimePath("svc"));
        if (c.runtime) a.WriteFile(RuntimePath("svc"), c.runtime);
        EXPECT_EQ(std::to_string(c.expected),
                  InAppliance(a, [] { return std::to_string(OLIBCServiceIsPackage("svc")); }));
    }
    EXPECT_EQ("0", InAppliance(a, [] { return std::to_string(OLIBCServiceIsPackage("absent")); }));
    // mark starts at the present log size, so only lines written by the null call below are
    // compared.
    size_t mark = a.Syslog().size();
    EXPECT_EQ("0 0x0D00", InAppliance(a, [] {
                  return RcErr([] { return OLIBCServiceIsPackage(nullptr); });
              }));
    EXPECT_EQ(Logs{"servicecfg_query.cpp Invaild Argument (((void *)0) != szService)=[0]\n"},
              NewLogs(a, &mark));
}

}  // namespace
