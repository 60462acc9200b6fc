// Whole command lines run through the system's shell, with everything the
// command starts ended when the program dies while it runs.
//
// Each command gets a keeper: a child in a process group of its own that
// starts "/bin/sh -c command", waits for it and hands its wait status back
// through a pipe. When the program dies, the kernel signals the keeper, which
// kills its whole group: the shell and whatever the shell started and waits
// for (the shell forks for a command with a redirection, so the command is
// the shell's child, not ours). A command that ends normally leaves behind
// only what it put outside the group on purpose (a daemon that starts its own
// session), and that is not touched.
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "internal/child_wait.h"
#include "internal/parent_death.h"
#include "internal/scoped.h"
#include "olibc_proc.h"

namespace {

constexpr const char* kShell = "/bin/sh";
constexpr int kExecFailed = 127;

void KillGroup(int) { ::kill(0, SIGKILL); }

[[noreturn]] void Keeper(const char* command, pid_t program, int statusOut) {
    ::setpgid(0, 0);
    struct sigaction sa {};
    sa.sa_handler = KillGroup;
    ::sigemptyset(&sa.sa_mask);
    ::sigaction(SIGTERM, &sa, nullptr);
    // The shell's status must be there to collect, and the shell waits for
    // its own commands: an ignored SIGCHLD would take both away.
    ::signal(SIGCHLD, SIG_DFL);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    orva::DieWithParent(program, SIGTERM);

    const pid_t keeper = ::getpid();
    const pid_t shell = ::fork();
    if (shell < 0) ::_exit(kExecFailed);
    if (shell == 0) {
        ::signal(SIGTERM, SIG_DFL);
        orva::DieWithParent(keeper);
        ::execl(kShell, "sh", "-c", command, static_cast<char*>(nullptr));
        ::_exit(kExecFailed);
    }
    int status = 0;
    if (orva::WaitRetry(shell, &status) != shell) ::_exit(kExecFailed);
    ssize_t n;
    do {
        n = ::write(statusOut, &status, sizeof(status));
    } while (n < 0 && errno == EINTR);
    ::_exit(0);
}

}  // namespace

int OLIBCShellRun(const char* command) {
    if (command == nullptr) return -1;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    orva::UniqueFd statusIn(fds[0]);
    orva::UniqueFd statusOut(fds[1]);

    const pid_t program = ::getpid();
    const pid_t keeper = ::fork();
    if (keeper < 0) return -1;
    if (keeper == 0) Keeper(command, program, statusOut.get());
    statusOut.reset();

    int status = 0;
    size_t got = 0;
    while (got < sizeof(status)) {
        const ssize_t n = ::read(statusIn.get(), reinterpret_cast<char*>(&status) + got,
                                 sizeof(status) - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    // The keeper's own status says nothing about the command; where SIGCHLD
    // is ignored it is not even there to collect.
    int keeperStatus = 0;
    orva::WaitRetry(keeper, &keeperStatus);
    return got == sizeof(status) ? status : -1;
}
