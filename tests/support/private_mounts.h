// Runs a piece of a test in a forked child that has a mount namespace of its
// own, with "/" made recursively private: whatever the child mounts is gone
// when it ends, however it ends, and never reaches the host.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "support/child_text.h"

namespace orva::test {

// Same as RunInPrivateMounts, without the namespace: for a child that only
// changes its own credentials or process state.
inline std::string RunInChild(const std::function<std::string()>& body, bool privateMounts = false) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return std::string("fork: ") + std::strerror(errno);
    }
    if (pid == 0) {
        ::close(fds[0]);
        std::string result;
        if (privateMounts && (::unshare(CLONE_NEWNS) != 0 ||
                              ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)) {
            result = std::string("private mount namespace: ") + std::strerror(errno);
        } else {
            result = body();
        }
        WriteText(fds[1], result);
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out = ReadText(fds[0]);
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return out + " [child ended abnormally, status " + std::to_string(status) + "]";
    }
    return out;
}

// body returns "" when all its checks passed, else a description of the
// failure; the result is what the child reported.
inline std::string RunInPrivateMounts(const std::function<std::string()>& body) {
    return RunInChild(body, true);
}

}  // namespace orva::test
