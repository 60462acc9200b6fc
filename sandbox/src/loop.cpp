// Loop devices for the appliance's disks. They are configured to clear
// themselves when the last user goes away, and only the appliance's first
// process (and mounts inside its namespace) hold them, so they disappear
// with the appliance, also when the harness is killed.
#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "internal.h"

namespace sandbox::internal {
namespace {

std::string ReadSmall(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string s;
    ReadAll(fd, &s);
    ::close(fd);
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

}  // namespace

LoopDevice AttachLoop(int loop_control_fd, const std::string& image, std::string* error) {
    LoopDevice out;
    if (loop_control_fd < 0) {
        *error = "no /dev/loop-control on this host";
        return out;
    }
    int image_fd = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
    if (image_fd < 0) {
        *error = "open " + image + ": " + std::strerror(errno);
        return out;
    }
    // Other harnesses attach devices at the same time: a device found free
    // may be taken before it is configured here, so try again.
    for (int attempt = 0; attempt < 100; ++attempt) {
        int n = ::ioctl(loop_control_fd, LOOP_CTL_GET_FREE);
        if (n < 0) {
            *error = std::string("LOOP_CTL_GET_FREE: ") + std::strerror(errno);
            break;
        }
        std::string numbers = ReadSmall("/sys/devices/virtual/block/loop" + std::to_string(n) + "/dev");
        unsigned maj = 0, min = 0;
        if (std::sscanf(numbers.c_str(), "%u:%u", &maj, &min) != 2) {
            maj = 7;
            min = static_cast<unsigned>(n);
        }
        // A short-lived private node for this device (/dev allows nodes).
        std::string node = "/dev/.orva-sandbox-loop" + std::to_string(n);
        ::unlink(node.c_str());
        if (::mknod(node.c_str(), S_IFBLK | 0600, makedev(maj, min)) < 0) {
            *error = "mknod " + node + ": " + std::strerror(errno);
            break;
        }
        int fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
        ::unlink(node.c_str());
        if (fd < 0) {
            if (errno == ENXIO || errno == ENOENT) continue;  // removed meanwhile
            *error = "open loop" + std::to_string(n) + ": " + std::strerror(errno);
            break;
        }
        struct loop_config cfg {};
        cfg.fd = static_cast<__u32>(image_fd);
        cfg.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        std::strncpy(reinterpret_cast<char*>(cfg.info.lo_file_name), image.c_str(), LO_NAME_SIZE - 1);
        if (::ioctl(fd, LOOP_CONFIGURE, &cfg) < 0) {
            int e = errno;
            ::close(fd);
            if (e == EBUSY) {
                ::usleep(1000 * (1 + attempt % 10));
                continue;
            }
            *error = "LOOP_CONFIGURE loop" + std::to_string(n) + ": " + std::strerror(e);
            break;
        }
        out.fd = fd;
        out.number = n;
        out.dev = makedev(maj, min);
        break;
    }
    if (out.fd < 0 && error->empty()) *error = "no free loop device";
    ::close(image_fd);
    return out;
}

std::vector<std::string> LoopDevicesWithTag(std::string_view tag) {
    std::vector<std::string> found;
    DIR* dir = ::opendir("/sys/block");
    if (!dir) return found;
    while (struct dirent* e = ::readdir(dir)) {
        std::string name = e->d_name;
        if (name.rfind("loop", 0) != 0) continue;
        std::string backing = ReadSmall("/sys/block/" + name + "/loop/backing_file");
        if (!backing.empty() && backing.find(tag) != std::string::npos) found.push_back("/dev/" + name);
    }
    ::closedir(dir);
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace sandbox::internal
