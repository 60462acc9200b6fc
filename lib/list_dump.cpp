// Joining a string list's entries into one text.
#include <cstdint>
#include <cstring>

#include "olibc_error.h"
#include "olibc_list.h"

int OLIBCSzListDump2Str(const OLIBCSzList* list, const char* sep, char* buf, int32_t size) {
    if (list == nullptr || sep == nullptr || buf == nullptr || size <= 0) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETERS);
        OLIBC_LOG_ERR("Parameter error");
        return -1;
    }
    // Zeroing the whole buffer first terminates the text without writing a NUL, and makes an empty
    // list give an empty text and a result of 0.
    std::memset(buf, 0, static_cast<size_t>(size));
    const size_t sepLen = std::strlen(sep);
    int64_t total = 0;
    char* out = buf;
    for (int32_t i = 0; i < list->nItem; ++i) {
        const char* item = list->pItems[i];
        const size_t len = std::strlen(item);
        total += static_cast<int64_t>(len) + (i > 0 ? static_cast<int64_t>(sepLen) : 0);
        // The >= keeps a byte for the terminator: "ab" and "c" joined by "," need 4 bytes plus 1,
        // so size 5 fits and size 4 fails, leaving the "ab" already copied in buf.
        if (total >= size) {
            OLIBC_ERR_SET(OLIBC_ERR_JOIN_OVERFLOW);
            return -1;
        }
        if (i > 0 && sepLen > 0) {
            std::memcpy(out, sep, sepLen);
            out += sepLen;
        }
        std::memcpy(out, item, len);
        out += len;
    }
    return static_cast<int>(total);
}
