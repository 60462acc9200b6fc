// The boot of a sandbox appliance after a reboot, run by a child of its
// first process once the old processes are gone and /tmp, /run and /dev/shm
// are new: the sandbox's model of what the appliance's next boot does with
// an update that the updater staged.
//
// 1. Fake kernel modules are unloaded and System V IPC objects removed.
// 2. Every volume ("/volume<N>" mounts, in number order) with a staged
//    payload, "OrvaUpgrade.tar" or "OrvaUpgrade.tar.gz", has it checked
//    against its record "checksum.orva" in the volume's top folder: the
//    CRC and size that "cksum -o 3" gives and the sample at the record's
//    offset must be the record's. A payload that matches is unpacked onto
//    "/" by tar (compression found from its first bytes; folders already
//    there, and links to folders, are kept as they are). Its version: the
//    payload's own "etc.defaults/VERSION" when it carries one, else the
//    "VERSION" of the patch folder "upd@te" on the same volume, which the
//    update leaves there, copied to "/etc.defaults/VERSION". Either way the
//    payload and its record are removed; one that does not match is not
//    unpacked and the system stays as it was.
// 3. After the boot delay the startup programs run, in order.
//
// Every step is written to "/var/log/gxm-boot.log" (root's, mode 0600) and
// to the system log (tag "gxm-boot", facility daemon). Only files of root's
// in folders that no one else may write are taken: the volume's top folder,
// the payload, its record, the patch folder and its VERSION are opened
// without following links.
#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "internal.h"
#include "internal/scoped.h"
#include "orva_checksum.h"

namespace sandbox::internal {
namespace {

using orva::UniqueFd;

constexpr const char* kStagedNames[] = {"OrvaUpgrade.tar", "OrvaUpgrade.tar.gz"};
constexpr const char* kPatchFolder = "upd@te";
constexpr const char* kVersionFile = "/etc.defaults/VERSION";

bool RootsAlone(const struct stat& st) { return st.st_uid == 0 && (st.st_mode & 022) == 0; }

std::string ReadFd(int fd, size_t max) {
    std::string text;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
        if (text.size() > max) break;
    }
    return text;
}

// The whole of a small regular file of root's in dir; empty with *why set
// when it is absent or not such a file.
std::string ReadRootFile(int dir, const char* name, size_t max, std::string* why) {
    why->clear();
    UniqueFd fd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) {
        *why = errno == ENOENT ? "is missing" : errno == ELOOP ? "is a link" : std::strerror(errno);
        return {};
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != 0) {
        *why = "is not a regular file of root's";
        return {};
    }
    if (static_cast<uint64_t>(st.st_size) > max) {
        *why = "is larger than " + std::to_string(max) + " bytes";
        return {};
    }
    return ReadFd(fd.get(), max);
}

// key="value" of a version file (quotes optional).
std::string KeyValue(const std::string& text, const std::string& key) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        const size_t eq = line.find('=');
        if (eq == std::string::npos || line.substr(0, eq) != key) continue;
        std::string value = line.substr(eq + 1);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        return value;
    }
    return {};
}

// "7.2.1-64570" from the installed "/etc.defaults/VERSION".
std::string SystemVersion() {
    std::string why;
    const std::string text = ReadRootFile(AT_FDCWD, kVersionFile, 1 << 16, &why);
    if (!why.empty()) return std::string("unknown (") + kVersionFile + " " + why + ")";
    return KeyValue(text, "productversion") + "-" + KeyValue(text, "buildnumber");
}

// The boot log: "/var/log/gxm-boot.log" and the system log.
class BootLog {
public:
    explicit BootLog(int boot) : boot_(boot) {
        fd_.reset(::open(kBootLog, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
        struct stat st {};
        if (fd_ && (::fstat(fd_.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || st.st_nlink != 1 ||
                    (st.st_mode & 077) != 0)) {
            // Not the log of root's alone that it must be: a new one.
            fd_.reset();
            ::unlink(kBootLog);
        }
        if (!fd_) fd_.reset(::open(kBootLog, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        ::openlog("gxm-boot", LOG_PID, LOG_DAEMON);
    }
    ~BootLog() { ::closelog(); }
    BootLog(const BootLog&) = delete;
    BootLog& operator=(const BootLog&) = delete;

    int fd() const { return fd_.get(); }

    void Note(const std::string& text, int severity = LOG_INFO) {
        const std::string line = "boot " + std::to_string(boot_) + ": " + text;
        char stamp[64] = "";
        const time_t now = ::time(nullptr);
        struct tm tm {};
        if (::localtime_r(&now, &tm)) std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S ", &tm);
        if (fd_) WriteAll(fd_.get(), stamp + line + "\n");
        ::syslog(severity, "%s", line.c_str());
    }

private:
    int boot_;
    UniqueFd fd_;
};

// Runs a program as root in "/", its output into out_fd (or nowhere), and
// returns its wait status (-1 when it could not be started).
int RunProgram(const std::vector<std::string>& argv, int out_fd, int in_fd = -1) {
    if (argv.empty()) return -1;
    std::vector<char*> cargv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    char path[] = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    char home[] = "HOME=/root";
    char lang[] = "LC_ALL=C";
    char* env[] = {path, home, lang, nullptr};
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        ::dup2(in_fd >= 0 ? in_fd : null, 0);
        ::dup2(out_fd >= 0 ? out_fd : null, 1);
        ::dup2(out_fd >= 0 ? out_fd : null, 2);
        if (::chdir("/") != 0) ::_exit(126);
        ::setsid();
        ::execve(cargv[0], cargv.data(), env);
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

std::string Status(int status) {
    if (status < 0) return "could not be started";
    if (WIFEXITED(status)) return "ended with " + std::to_string(WEXITSTATUS(status));
    return "was killed by signal " + std::to_string(WTERMSIG(status));
}

// The mount points of the volumes, "/volume1" first.
std::vector<std::string> Volumes() {
    std::vector<std::pair<long, std::string>> found;
    UniqueFd fd(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
    if (!fd) return {};
    const std::string text = ReadFd(fd.get(), 16 << 20);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        // ID parent major:minor root mountpoint ...
        size_t at = 0;
        for (int field = 0; field < 4 && at != std::string::npos; ++field) {
            at = line.find(' ', at);
            if (at != std::string::npos) ++at;
        }
        if (at == std::string::npos) continue;
        const std::string point = line.substr(at, line.find(' ', at) - at);
        if (point.rfind("/volume", 0) != 0 || point.size() == 7 ||
            point.find_first_not_of("0123456789", 7) != std::string::npos)
            continue;
        const long number = std::strtol(point.c_str() + 7, nullptr, 10);
        if (std::find(found.begin(), found.end(), std::make_pair(number, point)) == found.end())
            found.emplace_back(number, point);
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> points;
    for (auto& [n, p] : found) points.push_back(p);
    return points;
}

// Why the staged file name in dir does not match its record; empty when it
// does.
std::string Mismatch(int dir, const std::string& name, const std::string& record) {
    const std::string line = record.substr(0, record.find('\n'));
    ORVAChecksumLine want{};
    if (!ORVABootChecksumParseLine(line.c_str(), &want)) return "the record is not a checksum line: \"" + line + "\"";
    if (name != want.name) return "the record is of " + std::string(want.name) + ", not of " + name;
    const int64_t size = ORVABootChecksumNumber(want.size);
    const int64_t position = ORVABootChecksumNumber(want.position);
    if (position < size)
        return "the record's position key " + std::string(want.position) + " is smaller than its size " + want.size;
    char buf[ORVA_CKSUM_LINE_MAX + 1];
    if (const int rc = ORVABootChecksumLineAt(dir, name.c_str(), position - size, buf, sizeof buf); rc != ORVA_CKSUM_OK) {
        char code[16];
        std::snprintf(code, sizeof code, "0x%04X", static_cast<unsigned>(rc));
        return std::string("it cannot be read for the check [") + code + "]";
    }
    ORVAChecksumLine got{};
    if (!ORVABootChecksumParseLine(buf, &got)) return "its own checksum line cannot be made";
    if (std::strcmp(got.crc, want.crc) != 0 || std::strcmp(got.size, want.size) != 0)
        return std::string("cksum -o 3 gives ") + got.crc + " " + got.size + ", the record says " + want.crc + " " +
               want.size;
    if (std::strcmp(got.position, want.position) != 0 || std::strcmp(got.sum, want.sum) != 0)
        return "the sample at offset " + std::to_string(position - size) + " sums to " + got.sum +
               ", the record says " + want.sum;
    return {};
}

// One byte in the middle of the file changed, as a disk gone bad would.
bool Damage(int dir, const std::string& name) {
    UniqueFd fd(::openat(dir, name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_size == 0) return false;
    const off_t at = st.st_size / 2;
    unsigned char byte = 0;
    if (::pread(fd.get(), &byte, 1, at) != 1) return false;
    byte ^= 0x5A;
    return ::pwrite(fd.get(), &byte, 1, at) == 1 && ::fsync(fd.get()) == 0;
}

struct Unpacked {
    int status = -1;
    long files = 0;             // names that are not folders
    bool carries_version = false;  // "etc.defaults/VERSION" among them
    std::string error;          // what tar said
};

// Unpacks the tar (plain, xz, gzip or bzip2) read from payload onto "/".
Unpacked Unpack(int payload) {
    Unpacked u;
    unsigned char magic[6] = {};
    const ssize_t got = ::pread(payload, magic, sizeof magic, 0);
    std::vector<std::string> argv = {"/bin/tar", "-x", "-v", "-f", "-", "-C", "/", "--no-overwrite-dir",
                                     "--keep-directory-symlink"};
    if (got == 6 && std::memcmp(magic, "\xFD" "7zXZ\0", 6) == 0) argv.push_back("-J");
    else if (got >= 2 && magic[0] == 0x1F && magic[1] == 0x8B) argv.push_back("-z");
    else if (got >= 3 && std::memcmp(magic, "BZh", 3) == 0) argv.push_back("-j");
    if (::lseek(payload, 0, SEEK_SET) != 0) {
        u.error = std::string("cannot read the payload: ") + std::strerror(errno);
        return u;
    }
    // The names tar prints go through a pipe, its errors into a file of
    // their own.
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        u.error = std::string("pipe: ") + std::strerror(errno);
        return u;
    }
    UniqueFd read_end(out[0]), write_end(out[1]);
    UniqueFd errors(::open("/run", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    std::vector<char*> cargv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char lang[] = "LC_ALL=C";
    char* env[] = {path, lang, nullptr};
    const pid_t pid = ::fork();
    if (pid < 0) {
        u.error = std::string("fork: ") + std::strerror(errno);
        return u;
    }
    if (pid == 0) {
        ::dup2(payload, 0);
        ::dup2(write_end.get(), 1);
        const int err = errors ? errors.get() : ::open("/dev/null", O_WRONLY);
        ::dup2(err, 2);
        if (::chdir("/") != 0) ::_exit(126);
        ::execve(cargv[0], cargv.data(), env);
        ::_exit(127);
    }
    write_end.reset();
    std::string pending;
    char buf[65536];
    auto take = [&](std::string name) {
        while (name.rfind("./", 0) == 0) name.erase(0, 2);
        while (!name.empty() && name[0] == '/') name.erase(0, 1);
        if (name.empty() || name.back() == '/') return;
        ++u.files;
        if (name == "etc.defaults/VERSION") u.carries_version = true;
    };
    for (;;) {
        const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf, static_cast<size_t>(n));
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            take(pending.substr(0, nl));
            pending.erase(0, nl + 1);
        }
    }
    if (!pending.empty()) take(pending);
    while (::waitpid(pid, &u.status, 0) < 0 && errno == EINTR) {
    }
    if (errors) {
        char text[2048] = {};
        const ssize_t n = ::pread(errors.get(), text, sizeof text - 1, 0);
        if (n > 0) u.error.assign(text, static_cast<size_t>(n));
        while (!u.error.empty() && u.error.back() == '\n') u.error.pop_back();
        std::replace(u.error.begin(), u.error.end(), '\n', ' ');
    }
    return u;
}

// Copies the patch folder's VERSION on the volume to the system's; false
// with *why when there is none to take.
bool TakePatchVersion(int volume, std::string* why) {
    UniqueFd patch(::openat(volume, kPatchFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!patch || ::fstat(patch.get(), &st) != 0) {
        *why = std::string(kPatchFolder) + " is missing";
        return false;
    }
    if (!RootsAlone(st)) {
        *why = std::string(kPatchFolder) + " may be written by others than root";
        return false;
    }
    const std::string text = ReadRootFile(patch.get(), "VERSION", 1 << 16, why);
    if (!why->empty()) {
        *why = std::string(kPatchFolder) + "/VERSION " + *why;
        return false;
    }
    ::mkdir("/etc.defaults", 0755);
    const std::string next = std::string(kVersionFile) + ".boot";
    ::unlink(next.c_str());
    UniqueFd out(::open(next.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!out || !WriteAll(out.get(), text) || ::fchmod(out.get(), 0644) != 0 || ::fsync(out.get()) != 0 ||
        ::rename(next.c_str(), kVersionFile) != 0) {
        *why = std::string("cannot write ") + kVersionFile + ": " + std::strerror(errno);
        ::unlink(next.c_str());
        return false;
    }
    return true;
}

// Checks and installs the payload staged on the volume at point, if any.
void BootPayload(const std::string& point, bool damage, BootLog& log) {
    UniqueFd dir(::open(point.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return;
    std::string name;
    struct stat st {};
    for (const char* candidate : kStagedNames) {
        if (::fstatat(dir.get(), candidate, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            name = candidate;
            break;
        }
    }
    if (name.empty()) return;
    const std::string path = point + "/" + name;
    const std::string record_path = point + "/" + ORVA_CHECKSUM_FILE_NAME;
    struct stat top {};
    if (::fstat(dir.get(), &top) != 0 || !RootsAlone(top)) {
        log.Note(path + " is not installed: " + point + " may be written by others than root", LOG_ERR);
        return;
    }
    const std::string before = SystemVersion();
    auto remove = [&] {
        ::unlinkat(dir.get(), name.c_str(), 0);
        ::unlinkat(dir.get(), ORVA_CHECKSUM_FILE_NAME, 0);
        log.Note("removed " + path + " and " + record_path);
    };
    auto refuse = [&](const std::string& why) {
        log.Note(path + " is not installed: " + why + "; the system stays " + before, LOG_ERR);
        remove();
    };
    if (!S_ISREG(st.st_mode) || st.st_uid != 0) return refuse("it is not a regular file of root's");
    std::string why;
    const std::string record = ReadRootFile(dir.get(), ORVA_CHECKSUM_FILE_NAME, 4096, &why);
    if (!why.empty()) return refuse("its record " + record_path + " " + why);
    if (damage) {
        if (Damage(dir.get(), name))
            log.Note("the sandbox damaged " + path + " (one byte in its middle) before the check, as asked",
                     LOG_WARNING);
        else
            log.Note("the sandbox could not damage " + path + ": " + std::strerror(errno), LOG_WARNING);
    }
    why = Mismatch(dir.get(), name, record);
    if (!why.empty()) return refuse("it does not match its record " + record_path + ": " + why);
    log.Note(path + " matches its record " + record_path);

    UniqueFd payload(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!payload || ::fstat(payload.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0)
        return refuse("it cannot be opened as a regular file of root's");
    const Unpacked u = Unpack(payload.get());
    payload.reset();
    if (u.status != 0 || !u.error.empty()) {
        log.Note("tar " + Status(u.status) + " unpacking " + path + " onto / after " + std::to_string(u.files) +
                     " files" + (u.error.empty() ? "" : ": " + u.error) + "; the system may be in part new",
                 LOG_ERR);
        if (u.status != 0) return remove();
    }
    std::string source;
    if (u.carries_version) {
        source = "etc.defaults/VERSION of the payload";
    } else if (TakePatchVersion(dir.get(), &why)) {
        source = point + "/" + kPatchFolder + "/VERSION";
    } else {
        source = "nowhere (" + why + "): " + kVersionFile + " kept";
    }
    log.Note("installed " + path + " onto / (" + std::to_string(u.files) + " files): system " + before + " -> " +
                 SystemVersion() + ", its version from " + source,
             LOG_NOTICE);
    remove();
}

}  // namespace

std::string NewBootId() {
    unsigned char b[16] = {};
    size_t got = 0;
    while (got < sizeof b) {
        const ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    char text[40];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

int RunBoot(const Options& options, int boot, const std::string& reason) {
    BootLog log(boot);
    std::string why;
    std::string id = ReadRootFile(AT_FDCWD, kBootIdEntry, 128, &why);
    while (!id.empty() && id.back() == '\n') id.pop_back();
    log.Note("reboot (" + reason + "), boot id " + id + ", system " + SystemVersion());

    std::error_code ec;
    std::filesystem::remove_all(kModulesDir, ec);
    if (const int status = RunProgram({"/usr/bin/ipcrm", "--all"}, log.fd()); status != 0)
        log.Note("ipcrm --all " + Status(status), LOG_WARNING);

    for (const std::string& volume : Volumes()) BootPayload(volume, options.damage_staged_payload, log);

    const long delay = static_cast<long>(options.boot_delay.count());
    struct timespec t {delay / 1000, (delay % 1000) * 1000000L};
    while (delay > 0 && ::nanosleep(&t, &t) < 0 && errno == EINTR) {
    }

    // The startup programs, in the order of their file names.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(kStartupDir, ec)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    UniqueFd startup(::open(kStartupDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    for (const std::string& name : names) {
        const std::string raw = ReadRootFile(startup.get(), name.c_str(), 1 << 20, &why);
        if (!why.empty()) continue;
        std::vector<std::string> argv;
        size_t pos = 0;
        while (pos < raw.size()) {
            size_t nul = raw.find('\0', pos);
            if (nul == std::string::npos) nul = raw.size();
            argv.push_back(raw.substr(pos, nul - pos));
            pos = nul + 1;
        }
        if (argv.empty()) continue;
        if (const int status = RunProgram(argv, log.fd()); status != 0)
            log.Note("startup program " + argv[0] + " " + Status(status), LOG_ERR);
    }
    log.Note("up, system " + SystemVersion());
    return 0;
}

}  // namespace sandbox::internal
