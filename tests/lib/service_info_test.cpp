// The list-valued items of a service's configuration: reading them from the
// merged configuration, replacing them in the layer each belongs to.
#include "service_fixture.h"

namespace {

using namespace svc_test;
using Logs = std::vector<std::string>;

// Each case starts from a list holding "a", so the result shows that only string elements are
// appended, that strings already in the list or repeated in the array are skipped, and that only a
// top-level array under the key adds anything. In these cases the return value is the list's item
// count after the call when the key holds an array, and 0 otherwise.
TEST(ServiceCfgListGetFromArray, AppendsNewStringsOnly) {
    struct Case {
        const char* object;
        const char* key;
        int expected;
        const char* list;  // entries afterwards; the list starts as "a"
    } cases[] = {
        {R"({"k": ["b", "c"]})", "k", 3, "a,b,c"},
        {R"({"k": ["a", "b", "b", 1, null, {"x": "y"}, ["z"], true, "c"]})", "k", 3, "a,b,c"},
        {R"({"k": []})", "k", 1, "a"},
        {R"({"k": ["a"]})", "k", 1, "a"},
        {R"({"k": "b"})", "k", 0, "a"},
        {R"({"k": {"0": "b"}})", "k", 0, "a"},
        {R"({"k": null})", "k", 0, "a"},
        {R"({"other": ["b"]})", "k", 0, "a"},
        {R"({"outer": {"k": ["b"]}})", "k", 0, "a"},
        {R"(["b"])", "k", 0, "a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.object);
        // A parse failure would give a null object, so the assertion stops the case before a null
        // reaches the function.
        orva::JsonRef obj(json_tokener_parse(c.object));
        ASSERT_TRUE(obj);
        List list{"a"};
        EXPECT_EQ(c.expected, OLIBCServiceCfgListGetFromArray(obj.get(), c.key, &list.handle));
        EXPECT_EQ(c.list, Join(Entries(list.handle)));
    }
}

// Appending 200 distinct strings to an empty list shows that the list is grown as needed and keeps
// the array's order.
TEST(ServiceCfgListGetFromArray, GrowsTheListAndRefusesBadArguments) {
    std::string text = R"({"k": [)";
    // Each string is 40 copies of one letter followed by its index, so no two are equal; for
    // example, i = 25 gives 'a' + 25 % 26 = 'z', so the entry is forty 'z' followed by "25".
    for (int i = 0; i < 200; ++i) text += (i ? ", \"" : "\"") + std::string(40, 'a' + i % 26) + std::to_string(i) + "\"";
    text += "]}";
    orva::JsonRef obj(json_tokener_parse(text.c_str()));
    ASSERT_TRUE(obj);
    List list;
    EXPECT_EQ(200, OLIBCServiceCfgListGetFromArray(obj.get(), "k", &list.handle));
    EXPECT_EQ(std::string(40, 'z') + "25", OLIBCSzListGet(list.handle, 25));

    // A handle pointer that points to a null list is refused just like a null handle pointer.
    OLIBCSzList* none = nullptr;
    struct Case {
        json_object* object;
        const char* key;
        OLIBCSzList** pList;
    } bad[] = {
        {nullptr, "k", &list.handle},
        {obj.get(), nullptr, &list.handle},
        {obj.get(), "k", nullptr},
        {obj.get(), "k", &none},
    };
    for (const Case& c : bad) {
        // The record is cleared before each call so that the checked code comes from that call
        // alone.
        ClearErr();
        EXPECT_EQ(-1, OLIBCServiceCfgListGetFromArray(c.object, c.key, c.pList));
        EXPECT_EQ(OLIBC_ERR_BAD_PARAMETERS, OLIBCErrGet());
    }
}

// The sysv array holds a number, which is skipped. "custom" appears both inside
// "required_resource" and at the top level, so the test can tell which of the two item 0x80 reads.
constexpr const char* kFullDefault = R"({
    "auto_start": "yes",
    "required_resource": {"volume": ["vol1", "vol2"], "share": ["s1"], "custom": ["inner"]},
    "init_job_map": {"upstart": ["up1"], "sysv": ["sv1", 3, "sv2"]},
    "required_orvaservice": ["req1"],
    "conflict_orvaservice": ["con1"],
    "firewall_section_map": ["fw1", "fw2"],
    "request_service": ["rq1"],
    "custom": ["top1"]
})";

// The list starts with "vol1" by default, so a key that already lists "vol1" shows that the
// duplicate is not appended. The result is "rc code [entries]".
std::string InfoGet(sandbox::Appliance& a, const char* name, uint32_t item,
                    std::initializer_list<const char*> start = {"vol1"}) {
    return InAppliance(a, [&] {
        List list(start);
        const int rc = OLIBCServiceCfgConfigInfoGet(name, item, &list.handle);
        return std::to_string(rc) + " " + ErrText() + " [" + Join(Entries(list.handle)) + "]";
    });
}

// Each single-bit item reads one key. The cases cover every bit from 0x1 to 0x100, each checked
// against the same default file.
TEST(ServiceCfgConfigInfoGet, EachItemReadsItsKey) {
    struct Case {
        uint32_t item;
        const char* expected;  // the list starts as "vol1"
    } cases[] = {
        {0x1, "0 0x0000 [vol1,vol2]"},
        {0x2, "0 0x0000 [vol1,s1]"},
        {0x4, "0 0x0000 [vol1,up1]"},
        {0x8, "0 0x0000 [vol1,sv1,sv2]"},
        {0x10, "0 0x0000 [vol1,req1]"},
        {0x20, "0 0x0000 [vol1,con1]"},
        {0x40, "0 0x0000 [vol1,fw1,fw2]"},
        {0x80, "0 0x0000 [vol1,top1]"},  // top level, not the one in "required_resource"
        {0x100, "0 0x0000 [vol1,rq1]"},
    };
    sandbox::Appliance a;
    a.WriteFile(DefaultPath("svc"), kFullDefault);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.item);
        EXPECT_EQ(c.expected, InfoGet(a, "svc", c.item));
    }
}

// The override replaces the whole "required_resource", so share (0x2) adds nothing. In volume,
// "vol3" is added, 7 is skipped and "vol1" is already in the list. The run-time "rt1" appears
// twice but is added once.
TEST(ServiceCfgConfigInfoGet, ReadsTheMergedLayers) {
    sandbox::Appliance a;
    a.WriteFile(DefaultPath("svc"), kFullDefault);
    // The override replaces "required_resource" as a whole.
    a.WriteFile(OverridePath("svc"), R"({"required_resource": {"volume": ["vol3", 7, "vol1"]}})");
    a.WriteFile(RuntimePath("svc"), R"({"custom": ["rt1", "rt1"]})");
    EXPECT_EQ("0 0x0000 [vol1,vol3]", InfoGet(a, "svc", 0x1));
    EXPECT_EQ("0 0x0000 [vol1]", InfoGet(a, "svc", 0x2));
    EXPECT_EQ("0 0x0000 [vol1,rt1]", InfoGet(a, "svc", 0x80));

    // No container: nothing added. A container that is not an object fails.
    a.WriteFile(OverridePath("svc"), R"({"required_resource": null, "init_job_map": "x"})");
    // Both calls fail with code 0x4000 and leave the starting list as it was.
    EXPECT_EQ("-1 0x4000 [vol1]", InfoGet(a, "svc", 0x1));
    EXPECT_EQ("-1 0x4000 [vol1]", InfoGet(a, "svc", 0x8));
    // Without any override and with a minimal default, the container is absent, so the call
    // succeeds and adds nothing.
    a.WriteFile(DefaultPath("svc"), kMinimalDefault);
    a.Remove(OverridePath("svc"));
    EXPECT_EQ("0 0x0000 [vol1]", InfoGet(a, "svc", 0x2));
    // An empty starting list stays empty when the key is missing, and the call still returns 0.
    EXPECT_EQ("0 0x0000 []", InfoGet(a, "svc", 0x10, {}));
}

TEST(ServiceCfgConfigInfoGet, RefusesBadArgumentsAndItems) {
    sandbox::Appliance a;
    a.WriteFile(DefaultPath("svc"), kFullDefault);
    // These values are zero, combine two bits, lie above 0x100 or set every bit. Each one is
    // refused with 0x0D00 before the list is touched.
    for (uint32_t item : {0x0u, 0x3u, 0x81u, 0x200u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(item);
        EXPECT_EQ("-1 0x0D00 [vol1]", InfoGet(a, "svc", item));
    }
    EXPECT_EQ("-1 0x0D00 [vol1]", InfoGet(a, nullptr, 0x1));
    // A null handle pointer and a handle pointer that points to null are both bad arguments.
    EXPECT_EQ("-1 0x0D00 -1 0x0D00", InAppliance(a, [] {
                  const int rc1 = OLIBCServiceCfgConfigInfoGet("svc", 0x1, nullptr);
                  const std::string e1 = ErrText();
                  ClearErr();
                  OLIBCSzList* none = nullptr;
                  const int rc2 = OLIBCServiceCfgConfigInfoGet("svc", 0x1, &none);
                  return std::to_string(rc1) + " " + e1 + " " + std::to_string(rc2) + " " + ErrText();
              }));
    // No valid default: no configuration.
    EXPECT_EQ("-1 0x0000 [vol1]", InfoGet(a, "absent", 0x1));
}

// When nullList is set, a null list is passed instead of the handle, so a null list can be
// compared with an empty one.
std::string InfoSet(sandbox::Appliance& a, const char* name, uint32_t item,
                    std::initializer_list<const char*> items, bool nullList = false) {
    return InAppliance(a, [&] {
        List list(items);
        const int rc = OLIBCServiceCfgConfigInfoSet(name, item, nullList ? nullptr : list.handle);
        return std::to_string(rc) + " " + ErrText();
    });
}

// Every item is written to the override layer except 0x80, which goes to the run-time layer. Both
// layer files are removed before each case, so the written file holds only the new key.
TEST(ServiceCfgConfigInfoSet, EachItemWritesItsLayer) {
    struct Case {
        uint32_t item;
        bool runtime;          // else the override layer
        const char* written;   // the layer file afterwards (it started empty)
    } cases[] = {
        {0x1, false, R"({"required_resource":{"volume":["x","y"]}})"},
        {0x2, false, R"({"required_resource":{"share":["x","y"]}})"},
        {0x4, false, R"({"init_job_map":{"upstart":["x","y"]}})"},
        {0x8, false, R"({"init_job_map":{"sysv":["x","y"]}})"},
        {0x10, false, R"({"required_orvaservice":["x","y"]})"},
        {0x20, false, R"({"conflict_orvaservice":["x","y"]})"},
        {0x40, false, R"({"firewall_section_map":["x","y"]})"},
        {0x80, true, R"({"custom":["x","y"]})"},
        {0x100, false, R"({"request_service":["x","y"]})"},
    };
    sandbox::Appliance a;
    a.WriteFile(DefaultPath("svc"), kFullDefault);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.item);
        a.Remove(OverridePath("svc"));
        a.Remove(RuntimePath("svc"));
        EXPECT_EQ("0 0x0000", InfoSet(a, "svc", c.item, {"x", "y"}));
        const std::string written = c.runtime ? RuntimePath("svc") : OverridePath("svc");
        const std::string other = c.runtime ? OverridePath("svc") : RuntimePath("svc");
        EXPECT_EQ(c.written, Canon(a.ReadFile(written)));
        // The other layer must not be created as a side effect of the write.
        EXPECT_FALSE(a.Exists(other));
        EXPECT_EQ("0644", ModeOf(a, written));
        // The merged configuration now has the new list.
        EXPECT_EQ("0 0x0000 [x,y]", InfoGet(a, "svc", c.item, {}));
    }
    // The default layer is never written.
    EXPECT_EQ(Canon(std::string(kFullDefault)), Canon(a.ReadFile(DefaultPath("svc"))));
}

// Setting an empty list deletes the key from the run-time file and keeps the unrelated keys.
TEST(ServiceCfgConfigInfoSet, EmptyListRemovesTheKeyAndKeepsTheRest) {
    sandbox::Appliance a;
    a.WriteFile(DefaultPath("svc"), kFullDefault);
    a.WriteFile(RuntimePath("svc"), R"({"pause": "yes", "custom": ["c1"], "extra": {"n": 1}})");
    EXPECT_EQ("0 0x0000", InfoSet(a, "svc", 0x80, {}));
    EXPECT_EQ(R"({"pause":"yes","extra":{"n":1}})", Canon(a.ReadFile(RuntimePath("svc"))));
    // The default's "custom" shows through again.
    EXPECT_EQ("0 0x0000 [top1]", InfoGet(a, "svc", 0x80, {}));

    // A null list does the same, here inside a container.
    a.WriteFile(OverridePath("svc"),
                R"({"required_resource": {"volume": ["v"], "share": ["s"]}, "display_name": "d"})");
    // A null list inside a container removes only "volume" and leaves "share" and the top-level
    // keys untouched.
    EXPECT_EQ("0 0x0000", InfoSet(a, "svc", 0x1, {}, true));
    EXPECT_EQ(R"({"required_resource":{"share":["s"]},"display_name":"d"})",
              Canon(a.ReadFile(OverridePath("svc"))));

    // Replacing keeps the list's order and its duplicates.
    EXPECT_EQ("0 0x0000", InfoSet(a, "svc", 0x2, {"s3", "s1", "s3"}));
    EXPECT_EQ(R"({"required_resource":{"share":["s3","s1","s3"]},"display_name":"d"})",
              Canon(a.ReadFile(OverridePath("svc"))));
}

// The run-time parent directory is removed first, so the write has to create the directory (mode
// 0755) and the file (mode 0644). An empty list leaves an empty object in the file.
TEST(ServiceCfgConfigInfoSet, CreatesTheRuntimeFileAndItsDirectory) {
    sandbox::Appliance a;
    a.WriteFile(DefaultPath("svc"), kMinimalDefault);
    a.Remove("/run/orvaservice");
    EXPECT_EQ("0 0x0000", InfoSet(a, "svc", 0x80, {}));
    EXPECT_EQ("{}", Canon(a.ReadFile(RuntimePath("svc"))));
    EXPECT_EQ("0644", ModeOf(a, RuntimePath("svc")));
    EXPECT_EQ("0755", ModeOf(a, "/run/orvaservice/service"));
}

// A container that is an array, or null, is replaced by an object that holds only the new list,
// and the sibling keys survive.
TEST(ServiceCfgConfigInfoSet, ContainerThatIsNotAnObjectIsReplaced) {
    sandbox::Appliance a;
    a.WriteFile(DefaultPath("svc"), kFullDefault);
    a.WriteFile(OverridePath("svc"), R"({"init_job_map": ["old"], "keep": 1})");
    EXPECT_EQ("0 0x0000", InfoSet(a, "svc", 0x8, {"sv"}));
    EXPECT_EQ(R"({"init_job_map":{"sysv":["sv"]},"keep":1})", Canon(a.ReadFile(OverridePath("svc"))));
    a.WriteFile(OverridePath("svc"), R"({"init_job_map": null})");
    EXPECT_EQ("0 0x0000", InfoSet(a, "svc", 0x4, {}));
    EXPECT_EQ(R"({"init_job_map":{}})", Canon(a.ReadFile(OverridePath("svc"))));
}

TEST(ServiceCfgConfigInfoSet, FailuresWriteNothing) {
    sandbox::Appliance a;
    a.WriteFile(DefaultPath("svc"), kFullDefault);
    size_t mark = a.Syslog().size();
    // Bad items and a null name fail with 0x0D00 and write no system log record.
    for (uint32_t item : {0x0u, 0x3u, 0x200u}) {
        SCOPED_TRACE(item);
        EXPECT_EQ("-1 0x0D00", InfoSet(a, "svc", item, {"x"}));
    }
    EXPECT_EQ("-1 0x0D00", InfoSet(a, nullptr, 0x1, {"x"}));
    EXPECT_EQ(Logs{}, NewLogs(a, &mark));
    // An override that is not an object is removed by the read; nothing is
    // written in its place.
    a.WriteFile(OverridePath("svc"), "[1]");
    // The read fails and removes the override file, so the set returns -1 with a cleared code. It
    // leaves exactly two error records, the second of which comes from the set.
    EXPECT_EQ("-1 0x0000", InfoSet(a, "svc", 0x1, {"x"}));
    EXPECT_FALSE(a.Exists(OverridePath("svc")));
    const Logs logs = NewLogs(a, &mark);
    ASSERT_EQ(2u, logs.size());
    EXPECT_EQ("servicecfg_info.cpp Failed to get json object for set service config info", logs[1]);
    // The run-time directory cannot be made.
    a.Remove("/run/orvaservice");
    // A plain file in place of "/run/orvaservice" blocks the directory creation, and the call
    // fails with 0xA100.
    a.WriteFile("/run/orvaservice", "in the way");
    EXPECT_EQ("-1 0xA100", InfoSet(a, "svc", 0x80, {"x"}));
}

}  // namespace
