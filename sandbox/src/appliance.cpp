// The Appliance object: life cycle, files inside the appliance, and running
// programs and functions in it.
#include <fcntl.h>
#include <linux/openat2.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "impl.h"
#include "internal.h"

// The harness's environment, copied into every program Run starts except for its PATH entry.
extern char** environ;

namespace sandbox {

using internal::Fail;
using internal::FailErrno;

namespace {

// Counts appliances made by this process, so that two appliances in one process never share a tag.
std::atomic<int> g_serial{0};

// For "/a/b" this gives "/a"; for "/a", or a path with no slash, it gives "/"; for "/a/" it gives
// "/a".
std::string Parent(std::string_view path) {
    size_t slash = path.rfind('/');
    if (slash == std::string_view::npos || slash == 0) return "/";
    return std::string(path.substr(0, slash));
}

// For "/a/b" this gives "b"; for "/a/" it gives an empty name.
std::string Base(std::string_view path) {
    size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Every appliance path is resolved from the appliance's root, so a path that does not start with
// '/' is refused.
void CheckAbsolute(std::string_view path) {
    if (path.empty() || path[0] != '/') Fail("not an appliance path: " + internal::Quote(path));
}

// Enters every namespace of the first process; the caller then forks so the
// child is inside its PID namespace.
void EnterNamespaces(pid_t init) {
    // All five handles are opened before the first setns, because after entering the mount or PID
    // namespace "/proc/<init>" may no longer name the same process. A failure exits with 125
    // before the pid is reported, which Run reports as a helper failure.
    const char* const kinds[] = {"ipc", "uts", "net", "pid", "mnt"};
    int fds[5];
    for (int i = 0; i < 5; ++i) {
        std::string p = "/proc/" + std::to_string(init) + "/ns/" + kinds[i];
        fds[i] = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
        if (fds[i] < 0) ::_exit(125);
    }
    for (int fd : fds) {
        if (::setns(fd, 0) < 0) ::_exit(125);
        ::close(fd);
    }
}

// Forks a helper that enters the appliance and forks the real child there.
// The helper reports the child's host pid and then its raw wait status over
// status_w, having closed child_fds (the child's ends of its pipes, which
// must not be held open by the helper). Returns the helper's pid.
template <typename Child>
pid_t SpawnInside(pid_t init, int status_w, std::initializer_list<int> child_fds, Child&& child) {
    ::fflush(nullptr);
    // Buffered stdio is flushed first so that output pending in the harness is not written again
    // by the copies.
    pid_t helper = ::fork();
    if (helper < 0) FailErrno("fork");
    if (helper > 0) return helper;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    EnterNamespaces(init);
    // setns into a PID namespace only places later children there, hence this second fork.
    pid_t pid = ::fork();
    if (pid < 0) ::_exit(125);
    if (pid == 0) {
        ::close(status_w);
        ::setpgid(0, 0);
        child();
        ::_exit(127);
    }
    // Without closing these here, the helper would hold the write ends of stdout and stderr, and
    // Run would never see end-of-file.
    for (int fd : child_fds) ::close(fd);
    // The reader expects exactly this layout: sizeof(pid_t) bytes of pid first, then sizeof(int)
    // bytes of wait status.
    internal::WriteAll(status_w, std::string_view(reinterpret_cast<char*>(&pid), sizeof pid));
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    internal::WriteAll(status_w, std::string_view(reinterpret_cast<char*>(&status), sizeof status));
    ::_exit(0);
}

// For example, an exit with code 1 gives exited true, exit_code 1 and signal 0; death by SIGKILL
// gives exited false, exit_code -1 and signal 9.
void FillResult(int status, Result* r) {
    r->status = status;
    r->exited = WIFEXITED(status);
    r->exit_code = r->exited ? WEXITSTATUS(status) : -1;
    r->signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

}  // namespace

int Appliance::Impl::Open(std::string_view path, int flags, mode_t mode) const {
    CheckAbsolute(path);
    struct open_how how {};
    how.flags = static_cast<__u64>(flags | O_CLOEXEC);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    // Absolute symlinks and ".." are resolved inside the appliance's root rather than the host's,
    // and /proc magic links are refused.
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    // Makes "/etc/x" into "./etc/x", relative to root_fd.
    std::string rel = "." + std::string(path);
    // openat2 gives up with EAGAIN when a mount or rename anywhere on the
    // machine raced with its walk inside the root (many sandboxes at work):
    // the walk is tried again.
    for (int tries = 0;; ++tries) {
        const int fd = static_cast<int>(::syscall(SYS_openat2, root_fd, rel.c_str(), &how, sizeof how));
        // Gives up after 1001 attempts and returns -1 with errno set, as it does for any other
        // error.
        if (fd >= 0 || errno != EAGAIN || tries >= 1000) return fd;
    }
}

Appliance::Appliance(Options options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    // For example, host pid 4242 and serial 0 give "orvasb4242n0"; the destructor looks for loop
    // devices whose names begin with this tag and "-".
    impl_->tag = "orvasb" + std::to_string(::getpid()) + "n" + std::to_string(g_serial++);
    impl_->init_pid = internal::StartInit(impl_->options, &impl_->control_fd);
    std::string root = "/proc/" + std::to_string(impl_->init_pid) + "/root";
    // An O_PATH handle on the first process's root; every Impl::Open resolves against it.
    impl_->root_fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (impl_->root_fd < 0) FailErrno("open " + root);
    SetKernelEntry("orva_hw_version", "GXM4");
    SetKernelEntry("orva_serial", "2140ORVA0001");
    SetKernelEntry("orva_internal_netif_num", "2");
    SetKernelEntry("orva_mac_addresses", "0011328a1b01 0011328a1b02");
    // Files are written from a default Profile until a caller sets another one.
    SetProfile(Profile{});
    if (impl_->options.install_fakes) InstallDefaultFakes();
}

Appliance::~Appliance() {
    if (impl_->root_fd >= 0) ::close(impl_->root_fd);
    if (impl_->control_fd >= 0) ::close(impl_->control_fd);  // init ends on end-of-file
    if (impl_->init_pid > 0) {
        // Reaps the first process, retrying when a signal interrupts the wait, so the destructor
        // returns only after it has ended.
        while (::waitpid(impl_->init_pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    // The namespace's mounts and loop devices are released by the kernel a
    // little after the last process; wait for that, so that the host is
    // clean when the object is gone.
    if (impl_->images > 0) {
        // Polls every 10 ms for at most 10 seconds; appliances that never made images skip this
        // wait.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!internal::LoopDevicesWithTag(impl_->tag + "-").empty() &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

pid_t Appliance::InitPid() const { return impl_->init_pid; }

// For example, with init pid 900, "/etc/x" gives "/proc/900/root/etc/x". Unlike Impl::Open,
// symlinks in this path are resolved by the host's rules.
std::string Appliance::HostPath(std::string_view path) const {
    return "/proc/" + std::to_string(impl_->init_pid) + "/root" + std::string(path);
}

// The host file is copied only once; later calls return the existing copy even if the host file
// has changed since.
std::string Appliance::HostProgram(const std::string& host_path) {
    std::string path = "/usr/lib/orva-sandbox/host" + host_path;
    if (!Exists(path)) WriteFile(path, internal::HostRead(host_path), 0755);
    return path;
}

void Appliance::WriteFile(std::string_view path, std::string_view content, mode_t mode) {
    MakeDir(Parent(path));
    // Replace rather than write through: the old file may be a link.
    Unlink(path);
    // O_NOFOLLOW together with the Unlink above means a symlink placed at path is never written
    // through.
    int fd = impl_->Open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, mode);
    if (fd < 0) FailErrno("create " + std::string(path));
    // The mode given at creation is reduced by the umask, so fchmod sets it exactly.
    bool ok = internal::WriteAll(fd, content) && ::fchmod(fd, mode) == 0;
    ::close(fd);
    if (!ok) FailErrno("write " + std::string(path));
}

void Appliance::AppendFile(std::string_view path, std::string_view content) {
    // There is no O_CREAT here, so appending to a missing file fails.
    int fd = impl_->Open(path, O_WRONLY | O_APPEND);
    if (fd < 0) FailErrno("open " + std::string(path));
    bool ok = internal::WriteAll(fd, content);
    ::close(fd);
    if (!ok) FailErrno("append " + std::string(path));
}

std::string Appliance::ReadFile(std::string_view path) const {
    int fd = impl_->Open(path, O_RDONLY);
    if (fd < 0) FailErrno("open " + std::string(path));
    std::string s;
    bool ok = internal::ReadAll(fd, &s);
    ::close(fd);
    if (!ok) FailErrno("read " + std::string(path));
    return s;
}

bool Appliance::Exists(std::string_view path) const {
    // With O_PATH and O_NOFOLLOW the link itself is opened, so a dangling symlink counts as
    // existing.
    int fd = impl_->Open(path, O_PATH | O_NOFOLLOW);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// Creates missing parents first. For example, when only "/a" exists, "/a/b/c" recurses to "/a/b",
// creates b, then creates c, each with mode, subject to the umask.
void Appliance::MakeDir(std::string_view path, mode_t mode) {
    CheckAbsolute(path);
    if (path == "/") return;
    int fd = impl_->Open(path, O_PATH | O_DIRECTORY);
    if (fd >= 0) {
        ::close(fd);
        return;
    }
    MakeDir(Parent(path), mode);
    int parent = impl_->Open(Parent(path), O_PATH | O_DIRECTORY);
    if (parent < 0) FailErrno("open " + Parent(path));
    int rc = ::mkdirat(parent, Base(path).c_str(), mode);
    int e = errno;
    ::close(parent);
    // EEXIST is accepted because the directory may have appeared between the check above and
    // mkdirat.
    if (rc < 0 && e != EEXIST) {
        errno = e;
        FailErrno("mkdir " + std::string(path));
    }
}

// Silent by design of its callers: a missing parent or a failing unlinkat is ignored, and since
// the flags are 0 a directory is never removed.
void Appliance::Unlink(std::string_view path) {
    int parent = impl_->Open(Parent(path), O_PATH | O_DIRECTORY);
    if (parent < 0) return;
    ::unlinkat(parent, Base(path).c_str(), 0);
    ::close(parent);
}

void Appliance::Remove(std::string_view path) {
    CheckAbsolute(path);
    // Runs rm inside the appliance, so removal follows the appliance's view of the path; stderr
    // goes into the error.
    Result r = Run({"/bin/rm", "-rf", "--", std::string(path)});
    if (r.exit_code != 0) Fail("rm -rf " + std::string(path) + ": " + r.err);
}

void Appliance::Symlink(std::string_view target, std::string_view path) {
    MakeDir(Parent(path));
    Unlink(path);
    int parent = impl_->Open(Parent(path), O_PATH | O_DIRECTORY);
    if (parent < 0) FailErrno("open " + Parent(path));
    // The target is stored as given and is not checked.
    int rc = ::symlinkat(std::string(target).c_str(), parent, Base(path).c_str());
    int e = errno;
    ::close(parent);
    errno = e;
    if (rc < 0) FailErrno("symlink " + std::string(path));
}

void Appliance::MakeNode(std::string_view path, mode_t mode, dev_t dev) {
    MakeDir(Parent(path));
    Unlink(path);
    int parent = impl_->Open(Parent(path), O_PATH | O_DIRECTORY);
    if (parent < 0) FailErrno("open " + Parent(path));
    int rc = ::mknodat(parent, Base(path).c_str(), mode, dev);
    int e = errno;
    ::close(parent);
    errno = e;
    if (rc < 0) FailErrno("mknod " + std::string(path));
}

void Appliance::MakeFifo(std::string_view path) { MakeNode(path, S_IFIFO | 0644, 0); }

void Appliance::WriteKeyValues(std::string_view path,
                               const std::vector<std::pair<std::string, std::string>>& kv) {
    std::string text;
    // For example, {"a","1"} and {"b","x"} give a="1" and b="x" on two lines; values are written
    // without escaping.
    for (const auto& [k, v] : kv) text += k + "=\"" + v + "\"\n";
    WriteFile(path, text);
}

// Starts argv inside the appliance, feeds it stdin_text, and collects stdout, stderr and the wait
// status in one poll loop, calling opts.poll along the way and enforcing opts.timeout.
Result Appliance::Run(std::vector<std::string> argv, RunOptions opts) {
    if (argv.empty()) Fail("Run without a program");
    int in[2], out[2], err[2], st[2];
    // Close-on-exec keeps every pipe end out of the program except the copies that dup2 puts on 0,
    // 1 and 2.
    if (::pipe2(in, O_CLOEXEC) < 0 || ::pipe2(out, O_CLOEXEC) < 0 || ::pipe2(err, O_CLOEXEC) < 0 ||
        ::pipe2(st, O_CLOEXEC) < 0)
        FailErrno("pipe");
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        if (std::strncmp(*e, "PATH=", 5) != 0) env.emplace_back(*e);
    }
    env.emplace_back("PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
    // Extra entries are appended after the fixed PATH.
    for (auto& e : opts.env) env.push_back(e);
    // The pointer arrays are built before forking; the child sees them in its copy of this frame.
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    const std::string cwd = opts.cwd;

    pid_t helper = SpawnInside(impl_->init_pid, st[1], {in[0], in[1], out[0], out[1], err[0], err[1]}, [&] {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::signal(SIGPIPE, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // A working directory that cannot be entered gives exit code 126, with the reason on
        // stderr.
        if (::chdir(cwd.c_str()) < 0) {
            std::string msg = "sandbox: chdir " + cwd + ": " + std::strerror(errno) + "\n";
            internal::WriteAll(2, msg);
            ::_exit(126);
        }
        ::execvpe(cargv[0], cargv.data(), cenv.data());
        // Reached only when execvpe fails; that gives exit code 127.
        std::string msg = "sandbox: exec " + std::string(cargv[0]) + ": " + std::strerror(errno) + "\n";
        internal::WriteAll(2, msg);
        ::_exit(127);
    });
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    ::close(st[1]);

    Result result;
    std::string_view pending = opts.stdin_text;
    int in_w = in[1];
    // With no input, stdin is closed at once so the program reads end-of-file.
    if (pending.empty()) {
        ::close(in_w);
        in_w = -1;
    } else {
        ::fcntl(in_w, F_SETFL, O_NONBLOCK);
    }
    std::string status_bytes;
    pid_t child = -1;
    bool have_status = false;
    bool out_open = true, err_open = true;
    auto start = std::chrono::steady_clock::now();
    auto last_poll = start;
    std::chrono::steady_clock::time_point status_time{};
    for (;;) {
        // After the status arrives, output is still collected until both pipes close or 200 ms
        // pass.
        if (have_status && ((!out_open && !err_open) ||
                            std::chrono::steady_clock::now() - status_time > std::chrono::milliseconds(200)))
            break;  // descendants that keep the pipes open are not waited for
        struct pollfd fds[4];
        int n = 0;
        int idx_out = -1, idx_err = -1, idx_st = -1, idx_in = -1;
        if (out_open) fds[idx_out = n++] = {out[0], POLLIN, 0};
        if (err_open) fds[idx_err = n++] = {err[0], POLLIN, 0};
        if (!have_status) fds[idx_st = n++] = {st[0], POLLIN, 0};
        if (in_w >= 0) fds[idx_in = n++] = {in_w, POLLOUT, 0};
        // The 50 ms limit keeps the poll callback and the timeout check running while every pipe
        // is quiet.
        int rc = ::poll(fds, static_cast<nfds_t>(n), 50);
        if (rc < 0 && errno != EINTR) break;
        char buf[65536];
        auto drain = [&](int idx, int fd, std::string* dst, bool* open) {
            if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
            ssize_t r = ::read(fd, buf, sizeof buf);
            if (r > 0) dst->append(buf, static_cast<size_t>(r));
            else if (r == 0 || errno != EINTR) *open = false;
        };
        drain(idx_out, out[0], &result.out, &out_open);
        drain(idx_err, err[0], &result.err, &err_open);
        if (idx_in >= 0 && (fds[idx_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
            // Writes may be partial; the rest stays pending for the next POLLOUT.
            ssize_t w = ::write(in_w, pending.data(), pending.size());
            if (w > 0) pending.remove_prefix(static_cast<size_t>(w));
            // A hard error, such as EPIPE when the program has closed its stdin, drops the
            // remaining input.
            if (w < 0 && errno != EAGAIN && errno != EINTR) pending = {};
            if (pending.empty()) {
                ::close(in_w);
                in_w = -1;
            }
        }
        // The pid and status may arrive split across reads, so the bytes are accumulated until
        // each part is complete.
        if (idx_st >= 0 && (fds[idx_st].revents & (POLLIN | POLLHUP))) {
            ssize_t r = ::read(st[0], buf, sizeof buf);
            if (r > 0) status_bytes.append(buf, static_cast<size_t>(r));
            if (child < 0 && status_bytes.size() >= sizeof(pid_t))
                std::memcpy(&child, status_bytes.data(), sizeof(pid_t));
            if (status_bytes.size() >= sizeof(pid_t) + sizeof(int)) {
                int status;
                std::memcpy(&status, status_bytes.data() + sizeof(pid_t), sizeof status);
                FillResult(status, &result);
                have_status = true;
                status_time = std::chrono::steady_clock::now();
            } else if (r <= 0) {
                FillResult(W_EXITCODE(125, 0), &result);  // the helper failed
                have_status = true;
                status_time = std::chrono::steady_clock::now();
            }
        }
        auto now = std::chrono::steady_clock::now();
        if (opts.poll && now - last_poll >= std::chrono::milliseconds(50)) {
            last_poll = now;
            opts.poll();
        }
        // Fires once. Before the child's pid is known, only the helper can be killed. The loop
        // then goes on until a status or end-of-file arrives on the status pipe.
        if (!have_status && opts.timeout.count() > 0 && now - start > opts.timeout && !result.timed_out) {
            result.timed_out = true;
            if (child > 0) ::kill(-child, SIGKILL);
            else ::kill(helper, SIGKILL);
        }
    }
    if (in_w >= 0) ::close(in_w);
    ::close(out[0]);
    ::close(err[0]);
    ::close(st[0]);
    // Reaps the helper, which exits right after sending the status.
    while (::waitpid(helper, nullptr, 0) < 0 && errno == EINTR) {
    }
    // One last callback, so the caller sees the final state after the program has ended.
    if (opts.poll) opts.poll();
    return result;
}

// The forked copy runs fn inside the appliance, and fn's return value becomes the exit code, so
// only its low 8 bits survive. Death by a signal gives 128 plus the signal, e.g. 137 for SIGKILL.
int Appliance::Call(const std::function<int()>& fn) {
    int st[2];
    if (::pipe2(st, O_CLOEXEC) < 0) FailErrno("pipe");
    pid_t helper = SpawnInside(impl_->init_pid, st[1], {st[0]}, [&] {
        int rc = fn();
        ::fflush(nullptr);
        ::_exit(rc);
    });
    ::close(st[1]);
    std::string bytes;
    // Reads until end-of-file, which comes when the helper exits; the child has closed its copy of
    // the write end.
    internal::ReadAll(st[0], &bytes);
    ::close(st[0]);
    while (::waitpid(helper, nullptr, 0) < 0 && errno == EINTR) {
    }
    // Fewer bytes than a pid and a status means the helper failed before reporting the child's
    // status.
    if (bytes.size() < sizeof(pid_t) + sizeof(int)) Fail("could not enter the appliance");
    int status;
    std::memcpy(&status, bytes.data() + sizeof(pid_t), sizeof status);
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
}

void Appliance::SetKernelEntry(std::string_view name, std::string_view value) {
    WriteFile("/proc/sys/kernel/" + std::string(name), value);
}

void Appliance::RemoveKernelEntry(std::string_view name) {
    Unlink("/proc/sys/kernel/" + std::string(name));
}

std::string Appliance::InstallFlagWrites() {
    // Sends "sync" to the first process over the control channel before the log is read.
    internal::Request(impl_->control_fd, "sync");
    return ReadFile(internal::kInstallFlagLog);
}

int Appliance::InstallCount() {
    int count = 0;
    // Each '1' counts +1 and each '0' counts -1; other characters are ignored. For example, "1101"
    // gives 2.
    for (char c : InstallFlagWrites()) {
        if (c == '1') ++count;
        if (c == '0') --count;
    }
    return count;
}

}  // namespace sandbox

namespace sandbox {

namespace {

// "<boots> <up|booting|scheduled>" of the first process.
std::pair<int, std::string> BootState(int control_fd) {
    const std::string s = internal::Request(control_fd, "boot-state");
    const size_t space = s.find(' ');
    if (space == std::string::npos) Fail("bad boot state: " + s);
    // For example, "2 up" gives {2, "up"}; a reply without a space throws.
    return {std::stoi(s.substr(0, space)), s.substr(space + 1)};
}

}  // namespace

void Appliance::Reboot(std::chrono::milliseconds timeout) {
    // The reply to "reboot" is the boot count to wait for.
    const int target = std::stoi(internal::Request(impl_->control_fd, "reboot"));
    if (!WaitUp(target, timeout)) Fail("the appliance did not boot again in time");
}

std::string Appliance::BootId() const {
    std::string id = ReadFile(internal::kBootIdEntry);
    while (!id.empty() && id.back() == '\n') id.pop_back();
    return id;
}

int Appliance::Boots() { return BootState(impl_->control_fd).first; }

// True both in "up" and in "scheduled".
bool Appliance::Up() { return BootState(impl_->control_fd).second != "booting"; }

bool Appliance::RebootPending() { return BootState(impl_->control_fd).second == "scheduled"; }

bool Appliance::WaitUp(int boots, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto [count, state] = BootState(impl_->control_fd);
        // Checked before the deadline, so an appliance already up returns true even with a zero
        // timeout.
        if (count >= boots && state != "booting") return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        // Polls the first process every 20 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void Appliance::AddStartup(const std::vector<std::string>& argv) {
    if (argv.empty() || argv[0].empty() || argv[0][0] != '/') Fail("a startup program is named by its appliance path");
    std::string raw;
    for (size_t i = 0; i < argv.size(); ++i) {
        if (argv[i].find('\0') != std::string::npos) Fail("a startup argument holds a NUL byte");
        // Arguments are joined with NUL bytes, which is why an argument may not hold one.
        if (i > 0) raw += '\0';
        raw += argv[i];
    }
    int n = 0;
    auto name = [&] {
        char buf[16];
        // The names run "0000", "0001" and so on; the first unused number is taken, so entries are
        // numbered in the order they were added.
        std::snprintf(buf, sizeof buf, "%04d", n);
        return std::string(internal::kStartupDir) + "/" + buf;
    };
    while (Exists(name())) ++n;
    // Mode 0600 makes the entry readable and writable only by its owner.
    WriteFile(name(), raw, 0600);
}

}  // namespace sandbox
