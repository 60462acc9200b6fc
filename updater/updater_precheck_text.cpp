// Texts of the compatibility precheck: reading the localized strings file,
// formatting its texts and writing the answer file.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "olibc_error.h"
#include "olibc_file.h"
#include "updater_precheck.h"

void UPDTPrecheckReadText(const char* stringsPath, const char* key, char* buf, int32_t size) {
    // buf is emptied before the read and again on failure, so a failed read never leaves whatever
    // the call put into buf.
    buf[0] = '\0';
    if (OLIBCFileGetKeyValue(stringsPath, key, buf, size, 0) < 1) {
        OLIBC_LOG_ERR("Failed to find key " OLIBC_ERR_FMT, OLIBC_ERR_ARGS);
        buf[0] = '\0';
    }
}

void UPDTPrecheckWriteVerdict(const char* canContinue, const char* reason, bool logCanContinue) {
    // logCanContinue only silences the log; "reason" is written either way.
    if (OLIBCFileSetKeyValue(UPDT_PRECHECK_RESULT_FILE, "can_continue", canContinue, nullptr) < 0 &&
        logCanContinue) {
        OLIBC_LOG_ERR("Failed to set key value " OLIBC_ERR_FMT, OLIBC_ERR_ARGS);
    }
    if (OLIBCFileSetKeyValue(UPDT_PRECHECK_RESULT_FILE, "reason", reason, nullptr) < 0) {
        OLIBC_LOG_ERR("Failed to set key value " OLIBC_ERR_FMT, OLIBC_ERR_ARGS);
    }
}

void UPDTPrecheckPrint(char* out, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // The length vsnprintf returns is dropped, so a cut result is not reported.
    std::vsnprintf(out, size, format, args);
    va_end(args);
}

void UPDTPrecheckFormatText(char* out, size_t size, const char* format, const char* arg) {
    size_t used = 0;
    // Each piece is copied up to the room left before the byte kept for the terminator. Once out
    // is full, pieces copy nothing. size must be at least 1, or size - 1 wraps around.
    auto put = [&](const char* text, size_t len) {
        size_t room = size - 1 - used;
        if (len > room) len = room;
        std::memcpy(out + used, text, len);
        used += len;
    };
    bool argUsed = false;
    for (const char* p = format; *p != '\0';) {
        if (p[0] == '%' && p[1] == '%') {
            put("%", 1);
            p += 2;
        } else if (p[0] == '%' && p[1] == 's' && !argUsed) {
            put(arg, std::strlen(arg));
            argUsed = true;
            p += 2;
        } else {
            put(p, 1);
            ++p;
        }
    }
    // used never exceeds size - 1, so the terminator always fits.
    out[used] = '\0';
}
