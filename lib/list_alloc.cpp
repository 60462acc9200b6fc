// Allocation, growth and release of string lists. A list is one heap block:
// the 32-byte header, the entry array growing upward after it, and the
// strings stored from the end of the block downward.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "olibc_error.h"
#include "olibc_list.h"

namespace {

constexpr int32_t kMinListSize = 512;
constexpr int32_t kHeaderSize = static_cast<int32_t>(sizeof(OLIBCSzList));

// Sets up an empty header over a fresh block of size bytes.
void InitHeader(OLIBCSzList* list, int32_t size) {
    char* base = reinterpret_cast<char*>(list);
    list->cbTotal = size;
    list->nItem = 0;
    list->cbFree = size - kHeaderSize;
    list->orderMode = 0;
    list->pStrStart = base + size;
    list->pLastByte = base + size - 1;
    *list->pLastByte = '\0';
}

}  // namespace

OLIBCSzList* OLIBCSzListAlloc(int32_t size) {
    if (size < kMinListSize) size = kMinListSize;
    auto* list = static_cast<OLIBCSzList*>(std::malloc(static_cast<size_t>(size)));
    if (list == nullptr) {
        OLIBC_ERR_SET(OLIBC_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    InitHeader(list, size);
    return list;
}

void OLIBCSzListFree(OLIBCSzList* list) { std::free(list); }

OLIBCSzList* OLIBCSzListExpand(OLIBCSzList* list) {
    if (list == nullptr) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETERS);
        return nullptr;
    }
    // The total size is a signed 32-bit field: a list that cannot double
    // any more is out of memory as far as its callers are concerned.
    if (list->cbTotal > INT32_MAX / 2) {
        OLIBC_ERR_SET(OLIBC_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    const int32_t newSize = list->cbTotal * 2;
    auto* grown = static_cast<OLIBCSzList*>(std::malloc(static_cast<size_t>(newSize)));
    if (grown == nullptr) {
        OLIBC_ERR_SET(OLIBC_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    InitHeader(grown, newSize);
    grown->nItem = list->nItem;
    grown->orderMode = list->orderMode;

    // Only live entries are carried over, so growing also compacts.
    for (int32_t i = 0; i < list->nItem; ++i) {
        const char* str = list->pItems[i];
        if (str == list->pLastByte) {
            grown->pItems[i] = grown->pLastByte;
            grown->cbFree -= static_cast<int32_t>(sizeof(char*));
            continue;
        }
        const size_t n = std::strlen(str) + 1;
        grown->pStrStart -= n;
        std::memcpy(grown->pStrStart, str, n);
        grown->pItems[i] = grown->pStrStart;
        grown->cbFree -= static_cast<int32_t>(n + sizeof(char*));
    }
    std::free(list);
    return grown;
}
