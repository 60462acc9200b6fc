// The distributed file system as seen by the volume list: this node's role
// and whether a volume holds one of its bricks.
#include <sys/stat.h>

#include <cstdlib>

#include "olibc_error.h"
#include "olibc_file.h"
#include "olibc_list.h"
#include "olibc_platform.h"
#include "olibc_volume.h"

namespace {

constexpr const char* kSettingsFile = "/etc/orvainfo.conf";
constexpr const char* kGlusterConf = "/var/packages/BrickPoolAdmin/etc/orvagluster.conf";

}  // namespace

int OLIBCGlusterfsRoleGet() {
    // A node that has not joined the fleet, where the check gives anything but 1, has role 0 and
    // no error.
    if (OLIBCFileCheckKeyValue(kSettingsFile, "join_gxm_fleet", "yes", 0) != 1) return 0;
    // Without the package's settings file every value reads as absent.
    if (!OLIBCFileExist(kGlusterConf)) return 0;

    char glusterId[64] = {};
    int result = OLIBCFileGetKeyValue(kGlusterConf, "gluster_id", glusterId, sizeof(glusterId), 0);
    // From either lookup, a result of 0 or less is returned unchanged as the role.
    if (result <= 0) return result;
    char role[8] = {};
    result = OLIBCFileGetKeyValue(kGlusterConf, "role", role, sizeof(role), 0);
    if (result <= 0) return result;
    const long value = std::strtol(role, nullptr, 10);
    // Only the leading digits of the eight-byte field count, and only 1 to 15 is kept: "3" gives
    // 3, while "abc" or "16" give 0.
    return value >= 1 && value <= 15 ? static_cast<int>(value) : 0;
}

int OLIBCGlusterfsIsStorageNode() {
    const int role = OLIBCGlusterfsRoleGet();
    if (role <= 0) return role;
    // Bit 0 of the role marks a storage node: role 5 gives 1, role 4 gives 0.
    return (role & 1) != 0 ? 1 : 0;
}

int OLIBCVolumeIsUsedByGlusterfs(const char* mountPath) {
    if (mountPath == nullptr) {
        OLIBC_LOG_ERR("Bad Parameter.");
        return -1;
    }
    const int storageNode = OLIBCGlusterfsIsStorageNode();
    if (storageNode < 0) {
        OLIBC_LOG_ERR("Failed to check storage node of glusterservice.");
        return storageNode;
    }
    if (storageNode == 0) return 0;

    OLIBCVolumeRootPath root{};
    if (OLIBCVolumeRootPathParse(mountPath, &root) != 0) return -1;
    // Bricks are looked for only under internal volume roots, or under OLIBC_VOLUME_PATH_EUNIT
    // roots when OLIBCIsDualHead returns 1.
    const bool bricksPossible =
        root.kind == OLIBC_VOLUME_PATH_INTERNAL ||
        (root.kind == OLIBC_VOLUME_PATH_EUNIT && OLIBCIsDualHead() == 1);
    if (!bricksPossible) return 0;

    OLIBCSzList* list = OLIBCSzListAlloc(1024);
    if (list == nullptr) {
        OLIBC_LOG_ERR("Failed to alloc list.");
        return -1;
    }
    // The list only receives the matches and is freed at once. Any positive count means bricks,
    // and a negative count is passed on.
    const int count = OLIBCFileEnumDir(root.rootPath, "@brick", &list, 0);
    OLIBCSzListFree(list);
    return count > 0 ? 1 : count;
}
