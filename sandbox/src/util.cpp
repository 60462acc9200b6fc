// Small helpers shared by the sandbox sources: the control channel, errors,
// whole-descriptor reads and writes.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "internal.h"

namespace sandbox::internal {

// Every sandbox error is thrown as a std::runtime_error whose text starts with "sandbox: ".
void Fail(const std::string& what) { throw std::runtime_error("sandbox: " + what); }

// Reads errno at the time of the call, so callers must keep errno from being overwritten after the
// failing call.
void FailErrno(const std::string& what) { Fail(what + ": " + std::strerror(errno)); }

std::string Quote(std::string_view s) { return "\"" + std::string(s) + "\""; }

// Reads until end of file and retries reads that EINTR interrupts; on any other error, what was
// read so far stays in out.
bool ReadAll(int fd, std::string* out) {
    char buf[65536];
    for (;;) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r == 0) return true;
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        out->append(buf, static_cast<size_t>(r));
    }
}

std::string HostRead(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) FailErrno("open " + path);
    std::string s;
    bool ok = ReadAll(fd, &s);
    ::close(fd);
    if (!ok) FailErrno("read " + path);
    return s;
}

// Loops over short writes and EINTR until all bytes are written.
bool WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t w = ::write(fd, data.data(), data.size());
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(w));
    }
    return true;
}

namespace {

// An end of file before n bytes have arrived counts as a failure, just like a read error.
bool ReadExact(int fd, char* p, size_t n) {
    while (n > 0) {
        ssize_t r = ::read(fd, p, n);
        if (r == 0) return false;
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

}  // namespace

// Sends the line with a newline (an empty line sends nothing and only waits for an answer). The
// answer is "ok <len>" or "err <len>", a newline, then len bytes: "ok 5\nhello" returns "hello",
// and an err payload becomes the thrown text.
std::string Request(int control_fd, std::string_view line) {
    if (!line.empty() && !WriteAll(control_fd, std::string(line) + "\n"))
        FailErrno("the appliance's first process is gone");
    std::string head;
    char c;
    while (ReadExact(control_fd, &c, 1) && c != '\n') head += c;
    if (c != '\n') Fail("the appliance's first process ended (request " + Quote(line) + ")");
    bool ok = head.rfind("ok ", 0) == 0;
    if (!ok && head.rfind("err ", 0) != 0) Fail("bad answer from the appliance: " + head);
    size_t len = std::stoul(head.substr(ok ? 3 : 4));
    std::string payload(len, '\0');
    if (len && !ReadExact(control_fd, payload.data(), len)) Fail("short answer from the appliance");
    if (!ok) Fail(payload);
    return payload;
}

}  // namespace sandbox::internal
