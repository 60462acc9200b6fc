// The status files that the web interface polls, and the update log.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "internal/scoped.h"
#include "internal/shared_dir.h"
#include "olibc_error.h"
#include "updater.h"

namespace {

constexpr int kLockRetries = 20;
constexpr useconds_t kLockRetrySleepUs = 337;

bool TryLock(FILE* fp) { return ::flock(fileno(fp), LOCK_EX | LOCK_NB) == 0; }

}  // namespace

int UPDTWriteStatusFile(const char* path, const char* text, int32_t wait) {
    // The status files lie in the shared "/tmp": a root file found there is
    // written in place (also a FIFO of root's that a reader follows the
    // records through), anything else is replaced by a new file.
    orva::UniqueFile fp;
    if (orva::InSharedDir(path)) {
        orva::UniqueFd fd(orva::OpenSharedFile(path, O_RDWR, 0666, true));
        if (fd) fp.reset(::fdopen(fd.get(), "r+"));
        if (fp) fd.release();
    } else {
        fp.reset(std::fopen(path, "r+"));
        if (!fp) fp.reset(std::fopen(path, "w"));
    }
    if (!fp) return -1;

    bool locked = TryLock(fp.get());
    if (!locked && wait) {
        for (int attempt = 0; attempt < kLockRetries && !locked; ++attempt) {
            locked = TryLock(fp.get());
            if (!locked) ::usleep(kLockRetrySleepUs);
        }
    }
    if (!locked) return -2;

    // The record must be complete in the file before the lock is released,
    // or a reader holding a shared lock could see half of it.
    size_t len = std::strlen(text);
    bool ok = std::fwrite(text, 1, len, fp.get()) == len && std::fflush(fp.get()) == 0;
    ::flock(fileno(fp.get()), LOCK_UN);
    return ok ? 0 : -3;
}

void UPDTSetProgress(char state, int32_t value) {
    if (value > 100) value = 100;
    char record[24] = {};
    std::snprintf(record, sizeof(record), "%c:%d:      ", state, value);
    UPDTWriteStatusFile(UPDT_PROGRESS_FILE, record, 1);
}

void UPDTLogUpdate(const char* text) {
    if (text == nullptr) return;
    size_t size = std::strlen(text) + 24;
    orva::UniqueMalloc<char> line(static_cast<char*>(std::malloc(size)));
    if (!line) return;

    char stamp[64] = {};
    time_t now = std::time(nullptr);
    struct tm local;
    if (::localtime_r(&now, &local) != nullptr) {
        std::strftime(stamp, sizeof(stamp), "%Y/%m/%d %H:%M:%S", &local);
    }
    std::snprintf(line.get(), size, "%s\t%s", stamp, text);
    OLIBCErrorLogSet(UPDT_LOG_FILE, line.get());
}
