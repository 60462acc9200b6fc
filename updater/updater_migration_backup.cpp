// The system-migration backup: the patch's system files and their checksum
// lines are copied into "/tmpRoot/.orva/patch" on the system disk's root
// partition, from where a system moved to other disks can be recovered.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/scoped.h"
#include "internal/shared_dir.h"
#include "olibc_error.h"
#include "olibc_proc.h"
#include "orva_boot.h"
#include "updater.h"

namespace {

constexpr const char* kBackupFolder = "/.orva/patch";
// The new copy is made here and takes the place of the old one only when
// whole, so the recovery copy is never a part of one.
constexpr const char* kPartSuffix = ".part";
constexpr const char* kChecksumFile = "checksum.orva";
constexpr uint32_t kFileListSize = 2048;  // 32 slots of 64 bytes
constexpr int32_t kDevicePathSize = 32;

// Exit status of a command run through the shell; -1 when the shell could
// not be started or the command was killed.
int RunShell(const std::string& command) {
    const int status = OLIBCShellRun(command.c_str());
    if (status == -1 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// Puts the whole new copy at part in the place of the old one at
// destination. With both there they are swapped in one step; the old one is
// then at part. The new copy's files reach the disk first: the swap may
// otherwise be committed before their data, and a power cut then leaves a
// copy in place whose files read as zeros.
bool ReplaceRecoveryCopy(const char* part, const char* destination) {
    orva::UniqueFd dir(::open(part, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir || ::syncfs(dir.get()) != 0) {
        OLIBC_LOG_ERR("fail to sync the new recovery copy (%s) [%m]", part);
        return false;
    }
    if (::renameat2(AT_FDCWD, part, AT_FDCWD, destination, RENAME_EXCHANGE) == 0) return true;
    if (errno == ENOENT && ::rename(part, destination) == 0) return true;
    OLIBC_LOG_ERR("fail to put the new recovery copy in place (%s) [%m]", destination);
    return false;
}

// Everything of the backup but the final unmount: the copy is made in part,
// and the records name destination, where it goes when whole. 0 or -1.
int BackupSteps(const UpdateContext* ctx, const char* destination, const char* part,
                const char* collection) {
    char files[kFileListSize / ORVA_PATCH_FILE_SLOT_SIZE][ORVA_PATCH_FILE_SLOT_SIZE] = {};
    uint32_t count = 0;
    if (ORVASystemPatchFileGet(ctx->patchDir, files, sizeof(files), &count) != 0) {
        OLIBC_LOG_ERR("fail to get system patch file names");
        return -1;
    }

    char device[kDevicePathSize] = {};
    if (ORVADiskSysDevicePathGet(device, sizeof(device)) != 0 || ORVARootPartitionMount(device) != 0) {
        OLIBC_LOG_ERR("fail to mount root partition at %s", ORVA_ROOT_MOUNT_POINT);
        return -1;
    }

    struct statfs fs {};
    if (::statfs(ORVA_ROOT_MOUNT_POINT, &fs) != 0) {
        OLIBC_LOG_ERR("failed to statfs %s", ORVA_ROOT_MOUNT_POINT);
        OLIBC_LOG_ERR("not enough space for backup orva image.");
        return -1;
    }
    // An estimate only: a shortage is logged and the copy is tried anyway.
    int64_t estimate = static_cast<int64_t>(fs.f_bsize) * static_cast<int64_t>(fs.f_bavail);
    for (uint32_t i = 0; i < count; ++i) {
        struct stat st {};
        if (::stat(files[i], &st) != 0) {
            OLIBC_LOG_ERR("can't stat file %s", files[i]);
            break;
        }
        estimate -= static_cast<int64_t>(st.st_blocks) * 512;
    }
    if (estimate < 0) OLIBC_LOG_ERR("not enough space.");

    const std::string quotedDestination = UPDTShellQuote(part);
    // Nothing at part (the usual case) leaves nothing to remove.
    auto present = [part] {
        struct stat st {};
        return ::lstat(part, &st) == 0 || errno != ENOENT;
    };
    int status = present() ? RunShell("/bin/rm -rf " + quotedDestination) : 0;
    if (status != 0) {
        OLIBC_LOG_ERR("fail to clear orva boot folder (%s). WEXITSTATUS()=%d", destination, status);
    }
    errno = 0;
    status = RunShell("/bin/mkdir -p -m 0755 " + quotedDestination);
    if (status != 0 && errno != EEXIST) {
        OLIBC_LOG_ERR("fail to create orva boot folder (%s). WEXITSTATUS()=%d", destination, status);
        OLIBC_LOG_ERR("fail to make orva boot folder (%s).", destination);
        return -1;
    }
    // Whatever is at part when the backup ends is not the recovery copy: a
    // copy that did not become whole, or the old one after the swap.
    orva::ScopeExit removePart([&] {
        if (present()) RunShell("/bin/rm -rf " + quotedDestination);
    });

    // Made anew here, so that the lines the shell appends below go into
    // root's own file in the shared "/tmp", not through what was left there.
    if (!orva::CreateSharedFile(collection, O_WRONLY, 0644)) {
        OLIBC_LOG_ERR("failed to create %s [%m]", collection);
        return -1;
    }
    int lastStatus = -1;
    bool copyChecksums = true;
    bool whole = true;
    for (uint32_t i = 0; i < count; ++i) {
        // "--": a file of the patch named like an option stays a file name.
        if (OLIBCExecl("/bin/cp", OLIBC_PROC_EXEC_KEEP_CWD, "-f", "--", files[i], part,
                       static_cast<const char*>(nullptr)) != 0) {
            OLIBC_LOG_ERR("fail to backup image files. file(%s), to path(%s)", files[i], destination);
            if (lastStatus != 0) {
                OLIBC_LOG_ERR("fail to back up image to %s", destination);
                return -1;
            }
            // The files copied so far count as the backup.
            copyChecksums = false;
            whole = false;
            break;
        }
        lastStatus = RunShell("/bin/grep -i -- " + UPDTShellQuote(files[i]) + " " + kChecksumFile +
                              " >> " + UPDTShellQuote(collection));
        if (lastStatus != 0) {
            OLIBC_LOG_ERR("failed to get checksum, file(%s), Error[%d]", files[i], lastStatus);
            OLIBC_LOG_ERR("fail to back up image to %s", destination);
            return -1;
        }
    }

    if (copyChecksums) {
        const std::string target = std::string(part) + "/" + kChecksumFile;
        if (OLIBCExecl("/bin/cp", OLIBC_PROC_EXEC_KEEP_CWD, "-af", collection, target.c_str(),
                       static_cast<const char*>(nullptr)) != 0) {
            OLIBC_LOG_ERR("failed to update recover patch checksum");
            whole = false;
            if (lastStatus != 0) {
                OLIBC_LOG_ERR("fail to back up image to %s", destination);
                return -1;
            }
        }
    }
    // The update goes on as after a whole copy; the recovery copy stays the
    // old, whole one.
    if (!whole) {
        OLIBC_LOG_ERR("keep the previous recovery copy in %s: the new one is not whole", destination);
    } else if (!ReplaceRecoveryCopy(part, destination)) {
        return -1;
    }
    OLIBC_LOG_ERR("successfully backup image for System Migration in path (%s).", destination);
    return 0;
}

}  // namespace

int UPDTMigrationBackup(UpdateContext* ctx) {
    // Whole paths of any length: none is ever cut.
    const std::string destination = std::string(ORVA_ROOT_MOUNT_POINT) + kBackupFolder;
    const std::string collection = std::string("/tmp/") + kChecksumFile + ".recover";
    const std::string part = destination + kPartSuffix;

    const int result = BackupSteps(ctx, destination.c_str(), part.c_str(), collection.c_str());
    UPDTUmount(ORVA_ROOT_MOUNT_POINT);
    return result;
}
