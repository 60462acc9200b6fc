// Mount of the system disk's root partition at "/tmpRoot".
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
    // Both commands run from their fixed paths with an argument vector, so
    // no value passes through a shell. mkdir's output is discarded; mount's
    // error output stays visible.
    int rc = OLIBCExecl("/bin/mkdir", OLIBC_PROC_EXEC_DEFAULT, "-p", ORVA_ROOT_MOUNT_POINT,
                        static_cast<const char*>(nullptr));
    if (rc != 0) {
        OLIBC_LOG_ERR("fail to make directory :%s", ORVA_ROOT_MOUNT_POINT);
        return rc;
    }

    FSInfo* mounted = nullptr;
    const int found = FSInfoGet(ORVA_ROOT_MOUNT_POINT, &mounted);
    const bool already = found > 0 && mounted != nullptr && std::string_view(mounted->device) == device;
    FSInfoFree(mounted);
    if (already) {
        OLIBC_LOG_ERR("already mounted. dev=%s, path=%s", device, ORVA_ROOT_MOUNT_POINT);
        return 0;
    }

    rc = OLIBCExecl("/bin/mount", OLIBC_PROC_EXEC_DEFAULT & ~OLIBC_PROC_NULL_STDIO, device,
                    ORVA_ROOT_MOUNT_POINT, static_cast<const char*>(nullptr));
    if (rc != 0) {
        OLIBC_LOG_ERR("mount root partition failed. devPath=%s, path=%s", device,
                      ORVA_ROOT_MOUNT_POINT);
        return rc;
    }
    return 0;
}
