// Creating, opening and trusting files in directories that other users can
// write. Every open carries O_NOFOLLOW and O_NONBLOCK and is checked on the
// descriptor it returned, so neither a link nor a FIFO planted at the name is
// followed or waited on; removal walks directories by descriptor and never
// leaves the file system it started on.
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/scoped.h"
#include "internal/shared_dir.h"
#include "olibc_error.h"

namespace {

constexpr int kMaxDepth = 64;
constexpr int kCreateAttempts = 4;
constexpr int kOpenFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

std::string ParentOf(const char* path) {
    const char* slash = std::strrchr(path, '/');
    if (slash == nullptr) return ".";
    if (slash == path) return "/";
    return std::string(path, static_cast<size_t>(slash - path));
}

bool OwnedByRoot(const struct stat& st, mode_t type) {
    if (S_ISLNK(st.st_mode)) return false;
    if (type != 0 && (st.st_mode & S_IFMT) != type) return false;
    if (st.st_uid != 0) return false;
    // A second name of a root file could have been linked here by anyone.
    return !S_ISREG(st.st_mode) || st.st_nlink == 1;
}

void LogRefused(const char* path, const struct stat& st) {
    OLIBC_LOG_ERR("%s is not a file of root (mode 0%o, uid %u, links %lu), not used", path,
                  static_cast<unsigned>(st.st_mode), static_cast<unsigned>(st.st_uid),
                  static_cast<unsigned long>(st.st_nlink));
}

void ClearNonBlock(int fd) {
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
}

// Removes name in dirfd. A directory is emptied first, as long as it lies on
// the file system dev (a mount point is never walked into).
int RemoveAt(int dirfd, const char* name, dev_t dev, int depth) {
    if (::unlinkat(dirfd, name, 0) == 0 || errno == ENOENT) return 0;
    if (errno != EISDIR && errno != EPERM) return -1;
    if (depth >= kMaxDepth) {
        errno = ELOOP;
        return -1;
    }
    orva::UniqueFd fd(::openat(dirfd, name, O_RDONLY | O_DIRECTORY | kOpenFlags));
    if (!fd) return errno == ENOENT ? 0 : -1;
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return -1;
    if (st.st_dev != dev) {
        errno = EBUSY;
        return -1;
    }
    DIR* dir = ::fdopendir(fd.get());
    if (dir == nullptr) return -1;
    fd.release();
    orva::UniqueDir owner(dir);
    for (int pass = 0; pass < 2; ++pass) {
        ::rewinddir(dir);
        while (const struct dirent* entry = ::readdir(dir)) {
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
                continue;
            if (RemoveAt(::dirfd(dir), entry->d_name, dev, depth + 1) != 0) return -1;
        }
    }
    if (::unlinkat(dirfd, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return 0;
    return -1;
}

}  // namespace

namespace orva {

bool InSharedDir(const char* path) {
    if (path == nullptr) return false;
    struct stat st{};
    if (::stat(ParentOf(path).c_str(), &st) != 0) return false;
    if (st.st_uid != 0 || (st.st_mode & S_IWOTH)) return true;
    return (st.st_mode & S_IWGRP) && st.st_gid != 0;
}

bool TrustedStat(const struct stat& st, mode_t type) {
    if (!OwnedByRoot(st, type)) return false;
    if (st.st_mode & S_IWOTH) return false;
    return !(st.st_mode & S_IWGRP) || st.st_gid == 0;
}

bool TrustedEntry(const char* path, mode_t type) {
    struct stat st{};
    if (path == nullptr || ::lstat(path, &st) != 0) return false;
    if (TrustedStat(st, type)) return true;
    LogRefused(path, st);
    return false;
}

int RemoveEntry(const char* path) {
    struct stat parent{};
    if (path == nullptr || ::stat(ParentOf(path).c_str(), &parent) != 0) return -1;
    if (::unlink(path) == 0 || errno == ENOENT) return 0;
    if (errno != EISDIR && errno != EPERM) return -1;
    // A directory of root's at the name was not planted: it stays, and so
    // the name cannot be used.
    struct stat st{};
    if (::lstat(path, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0) {
        errno = EISDIR;
        return -1;
    }
    return RemoveAt(AT_FDCWD, path, parent.st_dev, 0);
}

UniqueFd OpenSharedFile(const char* path, int flags, mode_t mode, bool rootFifo) {
    if (path == nullptr) {
        errno = EINVAL;
        return UniqueFd();
    }
    // No O_TRUNC before the file is known to be root's own.
    UniqueFd fd(::open(path, (flags & (O_ACCMODE | O_APPEND)) | kOpenFlags));
    if (fd) {
        struct stat st{};
        if (::fstat(fd.get(), &st) == 0 && OwnedByRoot(st, S_IFREG)) {
            if ((flags & O_TRUNC) && ::ftruncate(fd.get(), 0) != 0) return UniqueFd();
            ClearNonBlock(fd.get());
            return fd;
        }
        if (rootFifo && S_ISFIFO(st.st_mode) && TrustedStat(st, S_IFIFO)) return fd;
        LogRefused(path, st);
        fd.reset();
    }
    return CreateSharedFile(path, flags, mode);
}

UniqueFd CreateSharedFile(const char* path, int flags, mode_t mode) {
    if (path == nullptr) {
        errno = EINVAL;
        return UniqueFd();
    }
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        if (RemoveEntry(path) != 0) return UniqueFd();
        UniqueFd fd(::open(path, (flags & (O_ACCMODE | O_APPEND)) | O_CREAT | O_EXCL | kOpenFlags,
                           mode));
        if (fd) {
            ClearNonBlock(fd.get());
            return fd;
        }
        if (errno != EEXIST) return UniqueFd();
    }
    return UniqueFd();
}

namespace {

UniqueFd OpenForReading(const char* path, bool (*accept)(const struct stat&, mode_t)) {
    if (path == nullptr) {
        errno = EINVAL;
        return UniqueFd();
    }
    UniqueFd fd(::open(path, O_RDONLY | kOpenFlags));
    if (!fd) {
        if (errno == ENOENT) return UniqueFd();
        const int err = errno;
        struct stat st{};
        if (::lstat(path, &st) == 0) LogRefused(path, st);
        errno = err == ELOOP ? EPERM : err;
        return UniqueFd();
    }
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return UniqueFd();
    if (!accept(st, S_IFREG)) {
        LogRefused(path, st);
        errno = EPERM;
        return UniqueFd();
    }
    ClearNonBlock(fd.get());
    return fd;
}

}  // namespace

UniqueFd OpenTrustedFile(const char* path) { return OpenForReading(path, TrustedStat); }

UniqueFd OpenRootFile(const char* path) { return OpenForReading(path, OwnedByRoot); }

int PrepareSharedDir(const char* path, mode_t mode) {
    struct stat st{};
    if (path == nullptr) return -1;
    if (::lstat(path, &st) == 0) {
        if (TrustedStat(st, S_IFDIR)) return 0;
        LogRefused(path, st);
        if (S_ISDIR(st.st_mode) && st.st_uid == 0) {
            // Root's own directory that others may write: it keeps its
            // place, and others lose the right to write it.
            UniqueFd fd(::open(path, O_RDONLY | O_DIRECTORY | kOpenFlags));
            if (!fd || ::fchown(fd.get(), 0, 0) != 0 || ::fchmod(fd.get(), mode) != 0) return -1;
        } else if (RemoveEntry(path) != 0) {
            return -1;
        }
    } else if (errno != ENOENT) {
        return -1;
    }
    if (::mkdir(path, mode) != 0 && errno != EEXIST) return -1;
    // Whatever won a race for the name after the removal does not count.
    if (::lstat(path, &st) != 0 || !TrustedStat(st, S_IFDIR)) {
        errno = EPERM;
        return -1;
    }
    return 0;
}

}  // namespace orva
