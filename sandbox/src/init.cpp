// The appliance's first process: namespace and file system setup, then a
// small event loop that collects system log records and install-flag bytes,
// attaches loop devices on request, reaps orphans, reboots the appliance
// when asked (SIGINT from the fake reboot tools, or the harness), and ends
// (taking the whole appliance with it) when the harness goes away.
#include <fcntl.h>
#include <linux/loop.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "internal.h"
#include "internal/scoped.h"

namespace sandbox::internal {
namespace {

constexpr const char* kSetupDir = "/tmp/.orva-sandbox";  // private tmpfs, before pivot
constexpr const char* kNewRoot = "/tmp/.orva-sandbox/root";

struct SetupError {
    std::string text;
};

[[noreturn]] void SetupFail(const std::string& what) {
    throw SetupError{what + ": " + std::strerror(errno)};
}

void Check(int rc, const std::string& what) {
    if (rc < 0) SetupFail(what);
}

void MountOrFail(const char* src, const std::string& target, const char* type, unsigned long flags,
                 const char* data) {
    Check(::mount(src, target.c_str(), type, flags, data), "mount " + std::string(type) + " on " + target);
}

void MkdirP(const std::string& path, mode_t mode = 0755) {
    std::string cur;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        cur = path.substr(0, pos);
        if (cur.empty()) continue;
        if (::mkdir(cur.c_str(), mode) < 0 && errno != EEXIST) SetupFail("mkdir " + cur);
    }
}

void WriteText(const std::string& path, const std::string& text, mode_t mode = 0644) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) SetupFail("create " + path);
    bool ok = WriteAll(fd, text);
    ::close(fd);
    if (!ok) SetupFail("write " + path);
}

std::string ReadText(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string s;
    ReadAll(fd, &s);
    ::close(fd);
    return s;
}

void MakeNode(const std::string& path, mode_t mode, unsigned maj, unsigned min) {
    Check(::mknod(path.c_str(), mode, makedev(maj, min)), "mknod " + path);
    Check(::chmod(path.c_str(), mode & 07777), "chmod " + path);
}

void BringUpLoopback() {
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) SetupFail("socket for lo");
    struct ifreq ifr {};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (::ioctl(s, SIOCGIFFLAGS, &ifr) < 0) {
        ::close(s);
        SetupFail("SIOCGIFFLAGS lo");
    }
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    int rc = ::ioctl(s, SIOCSIFFLAGS, &ifr);
    ::close(s);
    Check(rc, "SIOCSIFFLAGS lo");
}

// Kernel entries the host offers that ordinary programs read; they are kept
// as plain copies under the appliance's own /proc/sys/kernel.
const char* const kCopiedKernelEntries[] = {
    "ostype", "osrelease", "version", "pid_max", "cap_last_cap", "ngroups_max", "threads-max",
    "random/uuid", "random/entropy_avail", "random/poolsize",
};

// Builds the appliance root and pivots into it. Returns the loop-control fd.
int BuildRoot(const Options& options) {
    Check(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), "make / private");
    Check(::sethostname(options.hostname.data(), options.hostname.size()), "sethostname");

    // Upper and work directories of the overlay live on a private tmpfs.
    MountOrFail("orva-sandbox", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700");
    MkdirP(std::string(kSetupDir) + "/upper");
    MkdirP(std::string(kSetupDir) + "/work");
    MkdirP(kNewRoot);
    std::string data = std::string("lowerdir=/,upperdir=") + kSetupDir + "/upper,workdir=" + kSetupDir + "/work";
    MountOrFail("overlay", kNewRoot, "overlay", 0, data.c_str());

    int loop_control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);  // may be absent

    const std::string root = kNewRoot;
    MountOrFail("proc", root + "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);
    MountOrFail("sysfs", root + "/sys", "sysfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);

    // Kernel entries: keep a few host values, then hide the rest.
    std::vector<std::pair<std::string, std::string>> kept;
    for (const char* name : kCopiedKernelEntries)
        kept.emplace_back(name, ReadText(root + "/proc/sys/kernel/" + name));
    MountOrFail("orva-kernel", root + "/proc/sys/kernel", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0755");
    MkdirP(root + "/proc/sys/kernel/random");
    for (auto& [name, value] : kept) WriteText(root + "/proc/sys/kernel/" + name, value);
    // Each appliance has a boot id of its own, a new one at every boot.
    WriteText(root + kBootIdEntry, NewBootId() + "\n");
    WriteText(root + "/proc/sys/kernel/hostname", options.hostname + "\n");

    // /dev with the usual character devices.
    MountOrFail("orva-dev", root + "/dev", "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755");
    const std::string dev = root + "/dev";
    MakeNode(dev + "/null", S_IFCHR | 0666, 1, 3);
    MakeNode(dev + "/zero", S_IFCHR | 0666, 1, 5);
    MakeNode(dev + "/full", S_IFCHR | 0666, 1, 7);
    MakeNode(dev + "/random", S_IFCHR | 0666, 1, 8);
    MakeNode(dev + "/urandom", S_IFCHR | 0666, 1, 9);
    MakeNode(dev + "/tty", S_IFCHR | 0666, 5, 0);
    MkdirP(dev + "/shm");
    MountOrFail("shm", dev + "/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
    MkdirP(dev + "/pts");
    MountOrFail("devpts", dev + "/pts", "devpts", MS_NOSUID | MS_NOEXEC, "newinstance,ptmxmode=0666,mode=0620");
    Check(::symlink("pts/ptmx", (dev + "/ptmx").c_str()), "symlink ptmx");
    Check(::symlink("/proc/self/fd", (dev + "/fd").c_str()), "symlink fd");
    Check(::symlink("/proc/self/fd/0", (dev + "/stdin").c_str()), "symlink stdin");
    Check(::symlink("/proc/self/fd/1", (dev + "/stdout").c_str()), "symlink stdout");
    Check(::symlink("/proc/self/fd/2", (dev + "/stderr").c_str()), "symlink stderr");

    MountOrFail("orva-tmp", root + "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
    MountOrFail("orva-run", root + "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755");
    // The sandbox's own state is a file system of its own, so that a reboot
    // can give the appliance a new /run and keep it.
    MkdirP(root + kStateDir);
    MountOrFail("orva-sandbox-state", root + kStateDir, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755");
    MkdirP(root + "/var/log");
    MountOrFail("orva-log", root + "/var/log", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755");

    Check(::chdir(kNewRoot), "chdir new root");
    Check(static_cast<int>(::syscall(SYS_pivot_root, ".", ".")), "pivot_root");
    Check(::umount2(".", MNT_DETACH), "detach old root");
    Check(::chdir("/"), "chdir /");

    MkdirP(kImageDir);
    MkdirP(kToolStateDir);
    MkdirP(kScratchMount);
    if (options.network_install) {
        if (::rmdir("/initrd") < 0 && errno != ENOENT && ::unlink("/initrd") < 0) SetupFail("remove /initrd");
    } else {
        MkdirP("/initrd");
    }
    BringUpLoopback();
    return loop_control;
}

using Clock = std::chrono::steady_clock;

// Sleeps ms milliseconds (whole, across signals).
void SleepMs(long ms) {
    struct timespec t {ms / 1000, (ms % 1000) * 1000000L};
    while (::nanosleep(&t, &t) < 0 && errno == EINTR) {
    }
}

// The command name of a process ("" when it is gone).
std::string CommOf(pid_t pid) {
    std::string comm = ReadText("/proc/" + std::to_string(pid) + "/comm");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    return comm;
}

// Gone, or a zombie that its parent has not reaped yet.
bool Ended(pid_t pid) {
    const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z' ||
           stat[close + 2] == 'X';
}

// The processes of the appliance (its /proc), the first one aside.
std::vector<pid_t> Processes() {
    std::vector<pid_t> pids;
    DIR* proc = ::opendir("/proc");
    if (!proc) return pids;
    while (struct dirent* e = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0' || pid <= 1) continue;
        pids.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(proc);
    return pids;
}

// Replaces the tmpfs at path by a new, empty one (what was mounted below
// it goes too).
bool RenewTmpfs(const char* path, const char* name, unsigned long flags, const char* data) {
    ::umount2(path, MNT_DETACH);
    return ::mount(name, path, "tmpfs", flags, data) == 0;
}

// A new /run that keeps the sandbox's state (its own mount, with what is
// mounted below it) at the same place.
bool RenewRun() {
    orva::UniqueFd state(::open_tree(AT_FDCWD, kStateDir, OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE));
    if (!state) return false;
    return RenewTmpfs("/run", "orva-run", MS_NOSUID | MS_NODEV, "mode=0755") && ::mkdir(kStateDir, 0755) == 0 &&
           ::move_mount(state.get(), "", AT_FDCWD, kStateDir, MOVE_MOUNT_F_EMPTY_PATH) == 0;
}

class Init {
public:
    Init(const Options& options, int control, int loop_control)
        : options_(options), control_(control), loop_control_(loop_control) {}

    void SetDiskRecorder(pid_t pid) { recorder_ = pid; }

    void Prepare() {
        // Install flag: a FIFO held open at both ends here, drained into a log.
        Check(::mkfifo(kInstallFlag, 0666), "mkfifo install flag");
        Check(::chmod(kInstallFlag, 0666), "chmod install flag");
        flag_fd_ = ::open(kInstallFlag, O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (flag_fd_ < 0) SetupFail("open install flag");
        WriteText(kInstallFlagLog, "");
        WriteText(kSyslogFile, "");
        // Only root reaches the reboot requests and the startup programs.
        for (const char* dir : {kPowerDir, kStartupDir}) {
            MkdirP(dir, 0700);
            Check(::chmod(dir, 0700), std::string("chmod ") + dir);
        }

        log_fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (log_fd_ < 0) SetupFail("syslog socket");
        int size = 4 << 20;
        ::setsockopt(log_fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
        struct sockaddr_un addr {};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, "/dev/log");
        Check(::bind(log_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), "bind /dev/log");
        Check(::chmod("/dev/log", 0666), "chmod /dev/log");
        records_fd_ = ::open(kSyslogFile, O_WRONLY | O_APPEND | O_CLOEXEC);
        flag_log_fd_ = ::open(kInstallFlagLog, O_WRONLY | O_APPEND | O_CLOEXEC);
        if (records_fd_ < 0 || flag_log_fd_ < 0) SetupFail("open record files");
    }

    int Loop() {
        // Orphans of the appliance are reaped at once, as a real init does.
        // SIGINT from a process of the appliance (root's alone may signal
        // it) asks for a reboot, as at a console's Ctrl-Alt-Del.
        sigset_t chld;
        sigemptyset(&chld);
        sigaddset(&chld, SIGCHLD);
        sigaddset(&chld, SIGINT);
        sigprocmask(SIG_BLOCK, &chld, nullptr);
        int sigfd = ::signalfd(-1, &chld, SFD_NONBLOCK | SFD_CLOEXEC);
        std::string inbuf;
        for (;;) {
            Reap();
            if (reboot_pending_ && boot_child_ < 0 && Clock::now() >= reboot_at_) Reboot();
            int wait_ms = 200;
            if (reboot_pending_ && boot_child_ < 0) {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(reboot_at_ - Clock::now()).count();
                wait_ms = static_cast<int>(std::max<long long>(0, std::min<long long>(left, 200)));
            }
            struct pollfd fds[4] = {{control_, POLLIN, 0}, {log_fd_, POLLIN, 0}, {flag_fd_, POLLIN, 0}, {sigfd, POLLIN, 0}};
            int n = ::poll(fds, 4, wait_ms);
            if (fds[3].revents & POLLIN) {
                struct signalfd_siginfo info;
                while (::read(sigfd, &info, sizeof info) > 0) {
                    if (info.ssi_signo == SIGINT) TakePowerRequest();
                }
            }
            if (n < 0 && errno != EINTR) return 1;
            if (fds[1].revents & POLLIN) DrainLog();
            if (fds[2].revents & POLLIN) DrainFlag();
            if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
                char buf[4096];
                ssize_t r = ::read(control_, buf, sizeof buf);
                if (r <= 0) return 0;  // the harness is gone: end the appliance
                inbuf.append(buf, static_cast<size_t>(r));
                size_t nl;
                while ((nl = inbuf.find('\n')) != std::string::npos) {
                    std::string line = inbuf.substr(0, nl);
                    inbuf.erase(0, nl + 1);
                    if (!Handle(line)) return 0;
                }
            }
        }
    }

private:
    void Reap() {
        int status = 0;
        pid_t pid;
        while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
            if (pid == boot_child_) {
                boot_child_ = -1;
                ++boots_;
            }
        }
    }

    // What the fake reboot tools left in the request file ("reboot SECONDS
    // TEXT" or "cancel"; none: reboot now). The folder is root's alone; the
    // file is taken only when it is a regular file of root's.
    void TakePowerRequest() {
        std::string text;
        if (orva::UniqueFd fd(::open(kPowerRequest, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)); fd) {
            struct stat st {};
            if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0) ReadAll(fd.get(), &text);
            ::unlink(kPowerRequest);
        }
        while (!text.empty() && text.back() == '\n') text.pop_back();
        for (char& c : text)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
        if (text == "cancel") {
            reboot_pending_ = false;
            return;
        }
        long seconds = 0;
        std::string reason = "SIGINT to the first process";
        if (text.rfind("reboot ", 0) == 0) {
            char* end = nullptr;
            seconds = std::strtol(text.c_str() + 7, &end, 10);
            if (seconds < 0) seconds = 0;
            reason = *end == ' ' ? std::string(end + 1) : std::string(end);
            // The caller of an immediate reboot gets its answer first, as
            // from a real one, which takes a moment to stop the system.
            ScheduleReboot(seconds == 0 ? std::chrono::milliseconds(500) : std::chrono::seconds(seconds), reason);
            return;
        }
        ScheduleReboot(std::chrono::milliseconds(0), reason);
    }

    void ScheduleReboot(std::chrono::milliseconds after, const std::string& reason) {
        reboot_pending_ = true;
        reboot_at_ = Clock::now() + after;
        reboot_reason_ = reason;
    }

    // Ends every process but the first one, the disk recorder and the link
    // timers: SIGTERM, then SIGKILL to those left after two seconds.
    void StopProcesses() {
        auto victims = [&] {
            std::vector<pid_t> pids;
            for (pid_t pid : Processes()) {
                if (pid == recorder_ || Ended(pid) || CommOf(pid) == kLinkTimerName) continue;
                pids.push_back(pid);
            }
            return pids;
        };
        for (int signal : {SIGTERM, SIGKILL}) {
            std::vector<pid_t> pids = victims();
            for (pid_t pid : pids) {
                ::kill(pid, SIGCONT);
                ::kill(pid, signal);
            }
            const auto end = Clock::now() + std::chrono::seconds(signal == SIGTERM ? 2 : 10);
            while (!pids.empty() && Clock::now() < end) {
                SleepMs(10);
                Reap();
                DrainLog();
                std::vector<pid_t> left;
                for (pid_t pid : pids)
                    if (!Ended(pid)) left.push_back(pid);
                pids.swap(left);
            }
        }
        Reap();
    }

    // The reboot: the processes end, the appliance gets a new /tmp, /run
    // (with the sandbox's state kept) and /dev/shm and a new boot id, and a
    // child of this process boots it (see RunBoot).
    void Reboot() {
        reboot_pending_ = false;
        StopProcesses();
        DrainLog();
        DrainFlag();
        ::umount2("/tmpRoot", MNT_DETACH);
        RenewTmpfs("/tmp", "orva-tmp", MS_NOSUID | MS_NODEV, "mode=1777");
        RenewTmpfs("/dev/shm", "shm", MS_NOSUID | MS_NODEV, "mode=1777");
        RenewRun();
        WriteText(kBootIdEntry, NewBootId() + "\n");
        const int boot = boots_ + 1;
        const std::string reason = reboot_reason_;
        ::fflush(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::signal(SIGPIPE, SIG_DFL);
            ::close_range(3, ~0U, 0);
            ::_exit(RunBoot(options_, boot, reason));
        }
        if (pid < 0) {
            ++boots_;  // nothing to wait for: the appliance is up as it is
            return;
        }
        boot_child_ = pid;
    }

    void DrainLog() {
        std::vector<char> buf(65536);
        for (;;) {
            ssize_t r = ::recv(log_fd_, buf.data(), buf.size(), 0);
            if (r < 0) break;
            std::string rec = std::to_string(r) + "\n";
            rec.append(buf.data(), static_cast<size_t>(r));
            WriteAll(records_fd_, rec);
        }
    }

    void DrainFlag() {
        char buf[4096];
        for (;;) {
            ssize_t r = ::read(flag_fd_, buf, sizeof buf);
            if (r <= 0) break;
            WriteAll(flag_log_fd_, std::string_view(buf, static_cast<size_t>(r)));
        }
    }

    void Reply(bool ok, const std::string& payload) {
        std::string msg = (ok ? "ok " : "err ") + std::to_string(payload.size()) + "\n" + payload;
        WriteAll(control_, msg);
    }

    bool Handle(const std::string& line) {
        if (line == "quit") {
            Reply(true, "");
            return false;
        }
        if (line == "sync") {
            // Records sent just before are in the socket queue already; a
            // short second look catches senders that were mid-way.
            DrainLog();
            DrainFlag();
            struct pollfd fds[2] = {{log_fd_, POLLIN, 0}, {flag_fd_, POLLIN, 0}};
            while (::poll(fds, 2, 20) > 0) {
                DrainLog();
                DrainFlag();
            }
            Reply(true, "");
            return true;
        }
        if (line == "reboot") {
            // Boots to wait for: the one under way too.
            const int target = boots_ + (boot_child_ > 0 ? 2 : 1);
            ScheduleReboot(std::chrono::milliseconds(0), "asked by the sandbox's harness");
            Reply(true, std::to_string(target));
            return true;
        }
        if (line == "boot-state") {
            const bool booting = boot_child_ > 0 || (reboot_pending_ && Clock::now() >= reboot_at_);
            Reply(true, std::to_string(boots_) + (booting ? " booting" : reboot_pending_ ? " scheduled" : " up"));
            return true;
        }
        if (line.rfind("attach ", 0) == 0) {
            std::string error;
            LoopDevice dev = AttachLoop(loop_control_, line.substr(7), &error);
            if (dev.fd < 0) {
                Reply(false, error);
            } else {
                loops_.push_back(dev.fd);
                Reply(true, std::to_string(dev.number) + " " + std::to_string(major(dev.dev)) + " " +
                                std::to_string(minor(dev.dev)));
            }
            return true;
        }
        Reply(false, "unknown request: " + line);
        return true;
    }

    const Options& options_;
    int control_;
    int loop_control_;
    pid_t recorder_ = -1;
    pid_t boot_child_ = -1;
    int boots_ = 1;
    bool reboot_pending_ = false;
    Clock::time_point reboot_at_{};
    std::string reboot_reason_;
    int flag_fd_ = -1;
    int log_fd_ = -1;
    int records_fd_ = -1;
    int flag_log_fd_ = -1;
    std::vector<int> loops_;
};

// The disk recorder in a child of its own, mounted before the first image
// is attached.
pid_t StartDiskRecorder(int control) {
    MakeNode("/dev/fuse", S_IFCHR | 0666, 10, 229);
    MkdirP(kDiskDir);
    MkdirP(kDiskBaseDir);
    int ready[2];
    Check(::pipe2(ready, O_CLOEXEC), "pipe for the disk recorder");
    pid_t pid = ::fork();
    Check(pid, "fork the disk recorder");
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::close(control);
        ::close(ready[0]);
        ::_exit(RunDiskRecorder(kDiskDir, kImageDir, kDiskBaseDir, kDiskLog, ready[1]));
    }
    ::close(ready[1]);
    char c = 0;
    ssize_t r;
    do {
        r = ::read(ready[0], &c, 1);
    } while (r < 0 && errno == EINTR);
    ::close(ready[0]);
    if (r != 1) {
        errno = EIO;
        SetupFail("start the disk recorder");
    }
    return pid;
}

[[noreturn]] void RunInit(const Options& options, int control) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Keep only the control socket (as fd 3) and stderr.
    if (control != 3) {
        ::dup2(control, 3);
        control = 3;
    }
    int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
        ::dup2(devnull, 0);
        ::dup2(devnull, 1);
    }
    ::syscall(SYS_close_range, 4U, ~0U, 0U);
    ::signal(SIGPIPE, SIG_IGN);
    try {
        int loop_control = BuildRoot(options);
        Init init(options, control, loop_control);
        init.Prepare();
        if (options.record_disk_writes) init.SetDiskRecorder(StartDiskRecorder(control));
        WriteAll(control, "ok 0\n");
        ::_exit(init.Loop());
    } catch (const SetupError& e) {
        WriteAll(control, "err " + std::to_string(e.text.size()) + "\n" + e.text);
    } catch (const std::exception& e) {
        std::string t = e.what();
        WriteAll(control, "err " + std::to_string(t.size()) + "\n" + t);
    }
    ::_exit(1);
}

}  // namespace

pid_t StartInit(const Options& options, int* control_fd) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) < 0) FailErrno("socketpair");
    ::fflush(nullptr);
    // A fork-like clone: the child starts as PID 1 of its own PID namespace.
    long pid = ::syscall(SYS_clone, CLONE_NEWNS | CLONE_NEWIPC | CLONE_NEWPID | CLONE_NEWUTS | CLONE_NEWNET | SIGCHLD,
                         nullptr, nullptr, nullptr, nullptr);
    if (pid < 0) {
        int e = errno;
        ::close(sv[0]);
        ::close(sv[1]);
        errno = e;
        FailErrno("clone the appliance's first process");
    }
    if (pid == 0) {
        ::close(sv[0]);
        RunInit(options, sv[1]);
    }
    ::close(sv[1]);
    *control_fd = sv[0];
    try {
        Request(sv[0], "");  // the setup answer
    } catch (...) {
        ::close(sv[0]);
        ::waitpid(static_cast<pid_t>(pid), nullptr, 0);
        throw;
    }
    return static_cast<pid_t>(pid);
}

}  // namespace sandbox::internal
