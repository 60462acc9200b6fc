// Every record that a run writes into the progress file, in order. The file
// is replaced by a FIFO for the run; a recorder process inside the appliance
// reads each record from it into "/tmp/progress.log" until an end marker,
// so no record is missed whatever the timing.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "sandbox/appliance.h"

namespace progress_test {

constexpr const char* kProgressFile = "/tmp/update.progress";
constexpr const char* kProgressLog = "/tmp/progress.log";

using Records = std::vector<std::pair<char, int>>;

// Called in the recorder process with each record once it is logged.
using RecordHook = std::function<void(char letter, int value)>;

// Recorder process: reads "%c:%d:" and six blanks per record until the end
// marker 'E'. A malformed record is logged as such.
[[noreturn]] inline void RecordProgress(int ready, RecordHook onRecord) {
    const int fd = ::open(kProgressFile, O_RDWR | O_CLOEXEC);
    FILE* log = std::fopen(kProgressLog, "we");
    if (fd < 0 || log == nullptr) ::_exit(1);
    // Records written while no reader holds the FIFO would be lost.
    (void)!::write(ready, "r", 1);
    ::close(ready);
    std::string buf;
    char chunk[256];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof(chunk));
        if (n <= 0) ::_exit(2);
        buf.append(chunk, static_cast<size_t>(n));
        for (;;) {
            const size_t second = buf.size() > 2 ? buf.find(':', 2) : std::string::npos;
            if (second == std::string::npos || buf.size() < second + 7) break;
            const char letter = buf[0];
            const int value = std::atoi(buf.substr(2, second - 2).c_str());
            const bool wellFormed = buf[1] == ':' && buf.compare(second + 1, 6, "      ") == 0;
            buf.erase(0, second + 7);
            if (letter == 'E') {
                std::fclose(log);
                ::_exit(0);
            }
            std::fprintf(log, "%c %d%s\n", letter, value, wellFormed ? "" : " malformed");
            std::fflush(log);
            if (onRecord) onRecord(letter, value);
        }
    }
}

// Runs body (in the appliance child) with the progress file recorded, and
// onRecord, when given, called by the recorder with each record. Returns
// body's result, or 200 and up when the recording itself failed.
inline int WithRecorder(const std::function<int()>& body, RecordHook onRecord = nullptr) {
    ::unlink(kProgressFile);
    ::unlink(kProgressLog);
    if (::mkfifo(kProgressFile, 0644) != 0) return 200;
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return 202;
    const pid_t recorder = ::fork();
    if (recorder < 0) return 203;
    if (recorder == 0) {
        // Should the run die before its end marker, the recorder goes with
        // it instead of keeping the appliance call waiting.
        const pid_t parent = ::getppid();
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(3);
        ::close(ready[0]);
        RecordProgress(ready[1], std::move(onRecord));
    }
    ::close(ready[1]);
    char byte = 0;
    const bool started = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    const int result = started ? body() : 204;

    const int fd = ::open(kProgressFile, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        (void)!::write(fd, "E:0:      ", 10);
        ::close(fd);
    }
    int status = 0;
    ::waitpid(recorder, &status, 0);
    ::unlink(kProgressFile);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 201;
    return result;
}

// Runs the program at exe with argv (argv[0] as the program sees it) in cwd,
// standard output and error into "/tmp/updater.out"; its exit code, or 128
// plus the signal.
inline int Exec(const std::string& exe, const std::vector<std::string>& argv, const std::string& cwd) {
    const pid_t child = ::fork();
    if (child < 0) return 205;
    if (child == 0) {
        const int out = ::open("/tmp/updater.out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        if (::chdir(cwd.c_str()) != 0) ::_exit(206);
        std::vector<char*> args;
        for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        ::execv(exe.c_str(), args.data());
        ::_exit(207);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return 208;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The records of the last recorded run.
inline Records ReadRecords(sandbox::Appliance& a) {
    Records out;
    if (!a.Exists(kProgressLog)) return out;
    std::istringstream in(a.ReadFile(kProgressLog));
    std::string line;
    while (std::getline(in, line)) {
        char letter = 0;
        int value = 0;
        char extra[32] = {};
        const int n = std::sscanf(line.c_str(), "%c %d %31s", &letter, &value, extra);
        EXPECT_EQ(n, 2) << "malformed record: " << line;
        out.emplace_back(letter, value);
    }
    return out;
}

inline std::string Show(const Records& records) {
    std::string s;
    for (const auto& [letter, value] : records) s += std::string(1, letter) + std::to_string(value) + " ";
    return s;
}

}  // namespace progress_test
