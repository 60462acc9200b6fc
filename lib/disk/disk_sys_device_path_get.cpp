// Device path of the system disk's root partition.
#include <cstdio>

#include "olibc_error.h"
#include "olibc_platform.h"
#include "orva_boot.h"

int ORVADiskSysDevicePathGet(char* buf, int32_t size) {
    if (buf == nullptr || size <= 0) {
        OLIBC_LOG_ERR("out put szDevPath can not be NULL and path length can't be zero");
        return -1;
    }
    // On RAID models the root partition is the software RAID across the
    // disks, otherwise the first partition of the first disk.
    if (OLIBCIsSupportRAID())
        std::snprintf(buf, static_cast<size_t>(size), "%s", "/dev/md0");
    else
        std::snprintf(buf, static_cast<size_t>(size), "%s/%sa1", "/dev", "sd");
    return 0;
}
