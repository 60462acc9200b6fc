// File-system records of mount points, from the kernel's mount table and
// statfs.
#include <mntent.h>
#include <sys/vfs.h>

#include <cstdlib>
#include <cstring>

#include "olibc_error.h"
#include "olibc_list.h"
#include "olibc_volume.h"

namespace {

constexpr const char* kMountTable = "/proc/mounts";
constexpr size_t kEntryBufferSize = 4096;

// Closes the mount-table stream with endmntent on every return from FSInfoGetAll after setmntent;
// a null stream from a failed open is left alone.
struct MountTable {
    FILE* fp;
    ~MountTable() {
        if (fp != nullptr) ::endmntent(fp);
    }
};

struct TypeName {
    const char* name;
    int32_t code;
};

// Exact mount-type names that FSInfoTypeCode checks first, so a name listed here wins over
// whatever the statfs magic would map to.
constexpr TypeName kTypeNames[] = {
    {"ext4", OLIBC_FS_EXT4},
    {"fuseblk.ntfs", OLIBC_FS_NTFS},
    {"fuse.ntfs", OLIBC_FS_NTFS},
    {"fuse.glusterfs", OLIBC_FS_GLUSTERFS},
    {"fuse.gvfsd-fuse", OLIBC_FS_GVFS},
    {"fuse.orvaarcvvfs", OLIBC_FS_ARCVFS},
};

struct TypeMagic {
    uint32_t magic;
    int32_t code;
};

// Consulted only when the mount-type name matched nothing in kTypeNames; more than one magic may
// map to the same code.
constexpr TypeMagic kTypeMagics[] = {
    {0x4D44, OLIBC_FS_FAT},
    {0xEF53, OLIBC_FS_EXT3},
    {0x1021994, OLIBC_FS_EXT3},
    {0x9123683E, OLIBC_FS_BTRFS},
    {0x5346544E, OLIBC_FS_NTFS},
    {0xFE534D42, OLIBC_FS_CIFS},
    {0xFF534D42, OLIBC_FS_CIFS},
    {0x482B, OLIBC_FS_HFSPLUS},
    {0x9660, OLIBC_FS_ISO9660},
    {0x15013346, OLIBC_FS_UDF},
    {0x24051905, OLIBC_FS_UBIFS},
    {0x61756673, OLIBC_FS_AUFS},
    {0x6969, OLIBC_FS_NFS},
    {0x2011BAB0, OLIBC_FS_EXFAT},
};

// Copies at most size-1 bytes and always writes a terminator, so a longer source is cut short
// instead of overflowing; size must be at least 1.
void CopyCut(char* dest, size_t size, const char* src) {
    std::strncpy(dest, src, size - 1);
    dest[size - 1] = '\0';
}

// Read-only when the options begin with "ro" or contain "corrupt" anywhere, so "rw,errors=corrupt"
// also counts as read-only.
bool ReadOnlyOptions(const char* options) {
    return std::strncmp(options, "ro", 2) == 0 || std::strstr(options, "corrupt") != nullptr;
}

// Builds the record of one mount entry at path; null when the file system
// cannot be examined or is of a type that is not reported.
FSInfo* BuildRecord(const char* path, const struct mntent& ent, bool* allocFailed) {
    // Zeroed with calloc so that any field not set below stays 0; allocFailed tells an
    // out-of-memory null apart from the other null returns, which the caller only skips.
    auto* info = static_cast<FSInfo*>(std::calloc(1, sizeof(FSInfo)));
    if (info == nullptr) {
        *allocFailed = true;
        return nullptr;
    }
    CopyCut(info->mountPoint, sizeof(info->mountPoint), path);
    CopyCut(info->device, sizeof(info->device), ent.mnt_fsname);
    info->rwState = ReadOnlyOptions(ent.mnt_opts) ? OLIBC_FS_RO : OLIBC_FS_RW;

    struct statfs sfs{};
    // A statfs failure frees the record and returns null without setting allocFailed, so the
    // caller only leaves this path's slot empty.
    if (::statfs(path, &sfs) != 0) {
        OLIBC_LOG_ERR("Failed to statfs %s", path);
        std::free(info);
        return nullptr;
    }
    // Byte counts are computed in 64 bits: 4096-byte blocks with 1,000,000 available give
    // 4,096,000,000 bytes, which is past the 32-bit range.
    const uint64_t blockSize = static_cast<uint64_t>(sfs.f_bsize);
    info->availBytes = blockSize * static_cast<uint64_t>(sfs.f_bavail);
    info->totalBytes = blockSize * static_cast<uint64_t>(sfs.f_blocks);
    info->freeInodes = static_cast<uint64_t>(sfs.f_ffree);
    info->totalInodes = static_cast<uint64_t>(sfs.f_files);
    // Decided by this entry alone: nothing carries over from earlier ones.
    info->fsType = FSInfoTypeCode(ent.mnt_type, static_cast<uint64_t>(sfs.f_type));
    if (info->fsType == OLIBC_FS_UNKNOWN) {
        std::free(info);
        return nullptr;
    }
    return info;
}

}  // namespace

// A null name goes straight to the magic lookup; OLIBC_FS_UNKNOWN comes back when neither table
// matches.
int32_t FSInfoTypeCode(const char* typeName, uint64_t magic) {
    if (typeName != nullptr) {
        for (const TypeName& t : kTypeNames) {
            if (std::strcmp(typeName, t.name) == 0) return t.code;
        }
    }
    // statfs reports the magic in a signed long on some platforms; only its
    // low 32 bits name the type.
    const uint32_t low = static_cast<uint32_t>(magic);
    for (const TypeMagic& t : kTypeMagics) {
        if (low == t.magic) return t.code;
    }
    return OLIBC_FS_UNKNOWN;
}

void FSInfoFree(FSInfo* info) { std::free(info); }

// count must be the slot count the array was made with; empty slots are null, and free ignores
// them.
void FSInfoArrayFree(FSInfo** array, int32_t count) {
    if (array == nullptr) return;
    for (int32_t i = 0; i < count; ++i) std::free(array[i]);
    std::free(array);
}

// Returns how many paths got a record. The array has paths->nItem slots in the order of paths. A
// slot is null when its path matched no mount entry, or when it could not be statfs'd or had an
// unknown type. The caller frees the array with FSInfoArrayFree.
int FSInfoGetAll(const OLIBCSzList* paths, FSInfo*** pArray) {
    // Cleared first so that every -1 return leaves the caller's pointer null.
    if (pArray != nullptr) *pArray = nullptr;
    if (paths == nullptr || pArray == nullptr) {
        OLIBC_LOG_ERR("null input found in FSInfoGetAll()");
        return -1;
    }
    MountTable table{::setmntent(kMountTable, "r")};
    if (table.fp == nullptr) {
        OLIBC_LOG_ERR("Failed to open /proc/mounts, errno=%m");
        return -1;
    }
    const int32_t count = paths->nItem;
    auto** slots = static_cast<FSInfo**>(
        std::calloc(static_cast<size_t>(count > 0 ? count : 1), sizeof(FSInfo*)));
    if (slots == nullptr) {
        OLIBC_LOG_ERR("Failed to calloc for FS_INFO pointer array");
        OLIBC_ERR_SET(OLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }

    int found = 0;
    // Where the next search starts: after the last slot that did not match.
    int32_t start = 0;
    struct mntent ent{};
    char buffer[kEntryBufferSize];
    while (count > 0 && ::getmntent_r(table.fp, &ent, buffer, sizeof(buffer)) != nullptr) {
        if (std::strcmp(ent.mnt_type, "aufs") == 0) continue;
        int32_t match = -1;
        const int32_t origin = start;
        // The round-robin search skips filled slots, so a path mounted twice keeps its first
        // entry. Example: count 3, start 0, and the entry matches slot 2. Slots 0 and 1 are
        // visited, moving start to 2, and the match leaves start there.
        for (int32_t visited = 0; visited < count; ++visited) {
            const int32_t i = (origin + visited) % count;
            if (slots[i] == nullptr && std::strcmp(OLIBCSzListGet(paths, i), ent.mnt_dir) == 0) {
                match = i;
                break;
            }
            start = (i + 1) % count;
        }
        if (match < 0) continue;

        const char* path = OLIBCSzListGet(paths, match);
        bool allocFailed = false;
        FSInfo* info = BuildRecord(path, ent, &allocFailed);
        // Running out of memory discards every record gathered so far; other failures only skip
        // the entry.
        if (allocFailed) {
            OLIBC_LOG_ERR("Failed to calloc for %s", path);
            OLIBC_ERR_SET(OLIBC_ERR_OUT_OF_MEMORY);
            FSInfoArrayFree(slots, count);
            return -1;
        }
        if (info == nullptr) continue;
        slots[match] = info;
        ++found;
    }
    *pArray = slots;
    return found;
}

// Wraps FSInfoGetAll with a one-path list. *pInfo gets slot 0, which is null when the path is not
// a reported mount point, and the caller frees it with FSInfoFree. The result is FSInfoGetAll's
// count, so 1 means found and 0 means not found.
int FSInfoGet(const char* path, FSInfo** pInfo) {
    if (pInfo != nullptr) *pInfo = nullptr;
    // Null arguments are passed on as nulls, so FSInfoGetAll logs the problem and returns -1.
    if (path == nullptr || pInfo == nullptr) return FSInfoGetAll(nullptr, nullptr);

    OLIBCSzList* paths = OLIBCSzListAlloc(512);
    if (paths == nullptr) return -1;
    if (OLIBCSzListPush(&paths, path) < 0) {
        OLIBCSzListFree(paths);
        return -1;
    }
    FSInfo** slots = nullptr;
    const int result = FSInfoGetAll(paths, &slots);
    if (slots == nullptr) {
        OLIBC_LOG_ERR("FSInfoGetAll(): rgpFSInfo is NULL");
    } else {
        *pInfo = slots[0];
        // Only the pointer array is freed here; the record from slot 0 now belongs to the caller.
        std::free(slots);
    }
    OLIBCSzListFree(paths);
    return result;
}
