// The storage manager's volume table "/run/orvastorage/volumetab", as a
// damaged or hostile table may read, through the table reader with each kind
// of filter verdict and through the volume records built from it (path
// grammar, mount table lookup, bricks of a storage node).
#include <sys/stat.h>

#include <cstdint>
#include <cstring>

#include "fuzz_root.h"
#include "olibc_volume.h"

namespace {

constexpr const char* kVolumeTable = "/run/orvastorage/volumetab";

const fuzz::BoundFile& Setup() {
    fuzz::EnterRoot();
    // A storage node of the distributed file system whose volume 2 holds a
    // brick, so that the brick check looks into the volumes' roots.
    fuzz::Put("/etc/orvainfo.conf", "join_gxm_fleet=\"yes\"\n");
    fuzz::Put("/var/packages/BrickPoolAdmin/etc/orvagluster.conf", "gluster_id=\"7\"\nrole=\"1\"\n");
    fuzz::detail::MkdirP("/volume1");
    fuzz::detail::MkdirP("/volume2/@brick");
    fuzz::detail::MkdirP("/volumeUSB1/usbshare");
    static const fuzz::BoundFile mounts("/proc/self/mounts");
    mounts.Set(
        "/dev/md2 /volume1 tmpfs rw,relatime 0 0\n"
        "/dev/md3 /volume2 tmpfs ro,relatime 0 0\n"
        "/dev/sdq1 /volumeUSB1/usbshare tmpfs rw 0 0\n");
    return mounts;
}

// A verdict picked by the entry's own text, so the input steers it.
int Verdict(const VolumeTableEntry* entry, void*) {
    const size_t len = std::strlen(entry->devicePath);
    return len == 0 ? OLIBC_VOLTAB_KEEP : entry->devicePath[len - 1] & 3;
}

void CheckEntries(const VolumeTableEntry* head) {
    for (const VolumeTableEntry* e = head; e != nullptr; e = e->next) {
        if (::strnlen(e->devicePath, sizeof(e->devicePath)) == sizeof(e->devicePath) ||
            ::strnlen(e->mountPoint, sizeof(e->mountPoint)) == sizeof(e->mountPoint))
            __builtin_trap();
        if (e->location != OLIBC_VOLUME_LOC_INTERNAL && e->location != OLIBC_VOLUME_LOC_EUNIT &&
            e->location != OLIBC_VOLUME_LOC_USB && e->location != OLIBC_VOLUME_LOC_ESATA)
            __builtin_trap();
    }
}

void CheckVolumes(const VolumeInfo* head) {
    for (const VolumeInfo* v = head; v != nullptr; v = v->next) {
        if (::strnlen(v->devicePath, sizeof(v->devicePath)) == sizeof(v->devicePath) ||
            ::strnlen(v->mountPath, sizeof(v->mountPath)) == sizeof(v->mountPath))
            __builtin_trap();
        if (!v->mounted && (v->freeBytes != 0 || v->totalBytes != 0 || v->writable))
            __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const fuzz::BoundFile& mounts = Setup();
    (void)mounts;
    fuzz::Put(kVolumeTable, data, size);

    // Every input goes through the reader; one in four (by size) also
    // through the volume records built from it, which look at the mount
    // table and the volumes' roots for each entry, and one in sixteen
    // through the unfiltered reading and the listing of all volumes, which
    // read the table again for each location mask.
    VolumeTableEntry* table = nullptr;
    if (OLIBCVolumeTableEnum(&table, Verdict, nullptr) != 0) {
        if (table != nullptr) __builtin_trap();  // untouched on failure
        return 0;
    }
    CheckEntries(table);
    if (size % 4 != 0) {
        OLIBCVolumeTableListFree(table);
        return 0;
    }
    VolumeInfo* volumes = nullptr;
    if (OLIBCVolumeInfoListFromTable(&volumes, table, static_cast<int>((size >> 2) & 1),
                                     static_cast<int>((size >> 3) & 1)) == 0) {
        volumes = OLIBCVolumeInfoListSort(volumes);
        CheckVolumes(volumes);
    }
    OLIBCVolumeInfoListFree(volumes);
    OLIBCVolumeTableListFree(table);
    if (size % 16 != 0) return 0;

    table = nullptr;
    if (OLIBCVolumeTableEnum(&table, nullptr, nullptr) != 0) __builtin_trap();
    CheckEntries(table);
    OLIBCVolumeTableListFree(table);
    for (uint32_t mask : {0u, 3u, 12u, 15u}) {
        VolumeInfo* all = OLIBCVolumeMountVolAllEnum(static_cast<int>(mask & 1), mask, 0);
        CheckVolumes(all);
        OLIBCVolumeInfoListFree(all);
    }
    return 0;
}
