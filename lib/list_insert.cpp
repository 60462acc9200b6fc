// Appending to a string list, growing (and so moving) the block as needed.
#include <cstdint>
#include <cstring>

#include "olibc_error.h"
#include "olibc_list.h"

int OLIBCSzListPush(OLIBCSzList** pList, const char* str) {
    if (pList == nullptr || *pList == nullptr || str == nullptr) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    const size_t n = std::strlen(str) + 1;
    const size_t needed = n + sizeof(char*);
    // A string that a 32-bit list can never hold.
    if (needed > static_cast<size_t>(INT32_MAX)) {
        OLIBC_ERR_SET(OLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
    while (static_cast<int64_t>((*pList)->cbFree) < static_cast<int64_t>(needed)) {
        OLIBCSzList* grown = OLIBCSzListExpand(*pList);
        if (grown == nullptr) {
            OLIBC_ERR_SET(OLIBC_ERR_OUT_OF_MEMORY);
            return -1;
        }
        *pList = grown;
    }
    OLIBCSzList* list = *pList;
    list->pStrStart -= n;
    std::memcpy(list->pStrStart, str, n);
    const int32_t index = list->nItem;
    list->pItems[index] = list->pStrStart;
    list->nItem = index + 1;
    list->cbFree -= static_cast<int32_t>(needed);
    return index;
}
