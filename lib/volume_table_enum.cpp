// Reader of the storage manager's volume table "/run/orvastorage/volumetab":
// one volume per line, six fields (device, mount point, status, task,
// location, container type).
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "olibc_error.h"
#include "olibc_file.h"
#include "olibc_list.h"
#include "olibc_string.h"
#include "olibc_volume.h"

namespace {

// Size passed to OLIBCSzListAlloc for both the line list and the field list.
constexpr int32_t kListSize = 512;
// A row must split into exactly this many fields; a row with more or fewer is logged and skipped.
constexpr int32_t kFieldCount = 6;
// Space, tab and newline all separate fields, so the newline that ends each row never becomes part
// of the sixth field.
constexpr const char* kFieldSeparators = " \t\n";

// Frees its list on every return path of OLIBCVolumeTableEnum, including the early -1 returns. It
// frees whatever pointer the list holds at that point, which may be one that OLIBCFileReadLines
// stored through the address it was given.
struct ListOwner {
    OLIBCSzList* list;
    ~ListOwner() { OLIBCSzListFree(list); }
};

// Owns the chain of kept entries, so an abort frees the entries kept so far. release() hands the
// chain to the caller and nulls head, so the destructor then frees nothing.
struct EntryList {
    VolumeTableEntry* head = nullptr;
    ~EntryList() { OLIBCVolumeTableListFree(head); }
    VolumeTableEntry* release() {
        VolumeTableEntry* h = head;
        head = nullptr;
        return h;
    }
};

// Copies at most size - 1 bytes and always terminates, so an over-long field is cut rather than
// rejected. For example, size 8 with "abcdefghij" gives "abcdefg". size must be at least 1.
void CopyCut(char* dest, size_t size, const char* src) {
    std::strncpy(dest, src, size - 1);
    dest[size - 1] = '\0';
}

// Maps a location word to its single flag bit. An unknown word logs, sets the volume-table error
// and returns false, leaving *location unwritten.
bool ParseLocation(const char* word, uint32_t* location) {
    static const struct {
        const char* word;
        uint32_t bit;
    } kLocations[] = {
        {"loc-internal", OLIBC_VOLUME_LOC_INTERNAL},
        {"loc-eunit", OLIBC_VOLUME_LOC_EUNIT},
        {"loc-usb", OLIBC_VOLUME_LOC_USB},
        {"loc-esata", OLIBC_VOLUME_LOC_ESATA},
    };
    for (const auto& loc : kLocations) {
        if (std::strcmp(word, loc.word) == 0) {
            *location = loc.bit;
            return true;
        }
    }
    OLIBC_LOG(LOG_DEBUG, "Invalid location [%s] in volumetab column", word);
    OLIBC_ERR_SET(OLIBC_ERR_VOLUME_TABLE);
    return false;
}

// Never fails: any word other than the three listed, including a misspelling, becomes
// OLIBC_VOLUME_CNR_OTHER.
uint32_t ParseContainer(const char* word) {
    if (std::strcmp(word, "cnr-cross") == 0) return OLIBC_VOLUME_CNR_CROSS;
    if (std::strcmp(word, "cnr-internal") == 0) return OLIBC_VOLUME_CNR_INTERNAL;
    if (std::strcmp(word, "cnr-eunit") == 0) return OLIBC_VOLUME_CNR_EUNIT;
    return OLIBC_VOLUME_CNR_OTHER;
}

// Fills entry from the six fields; false when the row is not usable.
bool FillEntry(VolumeTableEntry* entry, const OLIBCSzList* fields) {
    CopyCut(entry->devicePath, sizeof(entry->devicePath), OLIBCSzListGet(fields, 0));
    CopyCut(entry->mountPoint, sizeof(entry->mountPoint), OLIBCSzListGet(fields, 1));
    // Only the exact word "crashed" marks a crash, and only "building" marks a task; every other
    // word falls back to NORMAL or NONE.
    entry->status = std::strcmp(OLIBCSzListGet(fields, 2), "crashed") == 0
                        ? OLIBC_VOLUME_STATUS_CRASHED
                        : OLIBC_VOLUME_STATUS_NORMAL;
    entry->task = std::strcmp(OLIBCSzListGet(fields, 3), "building") == 0
                      ? OLIBC_VOLUME_TASK_BUILDING
                      : OLIBC_VOLUME_TASK_NONE;
    // The location is the only field that can reject a row; the caller then frees the entry.
    if (!ParseLocation(OLIBCSzListGet(fields, 4), &entry->location)) return false;
    entry->container = ParseContainer(OLIBCSzListGet(fields, 5));
    return true;
}

}  // namespace

// Follows next until null, so a null head does nothing.
void OLIBCVolumeTableListFree(VolumeTableEntry* head) {
    while (head != nullptr) {
        VolumeTableEntry* next = head->next;
        std::free(head);
        head = next;
    }
}

// userData must point to a uint32_t mask of location bits. The entry is kept when any of its bits
// is in the mask, so a mask of USB|ESATA keeps a USB entry. A null entry or mask aborts the whole
// enumeration.
int OLIBCVolumeTableLocationFilter(const VolumeTableEntry* entry, void* userData) {
    if (entry == nullptr || userData == nullptr) return OLIBC_VOLTAB_ABORT;
    const uint32_t mask = *static_cast<const uint32_t*>(userData);
    return (entry->location & mask) != 0 ? OLIBC_VOLTAB_KEEP : OLIBC_VOLTAB_DROP;
}

int OLIBCVolumeTableEnum(VolumeTableEntry** pHead, OLIBCVolumeTableFilterFn filter,
                         void* userData) {
    if (pHead == nullptr) {
        OLIBC_LOG_ERR("Bad parameters");
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    struct stat st{};
    // A missing or non-regular table is not an error: the function returns 0 and leaves *pHead
    // unwritten, so callers must initialise it.
    if (::stat(OLIBC_VOLUME_TABLE_PATH, &st) != 0 || !S_ISREG(st.st_mode)) return 0;

    ListOwner lines{OLIBCSzListAlloc(kListSize)};
    ListOwner fields{OLIBCSzListAlloc(kListSize)};
    if (lines.list == nullptr || fields.list == nullptr) return -1;
    if (OLIBCFileReadLines(OLIBC_VOLUME_TABLE_PATH, &lines.list) < 0) {
        OLIBC_LOG(LOG_DEBUG, "Fail to open [%s]", OLIBC_VOLUME_TABLE_PATH);
        return -1;
    }

    EntryList kept;
    std::string line;
    for (int32_t i = 0; i < lines.list->nItem; ++i) {
        // The line reader hands over a line longer than its buffer in
        // pieces; only the last one ends with the newline. Such a line is
        // taken as a whole, so that its tail is never read as a row of its
        // own.
        const char* piece = OLIBCSzListGet(lines.list, i);
        line += piece;
        const size_t len = std::strlen(piece);
        // The last item is processed even without a newline, so a final row that lacks one still
        // counts.
        if ((len == 0 || piece[len - 1] != '\n') && i + 1 < lines.list->nItem) continue;

        // The field list is emptied before each row, so fields from an earlier row cannot carry
        // over.
        OLIBCSzListRemoveAll(fields.list);
        if (OLIBCStrTok(line.c_str(), kFieldSeparators, &fields.list) != kFieldCount) {
            OLIBC_LOG(LOG_DEBUG, "Wrong volume table row format [%s]", line.c_str());
            line.clear();
            continue;
        }
        // calloc zeroes the entry, so next and any field FillEntry leaves unset start out null or
        // zero. An allocation failure skips only this row.
        auto* entry = static_cast<VolumeTableEntry*>(std::calloc(1, sizeof(VolumeTableEntry)));
        if (entry == nullptr) {
            OLIBC_LOG(LOG_DEBUG, "calloc failed. %m");
            line.clear();
            continue;
        }
        if (!FillEntry(entry, fields.list)) {
            OLIBC_LOG(LOG_DEBUG, "Fail to parse volume table column from [%s]", line.c_str());
            std::free(entry);
            line.clear();
            continue;
        }
        // The line is cleared on every path that finishes a row, so the next row starts empty.
        line.clear();

        const int verdict = filter != nullptr ? filter(entry, userData) : OLIBC_VOLTAB_KEEP;
        if (verdict == OLIBC_VOLTAB_DROP) {
            std::free(entry);
            continue;
        }
        // Abort frees this entry; returning lets EntryList free all entries kept earlier, and
        // *pHead stays unwritten.
        if (verdict == OLIBC_VOLTAB_ABORT) {
            std::free(entry);
            return -1;
        }
        // Each entry is pushed at the head, so the list comes out in reverse file order: rows A,
        // B, C give C, B, A.
        entry->next = kept.head;
        kept.head = entry;
        // KEEP_STOP keeps this entry and stops reading. Any verdict other than DROP, ABORT or
        // KEEP_STOP keeps the entry and goes on.
        if (verdict == OLIBC_VOLTAB_KEEP_STOP) break;
    }
    *pHead = kept.release();
    return 0;
}
