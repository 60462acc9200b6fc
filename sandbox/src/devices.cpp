// Disks of the appliance: boot partitions and other block devices on loop
// devices (images kept on the appliance's own tmpfs), and data volumes.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <sstream>
#include <string>

#include "impl.h"
#include "internal.h"

namespace sandbox {

// Sends "attach <image>" over control_fd and reads the reply as three whitespace-separated fields:
// the loop number, then the device's major and minor. For example, "3 7 3" gives "/dev/loop3" and
// makedev(7, 3).
std::string Appliance::Impl::AttachImage(const std::string& image, dev_t* dev) {
    std::istringstream answer(internal::Request(control_fd, "attach " + image));
    int number = -1;
    unsigned maj = 0, min = 0;
    answer >> number >> maj >> min;
    *dev = makedev(maj, min);
    return "/dev/loop" + std::to_string(number);
}

void Appliance::AddBlockDevice(std::string_view dev_path, int size_mb, std::string_view fs_type) {
    // The label is the last path component, so "/dev/orvaboot1" gives "orvaboot1" and the image
    // "<kImageDir>/<tag>-orvaboot1.img".
    std::string label = std::string(dev_path.substr(dev_path.rfind('/') + 1));
    std::string image = std::string(internal::kImageDir) + "/" + impl_->tag + "-" + label + ".img";
    // A supplied image is written sparsely on the host and, when a file system is asked for,
    // checked with e2fsck. The check's Result is kept in repairs under the label, and mke2fs below
    // is skipped for it.
    if (auto given = impl_->options.disk_images.find(label); given != impl_->options.disk_images.end()) {
        internal::WriteSparse(HostPath(image), given->second);
        if (!fs_type.empty()) impl_->repairs[label] = Run({"/sbin/e2fsck", "-fy", image});
    } else {
        // Creates the file first so it has mode 0600, then truncate grows it to size_mb MiB
        // without writing any data.
        WriteFile(image, "", 0600);
        Result r = Run({"/usr/bin/truncate", "-s", std::to_string(size_mb) + "M", image});
        if (r.exit_code != 0) internal::Fail("truncate " + image + ": " + r.err);
    }
    if (!fs_type.empty() && !impl_->options.disk_images.contains(label)) {
        std::vector<std::string> argv = {"/sbin/mke2fs", "-q", "-F", "-t", std::string(fs_type)};
        // For ext4, no blocks are reserved, and the inode tables and journal are initialised now
        // rather than lazily later.
        if (fs_type == "ext4") argv.insert(argv.end(), {"-m", "0", "-E", "lazy_itable_init=0,lazy_journal_init=0"});
        argv.push_back(image);
        Result r = Run(argv);
        if (r.exit_code != 0) internal::Fail("mke2fs " + image + ": " + r.err);
    }
    ++impl_->images;
    dev_t dev;
    // With recording on, the loop device is attached to the same file name under kDiskDir instead
    // of the image's own folder.
    if (impl_->options.record_disk_writes)
        image = std::string(internal::kDiskDir) + image.substr(image.rfind('/'));
    impl_->AttachImage(image, &dev);
    // The block node's device number comes from the attach reply.
    MakeNode(dev_path, S_IFBLK | 0660, dev);
}

void Appliance::AddBootPartitions(int size_mb) {
    AddBlockDevice(BootDevice(1), size_mb, "ext2");
    AddBlockDevice(BootDevice(2), size_mb, "ext2");
    // This is set only after both partitions were added without an exception.
    impl_->boot_added = true;
}

std::string Appliance::BootDevice(int n) const { return "/dev/orvaboot" + std::to_string(n); }

void Appliance::MountBoot(int n, std::string_view mountpoint) {
    std::string dev = BootDevice(n);
    std::string mp(mountpoint);
    MakeDir(mp);
    // The lambda returns errno as its value so the code survives Call; it is put back into errno
    // before FailErrno reports it.
    int rc = Call([&] { return ::mount(dev.c_str(), mp.c_str(), "ext2", 0, nullptr) == 0 ? 0 : errno; });
    if (rc != 0) {
        errno = rc;
        internal::FailErrno("mount " + dev + " on " + mp);
    }
}

void Appliance::UnmountBoot(std::string_view mountpoint) {
    std::string mp(mountpoint);
    int rc = Call([&] { return ::umount2(mp.c_str(), 0) == 0 ? 0 : errno; });
    if (rc != 0) {
        errno = rc;
        internal::FailErrno("umount " + mp);
    }
}

namespace {

// Mounts a boot partition at the sandbox's scratch point for one look.
class ScratchMount {
public:
    ScratchMount(Appliance* a, int n) : a_(a) { a_->MountBoot(n, internal::kScratchMount); }
    // Exceptions from unmounting are swallowed, because a throw from a destructor during unwinding
    // would end the program.
    ~ScratchMount() {
        try {
            a_->UnmountBoot(internal::kScratchMount);
        } catch (...) {
        }
    }
    std::string Path(std::string_view name) const { return std::string(internal::kScratchMount) + "/" + std::string(name); }

private:
    Appliance* a_;
};

}  // namespace

std::vector<std::string> Appliance::ListBootFiles(int n) {
    std::string listing;
    {
        // The inner scope unmounts the partition before the listing is parsed.
        ScratchMount m(this, n);
        Result r = Run({"/bin/ls", "-A", "-1", internal::kScratchMount});
        if (r.exit_code != 0) internal::Fail("ls boot partition: " + r.err);
        listing = r.out;
    }
    std::vector<std::string> names;
    std::istringstream in(listing);
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line != "lost+found") names.push_back(line);
    std::sort(names.begin(), names.end());
    return names;
}

std::string Appliance::ReadBootFile(int n, std::string_view name) {
    ScratchMount m(this, n);
    return ReadFile(m.Path(name));
}

void Appliance::WriteBootFile(int n, std::string_view name, std::string_view content, mode_t mode) {
    ScratchMount m(this, n);
    WriteFile(m.Path(name), content, mode);
}

void Appliance::RemoveBootFile(int n, std::string_view name) {
    ScratchMount m(this, n);
    Unlink(m.Path(name));
}

void Appliance::AddVolume(std::string_view path, uint64_t bytes, VolumeFs fs, std::string dev_path) {
    std::string mp(path);
    MakeDir(mp);
    // index is the count before this volume, so the first block-backed volume gets "/dev/md2" by
    // default.
    int index = impl_->volumes++;
    int rc;
    if (fs == VolumeFs::kTmpfs) {
        std::string data = "size=" + std::to_string(bytes) + ",mode=0755";
        rc = Call([&] { return ::mount("tmpfs", mp.c_str(), "tmpfs", 0, data.c_str()) == 0 ? 0 : errno; });
    } else {
        if (dev_path.empty()) dev_path = "/dev/md" + std::to_string(index + 2);
        // Rounds up to whole MiB: 1 byte gives 1, and 1048577 bytes give 2.
        int mb = static_cast<int>((bytes + (1 << 20) - 1) >> 20);
        AddBlockDevice(dev_path, mb, "ext4");
        rc = Call([&] { return ::mount(dev_path.c_str(), mp.c_str(), "ext4", 0, nullptr) == 0 ? 0 : errno; });
    }
    if (rc != 0) {
        errno = rc;
        internal::FailErrno("mount volume " + mp);
    }
}

// The "<tag>-" prefix matches the image names built in AddBlockDevice.
std::vector<std::string> Appliance::LoopDevices() const { return internal::LoopDevicesWithTag(impl_->tag + "-"); }

}  // namespace sandbox
