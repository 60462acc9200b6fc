// Reading, merging and writing the configuration layers of a service.
#include <sys/mount.h>

#include "service_fixture.h"

namespace {

using namespace svc_test;
using Logs = std::vector<std::string>;

constexpr const char* kGet = "servicecfg_object_get.cpp ";
constexpr const char* kSet = "servicecfg_object_set.cpp ";

std::string GetByType(sandbox::Appliance& a, const char* name, int layer) {
    return InAppliance(a, [&] {
        orva::JsonRef obj(OLIBCServiceCfgRootObjectGetByType(name, layer));
        return Canon(obj.get()) + " " + ErrText();
    });
}

std::string GetMerged(sandbox::Appliance& a, const char* name) {
    return InAppliance(a, [&] {
        orva::JsonRef obj(OLIBCServiceCfgRootObjectGet(name));
        return Canon(obj.get()) + " " + ErrText();
    });
}

// Names of the files in dir, sorted, from inside the appliance.
std::string ListDir(sandbox::Appliance& a, const std::string& dir) {
    const sandbox::Result r = a.Run({"/bin/ls", "-A", dir});
    return r.out;
}

TEST(ServiceCfgObjectGet, DefaultLayerMustExistAndBeValid) {
    struct Case {
        const char* content;  // null: no file
        const char* result;
        std::string record;
    } cases[] = {
        {kMinimalDefault, R"({"auto_start":"yes","init_job_map":{"upstart":["job"]}} 0x0000)", ""},
        {nullptr, "null 0x0000", "service config for service [svc] is not exist"},
        {"[1, 2]", "null 0x0000", "Incorrect object format on service [svc]"},
        // Unparsable: an empty object, which then fails validation.
        {"{{", "null 0x4000", "Failed to validate service file [" + DefaultPath("svc") + "]"},
        {R"({"auto_start": "yes"})", "null 0x4000",
         "Failed to validate service file [" + DefaultPath("svc") + "]"},
    };
    sandbox::Appliance a;
    size_t mark = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content ? c.content : "(none)");
        if (c.content) a.WriteFile(DefaultPath("svc"), c.content);
        else a.Remove(DefaultPath("svc"));
        EXPECT_EQ(c.result, GetByType(a, "svc", OLIBC_SERVICE_CFG_DEFAULT));
        const Logs logs = NewLogs(a, &mark);
        if (c.record.empty()) {
            EXPECT_EQ(Logs{}, logs);
        } else {
            EXPECT_EQ(kGet + c.record, logs.empty() ? "" : logs.back()) << Join(logs);
        }
        // The default file is never removed by a read.
        EXPECT_EQ(c.content != nullptr, a.Exists(DefaultPath("svc")));
    }
    // A directory in the file's place is not a regular file.
    a.Remove(DefaultPath("svc"));
    a.MakeDir(DefaultPath("svc"));
    EXPECT_EQ("null 0x0000", GetByType(a, "svc", OLIBC_SERVICE_CFG_DEFAULT));
    EXPECT_EQ(Logs{kGet + std::string("service config for service [svc] is not exist")}, NewLogs(a, &mark));
}

TEST(ServiceCfgObjectGet, OptionalLayersDefaultToEmptyAndLoseNonObjects) {
    struct Case {
        int layer;
        std::string path;
        const char* content;  // null: no file
        const char* result;
        bool kept;            // file still there afterwards
    } cases[] = {
        {1, OverridePath("svc"), nullptr, "{} 0x0000", false},
        {2, RuntimePath("svc"), nullptr, "{} 0x0000", false},
        {1, OverridePath("svc"), R"({"pause": "yes", "x": [1]})", R"({"pause":"yes","x":[1]} 0x0000)", true},
        {2, RuntimePath("svc"), R"({"custom": ["c"]})", R"({"custom":["c"]} 0x0000)", true},
        // Not JSON at all: treated as empty, and kept.
        {1, OverridePath("svc"), "not json {", "{} 0x0000", true},
        {2, RuntimePath("svc"), "", "{} 0x0000", true},
        // JSON but not an object: removed.
        {1, OverridePath("svc"), "[1,2]", "null 0x0000", false},
        {2, RuntimePath("svc"), "\"text\"", "null 0x0000", false},
        {2, RuntimePath("svc"), "42\n", "null 0x0000", false},
        // json-c's file reader takes a number that runs to the end of the
        // file for an unfinished document.
        {2, RuntimePath("svc"), "42", "{} 0x0000", true},
    };
    sandbox::Appliance a;
    size_t mark = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " " + (c.content ? c.content : "(none)"));
        a.Remove(c.path);
        if (c.content) a.WriteFile(c.path, c.content);
        EXPECT_EQ(c.result, GetByType(a, "svc", c.layer));
        EXPECT_EQ(c.kept, a.Exists(c.path));
        const Logs logs = NewLogs(a, &mark);
        if (std::string(c.result).starts_with("null")) {
            EXPECT_EQ(Logs{kGet + std::string("Incorrect object format on service [svc] type [") +
                           std::to_string(c.layer) + "] config, remove file [" + c.path + "]"},
                      logs);
        } else {
            EXPECT_EQ(Logs{}, logs);
        }
    }
}

TEST(ServiceCfgObjectGet, BadArguments) {
    sandbox::Appliance a;
    size_t mark = 0;
    EXPECT_EQ("null 0x0D00", GetByType(a, nullptr, 0));
    EXPECT_EQ("null 0x0D00", GetMerged(a, nullptr));
    const std::string invalid = kGet + std::string("Invaild Argument (((void *)0) != szService)=[0]\n");
    EXPECT_EQ((Logs{invalid, invalid}), NewLogs(a, &mark));
    for (int layer : {-1, 3, 100}) {
        SCOPED_TRACE(layer);
        EXPECT_EQ("null 0x0D00", GetByType(a, "svc", layer));
        EXPECT_EQ(Logs{kGet + std::string("Fail to get config for service [svc]")}, NewLogs(a, &mark));
    }
}

TEST(ServiceCfgObjectGet, MergedConfigurationStacksTheLayers) {
    sandbox::Appliance a;
    a.WriteFile(DefaultPath("svc"),
                R"({"auto_start": "yes", "display_name": "Default",
                    "required_resource": {"volume": ["v1"], "share": ["s1"]},
                    "init_job_map": {"upstart": ["job"]}, "keep": 1})");
    const std::string defaultOnly =
        R"({"auto_start":"yes","display_name":"Default","required_resource":{"volume":["v1"],"share":["s1"]},"init_job_map":{"upstart":["job"]},"keep":1} 0x0000)";
    EXPECT_EQ(defaultOnly, GetMerged(a, "svc"));

    // Override replaces whole top-level members and adds new ones; run-time
    // goes over both. A replaced or added member moves to the end.
    a.WriteFile(OverridePath("svc"),
                R"({"display_name": "Override", "required_resource": {"volume": ["v2"]}, "added": true})");
    a.WriteFile(RuntimePath("svc"), R"({"display_name": "Runtime", "pause": "yes"})");
    EXPECT_EQ(
        R"({"auto_start":"yes","init_job_map":{"upstart":["job"]},"keep":1,"required_resource":{"volume":["v2"]},"added":true,"display_name":"Runtime","pause":"yes"} 0x0000)",
        GetMerged(a, "svc"));
    // The read left the files as they were.
    EXPECT_EQ(R"({"display_name": "Runtime", "pause": "yes"})", a.ReadFile(RuntimePath("svc")));

    // An override that is an array is removed; the merged configuration is
    // the default plus the run-time layer.
    a.WriteFile(OverridePath("svc"), "[1,2]");
    a.Remove(RuntimePath("svc"));
    EXPECT_EQ(defaultOnly, GetMerged(a, "svc"));
    EXPECT_FALSE(a.Exists(OverridePath("svc")));

    // An unparsable override is read as empty and stays.
    a.WriteFile(OverridePath("svc"), "{\"display_name\": ");
    EXPECT_EQ(defaultOnly, GetMerged(a, "svc"));
    EXPECT_TRUE(a.Exists(OverridePath("svc")));

    // Without a valid default there is no configuration, whatever the other
    // layers say.
    a.WriteFile(RuntimePath("svc"), R"({"auto_start": "yes"})");
    a.WriteFile(DefaultPath("svc"), R"({"auto_start": "yes"})");
    EXPECT_EQ("null 0x4000", GetMerged(a, "svc"));
    a.Remove(DefaultPath("svc"));
    EXPECT_EQ("null 0x0000", GetMerged(a, "svc"));
}

TEST(ServiceCfgObjectMerge, CopiesTopLevelMembersOverTheTarget) {
    struct Case {
        const char* source;  // null: a null pointer
        const char* target;
        const char* merged;  // the target afterwards
    } cases[] = {
        {R"({"a": 1})", R"({"b": 2})", R"({"b":2,"a":1})"},
        {R"({"a": {"x": 1}})", R"({"a": {"y": 2}, "b": 2})", R"({"b":2,"a":{"x":1}})"},
        {R"({"a": null})", R"({"a": 5})", R"({"a":null})"},
        {R"({})", R"({"a": 5})", R"({"a":5})"},
        {R"({"z": 1, "y": 2})", R"({})", R"({"z":1,"y":2})"},
        // Nothing happens when either side is missing or not an object.
        {nullptr, R"({"a": 5})", R"({"a":5})"},
        {R"([1])", R"({"a": 5})", R"({"a":5})"},
        {R"({"a": 1})", R"([5])", R"([5])"},
        {R"({"a": 1})", R"("s")", R"("s")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.source ? c.source : "(null)") + " into " + c.target);
        orva::JsonRef source(c.source ? json_tokener_parse(c.source) : nullptr);
        orva::JsonRef target(json_tokener_parse(c.target));
        ASSERT_TRUE(target);
        OLIBCServiceCfgObjectMerge(source.get(), target.get());
        EXPECT_EQ(c.merged, Canon(target.get()));
        if (source) {
            EXPECT_EQ(Canon(std::string(c.source)), Canon(source.get()));
        }
    }
    orva::JsonRef target(json_tokener_parse(R"({"a": 5})"));
    OLIBCServiceCfgObjectMerge(target.get(), nullptr);
    EXPECT_EQ(R"({"a":5})", Canon(target.get()));
}

TEST(ServiceCfgObjectMerge, SharedValuesOutliveTheSource) {
    orva::JsonRef target(json_tokener_parse(R"({"a": 1})"));
    {
        orva::JsonRef source(json_tokener_parse(R"({"a": ["x", "y"], "b": {"c": "d"}})"));
        OLIBCServiceCfgObjectMerge(source.get(), target.get());
    }
    // The source is gone; the target holds its own references.
    EXPECT_EQ(R"({"a":["x","y"],"b":{"c":"d"}})", Canon(target.get()));
}

TEST(ServiceCfgObjectMerge, ObjectMergedIntoItselfIsUnchanged) {
    orva::JsonRef obj(json_tokener_parse(R"({"a": [1], "b": {"c": 2}, "d": "e"})"));
    OLIBCServiceCfgObjectMerge(obj.get(), obj.get());
    EXPECT_EQ(R"({"a":[1],"b":{"c":2},"d":"e"})", Canon(obj.get()));
}

std::string SetByPath(sandbox::Appliance& a, const char* path, const char* json) {
    return InAppliance(a, [&] {
        orva::JsonRef obj(json ? json_tokener_parse(json) : nullptr);
        const int rc = OLIBCServiceCfgRootObjectSetByPath(path, obj.get());
        return std::to_string(rc) + " " + ErrText();
    });
}

std::string Pretty(const char* json) {
    orva::JsonRef obj(json_tokener_parse(json));
    return json_object_to_json_string_ext(obj.get(), JSON_C_TO_STRING_PRETTY);
}

TEST(ServiceCfgObjectSet, WritesPrettyJsonAtomicallyWithItsDirectories) {
    sandbox::Appliance a;
    const std::string dir = "/run/orvaservice/service/deep/er";
    const std::string path = dir + "/svc.cfg";
    a.Remove("/run/orvaservice");
    const char* json = R"({"custom": ["a", "b"], "n": 1, "o": {"p": null}})";
    EXPECT_EQ("0 0x0000", SetByPath(a, path.c_str(), json));
    EXPECT_EQ(Pretty(json), a.ReadFile(path));
    EXPECT_EQ("0644", ModeOf(a, path));
    EXPECT_EQ("0755", ModeOf(a, dir));
    EXPECT_EQ("0755", ModeOf(a, "/run/orvaservice"));
    EXPECT_EQ("svc.cfg\n", ListDir(a, dir));

    // Over an existing file with other permissions: replaced, mode 0644, no
    // temporary file left.
    a.WriteFile(path, "old", 0600);
    EXPECT_EQ("0 0x0000", SetByPath(a, path.c_str(), "[1, 2]"));
    EXPECT_EQ(Pretty("[1, 2]"), a.ReadFile(path));
    EXPECT_EQ("0644", ModeOf(a, path));
    EXPECT_EQ("svc.cfg\n", ListDir(a, dir));

    // A file in the root directory.
    EXPECT_EQ("0 0x0000", SetByPath(a, "/top.cfg", "{}"));
    EXPECT_EQ(Pretty("{}"), a.ReadFile("/top.cfg"));
}

TEST(ServiceCfgObjectSet, RefusalsAndFailures) {
    sandbox::Appliance a;
    size_t mark = 0;
    const std::string invalid = kSet + std::string("Invaild Argument (");
    EXPECT_EQ("-1 0x0D00", SetByPath(a, nullptr, "{}"));
    EXPECT_EQ(Logs{invalid + "((void *)0) != szPath)=[0]\n"}, NewLogs(a, &mark));
    EXPECT_EQ("-1 0x0D00", SetByPath(a, "/run/x.cfg", nullptr));
    EXPECT_EQ(Logs{invalid + "NULL != pObj)=[0]\n"}, NewLogs(a, &mark));
    EXPECT_EQ("-1 0x0000", SetByPath(a, "relative.cfg", "{}"));
    EXPECT_EQ(Logs{kSet + std::string("faild to get dir path [relative.cfg]")}, NewLogs(a, &mark));

    // A plain file where a parent directory should be.
    a.WriteFile("/run/blocker", "x");
    EXPECT_EQ("-1 0xA100", SetByPath(a, "/run/blocker/sub/svc.cfg", "{}"));
    Logs logs = NewLogs(a, &mark);
    ASSERT_EQ(1u, logs.size());
    EXPECT_TRUE(logs[0].starts_with(kSet + std::string("ORVAFSMkdirP(/run/blocker/sub) failed. [0xA100 fs_mkdir_p.cpp:")))
        << logs[0];
    EXPECT_TRUE(logs[0].ends_with("] (Not a directory)")) << logs[0];

    // The directory itself is a plain file: mkdir says it exists, the
    // temporary file cannot be made.
    EXPECT_EQ("-1 0x0900", SetByPath(a, "/run/blocker/svc.cfg", "{}"));
    EXPECT_EQ(Logs{}, NewLogs(a, &mark));

    // The target is a non-empty directory: the rename fails and the
    // temporary file goes.
    a.WriteFile("/run/dir/svc.cfg/inner", "x");
    EXPECT_EQ("-1 0x2800", SetByPath(a, "/run/dir/svc.cfg", "{}"));
    EXPECT_EQ("svc.cfg\n", ListDir(a, "/run/dir"));
    EXPECT_EQ(Logs{}, NewLogs(a, &mark));

    // A path whose temporary name does not fit is refused.
    const std::string longPath = "/run/" + std::string(4084, 'l');
    EXPECT_EQ("-1 0x0900", SetByPath(a, longPath.c_str(), "{}"));
}

TEST(ServiceCfgObjectSet, FullFileSystemLeavesTheOldFileAndNoTemporary) {
    sandbox::Appliance a;
    a.MakeDir("/run/small");
    ASSERT_EQ(0, a.Call([] { return ::mount("small", "/run/small", "tmpfs", 0, "size=8k") == 0 ? 0 : 1; }));
    a.WriteFile("/run/small/svc.cfg", "{\"old\": 1}");
    const std::string big = "{\"blob\": \"" + std::string(64 * 1024, 'b') + "\"}";
    EXPECT_EQ("-1 0x0B00", SetByPath(a, "/run/small/svc.cfg", big.c_str()));
    EXPECT_EQ("{\"old\": 1}", a.ReadFile("/run/small/svc.cfg"));
    EXPECT_EQ("svc.cfg\n", ListDir(a, "/run/small"));
}

std::string Set(sandbox::Appliance& a, const char* name, const char* json, int layer) {
    return InAppliance(a, [&] {
        orva::JsonRef obj(json ? json_tokener_parse(json) : nullptr);
        const int rc = OLIBCServiceCfgRootObjectSet(name, obj.get(), layer);
        return std::to_string(rc) + " " + ErrText();
    });
}

TEST(ServiceCfgObjectSet, ByLayerWritesTheLayersFile) {
    struct Case {
        int layer;
        std::string path;
    } cases[] = {{0, DefaultPath("svc")}, {1, OverridePath("svc")}, {2, RuntimePath("svc")}};
    sandbox::Appliance a;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string json = "{\"layer\": " + std::to_string(c.layer) + "}";
        EXPECT_EQ("0 0x0000", Set(a, "svc", json.c_str(), c.layer));
        EXPECT_EQ(Pretty(json.c_str()), a.ReadFile(c.path));
    }
    EXPECT_EQ("-1 0x0D00", Set(a, "svc", "{}", 3));
    EXPECT_EQ("-1 0x0D00", Set(a, nullptr, "{}", 1));
    EXPECT_EQ("-1 0x0D00", Set(a, "svc", nullptr, 1));
}

}  // namespace
