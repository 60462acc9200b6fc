// Test helpers: a private temporary directory "/tmp/orva-test.XXXXXX" that
// is removed with everything in it when the owner goes, and small file
// helpers for building fixtures inside it.
//
// A test program that includes this header runs, from before main, in a
// mount namespace of its own whose /tmp takes writes on a private tmpfs:
// its files never reach the host's /tmp and vanish with the process, also
// when it crashes.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace orva::test {

// /tmp becomes an overlay: the host's /tmp below, read only in effect, and
// a private tmpfs on top that takes every write. The host's files (a
// checkout or build tree under /tmp among them) stay visible; nothing
// written reaches them.
inline bool EnterPrivateTmp() {
    auto fail = [](const char* what) {
        std::perror(what);
        std::abort();
    };
    if (::unshare(CLONE_NEWNS) != 0) fail("unshare mount namespace");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("private /");
    const int hostTmp = ::open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (hostTmp < 0) fail("open /tmp");
    if (::mount("orva-test", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700") != 0)
        fail("tmpfs for /tmp");
    if (::mkdir("/tmp/upper", 01777) != 0 || ::chmod("/tmp/upper", 01777) != 0 ||
        ::mkdir("/tmp/work", 0700) != 0)
        fail("overlay directories");
    const std::string options = "lowerdir=/proc/self/fd/" + std::to_string(hostTmp) +
                                ",upperdir=/tmp/upper,workdir=/tmp/work";
    if (::mount("orva-test", "/tmp", "overlay", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
        fail("overlay on /tmp");
    ::close(hostTmp);
    return true;
}

// Runs while the program is still single-threaded, as unshare needs.
inline const bool kPrivateTmp = EnterPrivateTmp();

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/orva-test.XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        path_ = tmpl;
    }
    ~TempDir() { RemoveTree(path_); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    const char* c_str() const { return path_.c_str(); }
    // Path of name inside the directory.
    std::string operator/(std::string_view name) const {
        return path_ + "/" + std::string(name);
    }

    // Removes path and everything below it without following links.
    static void RemoveTree(const std::string& path) {
        ::nftw(
            path.c_str(),
            [](const char* p, const struct stat*, int, struct FTW*) {
                ::remove(p);
                return 0;
            },
            16, FTW_DEPTH | FTW_PHYS);
    }

private:
    std::string path_;
};

// Writes the bytes exactly (embedded NULs included); true on success.
inline bool WriteFile(const std::string& path, std::string_view content, mode_t mode = 0644) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n <= 0) {
            ::close(fd);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return ::close(fd) == 0;
}

// The whole file; "<missing>" when it cannot be opened.
inline std::string ReadFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "<missing>";
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return out;
}

inline bool PathExists(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

// Names in dir ("." and ".." left out), sorted.
inline std::vector<std::string> ListDir(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* dp = ::opendir(dir.c_str())) {
        while (dirent* ent = ::readdir(dp)) {
            std::string name = ent->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(dp);
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace orva::test
