// Child processes of mkpatch: started with posix_spawnp, waited for.
#include "child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "interrupt.h"

// The parent's environment, passed unchanged to each child by posix_spawnp.
extern char** environ;

namespace mkpatch {

// A child still running when its owner is dropped is killed and then reaped, so it leaves no
// zombie; waitpid is retried only while a signal interrupts it.
Child::~Child() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

bool Child::Start(const std::vector<std::string>& argv, int in, int out, std::string* error, int err) {
    name_ = argv.empty() ? "" : argv[0];
    std::vector<char*> args;
    // posix_spawnp takes char* const[], so the strings' own buffers are lent to it: argv must
    // outlive the call, and the vector ends with the null the call needs.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in >= 0)
        posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (out >= 0)
        posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // With err at -1 no action is added, so the child keeps mkpatch's own standard error.
    if (err >= 0) posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
    // The pipe ends the parent keeps are close-on-exec, so the child holds
    // only its own two.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    // The child starts with no blocked signals and SIGPIPE at its default action, whatever mkpatch
    // masks or ignores, so a child writing to a closed pipe ends instead of seeing EPIPE.
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    int rc = ::posix_spawnp(&pid_, args[0], &actions, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        // posix_spawnp returns the error number rather than setting errno; pid_ is reset so that
        // Wait and the destructor treat the child as never started.
        pid_ = -1;
        *error = "cannot run " + name_ + ": " + std::strerror(rc);
        return false;
    }
    return true;
}

bool Child::Wait(std::string* error) {
    if (pid_ <= 0) {
        *error = name_ + " was not started";
        return false;
    }
    int status = 0;
    pid_t r;
    bool killed = false;
    // Only an interrupted waitpid loops; the first such wake-up after Interrupted() kills the
    // child once, and the loop goes on until it is reaped.
    while ((r = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
        // An interrupted build does not wait for its children's work.
        if (Interrupted() && !killed) {
            ::kill(pid_, SIGKILL);
            killed = true;
        }
    }
    // Whether it was reaped or the wait failed, the pid is dropped so the destructor neither kills
    // nor waits again.
    pid_ = -1;
    if (killed) {
        *error = "interrupted";
        return false;
    }
    if (r < 0) {
        *error = "cannot wait for " + name_ + ": " + std::strerror(errno);
        return false;
    }
    // Exit code 0 is the only success; an end by signal is reported with the signal's number.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
    if (WIFEXITED(status))
        *error = name_ + " ended with exit code " + std::to_string(WEXITSTATUS(status));
    else
        *error = name_ + " was killed by signal " + std::to_string(WTERMSIG(status));
    return false;
}

}  // namespace mkpatch
