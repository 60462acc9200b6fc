// A service's configuration files, as a package or an administrator may
// write them: the input's NUL-separated parts are the default, override and
// run-time layers of one service (a missing part is a missing file). Each
// input goes through validation, the merge, the run key and one list item;
// one in four also through the other questions, every list item, a list
// write read back, and the enumeration.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <json-c/json.h>

#include "fuzz_root.h"
#include "olibc_list.h"
#include "olibc_service.h"

namespace {

constexpr const char* kName = "fuzzsvc";
const char* const kLayerPaths[] = {
    "/usr/orva/etc/orvaservice.d/fuzzsvc.cfg",
    "/usr/orva/etc/orvaservice.override/fuzzsvc.cfg",
    "/run/orvaservice/service/fuzzsvc.cfg",
};
constexpr const char* kMovedPath = "/usr/orva/etc/orvaservice.d/error/fuzzsvc.cfg";

constexpr uint32_t kItems[] = {0x1, 0x2, 0x4, 0x8, 0x10, 0x20, 0x40, 0x80, 0x100};

struct List {
    OLIBCSzList* list = OLIBCSzListAlloc(32);
    ~List() { OLIBCSzListFree(list); }
};

std::vector<std::string> Items(const OLIBCSzList* list) {
    std::vector<std::string> items;
    for (int32_t i = 0; i < list->nItem; ++i) items.emplace_back(OLIBCSzListGet(list, i));
    return items;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::EnterRoot();
    const std::vector<std::string> parts = fuzz::SplitParts(data, size, 3);
    for (size_t layer = 0; layer < 3; ++layer) {
        if (layer < parts.size()) {
            fuzz::Put(kLayerPaths[layer], parts[layer]);
        } else {
            fuzz::Remove(kLayerPaths[layer]);
        }
    }
    fuzz::Remove(kMovedPath);

    const bool valid = OLIBCServiceCfgValidate(kLayerPaths[0]) == 0;
    json_object* merged = OLIBCServiceCfgRootObjectGet(kName);
    if ((merged != nullptr) != valid ||
        (merged != nullptr && !json_object_is_type(merged, json_type_object)))
        __builtin_trap();
    json_object_put(merged);

    int runKey = 0;
    if (OLIBCServiceCfgServiceRunkeyGet(kName, &runKey) == 0 && (runKey < 1 || runKey > 3))
        __builtin_trap();
    {
        List got;
        if (got.list != nullptr) OLIBCServiceCfgConfigInfoGet(kName, kItems[size % 9], &got.list);
    }
    // One input in four (by size) also asks everything else, writes a list
    // and enumerates the services.
    if (size % 4 != 0) return 0;

    char small[6];
    char large[256];
    for (const char* key : {"auto_start", "is_package", "display_name", ""}) {
        OLIBCServiceCfgStringValueGet(kName, key, small, sizeof(small));
        if (OLIBCServiceCfgStringValueGet(kName, key, large, sizeof(large)) == 1 &&
            ::strnlen(large, sizeof(large)) == sizeof(large))
            __builtin_trap();
    }
    OLIBCServiceIsEnabled(kName);
    OLIBCServiceIsPackage(kName);
    for (uint32_t item : kItems) {
        List got;
        if (got.list != nullptr) OLIBCServiceCfgConfigInfoGet(kName, item, &got.list);
    }

    // A list written into its layer reads back unchanged, unless the
    // run-time layer (which wins) has its own say.
    const uint32_t item = kItems[(size / 4) % 9];
    List written;
    if (written.list == nullptr) return 0;
    for (const char* s : {"volume1", "a b", "\xc3\xa9", ""}) OLIBCSzListPush(&written.list, s);
    if (OLIBCServiceCfgConfigInfoSet(kName, item, written.list) == 0 && valid &&
        (item == 0x80 || parts.size() < 3)) {
        List back;
        if (back.list == nullptr) return 0;
        if (OLIBCServiceCfgConfigInfoGet(kName, item, &back.list) == 0 &&
            Items(back.list) != Items(written.list))
            __builtin_trap();
    }

    List names;
    if (names.list != nullptr && OLIBCServiceEnum(&names.list) == 0) {
        const bool listed = OLIBCSzListFind(names.list, kName) >= 0;
        if (listed != valid) __builtin_trap();
    }
    return 0;
}
