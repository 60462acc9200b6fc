// Volumes and mounted file systems: the storage manager's volume table, the
// grammar of volume mount paths, the kernel's mount table, file-system
// statistics and the list of data volumes built from all of them.
#pragma once

#include <cstdint>

#include "olibc_list.h"

// Volume table kept by the storage manager, one volume per line.
constexpr const char* OLIBC_VOLUME_TABLE_PATH = "/run/orvastorage/volumetab";

// Volume table entry status and task.
enum : int32_t {
    OLIBC_VOLUME_STATUS_NORMAL = 1,
    OLIBC_VOLUME_STATUS_CRASHED = 2,
    OLIBC_VOLUME_TASK_NONE = 1,
    OLIBC_VOLUME_TASK_BUILDING = 2,
};

// Container types (bit values).
enum : uint32_t {
    OLIBC_VOLUME_CNR_CROSS = 0x1,
    OLIBC_VOLUME_CNR_INTERNAL = 0x2,
    OLIBC_VOLUME_CNR_EUNIT = 0x4,
    OLIBC_VOLUME_CNR_OTHER = 0x8,
};

// Locations (bit values); also the masks of the location filter.
enum : uint32_t {
    OLIBC_VOLUME_LOC_INTERNAL = 0x1,
    OLIBC_VOLUME_LOC_EUNIT = 0x2,
    OLIBC_VOLUME_LOC_USB = 0x4,
    OLIBC_VOLUME_LOC_ESATA = 0x8,
};

// Kinds of volume mount paths (bit values).
enum : uint32_t {
    OLIBC_VOLUME_PATH_INTERNAL = 0x1,  // "/volume<n>", "/volume<n>.snap_<m>"
    OLIBC_VOLUME_PATH_EUNIT = 0x2,     // "/volumeX<n>"
    OLIBC_VOLUME_PATH_USB = 0x4,       // "/volumeUSB<n>/usbshare..."
    OLIBC_VOLUME_PATH_ESATA = 0x8,     // "/volumeSATA<n>/satashare...", "/volumeSATA/satashare..."
    OLIBC_VOLUME_PATH_GLUSTER = 0x40,  // "/volumeGluster<n>"
};

// One valid line of the volume table.
struct VolumeTableEntry {
    char devicePath[128];
    char mountPoint[128];
    int32_t status;      // OLIBC_VOLUME_STATUS_*
    int32_t task;        // OLIBC_VOLUME_TASK_*
    uint32_t container;  // OLIBC_VOLUME_CNR_*
    uint32_t location;   // OLIBC_VOLUME_LOC_*
    VolumeTableEntry* next;
};

// Results of a volume table filter callback.
enum : int {
    OLIBC_VOLTAB_KEEP = 0,       // keep the entry, go on reading
    OLIBC_VOLTAB_DROP = 1,       // drop the entry, go on reading
    OLIBC_VOLTAB_KEEP_STOP = 2,  // keep the entry, stop reading
    OLIBC_VOLTAB_ABORT = 3,      // drop everything, the enumeration fails
};

using OLIBCVolumeTableFilterFn = int (*)(const VolumeTableEntry* entry, void* userData);

// Result of OLIBCVolumePathParse.
struct OLIBCVolumePath {
    int32_t number;
    uint32_t kind;  // OLIBC_VOLUME_PATH_*
};

// Result of OLIBCVolumeRootPathParse.
struct OLIBCVolumeRootPath {
    char rootPath[128];
    uint32_t kind;  // OLIBC_VOLUME_PATH_*
};

// File-system type codes of FSInfo::fsType.
enum : int32_t {
    OLIBC_FS_FAT = 0,
    OLIBC_FS_EXT3 = 1,  // ext2/ext3 and tmpfs
    OLIBC_FS_EXT4 = 2,
    OLIBC_FS_BTRFS = 3,
    OLIBC_FS_NTFS = 5,
    OLIBC_FS_CIFS = 6,
    OLIBC_FS_HFSPLUS = 7,
    OLIBC_FS_ISO9660 = 8,
    OLIBC_FS_UDF = 9,
    OLIBC_FS_GLUSTERFS = 10,
    OLIBC_FS_UBIFS = 11,
    OLIBC_FS_GVFS = 12,
    OLIBC_FS_AUFS = 13,
    OLIBC_FS_NFS = 14,
    OLIBC_FS_EXFAT = 18,
    OLIBC_FS_ARCVFS = 20,
    OLIBC_FS_UNKNOWN = -1,  // not a type this library reports
};

// FSInfo::rwState.
enum : int32_t {
    OLIBC_FS_RW = 1,
    OLIBC_FS_RO = 2,  // read-only or marked corrupt
};

// One mounted file system.
struct FSInfo {
    char mountPoint[256];
    char device[256];
    uint64_t availBytes;
    uint64_t totalBytes;
    int32_t rwState;
    int32_t fsType;
    uint64_t freeInodes;
    uint64_t totalInodes;
};

// One data volume.
struct VolumeInfo {
    int32_t number;
    uint32_t kind;       // OLIBC_VOLUME_PATH_*
    uint32_t container;  // OLIBC_VOLUME_CNR_*
    int32_t fsType;      // FSInfo type code, -1 when not mounted
    char devicePath[32];
    int32_t mounted;
    char mountPath[32];
    uint64_t freeBytes;
    uint64_t totalBytes;
    int32_t writable;
    VolumeInfo* next;
};

// Filter of OLIBCFSPathEnum.
enum : uint32_t {
    OLIBC_FS_PATH_RW = 0x1,  // read-write mounts
    OLIBC_FS_PATH_RO = 0x2,  // read-only mounts
};

struct OLIBCFSPathFilter {
    const char* prefix;  // null: any mount point
    uint32_t flags;      // OLIBC_FS_PATH_*; 0 means both
};

// Mount points of "/proc/mounts" (aufs left out) appended to *pList in
// mount-table order. 0, or -1.
int OLIBCFSPathEnum(const OLIBCFSPathFilter* filter, OLIBCSzList** pList);

// Bytes available to unprivileged users on the file system of path; 0 on failure.
uint64_t OLIBCFSGetFSAvailSize(const char* path);

// 1 parsed, 0 not a volume path, -1 null argument.
int OLIBCVolumePathParse(const char* path, OLIBCVolumePath* out);
// 0 parsed, -1 not recognised or null argument.
int OLIBCVolumeRootPathParse(const char* path, OLIBCVolumeRootPath* out);

// Reads the volume table; *pHead receives the kept entries, last line
// first. A null filter keeps every entry. 0 (also when there is no table),
// or -1 (*pHead untouched).
int OLIBCVolumeTableEnum(VolumeTableEntry** pHead, OLIBCVolumeTableFilterFn filter,
                         void* userData);
void OLIBCVolumeTableListFree(VolumeTableEntry* head);
// userData points to a uint32_t location mask.
int OLIBCVolumeTableLocationFilter(const VolumeTableEntry* entry, void* userData);

// Builds one VolumeInfo per table entry and appends them to *pHead.
// includeBricks bit 0 keeps volumes holding a brick of this storage node.
int OLIBCVolumeInfoListFromTable(VolumeInfo** pHead, const VolumeTableEntry* table,
                                 int stopAfterFirst, int includeBricks);
VolumeInfo* OLIBCVolumeInfoListSort(VolumeInfo* head);
void OLIBCVolumeInfoListFree(VolumeInfo* head);
// Internal and expansion-unit volumes, sorted by number.
VolumeInfo* OLIBCVolumeMountVolInfoEnum(int stopAfterFirst, int includeBricks);
// Volumes of the locations in mask (0 means internal).
VolumeInfo* OLIBCVolumeMountVolAllEnum(int stopAfterFirst, uint32_t mask, int includeBricks);

// Distributed file system: role of this node and its bricks.
int OLIBCGlusterfsRoleGet();
int OLIBCGlusterfsIsStorageNode();
int OLIBCVolumeIsUsedByGlusterfs(const char* mountPath);

// File-system records of the mount points in paths. *pArray receives one
// pointer per path (null where the path is not mounted); free it with
// FSInfoArrayFree. Returns how many were found, or -1.
int FSInfoGetAll(const OLIBCSzList* paths, FSInfo*** pArray);
void FSInfoArrayFree(FSInfo** array, int32_t count);
// As FSInfoGetAll for one path; *pInfo is the caller's (FSInfoFree).
int FSInfoGet(const char* path, FSInfo** pInfo);
void FSInfoFree(FSInfo* info);
// Type code of a mount from its type name and its statfs magic number;
// OLIBC_FS_UNKNOWN when neither is one this library reports.
int32_t FSInfoTypeCode(const char* typeName, uint64_t magic);
