// Space checks in front of a default-mode update: the system partition must
// hold the unpacked system payload, a data volume must take the packages of
// old systems, and the patch must pass the version gate and be built for
// this platform.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal/scoped.h"
#include "olibc_error.h"
#include "olibc_file.h"
#include "olibc_list.h"
#include "olibc_platform.h"
#include "olibc_proc.h"
#include "olibc_volume.h"
#include "orva_boot.h"
#include "updater.h"
#include "updater_util.h"
#include "updater_partition_row.h"

namespace {

constexpr int64_t kSystemPartitionMarginKB = 10240;
constexpr const char* kRaidSystemDevice = "/dev/md0";
constexpr const char* kFirstDisk = "/dev/sda";
constexpr const char* kSfdisk = "/sbin/sfdisk";
// Sizes of partition 1 (sectors) in the two old layouts that are resized
// during the update, the start partition 3 needs to leave room for it, and
// the capacity such a layout has once resized.
constexpr int64_t kOldLayoutSectors1 = 530082;
constexpr int64_t kOldLayoutSectors2 = 273042;
constexpr uint64_t kResizeMinPartition3Start = 1333331;
constexpr uint64_t kResizedCapacityKB = 361431;
// Only systems up to this build get the volume check.
constexpr int32_t kVolumeCheckLastBuild = 7277;

constexpr const char* kMessageKey = "extramsg";
constexpr const char* kMessageFormat = "%s=\"%s\"\n";
constexpr const char* kSystemVolumeMessage =
    "System volume is insufficient to extract upgrade patch, please backup all files and restore "
    "to factory default.";
constexpr const char* kCapacityMessage =
    "Insufficient capacity for update. Please make sure the volume has at least %.2f MB "
    "available.";

constexpr int kErrUnique = 12;
constexpr int kErrSpace = 16;
constexpr int kErrMountRoot = 5;

void WriteUserMessage(const char* text) {
    if (OLIBCFileSetKeyValue(UPDT_MESSAGE_FILE, kMessageKey, text, kMessageFormat) < 0)
        OLIBC_LOG_ERR("Failed to OLIBCFileSetKeyValue" OLIBC_ERR_FMT, OLIBC_ERR_ARGS);
}

// One field of an sfdisk row: skips leading blanks and tabs; the field ends
// at the next blank, tab or the end of the text. Null when there is none.
const char* NextField(const char** cursor, const char** end) {
    const char* p = *cursor + std::strspn(*cursor, " \t");
    if (*p == '\0') return nullptr;
    *end = p + std::strcspn(p, " \t");
    *cursor = *end;
    return p;
}

// Owner of a string list.
struct SzListOwner {
    OLIBCSzList* list = nullptr;
    ~SzListOwner() { OLIBCSzListFree(list); }
};

// Everything of CheckPackageSize but the final unmount.
int CheckPackageSizeSteps(int32_t networkInstall, PatchVersionInfo* patch) {
    int32_t result = 0;

    std::memset(patch, 0, sizeof(*patch));
    if (UPDTGetPatchVersion(g_updateContext.patchDir, patch, &result) < 0) return result;

    if (UPDTCheckSystemPartitionSpace(patch->extractSize) == 0) {
        WriteUserMessage(kSystemVolumeMessage);
        return kErrSpace;
    }

    SystemVersionInfo system;
    std::memset(&system, 0, sizeof(system));
    if (UPDTGetSystemVersion("/", &system, &result) < 0) return result;

    if (UPDTCheckUpgradeVersion(&system, patch, networkInstall, 0, &result) < 0) return result;

    if (std::strncmp(system.uniqueId, patch->uniqueId, 128) != 0) {
        OLIBC_LOG_ERR("Org Unique = [%s], New Unique=[%s]", system.uniqueId, patch->uniqueId);
        return kErrUnique;
    }

    if (system.buildNumber <= kVolumeCheckLastBuild) {
        // Computed unsigned: a huge size from the patch must not overflow.
        const auto needed =
            static_cast<int64_t>(2 * static_cast<uint64_t>(patch->packageExtractSize));
        const int outcome = UPDTCheckVolumeSpace(needed, "CheckPackageSize");
        if (outcome == UPDT_VOLUME_SPACE_NO_ROOM) {
            char text[256] = {};
            std::snprintf(text, sizeof(text), kCapacityMessage,
                          static_cast<double>((needed >> 10) + 1));
            WriteUserMessage(text);
            return kErrSpace;
        }
        if (outcome != UPDT_VOLUME_SPACE_PASSED) return kErrSpace;
    }

    if (networkInstall) {
        char device[32] = {};
        ORVADiskSysDevicePathGet(device, sizeof(device));
        if (ORVARootPartitionMount(device) != 0) {
            OLIBC_LOG_ERR("fail to mount root partition at %s", ORVA_ROOT_MOUNT_POINT);
            return kErrMountRoot;
        }
        SystemVersionInfo onDisk;
        std::memset(&onDisk, 0, sizeof(onDisk));
        int32_t ignored = 0;
        // A disk without a usable system is not checked any further.
        if (UPDTGetSystemVersion(ORVA_ROOT_MOUNT_POINT, &onDisk, &ignored) < 0) return 0;
        if (UPDTCheckUpgradeVersion(&onDisk, patch, networkInstall, 1, &result) < 0) return result;
    }
    return 0;
}

}  // namespace

int CheckPackageSize(int32_t networkInstall, PatchVersionInfo* patch) {
    const int result = CheckPackageSizeSteps(networkInstall, patch);
    // Also when nothing was mounted.
    if (networkInstall) UPDTUmount(ORVA_ROOT_MOUNT_POINT);
    return result;
}

int UPDTCheckVolumeSpace(int64_t neededKB, const char* tag) {
    SzListOwner paths;
    paths.list = OLIBCSzListAlloc(1024);
    if (paths.list == nullptr) {
        OLIBC_LOG_ERR("%s, err=%d", tag, -1);
        return UPDT_VOLUME_SPACE_ERROR;
    }
    const OLIBCFSPathFilter filter = {"/volume", OLIBC_FS_PATH_RW};
    if (OLIBCFSPathEnum(&filter, &paths.list) < 0) {
        OLIBC_LOG_ERR("Failed to enumerate file system path, errno=%d \n", OLIBCErrGet());
        OLIBC_LOG_ERR("%s, err=%d", tag, -1);
        return UPDT_VOLUME_SPACE_ERROR;
    }

    const int32_t count = paths.list->nItem;
    int32_t external = 0;
    bool found = false;
    for (int32_t i = 0; i < count && !found; ++i) {
        const char* path = paths.list->pItems[i];
        OLIBCVolumePath parsed;
        std::memset(&parsed, 0, sizeof(parsed));
        if (OLIBCVolumePathParse(path, &parsed) != 1 || parsed.kind != OLIBC_VOLUME_PATH_INTERNAL) {
            ++external;
            continue;
        }
        const uint64_t availKB = OLIBCFSGetFSAvailSize(path) >> 10;
        if (availKB > static_cast<uint64_t>(neededKB)) found = true;
    }

    if (!found && count == external) {
        // No internal volume at all: nothing to check.
        OLIBC_LOG_ERR("%s, err=%d", tag, 0);
        return UPDT_VOLUME_SPACE_PASSED;
    }
    if (count != external)
        OLIBC_LOG_ERR("[%s] Find [%d] internal volume, external volume count= [%d]", tag, count,
                      external);
    if (found) {
        OLIBC_LOG_ERR("%s, err=%d", tag, 0);
        return UPDT_VOLUME_SPACE_PASSED;
    }
    OLIBC_LOG_ERR("%s, err=%d", tag, -1);
    return UPDT_VOLUME_SPACE_NO_ROOM;
}

int UPDTCheckSystemPartitionSpace(int64_t extractSize) {
    // Unsigned, as the comparison below: no overflow for a huge size.
    const uint64_t needed = static_cast<uint64_t>(extractSize) + kSystemPartitionMarginKB;
    uint64_t capacity = 0;

    if (OLIBCIsSupportRAID()) {
        orva::UniqueFd device(::open(kRaidSystemDevice, O_RDONLY | O_CLOEXEC));
        if (!device) {
            OLIBC_LOG_ERR("Failed to open [%s]", kRaidSystemDevice);
            return 0;
        }
        uint64_t bytes = 0;
        if (::ioctl(device.get(), BLKGETSIZE64, &bytes) < 0) {
            OLIBC_LOG_ERR("Failed to ioctl get size [BLKGETSIZE64]");
            return 0;
        }
        capacity = bytes >> 10;
    } else {
        uint64_t start = 0, typeId = 0;
        const int64_t sectors = RCPartitionConfigs(1, kFirstDisk, &start, &typeId);
        if (sectors < 0) {
            OLIBC_LOG_ERR("RCPartitionConfigs(/dev/sda1) failed");
            return 0;
        }
        capacity = UPDTIsSystemPartitionResizable(sectors) == 1 ? kResizedCapacityKB
                                                                 : static_cast<uint64_t>(sectors / 2);
    }

    if (capacity < needed) {
        OLIBC_LOG_ERR("System Partition is not sufficient. (%lu < %lld)",
                      static_cast<unsigned long>(capacity), static_cast<long long>(needed));
        return 0;
    }
    return 1;
}

int UPDTIsSystemPartitionResizable(int64_t partition1Sectors) {
    uint64_t start = 0, typeId = 0;
    if (RCPartitionConfigs(3, kFirstDisk, &start, &typeId) < 0) {
        OLIBC_LOG_ERR("RCPartitionConfigs(/dev/sda3) failed");
        return 0;
    }
    if (start <= kResizeMinPartition3Start) {
        OLIBC_LOG_ERR("System Partition is not resizeable. (%llu)",
                      static_cast<unsigned long long>(start));
        return 0;
    }
    return partition1Sectors == kOldLayoutSectors1 || partition1Sectors == kOldLayoutSectors2 ? 1
                                                                                              : 0;
}

int64_t RCPartitionConfigs(int32_t partition, const char* disk, uint64_t* start, uint64_t* typeId) {
    if (partition <= 0 || disk == nullptr) return -1;
    if (std::strncmp(disk, "/dev/", 5) == 0) disk += 5;

    char numberArg[64] = {};
    char devicePath[64] = {};
    std::snprintf(numberArg, sizeof(numberArg), "-N%d", partition);
    std::snprintf(devicePath, sizeof(devicePath), "/dev/%s", disk);

    FILE* pipe = OLIBCPopen(kSfdisk, "r", "-l", "-uS", numberArg, devicePath,
                            static_cast<const char*>(nullptr));
    if (pipe == nullptr) return -1;
    // The child's status is not looked at.
    orva::ScopeExit closePipe([pipe] { OLIBCPclose(pipe); });
    return UPDTPartitionRowRead(pipe, start, typeId);
}

int64_t UPDTPartitionRowRead(FILE* stream, uint64_t* start, uint64_t* typeId) {
    // Only the first line counts: the partition's row of the table.
    char line[256] = {};
    if (OLIBCProcFgets(line, sizeof(line), stream) == nullptr) return -1;

    // device, start, end, size, type id, then the system type's text.
    const char* cursor = line;
    const char* fields[5] = {};
    const char* ends[5] = {};
    for (size_t i = 0; i < 5; ++i) {
        fields[i] = NextField(&cursor, &ends[i]);
        if (fields[i] == nullptr) return -1;
    }
    if (*ends[4] != ' ' && *ends[4] != '\t') return -1;
    // Each number is read from its own field only: the conversions skip
    // leading white space, and a field of, say, a carriage return must not
    // take the number of the field after it.
    for (const char* end : ends) line[end - line] = '\0';

    const uint64_t startSector = std::strtoull(fields[1], nullptr, 10);
    const int64_t size = std::strtoll(fields[3], nullptr, 10);
    const uint64_t type = std::strtoull(fields[4], nullptr, 16);
    if (start != nullptr) *start = startSector;
    if (typeId != nullptr) *typeId = type;
    return size;
}
