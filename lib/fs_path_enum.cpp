// Mount points of the kernel's mount table, filtered by prefix and by
// read-only / read-write state.
#include <mntent.h>

#include <cstring>

#include "olibc_error.h"
#include "olibc_list.h"
#include "olibc_volume.h"

namespace {

struct MountTable {
    FILE* fp;
    ~MountTable() {
        if (fp != nullptr) ::endmntent(fp);
    }
};

// A null filter accepts every entry. prefix is a plain byte prefix, so "/mnt" also matches
// "/mnt2". When flags are set, only options beginning with "ro" or "rw" can pass, and each needs
// its own flag.
bool Wanted(const OLIBCFSPathFilter* filter, const struct mntent& ent) {
    if (filter == nullptr) return true;
    if (filter->prefix != nullptr &&
        std::strncmp(ent.mnt_dir, filter->prefix, std::strlen(filter->prefix)) != 0) {
        return false;
    }
    if (filter->flags == 0) return true;
    if (std::strncmp(ent.mnt_opts, "ro", 2) == 0) return (filter->flags & OLIBC_FS_PATH_RO) != 0;
    if (std::strncmp(ent.mnt_opts, "rw", 2) == 0) return (filter->flags & OLIBC_FS_PATH_RW) != 0;
    return false;
}

}  // namespace

// Appends matching mount points to *pList, which must already exist. If a push fails, -1 is
// returned and the entries already appended stay in the list.
int OLIBCFSPathEnum(const OLIBCFSPathFilter* filter, OLIBCSzList** pList) {
    if (pList == nullptr || *pList == nullptr) {
        OLIBC_LOG(LOG_DEBUG, "bad parameter");
        return -1;
    }
    MountTable table{::setmntent("/proc/mounts", "r")};
    if (table.fp == nullptr) {
        OLIBC_LOG(LOG_DEBUG, "Failed to open /proc/mounts, errno=%m");
        return -1;
    }
    struct mntent ent{};
    char buffer[4096];
    while (::getmntent_r(table.fp, &ent, buffer, sizeof(buffer)) != nullptr) {
        if (std::strcmp(ent.mnt_type, "aufs") == 0) continue;
        if (!Wanted(filter, ent)) continue;
        if (OLIBCSzListPush(pList, ent.mnt_dir) < 0) return -1;
    }
    return 0;
}
