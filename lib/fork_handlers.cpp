// The two handlers that run in every child after fork(): the popen registry
// lock is freed, and the locked-file table drops whatever the parent held.
#include <cerrno>
#include <cstdio>
#include <pthread.h>

#include "internal/fork_state.h"
#include "olibc_error.h"
#include "olibc_file.h"

namespace {

void ResetPopenRegistryLock() { orva::g_popenRegistryLock.store(0); }

void DropLockedFiles() {
    OLIBCFileLockEntry* table = OLIBCFileLockTableGet();
    for (int i = 0; i < OLIBC_FILE_LOCK_COUNT; ++i) {
        if (table[i].stream != nullptr) std::fclose(table[i].stream);
        table[i].stream = nullptr;
        table[i].nesting = 0;
        table[i].lockMode = 0;
    }
}

__attribute__((constructor)) void RegisterForkHandlers() {
    pthread_atfork(nullptr, nullptr, ResetPopenRegistryLock);
    int rc = pthread_atfork(nullptr, nullptr, DropLockedFiles);
    if (rc != 0) {
        errno = rc;
        OLIBC_LOG_ERR("Failed to register fork handler (%m)");
    }
}

}  // namespace

// Referenced from the error record so that the handlers are linked into every
// program that uses the library.
extern "C" void OLIBCForkHandlersLinked() {}
