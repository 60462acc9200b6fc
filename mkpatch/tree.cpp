// Walking and reading the files of a patch folder relative to its fd.
#include "tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "internal/scoped.h"

namespace mkpatch {
namespace {

// Upper bound for ReadGivenFile: 1 << 20 bytes, 1 MiB. Files of the patch folder read by
// ReadFileAt may reach 1 << 30 instead.
constexpr size_t kGivenFileMax = 1 << 20;

// Must be called straight after the failing call, before anything else can change errno.
std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// The length of the UTF-8 character at text[at] (*code its value), or 0
// when the bytes there are not one.
size_t Utf8At(const std::string& text, size_t at, uint32_t* code) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char lead = byte(0);
    size_t length = 0;
    uint32_t value = 0, least = 0;
    // Leads C0, C1 and F5..FF, and continuation bytes 80..BF standing as a lead, all fall to the
    // else and give 0. C0 and C1 could only begin overlong forms, and F5 and above only values
    // past U+10FFFF.
    if (lead < 0x80) {
        length = 1, value = lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, value = lead & 0x1Fu, least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, value = lead & 0x0Fu, least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, value = lead & 0x07u, least = 0x10000;
    } else {
        return 0;
    }
    // Callers keep at < text.size(), so this cannot wrap. It makes sure every continuation byte
    // read below lies inside text, so a cut-off "\xE2\x82" at the end gives 0.
    if (text.size() - at < length) return 0;
    for (size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0u) != 0x80u) return 0;
        // For C3 A9 the lead leaves 0x03, then (0x03 << 6) | (0xA9 & 0x3F) = 0xC0 | 0x29 = 0xE9.
        value = (value << 6) | (byte(i) & 0x3Fu);
    }
    // least refuses overlong forms: E0 80 80 decodes to 0, below 0x800. The surrogates D800..DFFF
    // are refused, and so is F4 90 80 80, which decodes to 0x110000.
    if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    if (code != nullptr) *code = value;
    return length;
}

// C0 controls, DEL and the C1 controls.
bool IsControl(uint32_t code) { return code < 0x20 || (code >= 0x7F && code <= 0x9F); }

// Opens a path relative to dirfd one component at a time, never through a
// link.
int OpenAt(int dirfd, const std::string& name, int flags) {
    // For "a/b/c" this opens a, then b inside a, and returns c opened inside b. O_NOFOLLOW on
    // every component, and O_DIRECTORY on all but the last, make a link anywhere on the path fail
    // the open. dir holds the folder reached so far. reset closes the previous one only after
    // openat has used it. The returned fd belongs to the caller.
    orva::UniqueFd dir;
    int at = dirfd;
    size_t start = 0;
    for (;;) {
        const size_t slash = name.find('/', start);
        const std::string part = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (slash == std::string::npos) return ::openat(at, part.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
        dir.reset(::openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!dir) return -1;
        at = dir.get();
        start = slash + 1;
    }
}

int OpenRegular(int dirfd, const std::string& name, std::string* error, const std::string& shown) {
    // O_NONBLOCK keeps the open from waiting when the name is a FIFO with no writer; fstat below
    // then refuses it as not regular.
    orva::UniqueFd fd(OpenAt(dirfd, name, O_RDONLY | O_NONBLOCK));
    if (!fd) {
        *error = Errno(shown);
        return -1;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = shown + ": not a regular file";
        return -1;
    }
    // release hands the fd to the caller. On the error paths above, fd closes it.
    return fd.release();
}

bool ReadAll(int fd, std::string* text, size_t max, const std::string& shown, std::string* error) {
    // Reads until end of file; a read interrupted by a signal is simply retried.
    text->clear();
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = Errno(shown);
            return false;
        }
        if (n == 0) return true;
        text->append(buf, static_cast<size_t>(n));
        // The size is checked after each append. A file of exactly max bytes is accepted, and at
        // most max plus one 64 KiB chunk is held before refusal.
        if (text->size() > max) {
            *error = shown + ": too large";
            return false;
        }
    }
}

bool Walk(int dirfd, const std::string& prefix, const std::string& dirPath, std::vector<std::string>* names,
          std::vector<std::string>* folders, std::string* error) {
    // fdopendir takes over the fd it is given, and closedir closes it. So a fresh fd for "." is
    // opened instead of handing over dirfd, which stays with the caller.
    orva::UniqueFd own(::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    orva::UniqueDir dir(own ? ::fdopendir(own.get()) : nullptr);
    if (!dir) {
        *error = Errno(dirPath + "/" + prefix);
        return false;
    }
    // From here dir owns the fd. If fdopendir had failed, own would still have closed it.
    own.release();
    while (struct dirent* e = ::readdir(dir.get())) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string relative = prefix + name;
        // The whole relative name is checked before the entry is looked at, so an unfit name stops
        // the walk whatever the entry is.
        if (!IsSafeName(relative)) {
            *error = dirPath + ": a file's name is not fit for a manifest: \"" + ShownName(relative) + "\"";
            return false;
        }
        struct stat st {};
        // With AT_SYMLINK_NOFOLLOW a link is seen as a link. It then falls to the "not a regular
        // file or folder" error instead of being followed.
        if (::fstatat(::dirfd(dir.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            *error = Errno(dirPath + "/" + ShownName(relative));
            return false;
        }
        if (S_ISREG(st.st_mode)) {
            names->push_back(relative);
        } else if (S_ISDIR(st.st_mode)) {
            // O_NOFOLLOW again, so an entry that became a link after the fstatat is not entered.
            orva::UniqueFd sub(::openat(::dirfd(dir.get()), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!sub) {
                *error = Errno(dirPath + "/" + ShownName(relative));
                return false;
            }
            // A folder is pushed before its contents. readdir order is arbitrary, so ListTree
            // sorts both lists afterwards. On failure the lists keep what was gathered so far.
            if (folders != nullptr) folders->push_back(relative);
            if (!Walk(sub.get(), relative + "/", dirPath, names, folders, error)) return false;
        } else {
            *error = dirPath + "/" + ShownName(relative) + " is not a regular file or folder";
            return false;
        }
    }
    return true;
}

}  // namespace

bool IsUtf8(const std::string& text) {
    // Steps one whole character at a time through Utf8At; an empty text is well-formed.
    for (size_t at = 0; at < text.size();) {
        const size_t length = Utf8At(text, at, nullptr);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

bool IsSafeName(const std::string& name) {
    if (name.empty() || name.front() == '/' || name.back() == '/') return false;
    for (size_t at = 0; at < name.size();) {
        uint32_t code = 0;
        const size_t length = Utf8At(name, at, &code);
        // First pass: every character is valid UTF-8 and is neither a control character nor a
        // backslash.
        if (length == 0 || IsControl(code) || code == '\\') return false;
        at += length;
    }
    size_t start = 0;
    // Second pass splits on '/'. "a//b" yields an empty part and "a/./b" a "." part, and both are
    // refused. ".hidden" and "a..b" pass.
    for (;;) {
        const size_t slash = name.find('/', start);
        const std::string part = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string::npos) return true;
        start = slash + 1;
    }
}

std::string ShownName(const std::string& name) {
    std::string shown;
    for (size_t at = 0; at < name.size();) {
        uint32_t code = 0;
        const size_t length = Utf8At(name, at, &code);
        // For example, "a\tb" becomes "a\x09b" and a stray byte 0xFF becomes "\xFF".
        if (length == 0 || IsControl(code) || code == '\\') {
            // Each byte of the character (or the one stray byte).
            for (size_t i = 0; i < (length == 0 ? 1 : length); ++i) {
                char hex[8];
                // "\xHH" and its terminating NUL take 5 of the 8 bytes.
                std::snprintf(hex, sizeof(hex), "\\x%02X", static_cast<unsigned char>(name[at + i]));
                shown += hex;
            }
            // An invalid byte advances by one, so decoding starts again at the very next byte.
            at += length == 0 ? 1 : length;
            continue;
        }
        shown.append(name, at, length);
        at += length;
    }
    return shown;
}

bool ListFiles(int dirfd, const std::string& dirPath, std::vector<std::string>* names, std::string* error) {
    return ListTree(dirfd, dirPath, names, nullptr, error);
}

bool ListTree(int dirfd, const std::string& dirPath, std::vector<std::string>* files,
              std::vector<std::string>* folders, std::string* error) {
    // Both lists are cleared first, so they hold only this walk's result.
    files->clear();
    if (folders != nullptr) folders->clear();
    if (!Walk(dirfd, "", dirPath, files, folders, error)) return false;
    // std::string compares its chars as unsigned bytes, so this is byte order: "B" sorts before
    // "a".
    std::sort(files->begin(), files->end());
    if (folders != nullptr) std::sort(folders->begin(), folders->end());
    return true;
}

bool ReadFileAt(int dirfd, const std::string& name, std::string* text, std::string* error) {
    orva::UniqueFd fd(OpenRegular(dirfd, name, error, name));
    // The limit here is 1 << 30 bytes, 1 GiB; when the open fails, *text is not touched.
    return fd && ReadAll(fd.get(), text, static_cast<size_t>(1) << 30, name, error);
}

int OpenRegularAt(int dirfd, const std::string& name, std::string* error) {
    return OpenRegular(dirfd, name, error, name);
}

bool ReadGivenFile(const std::string& what, const std::string& path, std::string* text, std::string* error) {
    const std::string shown = what + " " + path;
    // A plain open follows links in the leading components. O_NOFOLLOW refuses only a link as the
    // last one, which open reports as ELOOP, told below as "is a link". O_NOCTTY keeps a terminal
    // device from becoming the controlling terminal before fstat refuses it.
    orva::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        *error = errno == ELOOP ? shown + ": is a link" : Errno(shown);
        return false;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = shown + ": not a regular file";
        return false;
    }
    // Accepted owners are root (uid 0) and the effective user of this process.
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
        *error = shown + ": owned by another user";
        return false;
    }
    return ReadAll(fd.get(), text, kGivenFileMax, shown, error);
}

bool WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        // A write of zero bytes is turned into EIO, so the loop cannot spin without progress.
        if (n == 0) {
            errno = EIO;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

void RemoveTree(int dirfd, const std::string& name) {
    // Opening as a folder with O_NOFOLLOW fails for a regular file or a link. Such a name is then
    // unlinked itself at the end, instead of being entered.
    orva::UniqueFd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd) {
        std::vector<std::string> entries;
        {
            // fdopendir takes over and closes the fd it gets, so it is given a dup and fd stays
            // open for the unlinkat calls. All names are gathered first, and the stream is closed
            // at the end of this block, so the folder is not changed while readdir runs.
            orva::UniqueFd again(::dup(fd.get()));
            orva::UniqueDir dir(again ? ::fdopendir(again.get()) : nullptr);
            if (dir) {
                again.release();
                while (struct dirent* e = ::readdir(dir.get()))
                    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                        entries.push_back(e->d_name);
            }
        }
        // Each entry is first unlinked as a file. On Linux, unlinkat without AT_REMOVEDIR fails on
        // a folder with EISDIR; the folder is then removed recursively. Finally name itself goes
        // as an empty folder.
        for (const auto& e : entries)
            if (::unlinkat(fd.get(), e.c_str(), 0) != 0 && errno == EISDIR) RemoveTree(fd.get(), e);
        ::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR);
        return;
    }
    ::unlinkat(dirfd, name.c_str(), 0);
}

int MakeDirsAt(int dirfd, const std::string& name, std::string* error) {
    // Working on a dup leaves dirfd open when dir is reset. An empty name returns just that dup.
    orva::UniqueFd dir(::dup(dirfd));
    size_t start = 0;
    // The loop also stops as soon as an openat fails and leaves dir empty; that case is reported
    // below with openat's errno.
    while (dir && start < name.size()) {
        size_t slash = name.find('/', start);
        if (slash == std::string::npos) slash = name.size();
        const std::string part = name.substr(start, slash - start);
        // An existing entry is accepted here. The openat below then refuses it unless it is a real
        // folder and not a link. "a/b" makes and opens a, then makes and opens b inside it, and
        // returns b's fd.
        if (::mkdirat(dir.get(), part.c_str(), 0755) != 0 && errno != EEXIST) {
            *error = Errno(name);
            return -1;
        }
        dir.reset(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        start = slash + 1;
    }
    if (!dir) {
        *error = Errno(name);
        return -1;
    }
    return dir.release();
}

}  // namespace mkpatch
