// The kernel's mount table, as "/proc/mounts" may read with any mount
// points, types and options (spaces in paths come escaped as \040), through
// the mount point listing with a filter picked by the input's size, and the
// file-system records of volume mount points.
#include <cstdint>
#include <cstring>

#include "fuzz_root.h"
#include "olibc_list.h"
#include "olibc_volume.h"

namespace {

struct List {
    OLIBCSzList* list = OLIBCSzListAlloc(32);
    ~List() { OLIBCSzListFree(list); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const fuzz::BoundFile& mounts = [] () -> const fuzz::BoundFile& {
        fuzz::EnterRoot();
        fuzz::detail::MkdirP("/volume1");
        static const fuzz::BoundFile file("/proc/self/mounts");
        return file;
    }();
    mounts.Set(data, size);

    static const OLIBCFSPathFilter kFilters[] = {
        {nullptr, 0}, {"/volume", OLIBC_FS_PATH_RW}, {"/volume", OLIBC_FS_PATH_RO},
        {"", OLIBC_FS_PATH_RW | OLIBC_FS_PATH_RO}};
    List all;
    if (all.list == nullptr) return 0;
    if (OLIBCFSPathEnum(nullptr, &all.list) != 0) return 0;
    List some;
    if (some.list == nullptr || OLIBCFSPathEnum(&kFilters[size % 4], &some.list) != 0)
        __builtin_trap();
    if (some.list->nItem > all.list->nItem) __builtin_trap();

    // Records of the listed volume mount points and of a few fixed ones.
    // Other paths are left alone: looking at an arbitrary host path (an
    // automount point) could change the host.
    List paths;
    if (paths.list == nullptr) return 0;
    for (const char* path : {"/", "/tmp", "/volume1", "/volumeUSB1/usbshare", "/no/such/mount"})
        OLIBCSzListPush(&paths.list, path);
    for (int32_t i = 0; i < some.list->nItem; ++i) {
        const char* path = OLIBCSzListGet(some.list, i);
        if (std::strncmp(path, "/volume", 7) == 0) OLIBCSzListPush(&paths.list, path);
    }
    FSInfo** records = nullptr;
    const int found = FSInfoGetAll(paths.list, &records);
    if (found < 0) return 0;
    int count = 0;
    for (int32_t i = 0; i < paths.list->nItem; ++i) {
        if (records[i] == nullptr) continue;
        ++count;
        if (std::strncmp(records[i]->mountPoint, OLIBCSzListGet(paths.list, i),
                         sizeof(records[i]->mountPoint) - 1) != 0)
            __builtin_trap();
        if (::strnlen(records[i]->device, sizeof(records[i]->device)) == sizeof(records[i]->device))
            __builtin_trap();
    }
    if (count > found) __builtin_trap();
    FSInfoArrayFree(records, paths.list->nItem);

    FSInfo* one = nullptr;
    if (FSInfoGet("/volume1", &one) > 0 && one == nullptr) __builtin_trap();
    FSInfoFree(one);
    return 0;
}
