// Power cuts: the harness side of the disk recorder (disk_recorder.cpp) and
// the disks a cut leaves, rebuilt from its base images and event log.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "impl.h"
#include "internal.h"

namespace sandbox {
namespace {

// The device name in an image's file name "<tag>-<name>.img".
std::string DeviceName(const std::string& file) {
    // Without a '-' find gives npos and npos + 1 wraps to 0, so the whole file name is kept;
    // "base-sda.img" becomes "sda", while a bare ".img" stays as it is because the size must
    // exceed four.
    std::string name = file.substr(file.find('-') + 1);
    if (name.size() > 4 && name.ends_with(".img")) name.resize(name.size() - 4);
    return name;
}

}  // namespace

namespace internal {

// Sizes the file to the content first, then writes only the 4096-byte blocks that hold a nonzero
// byte, so all-zero blocks stay holes that read back as zeros; the last block may be short and is
// compared with a zero prefix of the same length.
void WriteSparse(const std::string& path, std::string_view content) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) FailErrno("create " + path);
    bool ok = ::ftruncate(fd, static_cast<off_t>(content.size())) == 0;
    constexpr size_t kBlock = 4096;
    static const std::string zeros(kBlock, '\0');
    for (size_t at = 0; ok && at < content.size(); at += kBlock) {
        std::string_view block = content.substr(at, kBlock);
        if (block == std::string_view(zeros).substr(0, block.size())) continue;
        ok = ::pwrite(fd, block.data(), block.size(), static_cast<off_t>(at)) == static_cast<ssize_t>(block.size());
    }
    // close may change errno, so the code saves it here and restores it for FailErrno to report
    // the ftruncate or pwrite failure.
    int e = errno;
    ::close(fd);
    errno = e;
    if (!ok) FailErrno("write " + path);
}

}  // namespace internal

namespace {

// The open and write run inside the appliance through Call, and the lambda returns 0 or its errno;
// the host puts that value back into errno so that FailErrno names the appliance's error.
void Control(Appliance* a, const std::string& command) {
    const std::string control = std::string(internal::kDiskDir) + "/.control";
    int rc = a->Call([&] {
        int fd = ::open(control.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return errno;
        bool ok = internal::WriteAll(fd, command + "\n");
        int e = errno;
        ::close(fd);
        return ok ? 0 : e;
    });
    if (rc != 0) {
        errno = rc;
        internal::FailErrno("disk recorder: " + command);
    }
}

}  // namespace

void Appliance::MarkDisks() { Control(this, "mark"); }

void Appliance::FreezeDisks(long after_writes) { Control(this, "freeze " + std::to_string(after_writes)); }

void Appliance::ThawDisks() { Control(this, "thaw"); }

// Reads every file of the base folder whose name doesn't start with '.', keyed by its device name;
// if two files give the same name, the one readdir returns later wins.
std::map<std::string, std::string> Appliance::DiskBases() {
    std::map<std::string, std::string> bases;
    const std::string dir = HostPath(internal::kDiskBaseDir);
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) internal::FailErrno("open " + dir);
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        bases[DeviceName(e->d_name)] = internal::HostRead(dir + "/" + e->d_name);
    }
    ::closedir(d);
    return bases;
}

// Each record is a header, the disk's name and, for 'W' records only, size bytes of data; other
// kinds carry no data. memcpy copies the header out because the record may not be aligned in the
// string.
std::vector<DiskEvent> Appliance::DiskLog() {
    const std::string text = internal::HostRead(HostPath(internal::kDiskLog));
    std::vector<DiskEvent> events;
    size_t at = 0;
    internal::DiskLogHeader h;
    while (at + sizeof h <= text.size()) {
        std::memcpy(&h, text.data() + at, sizeof h);
        const size_t data = h.kind == 'W' ? h.size : 0;
        if (at + sizeof h + h.name_size + data > text.size()) break;  // being written
        DiskEvent e;
        e.flush = h.kind == 'F';
        e.disk = DeviceName(text.substr(at + sizeof h, h.name_size));
        e.offset = h.offset;
        e.data = text.substr(at + sizeof h + h.name_size, data);
        events.push_back(std::move(e));
        at += sizeof h + h.name_size + data;
    }
    return events;
}

const std::map<std::string, Result>& Appliance::RepairResults() const { return impl_->repairs; }

// Replays the first end events over the base images. For each disk, kept marks the point after its
// last flush, or after its last event when keep_unflushed is set; writes at or after that point
// are dropped, as a cut loses them. For example, with W(a) F(a) W(a) and end 3, kept[a] is 2, so
// only the first write lands.
std::map<std::string, std::string> DisksAt(const std::map<std::string, std::string>& bases,
                                           const std::vector<DiskEvent>& log, size_t end, bool keep_unflushed) {
    end = std::min(end, log.size());
    // Of each disk, the events through its last flush before end.
    std::map<std::string, size_t> kept;
    for (size_t i = 0; i < end; ++i)
        if (keep_unflushed || log[i].flush) kept[log[i].disk] = i + 1;
    std::map<std::string, std::string> disks = bases;
    for (size_t i = 0; i < end; ++i) {
        const DiskEvent& e = log[i];
        // kept[e.disk] inserts 0 for a disk that never flushed, so all of its writes are dropped;
        // a disk missing from bases starts as an empty image.
        if (e.flush || i >= kept[e.disk]) continue;
        std::string& image = disks[e.disk];
        // A write past the image's end first grows the image with zero bytes up to the write's
        // end.
        if (image.size() < e.offset + e.data.size()) image.resize(e.offset + e.data.size());
        image.replace(e.offset, e.data.size(), e.data);
    }
    return disks;
}

}  // namespace sandbox
