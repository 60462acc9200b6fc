// The disk recorder: a small FUSE file system of the appliance that serves
// the disk images to their loop devices and records, in the order it
// receives them, every write and every flush (fsync) that reaches it. A loop
// device turns a flush of its queue into an fsync of its backing file, so
// the log tells what a disk that keeps only flushed data would hold at any
// moment. Files are opened for direct I/O: no page cache of this file
// system sits between the loop driver and the log.
//
// The control file ".control" at its top takes one command per write:
//   "mark"        the images as they are now become the base (copied to the
//                 base folder) and the log starts empty;
//   "freeze N"    after N writes since the mark (0: at once) further writes
//                 and flushes are answered and dropped, as a disk that lost
//                 its power would;
//   "thaw"        writes are taken again.
// Reading it gives "writes W flushes F frozen 0|1\n" (counts since the mark).
//
// One thread serves every request, so the log has one order.
#define FUSE_USE_VERSION 35
#include <fuse3/fuse.h>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "internal.h"

namespace sandbox::internal {
namespace {

constexpr const char* kControl = "/.control";

struct State {
    std::string backing;  // folder of the real image files
    std::string base;     // folder of the copies taken at the mark
    std::string log;      // the event log
    int log_fd = -1;
    long writes = 0;
    long flushes = 0;
    long freeze_after = -1;
    bool frozen = false;
};

State* S() { return static_cast<State*>(fuse_get_context()->private_data); }

std::string Backing(const char* path) { return S()->backing + path; }

void Record(char kind, const char* path, uint64_t offset, const char* data, uint64_t size) {
    DiskLogHeader h{};
    h.kind = kind;
    std::string name = path + 1;
    h.name_size = static_cast<uint32_t>(name.size());
    h.offset = offset;
    h.size = size;
    std::string rec(reinterpret_cast<const char*>(&h), sizeof h);
    rec += name;
    if (data != nullptr) rec.append(data, size);
    WriteAll(S()->log_fd, rec);
}

// Copies a file keeping its holes.
bool CopySparse(const std::string& from, const std::string& to) {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    struct stat st {};
    bool ok = out >= 0 && ::fstat(in, &st) == 0 && ::ftruncate(out, st.st_size) == 0;
    std::string buf(1 << 20, '\0');
    for (off_t at = 0; ok && at < st.st_size;) {
        off_t data = ::lseek(in, at, SEEK_DATA);
        if (data < 0) break;  // only a hole left
        off_t hole = ::lseek(in, data, SEEK_HOLE);
        for (off_t p = data; ok && p < hole;) {
            ssize_t r = ::pread(in, buf.data(), std::min<off_t>(buf.size(), hole - p), p);
            ok = r > 0 && ::pwrite(out, buf.data(), static_cast<size_t>(r), p) == r;
            p += r;
        }
        at = hole;
    }
    ::close(in);
    if (out >= 0) ::close(out);
    return ok;
}

int Mark() {
    State* s = S();
    DIR* d = ::opendir(s->backing.c_str());
    if (d == nullptr) return -errno;
    int rc = 0;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        if (!CopySparse(s->backing + "/" + e->d_name, s->base + "/" + e->d_name)) rc = -EIO;
    }
    ::closedir(d);
    if (::ftruncate(s->log_fd, 0) != 0) rc = -errno;
    s->writes = 0;
    s->flushes = 0;
    s->freeze_after = -1;
    s->frozen = false;
    return rc;
}

int Command(const std::string& text) {
    State* s = S();
    std::string cmd = text;
    while (!cmd.empty() && (cmd.back() == '\n' || cmd.back() == ' ')) cmd.pop_back();
    if (cmd == "mark") return Mark();
    if (cmd == "thaw") {
        s->frozen = false;
        s->freeze_after = -1;
        return 0;
    }
    if (cmd.rfind("freeze ", 0) == 0) {
        s->freeze_after = std::stol(cmd.substr(7));
        s->frozen = s->writes >= s->freeze_after;
        return 0;
    }
    return -EINVAL;
}

std::string Status() {
    State* s = S();
    return "writes " + std::to_string(s->writes) + " flushes " + std::to_string(s->flushes) + " frozen " +
           (s->frozen ? "1" : "0") + "\n";
}

int GetAttr(const char* path, struct stat* st, fuse_file_info*) {
    if (std::strcmp(path, kControl) == 0) {
        std::memset(st, 0, sizeof *st);
        st->st_mode = S_IFREG | 0600;
        st->st_nlink = 1;
        return 0;
    }
    return ::lstat(Backing(path).c_str(), st) == 0 ? 0 : -errno;
}

int ReadDir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
    DIR* d = ::opendir(Backing(path).c_str());
    if (d == nullptr) return -errno;
    while (dirent* e = ::readdir(d)) fill(buf, e->d_name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    ::closedir(d);
    return 0;
}

int Open(const char* path, fuse_file_info* fi) {
    fi->direct_io = 1;
    if (std::strcmp(path, kControl) == 0) {
        fi->fh = static_cast<uint64_t>(-1);
        return 0;
    }
    int fd = ::open(Backing(path).c_str(), (fi->flags & O_ACCMODE) | O_CLOEXEC);
    if (fd < 0) return -errno;
    fi->fh = static_cast<uint64_t>(fd);
    return 0;
}

int Read(const char* path, char* buf, size_t size, off_t offset, fuse_file_info* fi) {
    if (fi->fh == static_cast<uint64_t>(-1)) {
        (void)path;
        std::string text = Status();
        if (offset >= static_cast<off_t>(text.size())) return 0;
        size_t n = std::min(size, text.size() - static_cast<size_t>(offset));
        std::memcpy(buf, text.data() + offset, n);
        return static_cast<int>(n);
    }
    ssize_t r = ::pread(static_cast<int>(fi->fh), buf, size, offset);
    return r < 0 ? -errno : static_cast<int>(r);
}

int Write(const char* path, const char* buf, size_t size, off_t offset, fuse_file_info* fi) {
    if (fi->fh == static_cast<uint64_t>(-1)) {
        int rc = Command(std::string(buf, size));
        return rc < 0 ? rc : static_cast<int>(size);
    }
    State* s = S();
    if (s->frozen) return static_cast<int>(size);  // the power is gone
    Record('W', path, static_cast<uint64_t>(offset), buf, size);
    ssize_t w = ::pwrite(static_cast<int>(fi->fh), buf, size, offset);
    if (w < 0) return -errno;
    ++s->writes;
    if (s->freeze_after >= 0 && s->writes >= s->freeze_after) s->frozen = true;
    return static_cast<int>(w);
}

int Fsync(const char* path, int, fuse_file_info* fi) {
    if (fi->fh == static_cast<uint64_t>(-1)) return 0;
    State* s = S();
    if (s->frozen) return 0;
    Record('F', path, 0, nullptr, 0);
    ++s->flushes;
    return 0;
}

int Release(const char*, fuse_file_info* fi) {
    if (fi->fh != static_cast<uint64_t>(-1)) ::close(static_cast<int>(fi->fh));
    return 0;
}

void* Init(fuse_conn_info*, fuse_config* cfg) {
    cfg->direct_io = 1;
    cfg->kernel_cache = 0;
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    return fuse_get_context()->private_data;
}

}  // namespace

int RunDiskRecorder(const std::string& mountpoint, const std::string& backing, const std::string& base,
                    const std::string& log, int ready_fd) {
    static State state;
    state.backing = backing;
    state.base = base;
    state.log = log;
    state.log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    if (state.log_fd < 0) return 1;
    static fuse_operations ops{};
    ops.getattr = GetAttr;
    ops.readdir = ReadDir;
    ops.open = Open;
    ops.read = Read;
    ops.write = Write;
    ops.fsync = Fsync;
    ops.release = Release;
    ops.init = Init;
    char arg0[] = "orva-disk-recorder";
    char* argv[] = {arg0, nullptr};
    fuse_args args = FUSE_ARGS_INIT(1, argv);
    fuse* f = fuse_new(&args, &ops, sizeof ops, &state);
    if (f == nullptr) return 1;
    if (fuse_mount(f, mountpoint.c_str()) != 0) return 1;
    // The recorder leaves the appliance's mount namespace before any disk
    // is mounted there. Whoever is the last to leave a namespace unmounts
    // its file systems, and an ext4 unmount flushes its device: were the
    // recorder that last process, it would wait on itself for ever (its
    // /dev/fuse is closed only after the unmount), and every sync(2) of
    // the host with it.
    if (::unshare(CLONE_NEWNS) != 0) return 1;
    WriteAll(ready_fd, "1");
    ::close(ready_fd);
    int rc = fuse_loop(f);
    fuse_unmount(f);
    fuse_destroy(f);
    return rc == 0 ? 0 : 1;
}

}  // namespace sandbox::internal
