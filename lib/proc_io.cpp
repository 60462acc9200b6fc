// Reading lines from and writing to a child's pipe, retrying interrupted
// calls a few times and leaving errno as the caller had it.
#include <cerrno>
#include <cstdio>
#include <unistd.h>

#include "olibc_error.h"
#include "olibc_proc.h"

namespace {

constexpr int kMaxAttempts = 3;

}  // namespace

char* OLIBCProcFgets(char* buf, int32_t size, FILE* stream) {
    const int savedErrno = errno;
    if (size <= 0 || stream == nullptr || buf == nullptr) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETERS);
        errno = savedErrno;
        return nullptr;
    }
    char* line = nullptr;
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
        errno = 0;
        line = std::fgets(buf, size, stream);
        if (line != nullptr || errno != EINTR) break;
    }
    errno = savedErrno;
    return line;
}

ssize_t OLIBCProcWrite(int32_t fd, const void* buf, uint64_t len) {
    const int savedErrno = errno;
    if (buf == nullptr || len == 0 || fd < 0) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETERS);
        errno = savedErrno;
        return -1;
    }
    ssize_t written = -1;
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
        errno = 0;
        written = ::write(fd, buf, len);
        if (written != -1 || errno != EINTR) break;
    }
    errno = savedErrno;
    return written;
}
