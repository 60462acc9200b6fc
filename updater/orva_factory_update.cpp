// The first boot partition doubles as the factory partition: its per-model
// update, the special update of its loader files in a group update, and the
// hardware version that both the factory and the BIOS updates read.
#include <cstdio>
#include <cstring>
#include <syslog.h>

#include "internal/scoped.h"
#include "olibc_error.h"
#include "olibc_proc.h"
#include "orva_boot.h"

namespace {

constexpr const char* kHwVersionPath = "/proc/sys/kernel/orva_hw_version";
constexpr const char* kBootMountPoint = "/tmp/bootmnt";
constexpr int kSpecialUpdateAttempts = 5;

// Copies one file of the patch directory (the current directory) to dest.
bool CopyToFactory(const char* name, const char* dest) {
    if (OLIBCExecl("/bin/cp", OLIBC_PROC_EXEC_KEEP_CWD, "-af", name, dest, nullptr) != 0) {
        OLIBC_LOG_ERR("Failed to update %s on orvaboot1", name);
        return false;
    }
    return true;
}

// One attempt of the special update; the caller unmounts afterwards.
bool SpecialUpdateAttempt() {
    char dest[128] = {};
    if (ORVABootMountPartition1() != 0) {
        OLIBC_LOG_ERR("Failed to mount factory partition");
        return false;
    }
    std::snprintf(dest, sizeof(dest), "%s/%s", kBootMountPoint, "rd.gz");
    if (!CopyToFactory("rd.gz", dest)) return false;
    std::snprintf(dest, sizeof(dest), "%s/%s", kBootMountPoint, "zImage");
    if (!CopyToFactory("zImage", dest)) return false;
    std::snprintf(dest, sizeof(dest), "%s/%s%s", kBootMountPoint, "EFI/boot/", "grub.conf");
    return CopyToFactory("grub.conf", dest);
}

void UnmountFactory() {
    if (ORVABootUnmountPartition1() != 0) OLIBC_LOG_ERR("Failed to unlock factory partition");
}

}  // namespace

int OLIBCHwVersionGet(char* buf, int32_t size) {
    if (buf == nullptr || size <= 0) return -1;
    orva::UniqueFile entry(std::fopen(kHwVersionPath, "r"));
    if (!entry) return -1;

    std::memset(buf, 0, static_cast<size_t>(size));
    if (OLIBCProcFgets(buf, size, entry.get()) == nullptr) return -1;
    if (char* cut = std::strstr(buf, "-j")) *cut = '\0';
    return 0;
}

int ORVAFactoryUpdate(int32_t* stopFlag) {
    if (stopFlag == nullptr) {
        OLIBC_LOG_ERR("Error parameter");
        ORVABootUnmountPartition1();
        return 21;
    }
    *stopFlag = 0;

    char version[32] = {};
    if (OLIBCHwVersionGet(version, sizeof(version)) != 0)
        OLIBC_LOG_ERR("Failed to get HW version");
    else
        OLIBC_LOG_ERR("This model %s needs no factory upgrade", version);

    // Nothing was mounted here; the unmount gives back only a lock that
    // this process still holds.
    ORVABootUnmountPartition1();
    return 0;
}

int ORVAFactorySpecialUpdate() {
    for (int attempt = 0; attempt < kSpecialUpdateAttempts; ++attempt) {
        bool done = SpecialUpdateAttempt();
        UnmountFactory();
        if (done) return 0;
        OLIBC_LOG(LOG_INFO, "failed to specially update factory partition, retry %d", attempt);
    }
    return -1;
}
