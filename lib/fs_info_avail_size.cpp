// Free space of the file system holding a path.
#include <sys/vfs.h>

#include "olibc_error.h"
#include "olibc_volume.h"

uint64_t OLIBCFSGetFSAvailSize(const char* path) {
    if (path == nullptr) {
        syslog(LOG_ERR, "%s(%d)bad parameter", __FILE_NAME__, __LINE__);
        return 0;
    }
    struct statfs sfs{};
    if (::statfs(path, &sfs) != 0) return 0;
    return static_cast<uint64_t>(sfs.f_bsize) * static_cast<uint64_t>(sfs.f_bavail);
}
