// Mount of the system disk's root partition at "/tmpRoot".
#include <sys/stat.h>

#include <cerrno>
#include <string_view>

#include "olibc_error.h"
#include "olibc_proc.h"
#include "olibc_volume.h"
#include "orva_boot.h"

int ORVARootPartitionMount(const char* device) {
    if (device == nullptr) {
        OLIBC_LOG_ERR("mount root partition failed. devPath=%s, path=%s", "(null)",
                      ORVA_ROOT_MOUNT_POINT);
        return -1;
    }
    // The mount point is made here, as "mkdir -p" would make it (a folder
    // or a link to one is taken as it is); 1, mkdir's status, when it
    // cannot be. mount runs from its fixed path with an argument vector, so
    // no value passes through a shell; its error output stays visible.
    struct stat st {};
    if (::mkdir(ORVA_ROOT_MOUNT_POINT, 0777) != 0 &&
        (errno != EEXIST || ::stat(ORVA_ROOT_MOUNT_POINT, &st) != 0 || !S_ISDIR(st.st_mode))) {
        OLIBC_LOG_ERR("fail to make directory :%s", ORVA_ROOT_MOUNT_POINT);
        return 1;
    }

    FSInfo* mounted = nullptr;
    const int found = FSInfoGet(ORVA_ROOT_MOUNT_POINT, &mounted);
    const bool already = found > 0 && mounted != nullptr && std::string_view(mounted->device) == device;
    FSInfoFree(mounted);
    if (already) {
        OLIBC_LOG_ERR("already mounted. dev=%s, path=%s", device, ORVA_ROOT_MOUNT_POINT);
        return 0;
    }

    const int rc = OLIBCExecl("/bin/mount", OLIBC_PROC_EXEC_DEFAULT & ~OLIBC_PROC_NULL_STDIO, device,
                    ORVA_ROOT_MOUNT_POINT, static_cast<const char*>(nullptr));
    if (rc != 0) {
        OLIBC_LOG_ERR("mount root partition failed. devPath=%s, path=%s", device,
                      ORVA_ROOT_MOUNT_POINT);
        return rc;
    }
    return 0;
}
