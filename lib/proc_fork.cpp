// Forking a child prepared by an option word, and the plain fork with the
// standard descriptors moved onto /dev/null.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "internal/child_wait.h"
#include "internal/parent_death.h"
#include "internal/scoped.h"
#include "olibc_error.h"
#include "olibc_file.h"
#include "olibc_proc.h"

namespace {

// Puts /dev/null on descriptors 0, 1 and 2. When /dev/null cannot be opened
// the descriptors stay as inherited.
void NullStdio() {
    int fd = ::open("/dev/null", O_RDWR);
    if (fd < 0) return;
    for (int target = 0; target <= 2; ++target) {
        if (fd != target) ::dup2(fd, target);
    }
    if (fd > 2) ::close(fd);
}

void ClearEnvironmentKeepPath() {
    const char* path = ::getenv("PATH");
    orva::UniqueMalloc<char> saved(path ? ::strdup(path) : nullptr);
    ::clearenv();
    if (saved) ::setenv("PATH", saved.get(), 1);
}

void CloseInheritedFds() {
    long limit = ::sysconf(_SC_OPEN_MAX);
    if (limit <= 3) return;
    if (::close_range(3, static_cast<unsigned int>(limit - 1), 0) == 0) return;
    for (long fd = 3; fd < limit; ++fd) ::close(static_cast<int>(fd));
}

}  // namespace

pid_t OLIBCProcFork(uint32_t options) {
    // Anything still buffered would otherwise be written by both processes.
    std::fflush(nullptr);

    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) {
        OLIBC_ERR_SET(OLIBC_ERR_FORK_FAILED);
        return -1;
    }

    if (pid > 0) {
        if (!(options & OLIBC_PROC_DETACH)) return pid;
        // The middle process leaves at once; its grandchild runs on alone.
        int status = 0;
        if (orva::WaitRetry(pid, &status) < 0) return errno == ECHILD ? 1 : -1;
        return ((status >> 8) & 0xFF) == 0 ? 1 : -1;
    }

    // A detached grandchild is not this process's child and keeps running
    // (the death signal is not given on by fork); every other child ends
    // with the program.
    orva::DieWithParent(parent);
    if (options & OLIBC_PROC_RESET_PRIORITY) ::setpriority(PRIO_PROCESS, 0, 0);
    if (options & OLIBC_PROC_CLEAR_ENV) ClearEnvironmentKeepPath();
    if (options & (OLIBC_PROC_CLOSE_LOCKED | OLIBC_PROC_CLOSE_FDS)) OLIBCFileLockCloseAll();
    if (options & OLIBC_PROC_NULL_STDIO) NullStdio();
    if (options & OLIBC_PROC_CLOSE_FDS) CloseInheritedFds();
    if (options & OLIBC_PROC_DETACH) {
        pid_t grandchild = ::fork();
        if (grandchild < 0) {
            OLIBC_LOG_ERR("Failed to fork(). errno=[%d/%m]", errno);
            ::_exit(255);
        }
        if (grandchild > 0) ::_exit(0);
        ::usleep(1);
    }
    if (options & OLIBC_PROC_NEW_SESSION) ::setsid();
    // Should "/" be unreachable the child keeps its working directory.
    if ((options & OLIBC_PROC_CHDIR_ROOT) && ::chdir("/") != 0) errno = 0;
    return 0;
}

pid_t OLIBCProcForkCloseIO() {
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) {
        OLIBC_LOG_ERR("fork error, errno=%m");
        return -1;
    }
    if (pid == 0) {
        orva::DieWithParent(parent);
        NullStdio();
    }
    return pid;
}
