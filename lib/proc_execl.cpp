// Running a program by path with an argument list and waiting for its exit
// code.
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

#include "internal/child_wait.h"
#include "internal/scoped.h"
#include "olibc_error.h"
#include "olibc_proc.h"

namespace {

// Builds { path, args..., null } from a null-terminated variadic list. The
// strings are not copied.
char** BuildArgv(const char* path, va_list ap) {
    va_list count;
    va_copy(count, ap);
    size_t n = 0;
    while (va_arg(count, const char*) != nullptr) ++n;
    va_end(count);

    auto** argv = static_cast<char**>(std::calloc(n + 2, sizeof(char*)));
    if (argv == nullptr) return nullptr;
    argv[0] = const_cast<char*>(path);
    for (size_t i = 1; i <= n; ++i) argv[i] = const_cast<char*>(va_arg(ap, const char*));
    return argv;
}

// While it lives, SIGCHLD does not carry SA_NOCLDWAIT, so that the status of
// a child can be collected; the flag is put back afterwards.
class ChildStatusCollectable {
public:
    ChildStatusCollectable() {
        struct sigaction sa {};
        if (::sigaction(SIGCHLD, nullptr, &sa) != 0) return;
        if (!(sa.sa_flags & SA_NOCLDWAIT)) return;
        sa.sa_flags &= ~SA_NOCLDWAIT;
        if (::sigaction(SIGCHLD, &sa, nullptr) == 0) cleared_ = true;
    }
    ~ChildStatusCollectable() {
        if (!cleared_) return;
        struct sigaction sa {};
        if (::sigaction(SIGCHLD, nullptr, &sa) != 0) return;
        sa.sa_flags |= SA_NOCLDWAIT;
        ::sigaction(SIGCHLD, &sa, nullptr);
    }
    ChildStatusCollectable(const ChildStatusCollectable&) = delete;
    ChildStatusCollectable& operator=(const ChildStatusCollectable&) = delete;

private:
    bool cleared_ = false;
};

int ExecWait(const char* path, uint32_t options, char* const* argv) {
    ChildStatusCollectable collectable;

    pid_t pid = OLIBCProcFork(options);
    if (pid == 0) {
        if (!(options & OLIBC_PROC_OWNER_CREDENTIALS) || ResetCredentialsByExecutable(path)) {
            ::execv(path, argv);
        }
        // No exit handlers and no flushing of the parent's buffers.
        ::_exit(255);
    }
    if (pid < 0) return -1;
    // A detached program runs as a grandchild that nobody waits for.
    if (options & OLIBC_PROC_DETACH) return 0;

    int status = 0;
    if (orva::WaitRetry(pid, &status) < 0) return errno == ECHILD ? 0 : -1;
    if (WIFSIGNALED(status)) return -1;
    return WEXITSTATUS(status);
}

}  // namespace

int OLIBCExecl(const char* path, uint32_t options, ...) {
    va_list ap;
    va_start(ap, options);
    orva::UniqueMalloc<char*> argv(BuildArgv(path, ap));
    va_end(ap);

    int result = argv ? ExecWait(path, options, argv.get()) : -1;
    if (result < 0) {
        OLIBC_ERR_SET(OLIBC_ERR_EXEC_FAILED);
        return -1;
    }
    return result;
}

int OLIBCExec(const char* path, const char* arg1, const char* arg2, const char* arg3,
              const char* arg4) {
    return OLIBCExecl(path, OLIBC_PROC_EXEC_DEFAULT, arg1, arg2, arg3, arg4,
                      static_cast<const char*>(nullptr));
}
