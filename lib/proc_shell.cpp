// Whole command lines run through the system's shell, with everything the
// command starts ended when the program dies while it runs.
//
// A line that the shell would only split into words (one program by its
// path or by a name the shell finds along PATH, its arguments, at most one
// output file) runs without the shell: the program is started directly, by
// the file the shell would start, with the words as its arguments,
// its output file opened as the shell opens it, with the environment the
// shell would hand it. It ends with the program like every other child of
// ours. The wait status is the one the shell gives for such a line (which
// the shell runs in a child of its own and waits for).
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
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "internal/child_wait.h"
#include "internal/parent_death.h"
#include "internal/scoped.h"
#include "internal/shell_words.h"
#include "olibc_proc.h"

extern char** environ;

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

// Whether SIGCHLD is set so that a child's status stays to be collected.
bool ChildStatusKept() {
    struct sigaction sa {};
    if (::sigaction(SIGCHLD, nullptr, &sa) != 0) return false;
    return sa.sa_handler != SIG_IGN && !(sa.sa_flags & SA_NOCLDWAIT);
}

bool VariableName(std::string_view name) {
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
    for (char c : name)
        if (!(c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')))
            return false;
    return true;
}

// The environment the shell hands a command: ours, with "PWD" kept when it
// names the working directory by an absolute path and set to the working
// directory's path otherwise. False when the shell would change more than
// that (entries it drops or merges), or the working directory has no path.
bool ShellEnvironment(std::vector<std::string>* env) {
    std::vector<std::string_view> names;
    const char* pwd = nullptr;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const char* eq = std::strchr(*e, '=');
        if (eq == nullptr) return false;
        const std::string_view name(*e, static_cast<size_t>(eq - *e));
        if (!VariableName(name)) return false;
        for (std::string_view seen : names)
            if (seen == name) return false;
        names.push_back(name);
        if (name == "PWD")
            pwd = eq + 1;
        else
            env->emplace_back(*e);
    }
    struct stat named {};
    struct stat here {};
    if (pwd == nullptr || pwd[0] != '/' || ::stat(pwd, &named) != 0 || ::stat(".", &here) != 0 ||
        named.st_dev != here.st_dev || named.st_ino != here.st_ino) {
        char cwd[4096];
        if (::getcwd(cwd, sizeof(cwd)) == nullptr) return false;
        env->push_back(std::string("PWD=") + cwd);
    } else {
        env->push_back(std::string("PWD=") + pwd);
    }
    return true;
}

// Exit status the shell gives when it cannot start a program.
int ExecFailureStatus(int error) {
    switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
    case ENAMETOOLONG:
        return 127;
    default:
        return 126;
    }
}

[[noreturn]] void StartDirect(const orva::ShellWords& words, const char* file, char** argv,
                              char** envp, pid_t program) {
    // As the keeper would: a group of its own, SIGCHLD and the signal mask
    // as the shell leaves them to its commands.
    ::setpgid(0, 0);
    ::signal(SIGCHLD, SIG_DFL);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    orva::DieWithParent(program);

    if (words.redirected) {
        const int flags = O_WRONLY | O_CREAT | (words.append ? O_APPEND : O_TRUNC);
        const int fd = ::open(words.target.c_str(), flags, 0666);
        if (fd < 0) {
            ::dprintf(2, "sh: cannot create %s: %s\n", words.target.c_str(), std::strerror(errno));
            ::_exit(2);
        }
        if (fd != 1) {
            ::dup2(fd, 1);
            ::close(fd);
        }
    }
    // argv[-1] is a free slot: a file the kernel cannot start is a script
    // that the shell runs itself, as "/bin/sh file arguments...".
    ::execve(file, argv, envp);
    int error = errno;
    if (error == ENOEXEC) {
        argv[-1] = const_cast<char*>(kShell);
        argv[0] = const_cast<char*>(file);
        ::execve(kShell, argv - 1, envp);
    }
    ::dprintf(2, "sh: %s: %s\n", argv[0], std::strerror(error));
    ::_exit(ExecFailureStatus(error));
}

// Runs a split line without the shell. The raw wait status, or -1 when the
// program's process cannot be made or waited for.
int RunDirect(const orva::ShellWords& words, const std::string& file, std::vector<std::string>& env) {
    std::vector<char*> argv;
    argv.reserve(words.argv.size() + 2);
    argv.push_back(nullptr);
    for (const std::string& word : words.argv) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    for (std::string& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);

    const pid_t program = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) StartDirect(words, file.c_str(), argv.data() + 1, envp.data(), program);
    int status = 0;
    if (orva::WaitRetry(child, &status) != child) return -1;
    // The shell reports a command ended by a signal as its exit status
    // 128 + the signal.
    if (WIFSIGNALED(status)) return (128 + WTERMSIG(status)) << 8;
    return status;
}

}  // namespace

int OLIBCShellRun(const char* command) {
    if (command == nullptr) return -1;
    orva::ShellWords words;
    std::vector<std::string> env;
    if (orva::SplitShellWords(command, &words) && ChildStatusKept()) {
        const std::string file =
            words.searched ? orva::FindProgramAlongPath(words.argv[0]) : words.argv[0];
        if (!file.empty() && ShellEnvironment(&env)) return RunDirect(words, file, env);
    }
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
