// Work shared out among forked worker processes that run side by side, each
// handing its findings back to the test through a pipe. A worker dies with
// the test (a test ended by its timeout leaves none running on the host).
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace orva::test {

// Hands one record from a worker to the test.
using Emit = std::function<void(const std::string&)>;

// Runs body(w, emit) in workers processes, w from 0 to workers - 1, and
// returns every record they emitted, worker by worker, in order. A worker
// that does not end normally adds "a worker died".
inline std::vector<std::string> InWorkers(int workers, const std::function<void(int, const Emit&)>& body) {
    std::vector<std::pair<pid_t, int>> running;
    std::fflush(nullptr);  // nothing buffered is printed twice
    const pid_t test = ::getpid();
    std::vector<std::string> records;
    for (int w = 0; w < workers; ++w) {
        int fds[2];
        if (::pipe(fds) != 0) {
            records.push_back("pipe failed");
            break;
        }
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != test) ::_exit(1);
            ::close(fds[0]);
            FILE* out = ::fdopen(fds[1], "w");
            int code = 0;
            const Emit emit = [out](const std::string& record) {
                std::fprintf(out, "%s\x1e", record.c_str());
                std::fflush(out);
            };
            try {
                body(w, emit);
            } catch (const std::exception& e) {
                emit(std::string("worker: ") + e.what());
                code = 1;
            }
            std::fclose(out);
            ::_exit(code);
        }
        ::close(fds[1]);
        if (pid < 0) {
            ::close(fds[0]);
            records.push_back("fork failed");
            break;
        }
        running.emplace_back(pid, fds[0]);
    }
    for (auto [pid, fd] : running) {
        std::string text;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
        ::close(fd);
        for (size_t at = 0, end; (end = text.find('\x1e', at)) != std::string::npos; at = end + 1)
            records.push_back(text.substr(at, end - at));
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) records.push_back("a worker died");
    }
    return records;
}

}  // namespace orva::test
