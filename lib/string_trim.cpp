// Trimming white space and one pair of enclosing double quotes.
#include <cstring>

#include "olibc_error.h"
#include "olibc_string.h"

namespace {

// Only these four count; vertical tab and form feed are kept.
bool IsTrimSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

int OLIBCStrTrimSpace(char* text, char* dest) {
    if (text == nullptr) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    const size_t textLen = std::strlen(text);
    if (dest != nullptr && dest > text && dest <= text + textLen) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    if (dest == nullptr) dest = text;

    const char* begin = text;
    while (IsTrimSpace(*begin)) ++begin;
    if (*begin == '\0') {
        *dest = '\0';
        return 0;
    }
    const char* end = text + textLen;  // one past the last kept character
    while (end > begin && (IsTrimSpace(end[-1]) || end[-1] == '\0')) --end;
    size_t len = static_cast<size_t>(end - begin);
    if (len > 1 && begin[0] == '"' && end[-1] == '"') {
        ++begin;
        len -= 2;
    }
    std::memmove(dest, begin, len);
    dest[len] = '\0';
    return static_cast<int>(len);
}
