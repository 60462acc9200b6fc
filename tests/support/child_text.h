// A test's child process reports back as text through a pipe: the writing
// and reading ends of that, and a runner of a body inside the appliance
// sandbox that also fails on memory the body leaked.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "sandbox/appliance.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace orva::test {

// Writes text to fd until it is all written or a write fails.
inline void WriteText(int fd, const std::string& text) {
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n <= 0) break;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

// Everything read from fd until its end.
inline std::string ReadText(int fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
}

// Runs body in a process inside the appliance and returns the text it made.
// The child leaves with _exit, past the leak check at exit, so the check runs
// there after body: memory the code forgets to free adds " [leak]". A child
// that did not end with 0 adds " [exit N]".
inline std::string InAppliance(sandbox::Appliance& a, const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
    const int rc = a.Call([&]() {
        std::string text = body();
#if defined(__SANITIZE_ADDRESS__)
        if (__lsan_do_recoverable_leak_check() != 0) text += " [leak]";
#endif
        WriteText(fds[1], text);
        return 0;
    });
    ::close(fds[1]);
    std::string out = ReadText(fds[0]);
    ::close(fds[0]);
    if (rc != 0) out += " [exit " + std::to_string(rc) + "]";
    return out;
}

}  // namespace orva::test
