// String lists: an ordered list of NUL-terminated strings kept, with its
// header and its entry array, in one heap block. Strings are stored from the
// end of the block downward; the entry array grows upward after the header.
#pragma once

#include <cstdint>

struct OLIBCSzList {
    int32_t cbTotal;   // size of the whole block, header included (>= 512)
    int32_t nItem;     // number of entries
    int32_t cbFree;    // bytes between the entry array and pStrStart
    int32_t orderMode; // always 0: entries keep the order they were added in
    char* pStrStart;   // lowest byte used by stored strings
    char* pLastByte;   // the block's last byte, always NUL
    char* pItems[];    // nItem pointers into the block
};

static_assert(sizeof(OLIBCSzList) == 32, "string list header is 32 bytes");

OLIBCSzList* OLIBCSzListAlloc(int32_t size);
void OLIBCSzListFree(OLIBCSzList* list);
int OLIBCSzListPush(OLIBCSzList** pList, const char* str);
const char* OLIBCSzListGet(const OLIBCSzList* list, int32_t index);
int OLIBCSzListFind(const OLIBCSzList* list, const char* str);
const char* OLIBCSzListRemove(OLIBCSzList* list, int32_t index);
void OLIBCSzListRemoveAll(OLIBCSzList* list);
OLIBCSzList* OLIBCSzListExpand(OLIBCSzList* list);
int OLIBCSzListDump2Str(const OLIBCSzList* list, const char* sep, char* buf, int32_t size);
