// Piped children: a program started by path with its standard input or
// output connected to a stream of the caller, and the registry of such
// streams that OLIBCPclose waits through.
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <fcntl.h>
#include <new>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include "internal/child_wait.h"
#include "internal/fork_state.h"
#include "internal/parent_death.h"
#include "internal/scoped.h"
#include "olibc_error.h"
#include "olibc_proc.h"

namespace orva {
// A spin lock word, 0 free and 1 held, outside the anonymous namespace so it has external linkage.
std::atomic<uint32_t> g_popenRegistryLock{0};
}  // namespace orva

namespace {

// One per stream still open, so OLIBCPclose can find the child to wait for.
struct PopenRecord {
    FILE* stream;
    pid_t pid;
    PopenRecord* next;
};

// Newest first; guarded by g_popenRegistryLock.
PopenRecord* g_popenRegistry = nullptr;

// exchange returns the old value, so 0 means this call took the lock; after 65536 failed tries the
// thread yields before spinning again.
void RegistryLock() {
    for (;;) {
        for (int i = 0; i < 65536; ++i) {
            if (orva::g_popenRegistryLock.exchange(1) == 0) return;
        }
        ::sched_yield();
    }
}

void RegistryUnlock() { orva::g_popenRegistryLock.store(0); }

struct PopenMode {
    bool read = false;
    bool write = false;
    bool both = false;      // "B": output and error into the pipe
    bool errOnly = false;   // "E": only error into the pipe
    bool keepCloexec = false;
    bool ownerCredentials = false;
};

// Exactly one of 'r' and 'w' must appear: "rB" passes, "rw" and "" fail; of 'B' and 'E' the later
// wins, and any other letter fails.
bool ParseMode(const char* text, PopenMode* mode) {
    for (const char* p = text; *p != '\0'; ++p) {
        switch (*p) {
            case 'r': mode->read = true; break;
            case 'w': mode->write = true; break;
            case 'B': mode->both = true; mode->errOnly = false; break;
            case 'E': mode->errOnly = true; mode->both = false; break;
            case 'e': mode->keepCloexec = true; break;
            case 'p': mode->ownerCredentials = true; break;
            default: return false;
        }
    }
    return mode->read != mode->write;
}

void ClearCloexec(int fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) < 0) {
        OLIBC_LOG_ERR("fcntl failed, %m");
    }
}

// Puts the child's pipe end on target. The end keeps close-on-exec, so only
// the copies on the standard descriptors survive the exec.
void ConnectPipe(int end, int target) {
    // dup2 onto the same descriptor changes nothing, so close-on-exec must be cleared by hand or
    // the pipe would close at exec.
    if (end == target) {
        ClearCloexec(end);
    } else {
        ::dup2(end, target);
    }
}

// Runs in the child after the fork; never returns.
[[noreturn]] void StartPipedChild(const char* path, char* const argv[], const PopenMode& mode,
                                  int childEnd) {
    bool nullIn = false, nullOut = false, nullErr = false;
    // Reading: input from /dev/null, output to the pipe ("E" sends output to /dev/null and error
    // to the pipe, "B" both to the pipe). Writing: input from the pipe, output and error silenced.
    if (mode.read) {
        nullIn = true;
        if (mode.errOnly) {
            nullOut = true;
        } else {
            ConnectPipe(childEnd, STDOUT_FILENO);
        }
        if (mode.both || mode.errOnly) {
            ConnectPipe(childEnd, STDERR_FILENO);
        } else {
            nullErr = true;
        }
    } else {
        ConnectPipe(childEnd, STDIN_FILENO);
        nullOut = true;
        nullErr = true;
    }

    int devNull = ::open("/dev/null", O_RDWR);
    // When /dev/null opens onto a free standard descriptor it is already in place there, and it is
    // kept open rather than closed.
    if (devNull >= 0) {
        if (nullIn && devNull != STDIN_FILENO) ::dup2(devNull, STDIN_FILENO);
        if (nullOut && devNull != STDOUT_FILENO) ::dup2(devNull, STDOUT_FILENO);
        if (nullErr && devNull != STDERR_FILENO) ::dup2(devNull, STDERR_FILENO);
        if (devNull > 2) ::close(devNull);
    }

    // The streams of other piped children belong to the parent. Only the
    // descriptors are closed: closing the streams would flush the parent's
    // buffered data a second time.
    for (PopenRecord* r = g_popenRegistry; r != nullptr; r = r->next) {
        int fd = ::fileno(r->stream);
        if (fd > 2) ::close(fd);
    }

    // A credential failure ends the child with 127, the same code as a failed exec, which
    // OLIBCPclose then reports in its status.
    if (mode.ownerCredentials && !ResetCredentialsByExecutable(path)) ::_exit(127);
    ::execv(path, argv);
    ::_exit(127);
}

}  // namespace

FILE* OLIBCPopenArgv(const char* path, const char* modeText, char* const argv[]) {
    if (path == nullptr || modeText == nullptr || argv == nullptr) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETERS);
        return nullptr;
    }
    PopenMode mode;
    if (!ParseMode(modeText, &mode)) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETERS);
        return nullptr;
    }

    int fds[2];
    // Both ends start close-on-exec so that programs other threads start do not inherit them;
    // every early return closes them through UniqueFd.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        OLIBC_ERR_SET(OLIBC_ERR_SYSCALL);
        return nullptr;
    }
    orva::UniqueFd callerEnd(mode.read ? fds[0] : fds[1]);
    orva::UniqueFd childEnd(mode.read ? fds[1] : fds[0]);

    orva::UniqueMalloc<PopenRecord> record(
        static_cast<PopenRecord*>(std::calloc(1, sizeof(PopenRecord))));
    if (!record) {
        OLIBC_ERR_SET(OLIBC_ERR_OUT_OF_MEMORY);
        return nullptr;
    }

    // Held across the fork so that the child inherits a consistent registry.
    RegistryLock();
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    record.get()->pid = pid;
    RegistryUnlock();

    if (pid == 0) {
        orva::DieWithParent(parent);
        StartPipedChild(path, argv, mode, childEnd.get());
    }

    // The parent's copy of the child's end must go, or a reading caller never sees end of file
    // after the child exits.
    childEnd.reset();
    if (pid < 0) {
        OLIBC_ERR_SET(OLIBC_ERR_FORK_FAILED);
        return nullptr;
    }

    // Without 'e' the caller's end loses close-on-exec, so programs the caller later starts
    // inherit it.
    if (!mode.keepCloexec) ClearCloexec(callerEnd.get());

    FILE* stream = ::fdopen(callerEnd.get(), mode.read ? "r" : "w");
    if (stream == nullptr) {
        OLIBC_ERR_SET(OLIBC_ERR_OPEN_FAILED);
        return nullptr;
    }
    callerEnd.release();

    record.get()->stream = stream;
    RegistryLock();
    record.get()->next = g_popenRegistry;
    g_popenRegistry = record.release();
    RegistryUnlock();
    return stream;
}

FILE* OLIBCPopen(const char* path, const char* mode, ...) {
    if (path == nullptr || mode == nullptr) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETERS);
        return nullptr;
    }
    va_list ap;
    va_start(ap, mode);
    va_list count;
    va_copy(count, ap);
    size_t n = 0;
    while (va_arg(count, const char*) != nullptr) ++n;
    va_end(count);

    // The argument list must end with a null pointer; n + 2 slots hold the path, the n arguments
    // and calloc's null: ("/bin/ls", "r", "-l", NULL) gives { "/bin/ls", "-l", NULL }.
    orva::UniqueMalloc<char*> argv(static_cast<char**>(std::calloc(n + 2, sizeof(char*))));
    if (!argv) {
        va_end(ap);
        OLIBC_ERR_SET(OLIBC_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    argv.get()[0] = const_cast<char*>(path);
    for (size_t i = 1; i <= n; ++i) argv.get()[i] = const_cast<char*>(va_arg(ap, const char*));
    va_end(ap);

    return OLIBCPopenArgv(path, mode, argv.get());
}

int OLIBCPclose(FILE* stream) {
    if (stream == nullptr) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }

    orva::UniqueMalloc<PopenRecord> record;
    RegistryLock();
    for (PopenRecord** link = &g_popenRegistry; *link != nullptr; link = &(*link)->next) {
        if ((*link)->stream == stream) {
            record.reset(*link);
            *link = record.get()->next;
            break;
        }
    }
    // Unlinking and closing under one hold of the lock keeps a concurrent fork from copying a
    // record whose descriptor is already closed and perhaps reused; closing before the wait gives
    // a reading child end of file so it can exit.
    if (record) std::fclose(stream);
    RegistryUnlock();

    // A stream not found in the registry is left open.
    if (!record) {
        OLIBC_ERR_SET(OLIBC_ERR_PCLOSE);
        return -1;
    }

    int status = 0;
    // ECHILD means the status is no longer there to collect (as with SIGCHLD ignored) and counts
    // as 0; otherwise the raw wait status is returned, 768 for exit code 3.
    if (orva::WaitRetry(record.get()->pid, &status) < 0) {
        if (errno == ECHILD) return 0;
        OLIBC_ERR_SET(OLIBC_ERR_PCLOSE);
        return -1;
    }
    return status;
}
