// Paths of the configuration layers.
#include <cstring>

#include "service_fixture.h"

namespace {

using namespace svc_test;
using Logs = std::vector<std::string>;

// PathGet fills the buffer with 'x' and ends it with a NUL, so the buffer always reads as a
// string; the written path is appended only when the call returns 0.
std::string PathGet(sandbox::Appliance& a, int layer, const char* name, bool nullBuf, int32_t size) {
    return InAppliance(a, [&] {
        char buf[4096];
        std::memset(buf, 'x', sizeof(buf));
        buf[sizeof(buf) - 1] = '\0';
        // A negative size is passed as it stands so the argument check sees it, while a positive
        // one is capped at the buffer, e.g. 5000 becomes 4096.
        const int32_t passed = size < 0 ? size : std::min<int32_t>(size, sizeof(buf));
        const int rc = OLIBCServiceCfgConfigPathGet(layer, name, nullBuf ? nullptr : buf, passed);
        std::string out = std::to_string(rc) + " " + ErrText();
        if (rc == 0) out += std::string(" ") + buf;
        return out;
    });
}

// Layers 0, 1 and 2 pick the default, override and run-time directories and add ".cfg"; an empty
// name still gives a path, and a layer outside 0 to 2 fails with 0x0D00 but writes no log line.
TEST(ServiceCfgPath, EachLayerHasItsPath) {
    struct Case {
        int layer;
        const char* name;
        const char* expected;
    } cases[] = {
        {0, "nfsd", "0 0x0000 /usr/orva/etc/orvaservice.d/nfsd.cfg"},
        {1, "nfsd", "0 0x0000 /usr/orva/etc/orvaservice.override/nfsd.cfg"},
        {2, "nfsd", "0 0x0000 /run/orvaservice/service/nfsd.cfg"},
        {2, "", "0 0x0000 /run/orvaservice/service/.cfg"},
        // The name is data, not a format.
        {0, "%s%n", "0 0x0000 /usr/orva/etc/orvaservice.d/%s%n.cfg"},
        {-1, "nfsd", "-1 0x0D00"},
        {3, "nfsd", "-1 0x0D00"},
    };
    sandbox::Appliance a;
    size_t mark = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.layer) + " " + c.name);
        EXPECT_EQ(c.expected, PathGet(a, c.layer, c.name, false, 4096));
    }
    EXPECT_EQ(Logs{}, NewLogs(a, &mark));
}

TEST(ServiceCfgPath, BadArgumentsAreLogged) {
    struct Case {
        const char* name;
        bool nullBuf;
        int32_t size;
        const char* condition;
    } cases[] = {
        {nullptr, false, 4096, "((void *)0) != szServ"},
        {"nfsd", true, 4096, "((void *)0) != szPath"},
        {"nfsd", false, 0, "0 < cbPath"},
        {"nfsd", false, -5, "0 < cbPath"},
    };
    sandbox::Appliance a;
    size_t mark = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.condition);
        EXPECT_EQ("-1 0x0D00", PathGet(a, 0, c.name, c.nullBuf, c.size));
        EXPECT_EQ(Logs{std::string("servicecfg_path.cpp Invaild Argument (") + c.condition + ")=[0]\n"},
                  NewLogs(a, &mark));
    }
}

TEST(ServiceCfgPath, PathThatDoesNotFitIsRefusedNotCut) {
    sandbox::Appliance a;
    const std::string path = "/run/orvaservice/service/nfsd.cfg";
    // exact counts the terminating NUL: the 33-character path needs 34 bytes, and one byte fewer
    // gives 0x0100 instead of a shortened path.
    const int32_t exact = static_cast<int32_t>(path.size()) + 1;
    EXPECT_EQ("0 0x0000 " + path, PathGet(a, 2, "nfsd", false, exact));
    EXPECT_EQ("-1 0x0100", PathGet(a, 2, "nfsd", false, exact - 1));
    // A 4096-character name with its directory and suffix cannot fit in 4096 bytes, so it is
    // refused the same way.
    EXPECT_EQ("-1 0x0100", PathGet(a, 0, std::string(4096, 'n').c_str(), false, 4096));
}

}  // namespace
