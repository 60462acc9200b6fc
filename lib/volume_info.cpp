// The list of data volumes: volume table entries joined with the mount
// table's file-system records.
#include <cstdlib>
#include <cstring>

#include "olibc_error.h"
#include "olibc_volume.h"

namespace {

// Copies a path into a record's field of size bytes, cut to size - 1
// characters as the record holds it.
void CopyCut(char* dest, size_t size, const char* src) {
    // strnlen stops at size - 1, so a longer source is cut and the field always ends in a NUL;
    // size must be at least 1.
    const size_t length = ::strnlen(src, size - 1);
    std::memcpy(dest, src, length);
    dest[length] = '\0';
}

// Walks to the last record so that new ones can be appended; an empty list gives nullptr.
VolumeInfo* LastOf(VolumeInfo* head) {
    while (head != nullptr && head->next != nullptr) head = head->next;
    return head;
}

// The record, from the entry, its parsed mount point and its file system.
void Fill(VolumeInfo* info, const VolumeTableEntry& entry, const OLIBCVolumePath& parsed,
          const FSInfo* fs) {
    info->number = parsed.number;
    info->kind = parsed.kind;
    info->container = entry.container;
    // Without file-system data the volume is still listed, with fsType -1, unmounted, zero sizes
    // and not writable.
    info->fsType = fs != nullptr ? fs->fsType : -1;
    CopyCut(info->devicePath, sizeof(info->devicePath), entry.devicePath);
    info->mounted = fs != nullptr ? 1 : 0;
    CopyCut(info->mountPath, sizeof(info->mountPath), entry.mountPoint);
    info->freeBytes = fs != nullptr ? fs->availBytes : 0;
    info->totalBytes = fs != nullptr ? fs->totalBytes : 0;
    // Writable needs file-system data, a status other than crashed, and a file system that is not
    // read-only.
    info->writable = fs != nullptr && entry.status != OLIBC_VOLUME_STATUS_CRASHED &&
                             fs->rwState != OLIBC_FS_RO
                         ? 1
                         : 0;
}

// Frees the volume table on every return from the functions that enumerate it.
struct TableOwner {
    VolumeTableEntry* head = nullptr;
    ~TableOwner() { OLIBCVolumeTableListFree(head); }
};

}  // namespace

void OLIBCVolumeInfoListFree(VolumeInfo* head) {
    while (head != nullptr) {
        VolumeInfo* next = head->next;
        std::free(head);
        head = next;
    }
}

VolumeInfo* OLIBCVolumeInfoListSort(VolumeInfo* head) {
    // Insertion into a new list; volumes of equal number keep their order.
    VolumeInfo* sorted = nullptr;
    while (head != nullptr) {
        VolumeInfo* node = head;
        head = head->next;
        VolumeInfo** link = &sorted;
        while (*link != nullptr && (*link)->number <= node->number) link = &(*link)->next;
        node->next = *link;
        *link = node;
    }
    return sorted;
}

int OLIBCVolumeInfoListFromTable(VolumeInfo** pHead, const VolumeTableEntry* table,
                                 int stopAfterFirst, int includeBricks) {
    if (pHead == nullptr) {
        OLIBC_LOG_ERR("Bad parameters");
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    VolumeInfo* built = nullptr;
    // Each record is pushed to the front of built, so built holds the table's entries in reverse
    // order until a caller sorts them.
    for (const VolumeTableEntry* entry = table; entry != nullptr; entry = entry->next) {
        auto* info = static_cast<VolumeInfo*>(std::calloc(1, sizeof(VolumeInfo)));
        if (info == nullptr) {
            OLIBC_LOG_ERR("Fail to allocate. errno=%m");
            OLIBC_ERR_SET(OLIBC_ERR_OUT_OF_MEMORY);
            OLIBCVolumeInfoListFree(built);
            return -1;
        }
        // Internal and eunit entries holding gluster bricks are dropped unless bit 0 of
        // includeBricks is set. A negative answer from the check keeps the entry.
        if ((entry->location & (OLIBC_VOLUME_LOC_INTERNAL | OLIBC_VOLUME_LOC_EUNIT)) != 0 &&
            (includeBricks & 1) == 0 && OLIBCVolumeIsUsedByGlusterfs(entry->mountPoint) == 1) {
            std::free(info);
            continue;
        }
        OLIBCVolumePath parsed{};
        // A mount point that does not parse discards every record built in this call, but *pHead
        // is left as it was.
        if (OLIBCVolumePathParse(entry->mountPoint, &parsed) != 1) {
            OLIBC_LOG_ERR("Failed to parse volume path: %s", entry->mountPoint);
            std::free(info);
            OLIBCVolumeInfoListFree(built);
            return -1;
        }
        FSInfo* fs = nullptr;
        // A failed lookup is not fatal; Fill lists the volume as unmounted.
        if (FSInfoGet(entry->mountPoint, &fs) < 0) {
            OLIBC_LOG_ERR("Failed to get file system information: %s", entry->mountPoint);
            FSInfoFree(fs);
            fs = nullptr;
        }
        Fill(info, *entry, parsed, fs);
        FSInfoFree(fs);
        info->next = built;
        built = info;
        // Keeps only the first entry that passes the brick filter.
        if (stopAfterFirst) break;
    }
    if (built != nullptr) {
        // New records go after any already in *pHead, which lets external volumes follow the
        // internal ones.
        if (VolumeInfo* last = LastOf(*pHead))
            last->next = built;
        else
            *pHead = built;
    }
    return 0;
}

VolumeInfo* OLIBCVolumeMountVolInfoEnum(int stopAfterFirst, int includeBricks) {
    TableOwner table;
    uint32_t mask = OLIBC_VOLUME_LOC_INTERNAL | OLIBC_VOLUME_LOC_EUNIT;
    // Only internal and eunit locations are read from the table here.
    if (OLIBCVolumeTableEnum(&table.head, OLIBCVolumeTableLocationFilter, &mask) < 0) {
        OLIBC_LOG_ERR("Fail to enum volume table");
        OLIBC_ERR_SET(OLIBC_ERR_VOLUME_TABLE);
        return nullptr;
    }
    VolumeInfo* list = nullptr;
    if (OLIBCVolumeInfoListFromTable(&list, table.head, stopAfterFirst, includeBricks) < 0) {
        OLIBC_LOG_ERR("Fail to get vol info list by vol tab list");
        OLIBC_ERR_SET(OLIBC_ERR_VOLUME_LIST);
        return nullptr;
    }
    // Only this list is sorted by number; external volumes that OLIBCVolumeMountVolAllEnum appends
    // later stay in table-reverse order after it.
    list = OLIBCVolumeInfoListSort(list);
    OLIBC_ERR_SET(OLIBC_ERR_NONE);
    return list;
}

VolumeInfo* OLIBCVolumeMountVolAllEnum(int stopAfterFirst, uint32_t mask, int includeBricks) {
    // A zero mask means internal volumes only.
    if (mask == 0) mask = OLIBC_VOLUME_LOC_INTERNAL;
    VolumeInfo* list = nullptr;
    if ((mask & (OLIBC_VOLUME_LOC_INTERNAL | OLIBC_VOLUME_LOC_EUNIT)) != 0) {
        list = OLIBCVolumeMountVolInfoEnum(stopAfterFirst, includeBricks);
    }
    uint32_t external = mask & (OLIBC_VOLUME_LOC_USB | OLIBC_VOLUME_LOC_ESATA);
    // External volumes are never filtered for bricks. They are appended even when the internal
    // enumeration gave nullptr, and a failure here is only logged while the internal list is still
    // returned.
    if (external != 0) {
        TableOwner table;
        if (OLIBCVolumeTableEnum(&table.head, OLIBCVolumeTableLocationFilter, &external) < 0) {
            OLIBC_LOG_ERR("Fail to enum volume table");
            OLIBC_LOG_ERR("Fail to enum external volume");
        } else if (OLIBCVolumeInfoListFromTable(&list, table.head, stopAfterFirst, 0) < 0) {
            OLIBC_LOG_ERR("Fail to get vol info list by vol tab list");
            OLIBC_LOG_ERR("Fail to enum external volume");
        }
    }
    return list;
}
