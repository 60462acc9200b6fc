// Rewriting one value of a key/value file. The new contents are written to
// a temporary file beside the old one and take its place only through the
// final rename, so readers see the old or the new file and a failed rewrite
// leaves the old file as it was.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/scoped.h"
#include "internal/shared_dir.h"
#include "olibc_error.h"
#include "olibc_file.h"

namespace {

constexpr const char* kDefaultFormat = "%s=%s\n";

// The format is the caller's printf format taking the key and the value.
int WriteEntry(FILE* out, const char* format, const char* key, const char* value) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    return std::fprintf(out, format, key, value);
#pragma GCC diagnostic pop
}

// The file does not exist yet: it is created with the single entry. In a
// directory others can write, whatever lies at the name is replaced by a new
// file rather than written through.
int CreateWithEntry(const char* path, const char* format, const char* key, const char* value,
                    bool shared) {
    orva::UniqueFile out;
    if (shared) {
        orva::UniqueFd fd(orva::CreateSharedFile(path, O_WRONLY, 0666));
        if (fd) out.reset(::fdopen(fd.get(), "w"));
        if (out) fd.release();
    } else {
        out.reset(std::fopen(path, "w"));
    }
    if (!out) {
        OLIBC_ERR_SET(OLIBC_ERR_OPEN_FAILED);
        return -1;
    }
    // A file this call created and could not complete is not left behind
    // half written.
    orva::ScopeExit removeNew([path] { ::unlink(path); });
    if (WriteEntry(out.get(), format, key, value) < 0 || std::fflush(out.get()) != 0 ||
        ::fsync(fileno(out.get())) != 0 || out.close() != 0) {
        OLIBC_ERR_SET(OLIBC_ERR_WRITE_FAILED);
        return -1;
    }
    removeNew.dismiss();
    return 1;
}

}  // namespace

int OLIBCFileSetKeyValue(const char* path, const char* key, const char* value,
                         const char* format) {
    if (path == nullptr || key == nullptr || value == nullptr) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    if (format == nullptr) format = kDefaultFormat;

    // In a directory others can write only a file of root's keeps its lines;
    // anything else found there counts as no file.
    const bool shared = orva::InSharedDir(path);
    orva::UniqueFile in;
    if (shared) {
        orva::UniqueFd fd(orva::OpenRootFile(path));
        if (!fd && (errno == ENOENT || errno == EPERM))
            return CreateWithEntry(path, format, key, value, true);
        in.reset(::fdopen(fd.get(), "r"));
        if (in) fd.release();
    } else {
        in.reset(std::fopen(path, "r"));
    }
    if (!in) {
        // Only a missing file is created anew; a file that exists but cannot
        // be read must not be truncated.
        if (errno != ENOENT) {
            OLIBC_ERR_SET(OLIBC_ERR_OPEN_FAILED);
            return -1;
        }
        return CreateWithEntry(path, format, key, value, false);
    }

    struct stat st{};
    if (::fstat(fileno(in.get()), &st) != 0) {
        OLIBC_ERR_SET(OLIBC_ERR_STAT_FAILED);
        return -1;
    }
    if (S_ISDIR(st.st_mode)) {
        OLIBC_ERR_SET(OLIBC_ERR_OPEN_FAILED);
        return -1;
    }

    char tmpPath[4096];
    const int tmpLen = std::snprintf(tmpPath, sizeof(tmpPath), "%s.XXXXXX", path);
    if (tmpLen < 0 || static_cast<size_t>(tmpLen) >= sizeof(tmpPath)) {
        OLIBC_ERR_SET(OLIBC_ERR_OPEN_FAILED);
        return -1;
    }
    orva::UniqueFd tmpFd(::mkstemp(tmpPath));
    if (!tmpFd) {
        OLIBC_ERR_SET(OLIBC_ERR_OPEN_FAILED);
        return -1;
    }
    orva::ScopeExit removeTemp([&tmpPath] { ::unlink(tmpPath); });
    orva::UniqueFile out(::fdopen(tmpFd.get(), "w"));
    if (!out) {
        OLIBC_ERR_SET(OLIBC_ERR_OPEN_FAILED);
        return -1;
    }
    tmpFd.release();

    orva::UniqueMalloc<char> line;
    size_t cap = 0;
    bool written = false;
    bool endsWithNewline = true;  // an empty file takes the entry alone
    for (;;) {
        errno = 0;
        const ssize_t len = getline(line.addr(), &cap, in.get());
        if (len < 0) {
            if (std::ferror(in.get())) {
                OLIBC_ERR_SET(OLIBC_ERR_WRITE_FAILED);
                return -1;
            }
            break;
        }
        endsWithNewline = len > 0 && line.get()[len - 1] == '\n';

        orva::UniqueMalloc<char> copy(strdup(line.get()));
        if (!copy) {
            OLIBC_ERR_SET(OLIBC_ERR_OUT_OF_MEMORY);
            return -1;
        }
        if (OLIBCFileLineKeyMatch(copy.get(), key)) {
            // The first line with the key takes the new entry; later ones go.
            if (!written && WriteEntry(out.get(), format, key, value) < 0) {
                OLIBC_ERR_SET(OLIBC_ERR_WRITE_FAILED);
                return -1;
            }
            written = true;
            continue;
        }
        if (std::fwrite(line.get(), 1, static_cast<size_t>(len), out.get()) !=
            static_cast<size_t>(len)) {
            OLIBC_ERR_SET(OLIBC_ERR_WRITE_FAILED);
            return -1;
        }
    }
    if (!written) {
        if ((!endsWithNewline && std::fputc('\n', out.get()) == EOF) ||
            WriteEntry(out.get(), format, key, value) < 0) {
            OLIBC_ERR_SET(OLIBC_ERR_WRITE_FAILED);
            return -1;
        }
    }

    const int outFd = fileno(out.get());
    if (std::fflush(out.get()) != 0 || ::fsync(outFd) != 0 ||
        ::fchown(outFd, st.st_uid, st.st_gid) != 0 || ::fchmod(outFd, st.st_mode & 07777) != 0) {
        OLIBC_ERR_SET(OLIBC_ERR_WRITE_FAILED);
        return -1;
    }
    if (out.close() != 0) {
        OLIBC_ERR_SET(OLIBC_ERR_WRITE_FAILED);
        return -1;
    }
    if (std::rename(tmpPath, path) != 0) {
        OLIBC_ERR_SET(OLIBC_ERR_RENAME_FAILED);
        return -1;
    }
    removeTemp.dismiss();
    return 1;
}
