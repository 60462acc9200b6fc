// The checksum record of the staged system payload: "checksum.orva" beside
// the staged file, one line in the format of the boot image checksum files.
#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "internal/scoped.h"
#include "olibc_error.h"
#include "olibc_file.h"
#include "olibc_proc.h"
#include "orva_boot.h"
#include "updater.h"

namespace {

constexpr size_t kBufferSize = 256;
constexpr const char* kCksum = "/usr/bin/cksum";

// Closes a stream of OLIBCPopen with OLIBCPclose.
class PipedChild {
public:
    explicit PipedChild(FILE* stream) : stream_(stream) {}
    ~PipedChild() { close(); }
    PipedChild(const PipedChild&) = delete;
    PipedChild& operator=(const PipedChild&) = delete;

    FILE* get() const { return stream_; }
    explicit operator bool() const { return stream_ != nullptr; }
    // The child's wait status (0: exited with 0).
    int close() {
        if (stream_ == nullptr) return 0;
        FILE* stream = stream_;
        stream_ = nullptr;
        return OLIBCPclose(stream);
    }

private:
    FILE* stream_;
};

// Writes the staged file's data to the disk while cksum reads it from the
// page cache: the two overlap, and the sync that closes the update finds
// little of the payload left to write. A failed flush is left to that sync.
void FlushWhileSumming(const char* name) {
    orva::UniqueFd fd(::open(name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd) ::fdatasync(fd.get());
}

// The last line cksum prints for name (in the current directory), without
// its newline. False when cksum cannot be run, fails or prints nothing.
bool CksumLine(const char* name, char (&line)[kBufferSize]) {
    PipedChild cksum(OLIBCPopen(kCksum, "r", "-o", "3", name, static_cast<const char*>(nullptr)));
    if (!cksum) return false;
    FlushWhileSumming(name);
    orva::UniqueMalloc<char> buf;
    size_t capacity = 0;
    bool any = false;
    ssize_t len;
    while ((len = ::getline(buf.addr(), &capacity, cksum.get())) > 0) {
        if (buf.get()[len - 1] == '\n') buf.get()[len - 1] = '\0';
        std::snprintf(line, sizeof(line), "%s", buf.get());
        any = true;
    }
    // A failed cksum leaves no valid line to record.
    return cksum.close() == 0 && any && line[0] != '\0';
}

// Steps run inside the file's directory. 1 or 0.
int WriteRecord(const char* path, const char* dir, const char* name) {
    if (!OLIBCFileExist(name)) {
        OLIBC_LOG_ERR("%s not exists!", path);
        return 0;
    }
    char line[kBufferSize] = {};
    if (!CksumLine(name, line)) {
        OLIBC_LOG_ERR("cksum popen failed!");
        return 0;
    }
    int64_t position = -1, sum = 0, size = 0;
    if (ORVABootChecksumSample(name, &position, &sum, &size) != ORVA_CKSUM_OK) {
        OLIBC_LOG_ERR("Failed to calculate checksum of %s", path);
        return 0;
    }

    // This runs inside the directory: a relative directory would be
    // looked for below itself.
    char recordPath[kBufferSize];
    char tempPath[kBufferSize + 8];
    const int pathLen =
        std::snprintf(recordPath, sizeof(recordPath), "%s/checksum.orva", dir[0] == '/' ? dir : ".");
    // Cut short, the path would name some other file.
    if (pathLen <= 0 || static_cast<size_t>(pathLen) >= sizeof(recordPath)) {
        OLIBC_LOG_ERR("Failed to open file %s", recordPath);
        return 0;
    }
    // The record is written beside its place and renamed over it once it
    // is on the disk: a power cut leaves the old record or the new one,
    // never an empty or partial one, and the staging is not reported done
    // before the record is kept. A leftover of a cut run is replaced.
    std::snprintf(tempPath, sizeof(tempPath), "%s.new", recordPath);
    ::unlink(tempPath);
    orva::UniqueFd record(::open(tempPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!record) {
        OLIBC_LOG_ERR("Failed to open file %s", recordPath);
        return 0;
    }
    // The cksum line and two 64-bit numbers always fit.
    char text[kBufferSize + 64];
    const int expected = ORVABootChecksumFormat(text, sizeof(text), line, size + position, sum);
    // A full volume shows in the write or the flush. An incomplete record
    // is no record.
    const bool kept = expected > 0 && ::write(record.get(), text, static_cast<size_t>(expected)) == expected &&
                      ::fsync(record.get()) == 0 && ::close(record.release()) == 0;
    if (!kept) {
        OLIBC_LOG_ERR("writing unequal bytes to file");
        ::unlink(tempPath);
        return 0;
    }
    // A record that cannot be replaced (a folder in its place) could not
    // have been opened for writing either.
    if (::rename(tempPath, recordPath) != 0) {
        OLIBC_LOG_ERR("Failed to open file %s", recordPath);
        ::unlink(tempPath);
        return 0;
    }
    // The rename itself is kept with the directory.
    orva::UniqueFd parent(::open(dir[0] == '/' ? dir : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent) ::fsync(parent.get());
    return 1;
}

}  // namespace

int UPDTWritePayloadChecksum(const char* path) {
    if (path == nullptr) return 0;
    orva::UniqueMalloc<char> cwd(::getcwd(nullptr, 0));
    if (!cwd) {
        OLIBC_LOG_ERR("Failed to getcwd [%m]");
        return 0;
    }
    orva::UniqueMalloc<char> copy(::strdup(path));
    if (!copy) {
        OLIBC_LOG_ERR("Failed to strdup [%m]");
        return 0;
    }
    // Directory and last component: "dir/name", "/name" (in "/") or a bare
    // "name" (in ".").
    const char* dir = ".";
    const char* name = copy.get();
    if (char* slash = std::strrchr(copy.get(), '/')) {
        *slash = '\0';
        dir = slash == copy.get() ? "/" : copy.get();
        name = slash + 1;
    }

    if (::chdir(dir) != 0) {
        OLIBC_LOG_ERR("Failed to chdir [%m]");
        return 0;
    }
    int result = WriteRecord(path, dir, name);
    // The caller's working directory is restored on every path.
    if (::chdir(cwd.get()) != 0) {
        OLIBC_LOG_ERR("Failed to chdir back to %s [%m]", cwd.get());
        return 0;
    }
    if (result == 1) OLIBC_LOG_ERR("checksum of %s is written", path);
    return result;
}
