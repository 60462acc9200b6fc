// Reading one value from a key/value file, matching a line's key, and
// comparing a value.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/types.h>

#include "internal/scoped.h"
#include "olibc_error.h"
#include "olibc_file.h"
#include "olibc_string.h"

namespace {

// Only ASCII A to Z are lowered, whatever the locale.
char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualIgnoringAsciiCase(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        if (AsciiLower(*a) != AsciiLower(*b)) return false;
    }
    // Equal only when both strings end together: "abc" against "ABCD" is false.
    return *a == *b;
}

}  // namespace

// Returns 1 when the text before the first '=', with its spaces trimmed, equals key exactly and
// case-sensitively.
int OLIBCFileLineKeyMatch(char* line, const char* key) {
    if (line == nullptr || key == nullptr) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETERS);
        return 0;
    }
    if (line[0] == '#' || line[0] == ';') return 0;
    // Sized to the whole line, so the trimmed token always fits.
    orva::UniqueMalloc<char> scratch(static_cast<char*>(std::malloc(std::strlen(line) + 1)));
    if (!scratch) return 0;
    char* cursor = line;
    char* token = OLIBCStrNextToken(&cursor, "=");
    if (token == nullptr) return 0;
    if (OLIBCStrTrimSpace(token, scratch.get()) < 0) return 0;
    return std::strcmp(scratch.get(), key) == 0 ? 1 : 0;
}

// Returns the value's length including its terminator, 0 when the key is absent or has no value,
// and -1 on error; a null buf with size 0 asks for the length only. For "name = box", n is 4.
int OLIBCFileGetKeyValue(const char* path, const char* key, char* buf, int32_t size,
                         int32_t options) {
    if (options < 0 || path == nullptr || key == nullptr || (buf == nullptr && size != 0)) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    orva::UniqueFile fp(std::fopen(path, "r"));
    if (!fp) {
        OLIBC_ERR_SET(OLIBC_ERR_OPEN_FAILED);
        return -1;
    }

    orva::UniqueMalloc<char> line;
    size_t cap = 0;
    bool found = false;
    size_t n = 0;  // value length plus its terminator
    for (;;) {
        // Cleared so that an ENOMEM left by getline can be told from an older errno.
        errno = 0;
        const ssize_t len = getline(line.addr(), &cap, fp.get());
        if (len < 0) {
            if (std::ferror(fp.get())) {
                // A half-read file must not pass for one without the key.
                OLIBC_ERR_SET(errno == ENOMEM ? OLIBC_ERR_OUT_OF_MEMORY : OLIBC_ERR_OPEN_FAILED);
                return -1;
            }
            break;
        }
        char* text = line.get();
        // The newline is dropped so the value does not carry it.
        if (len > 0 && text[len - 1] == '\n') text[len - 1] = '\0';

        // The key test gets a copy, keeping text intact for the value split below.
        orva::UniqueMalloc<char> copy(strdup(text));
        if (!copy) {
            OLIBC_ERR_SET(OLIBC_ERR_OUT_OF_MEMORY);
            return -1;
        }
        if (!OLIBCFileLineKeyMatch(copy.get(), key)) continue;

        // The first line with the key decides, with a value or without one.
        char* cursor = text;
        OLIBCStrNextToken(&cursor, "=");
        if (cursor != nullptr && *cursor != '\0') {
            OLIBCStrTrimSpace(cursor, nullptr);
            n = std::strlen(cursor) + 1;
            found = true;
            // A negative size counts as 0; a value that does not fit is not copied, and the error
            // is raised after the loop.
            if (buf != nullptr && n <= static_cast<size_t>(size < 0 ? 0 : size)) {
                std::memcpy(buf, cursor, n);
            }
        }
        // The loop ends even for "key=" with nothing after it, which leaves found false and
        // returns 0; later lines with the same key are never read.
        break;
    }

    // With n 4 and size 3 this returns -1 with OLIBC_ERR_BUFFER_TOO_SMALL.
    if (found && buf != nullptr && n > static_cast<size_t>(size < 0 ? 0 : size)) {
        OLIBC_ERR_SET(OLIBC_ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    if (found) return static_cast<int>(n);
    OLIBC_ERR_SET(OLIBC_ERR_KEY_NOT_FOUND);
    return 0;
}

int OLIBCFileCheckKeyValue(const char* path, const char* key, const char* expected,
                           uint32_t /*options*/) {
    if (path == nullptr || key == nullptr || expected == nullptr) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETERS);
        return 0;
    }
    // A value of 512 bytes or more, terminator included, makes the read fail, so the check returns
    // 0.
    char value[512] = {};
    const int rc = OLIBCFileGetKeyValue(path, key, value, sizeof(value), 0);
    if (rc < 0) {
        OLIBC_LOG(LOG_DEBUG, "OLIBCFileGetKeyValue(%s) failed " OLIBC_ERR_FMT, key,
                  OLIBC_ERR_ARGS);
        return 0;
    }
    // A missing or empty value is reported like a mismatch.
    if (rc == 0) return 0;
    return EqualIgnoringAsciiCase(value, expected) ? 1 : 0;
}
