// Mounting the boot partitions at "/tmp/bootmnt" and the EFI system
// partition at "/boot/efi", each under the boot partition lock.
#include <cerrno>
#include <cstdio>
#include <sys/mount.h>

#include "internal/shared_dir.h"
#include "olibc_error.h"
#include "olibc_proc.h"
#include "boot/boot_lock_internal.h"
#include "orva_boot.h"

namespace {

constexpr const char* kBootPartition1 = "/dev/orvaboot1";
constexpr const char* kBootPartition2 = "/dev/orvaboot2";
constexpr const char* kBootMountPoint = "/tmp/bootmnt";
constexpr const char* kEspMountPoint = "/boot/efi";

// Takes down whatever is still mounted at mountPoint. Called with the lock
// held, so nothing there belongs to a live writer: it was left by one that
// died while it held the lock (the kernel gave the lock back, the mount
// stayed), and a mount over it would fail or hide it.
void ClearStaleMount(const char* mountPoint) {
    for (int layer = 0; layer < 8; ++layer) {
        if (::umount2(mountPoint, UMOUNT_NOFOLLOW) == 0) {
            ORVA_BOOT_LOG_ERR("unmounted %s left by an earlier writer", mountPoint);
            continue;
        }
        // Not a mount point (EINVAL) or not there (ENOENT): nothing left.
        if (errno != EBUSY || ::umount2(mountPoint, MNT_DETACH | UMOUNT_NOFOLLOW) != 0) return;
        ORVA_BOOT_LOG_ERR("detached busy %s left by an earlier writer", mountPoint);
    }
}

// Mount (flag 1) under the lock, or unmount and give the lock back.
int MountUnderLock(const char* device, const char* mountPoint, int flag) {
    char path[4096] = {};
    std::snprintf(path, sizeof(path), "%s", device ? device : kBootPartition2);

    if (flag == 1) {
        // A failed lock does not stop the mount, unless the lock's set is
        // another user's; the unlock after it gives back only what the lock
        // took. Under the lock, what a writer that died left mounted goes.
        const int locked = ORVABootLock();
        if (locked == 0 && orva::BootLockSetRefused()) return -1;
        if (locked == 1) ClearStaleMount(mountPoint);
        if (ORVABootDeviceMount(path, mountPoint) == 0) return 0;
        ORVABootUnlock();
        return -1;
    }
    if (orva::BootLockHeldHere()) {
        ::umount2(mountPoint, UMOUNT_NOFOLLOW);
        ORVABootUnlock();
        return 0;
    }
    // This process mounted nothing: what is mounted there belongs to
    // another writer while it holds the lock, or was left behind by one that
    // died. Waiting for the lock unmounts only the latter, and never pulls a
    // partition away from under a writer.
    orva::WithBootLockHeld([](const char* point) { ::umount2(point, UMOUNT_NOFOLLOW); },
                           mountPoint);
    return 0;
}

}  // namespace

int ORVABootDeviceMount(const char* device, const char* mountPoint) {
    // A mount point in the shared "/tmp" is used only as root's own
    // directory; whatever else is found at its name is replaced first, and
    // the directory is made and checked here. Others are made with mkdir.
    const bool made = orva::InSharedDir(mountPoint)
                          ? orva::PrepareSharedDir(mountPoint, 0755) == 0
                          : OLIBCExec("/bin/mkdir", "-p", mountPoint, nullptr, nullptr) == 0;
    if (!made) {
        ORVA_BOOT_LOG_ERR("failed to mkdir.");
        return -1;
    }
    if (::mount(device, mountPoint, "ext2", MS_SILENT, nullptr) == 0) return 0;
    if (errno == EBUSY) return -1;
    if (::mount(device, mountPoint, "vfat", MS_SILENT, nullptr) == 0) return 0;
    if (errno == EBUSY) return -1;
    ORVA_BOOT_LOG_ERR("failed to mount boot device %s %s (errno:%d)", device, mountPoint, errno);
    return -1;
}

int ORVABootMount(const char* device, int flag) {
    return MountUnderLock(device, kBootMountPoint, flag);
}

int ORVABootMountPartition1() { return ORVABootMount(kBootPartition1, 1); }

int ORVABootMountPartition2() { return ORVABootMount(kBootPartition2, 1); }

int ORVABootUnmount() { return ORVABootMount(kBootPartition2, 0); }

int ORVABootUnmountPartition1() { return ORVABootMount(kBootPartition1, 0); }

int ORVABootMountESP(int flag) { return MountUnderLock(kBootPartition1, kEspMountPoint, flag); }
