// The link of a fleet member: a token bucket on its loopback, and cuts that
// take the loopback down and bring it back, timed by a process inside the
// member.
#include "link.h"

#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "internal.h"

namespace sandbox::internal {
namespace {

// The name of the timer processes inside a member (ps shows it).
constexpr const char* kTimerName = "gxm-link";
constexpr const char* kTxBytes = "/sys/class/net/lo/statistics/tx_bytes";
constexpr const char* kFlags = "/sys/class/net/lo/flags";
// A frame of the shaped link: an Ethernet MTU and its header.
constexpr int kMtu = 1500;
constexpr double kFrame = kMtu + 14;

// The following run inside the member, in a child of Call or in a timer
// process: system calls only, nothing allocated.

bool SetLoopbackUp(bool up) {
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    struct ifreq ifr {};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    if (ok) {
        if (up) ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
        else ifr.ifr_flags = static_cast<short>(ifr.ifr_flags & ~IFF_UP);
        ok = ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    }
    ::close(s);
    return ok;
}

// A decimal counter file read from its start; 0 when unreadable.
uint64_t ReadCounter(int fd) {
    char buf[32];
    const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    if (n <= 0) return 0;
    buf[n] = '\0';
    return std::strtoull(buf, nullptr, 10);
}

// The process a name in /proc stands for; 0 when the name is not a
// process number.
pid_t ProcessOf(const char* name) {
    if (name[0] < '1' || name[0] > '9') return 0;
    int pid = 0;
    for (const char* c = name; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9' || pid > (INT_MAX - 9) / 10) return 0;
        pid = pid * 10 + (*c - '0');
    }
    return static_cast<pid_t>(pid);
}

bool IsTimer(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/comm", static_cast<int>(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char comm[32] = {};
    const ssize_t n = ::read(fd, comm, sizeof comm - 1);
    ::close(fd);
    const size_t len = std::strlen(kTimerName);
    return n == static_cast<ssize_t>(len + 1) && std::strncmp(comm, kTimerName, len) == 0;
}

// Gone or a zombie that the member's first process has not reaped yet.
bool Ended(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    char stat[256] = {};
    const ssize_t n = ::read(fd, stat, sizeof stat - 1);
    ::close(fd);
    const char* close = n > 0 ? std::strrchr(stat, ')') : nullptr;
    return !close || close[1] == '\0' || close[2] == 'Z' || close[2] == 'X';
}

void SleepMs(long ms) {
    struct timespec t {ms / 1000, (ms % 1000) * 1000000L};
    while (::nanosleep(&t, &t) < 0 && errno == EINTR) {
    }
}

// Kills every timer of the member and waits until none can act any more.
void StopTimers() {
    pid_t killed[64];
    int count = 0;
    DIR* proc = ::opendir("/proc");
    if (!proc) return;
    while (struct dirent* e = ::readdir(proc)) {
        const pid_t pid = ProcessOf(e->d_name);
        if (pid == 0 || !IsTimer(pid)) continue;
        if (::kill(pid, SIGKILL) == 0 && count < 64) killed[count++] = pid;
    }
    ::closedir(proc);
    for (int i = 0; i < count; ++i)
        for (int tries = 0; tries < 1000 && !Ended(killed[i]); ++tries) SleepMs(1);
}

// The timer: waits for the byte count (when end_bytes is not 0), takes the
// loopback down, and after seconds (when not 0) brings it up again.
[[noreturn]] void TimerMain(uint64_t end_bytes, int seconds) {
    ::setsid();
    ::prctl(PR_SET_NAME, kTimerName, 0, 0, 0);
    ::close_range(0, ~0U, 0);
    const int null = ::open("/dev/null", O_RDWR);  // 0, then 1 and 2
    if (null == 0) {
        ::dup2(0, 1);
        ::dup2(0, 2);
    }
    if (end_bytes != 0) {
        const int counter = ::open(kTxBytes, O_RDONLY | O_CLOEXEC);
        if (counter < 0) ::_exit(1);
        while (ReadCounter(counter) < end_bytes) SleepMs(1);
        ::close(counter);
        if (!SetLoopbackUp(false)) ::_exit(1);
    }
    if (seconds > 0) {
        struct timespec until {};
        ::clock_gettime(CLOCK_MONOTONIC, &until);
        until.tv_sec += seconds;
        while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
        }
        if (!SetLoopbackUp(true)) ::_exit(1);
    }
    ::_exit(0);
}

// Starts a timer process in the member (from a child of Call); false when
// the fork failed.
bool StartTimer(uint64_t end_bytes, int seconds) {
    const pid_t pid = ::fork();
    if (pid == 0) TimerMain(end_bytes, seconds);
    if (pid < 0) return false;
    // Not back before the timer has its name: a LinkUp or a new cut right
    // after this finds it by that name (a busy machine may run the child
    // late), and a timer it missed would cut the link after all.
    for (int tries = 0; tries < 10000 && !IsTimer(pid) && !Ended(pid); ++tries) SleepMs(1);
    return true;
}

}  // namespace

double LinkRateBytes(const std::string& rate) {
    // tc's units: bits per second, or bytes per second ("Bps"), with decimal
    // (k, m, g, t) or binary (ki, mi, gi, ti) prefixes, in any case.
    struct Unit {
        const char* name;
        double bits;
    };
    static const Unit kUnits[] = {
        {"", 1},          {"bit", 1},           {"kbit", 1e3},          {"mbit", 1e6},
        {"gbit", 1e9},    {"tbit", 1e12},       {"kibit", 1024.0},      {"mibit", 1048576.0},
        {"gibit", 1073741824.0}, {"tibit", 1099511627776.0}, {"bps", 8}, {"kbps", 8e3},
        {"mbps", 8e6},    {"gbps", 8e9},        {"tbps", 8e12},         {"kibps", 8192.0},
        {"mibps", 8388608.0}, {"gibps", 8589934592.0}, {"tibps", 8796093022208.0},
    };
    const char* text = rate.c_str();
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text, &end);
    if (rate.empty() || end == text || errno != 0 || !(value > 0) || text[0] == '-' || text[0] == '+' ||
        text[0] == ' ')
        Fail("a link rate as tc takes it (\"2mbit\", \"500kbit\"): " + Quote(rate));
    for (const Unit& u : kUnits) {
        if (::strcasecmp(end, u.name) != 0) continue;
        const double bytes = value * u.bits / 8;
        if (bytes < 8 || bytes > 1e12) Fail("a link rate from 64bit to 8tbit: " + Quote(rate));
        return bytes;
    }
    Fail("a link rate as tc takes it (\"2mbit\", \"500kbit\"): " + Quote(rate));
}

std::vector<std::string> LinkShapeCommand(const std::string& rate) {
    const double bytes = LinkRateBytes(rate);
    // 10 ms at the rate, at least two frames.
    const auto burst = static_cast<long long>(std::max(2 * kFrame, bytes / 100));
    // One TCP connection keeps up to two 64 KiB segments queued: room for
    // several, and for a quarter second at the rate.
    const auto limit = static_cast<long long>(std::max(256.0 * 1024, bytes / 4));
    return {"tc",    "qdisc", "replace", "dev",   "lo",    "root",
            "tbf",   "rate",  rate,      "burst", std::to_string(burst), "limit", std::to_string(limit)};
}

void ShapeLink(Appliance& a, const std::string& rate) {
    const std::vector<std::string> tc = LinkShapeCommand(rate);
    Result r = a.Run({"ip", "link", "set", "dev", "lo", "mtu", std::to_string(kMtu)});
    if (!r.exited || r.exit_code != 0) Fail("ip link set dev lo mtu: " + r.err);
    r = a.Run(tc);
    if (!r.exited || r.exit_code != 0) Fail("tc qdisc replace dev lo root tbf rate " + rate + ": " + r.err);
}

void CutLink(Appliance& a, uint64_t after_bytes, int seconds) {
    if (seconds < 0) Fail("a cut of " + std::to_string(seconds) + " s");
    const int rc = a.Call([&] {
        StopTimers();
        if (after_bytes == 0) {
            if (!SetLoopbackUp(false)) return 1;
            return seconds == 0 || StartTimer(0, seconds) ? 0 : 2;
        }
        const int counter = ::open(kTxBytes, O_RDONLY | O_CLOEXEC);
        if (counter < 0) return 3;
        const uint64_t end = ReadCounter(counter) + after_bytes;
        ::close(counter);
        return StartTimer(end, seconds) ? 0 : 2;
    });
    if (rc == 1) Fail("could not take the member's loopback down");
    if (rc == 3) Fail(std::string("could not read ") + kTxBytes + " in the member");
    if (rc != 0) Fail("could not start the link timer in the member");
}

void LinkUp(Appliance& a) {
    const int rc = a.Call([] {
        StopTimers();
        return SetLoopbackUp(true) ? 0 : 1;
    });
    if (rc != 0) Fail("could not bring the member's loopback up");
}

bool LinkDown(Appliance& a) {
    const unsigned long flags = std::strtoul(a.ReadFile(kFlags).c_str(), nullptr, 16);
    return (flags & IFF_UP) == 0;
}

uint64_t LinkBytes(Appliance& a) { return std::strtoull(a.ReadFile(kTxBytes).c_str(), nullptr, 10); }

}  // namespace sandbox::internal
