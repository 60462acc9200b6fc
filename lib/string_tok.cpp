// Tokenising: the next non-empty token of a text, and splitting a text into
// a string list.
#include <cstring>

#include "internal/scoped.h"
#include "olibc_error.h"
#include "olibc_list.h"
#include "olibc_string.h"

// Skips the empty fields that strsep yields for leading, trailing or adjacent separators, so
// "a,,b" with "," gives "a" and then "b". The separators in the caller's buffer are overwritten,
// the token points into that buffer, and *cursor becomes nullptr once the text is spent.
char* OLIBCStrNextToken(char** cursor, const char* separators) {
    if (cursor == nullptr || *cursor == nullptr || separators == nullptr) return nullptr;
    char* token = nullptr;
    do {
        token = strsep(cursor, separators);
    } while (token != nullptr && *token == '\0');
    return token;
}

int OLIBCStrTok(const char* text, const char* separators, OLIBCSzList** pList) {
    if (text == nullptr || separators == nullptr || pList == nullptr || *pList == nullptr) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    // strsep writes into its input, so the tokens are cut from a heap copy of text, which is freed
    // on return.
    orva::UniqueMalloc<char> copy(strdup(text));
    if (!copy) {
        OLIBC_ERR_SET(OLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
    int count = 0;
    char* cursor = copy.get();
    while (char* token = OLIBCStrNextToken(&cursor, separators)) {
        // A failed push returns -1 and leaves the tokens already pushed in the list.
        if (OLIBCSzListPush(pList, token) < 0) return -1;
        ++count;
    }
    return count;
}
