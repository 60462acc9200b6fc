// Reading, finding and removing string list entries.
#include <cstring>

#include "olibc_error.h"
#include "olibc_list.h"

const char* OLIBCSzListGet(const OLIBCSzList* list, int32_t index) {
    if (list == nullptr || index < 0 || index >= list->nItem) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETERS);
        return nullptr;
    }
    return list->pItems[index];
}

int OLIBCSzListFind(const OLIBCSzList* list, const char* str) {
    if (list == nullptr || str == nullptr) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    for (int32_t i = 0; i < list->nItem; ++i) {
        // Entries pointing at pLastByte are passed over and never reported as found.
        if (list->pItems[i] == list->pLastByte) continue;
        if (std::strcmp(list->pItems[i], str) == 0) return i;
    }
    return -1;
}

const char* OLIBCSzListRemove(OLIBCSzList* list, int32_t index) {
    if (list == nullptr || list->nItem <= 0 || index < 0 || index >= list->nItem) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETERS);
        return nullptr;
    }
    // Later entries move down one slot: removing index 1 of 4 copies the pointers of 2 and 3 into
    // 1 and 2, so every later index drops by one.
    const char* str = list->pItems[index];
    // The string's bytes stay where they are until the block grows or is
    // emptied; only the pointer slot is given back.
    std::memmove(&list->pItems[index], &list->pItems[index + 1],
                 static_cast<size_t>(list->nItem - index - 1) * sizeof(char*));
    list->nItem -= 1;
    list->cbFree += static_cast<int32_t>(sizeof(char*));
    return str;
}

void OLIBCSzListRemoveAll(OLIBCSzList* list) {
    if (list == nullptr) return;
    list->nItem = 0;
    // Strings are stacked downward from the block's end (pushing lowers pStrStart), so putting
    // pStrStart back at cbTotal past the start frees every string's bytes at once.
    list->pStrStart = reinterpret_cast<char*>(list) + list->cbTotal;
    // Everything but the header becomes free again, the space that both pointer slots and strings
    // draw from.
    list->cbFree = list->cbTotal - static_cast<int32_t>(sizeof(OLIBCSzList));
}
