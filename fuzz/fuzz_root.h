// A private appliance root for fuzz targets whose readers use fixed system
// paths ("/run/orvastorage/volumetab", "/etc.defaults/VERSION", the kernel
// entries under "/proc/sys/kernel", "/proc/mounts", ...).
//
// The first call of Root() builds a new root on a tmpfs inside the process's
// private /tmp (see fuzz_dir.h) and moves the process into it with chroot:
//   /usr, /etc, /var  copy-on-write overlays of the host's directories;
//   /run              an empty tmpfs;
//   /tmp              the private /tmp;
//   /proc, /dev, /sys the host's, with a tmpfs over /proc/sys/kernel;
//   anything else     the host's entry, bound read-only, except the top
//                     directory of the working directory, which stays
//                     writable so that libFuzzer's crash files reach the host;
//   new top-level directories ("/etc.defaults", "/volume1") live on the
//   root's own tmpfs.
// Everything the code under test writes stays in the process's mount
// namespace and is gone when it ends, also when it crashes.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_dir.h"
#include "fuzz_parts.h"

namespace fuzz {

namespace detail {

[[noreturn]] inline void Fail(const std::string& what) {
    std::fprintf(stderr, "fuzz root: %s: %s\n", what.c_str(), std::strerror(errno));
    std::abort();
}

inline void Check(int rc, const std::string& what) {
    if (rc != 0) Fail(what);
}

inline void MkdirP(const std::string& path, mode_t mode = 0755) {
    std::string cur;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        cur = path.substr(0, pos);
        if (cur.empty()) continue;
        if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) Fail("mkdir " + cur);
    }
}

inline bool WriteAll(int fd, const void* data, size_t size, off_t offset = -1) {
    const char* p = static_cast<const char*>(data);
    size_t done = 0;
    while (done < size) {
        ssize_t n = offset < 0 ? ::write(fd, p + done, size - done)
                               : ::pwrite(fd, p + done, size - done, offset + done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

inline std::string ReadText(const std::string& path) {
    std::string text;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof(buf))) > 0) text.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return text;
}

// Kernel entries of the host that programs commonly read; they are kept as
// copies under the private /proc/sys/kernel.
constexpr const char* kKeptKernelEntries[] = {
    "ostype", "osrelease", "version", "pid_max", "cap_last_cap", "ngroups_max",
    "random/boot_id", "random/uuid",
};

// Remounts a bind mount read-only, keeping the flags it has (a remount that
// drops nosuid, nodev, noexec or the access time mode may be refused).
inline void MakeReadOnly(const std::string& target) {
    struct statvfs sv{};
    if (::statvfs(target.c_str(), &sv) != 0) Fail("statvfs " + target);
    unsigned long flags = MS_BIND | MS_REMOUNT | MS_RDONLY;
    if (sv.f_flag & ST_NOSUID) flags |= MS_NOSUID;
    if (sv.f_flag & ST_NODEV) flags |= MS_NODEV;
    if (sv.f_flag & ST_NOEXEC) flags |= MS_NOEXEC;
    if (sv.f_flag & ST_NOATIME) flags |= MS_NOATIME;
    if (sv.f_flag & ST_NODIRATIME) flags |= MS_NODIRATIME;
    if (sv.f_flag & ST_RELATIME) flags |= MS_RELATIME;
    Check(::mount(nullptr, target.c_str(), nullptr, flags, nullptr), "read-only " + target);
}

inline void BuildAndEnter() {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof(cwd)) == nullptr) Fail("getcwd");
    std::string cwdTop = cwd;
    cwdTop = cwdTop.substr(0, cwdTop.find('/', 1));

    const std::string base = "/tmp/.fuzz-root";
    MkdirP(base);
    Check(::mount("fuzz-root", base.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755"),
          "tmpfs " + base);
    const std::string root = base + "/root";
    MkdirP(root);

    DIR* dir = ::opendir("/");
    if (dir == nullptr) Fail("opendir /");
    std::vector<std::string> names;
    while (dirent* ent = ::readdir(dir)) {
        std::string name = ent->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);

    for (const std::string& name : names) {
        const std::string host = "/" + name;
        const std::string target = root + host;
        struct stat st{};
        if (::lstat(host.c_str(), &st) != 0) continue;
        if (S_ISLNK(st.st_mode)) {
            char link[PATH_MAX];
            ssize_t n = ::readlink(host.c_str(), link, sizeof(link) - 1);
            if (n < 0) Fail("readlink " + host);
            link[n] = '\0';
            Check(::symlink(link, target.c_str()), "symlink " + target);
            continue;
        }
        if (!S_ISDIR(st.st_mode)) continue;
        MkdirP(target);
        if (name == "usr" || name == "etc" || name == "var") {
            const std::string upper = base + "/upper-" + name;
            const std::string work = base + "/work-" + name;
            MkdirP(upper);
            MkdirP(work);
            const std::string options =
                "lowerdir=" + host + ",upperdir=" + upper + ",workdir=" + work;
            Check(::mount("fuzz-overlay", target.c_str(),
                          "overlay", 0, options.c_str()),
                  "overlay on " + target);
        } else if (name == "run") {
            Check(::mount("fuzz-run", target.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755"),
                  "tmpfs " + target);
        } else if (name == "tmp") {
            Check(::mount(host.c_str(), target.c_str(), nullptr, MS_BIND, nullptr),
                  "bind " + target);
        } else {
            Check(::mount(host.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr),
                  "bind " + target);
            if (name != "proc" && name != "dev" && name != "sys" && host != cwdTop)
                MakeReadOnly(target);
        }
    }

    // The appliance's kernel entries: a tmpfs with a few of the host's.
    const std::string kernel = root + "/proc/sys/kernel";
    std::vector<std::pair<std::string, std::string>> kept;
    for (const char* entry : kKeptKernelEntries)
        kept.emplace_back(entry, ReadText(kernel + "/" + entry));
    Check(::mount("fuzz-kernel", kernel.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                  "mode=0755"),
          "tmpfs " + kernel);
    MkdirP(kernel + "/random");
    for (const auto& [entry, value] : kept) {
        int fd = ::open((kernel + "/" + entry).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                        0644);
        if (fd < 0 || !WriteAll(fd, value.data(), value.size())) Fail("kernel entry " + entry);
        ::close(fd);
    }

    Check(::chroot(root.c_str()), "chroot");
    Check(::chdir(cwd), std::string("chdir ") + cwd);
}

}  // namespace detail

// A file bound over a path that cannot be written ("/proc/self/mounts",
// "/proc/cpuinfo"). Set() rewrites it in place.
class BoundFile {
public:
    explicit BoundFile(const std::string& target) {
        detail::MkdirP("/run/.fuzz");
        const std::string source = "/run/.fuzz/" + std::to_string(counter()++);
        fd_ = ::open(source.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd_ < 0) detail::Fail("create " + source);
        detail::Check(::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr),
                      "bind over " + target);
    }
    void Set(const void* data, size_t size) const {
        if (::ftruncate(fd_, 0) != 0 || !detail::WriteAll(fd_, data, size, 0))
            detail::Fail("rewrite bound file");
    }
    void Set(const std::string& text) const { Set(text.data(), text.size()); }

private:
    static int& counter() {
        static int n = 0;
        return n;
    }
    int fd_ = -1;
};

// Moves the process into its private appliance root (once).
inline void EnterRoot() {
    static const bool entered = [] {
        detail::BuildAndEnter();
        return true;
    }();
    (void)entered;
}

// Writes a file of the private root (parents are made as needed).
inline void Put(const std::string& path, const void* data, size_t size, mode_t mode = 0644) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0 && errno == ENOENT) {
        detail::MkdirP(path.substr(0, path.rfind('/')));
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    }
    if (fd < 0) detail::Fail("create " + path);
    if (!detail::WriteAll(fd, data, size)) detail::Fail("write " + path);
    ::close(fd);
}

inline void Put(const std::string& path, const std::string& text, mode_t mode = 0644) {
    Put(path, text.data(), text.size(), mode);
}

// Removes a file of the private root; an absent one is fine.
inline void Remove(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) detail::Fail("unlink " + path);
}

}  // namespace fuzz
