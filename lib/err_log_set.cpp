// Appending one line to a log file, synced to disk before returning.
#include <cstdio>
#include <unistd.h>

#include "internal/scoped.h"
#include "olibc_error.h"

int OLIBCErrorLogSet(const char* path, const char* text) {
    if (path == nullptr || text == nullptr) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    // With "a+" the file is created when missing, and every write lands at its end whatever the
    // stream position.
    orva::UniqueFile fp(std::fopen(path, "a+"));
    if (!fp) {
        OLIBC_ERR_SET(OLIBC_ERR_OPEN_FAILED);
        return -1;
    }
    if (std::fputs(text, fp.get()) < 0 || std::fputc('\n', fp.get()) == EOF) {
        OLIBC_ERR_SET(OLIBC_ERR_WRITE_FAILED);
        return -1;
    }
    // Flushing moves the stdio buffer to the kernel and fsync then pushes it to disk; the
    // UniqueFile closes the stream on every return.
    std::fflush(fp.get());
    ::fsync(fileno(fp.get()));
    return 0;
}
