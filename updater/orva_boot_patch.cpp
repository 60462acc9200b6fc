// The boot file table and the operations that back up, install and restore
// the boot images on the mounted second boot partition.
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal/scoped.h"
#include "internal/shared_dir.h"
#include "olibc_error.h"
#include "olibc_proc.h"
#include "orva_boot.h"
#include "updater.h"
#include "updater_util.h"

const ORVABootFile ORVA_BOOT_FILE_TABLE[ORVA_BOOT_FILE_COUNT] = {
    {"zImage", "zImage", 0, 1},
    {"rd.gz", "rd.gz", 0, 1},
    {"vendor", "vender", 0, 0},
    {"grub_cksum.orva", "grub_cksum.orva", 0, 1},
    {"hda1.tgz", "hda1.tgz", 0, 0},
    {"updater", "updater", 0, 0},
    {"VERSION", "VERSION", 0, 0},
    {"checksum.orva", "checksum.orva", 0, 0},
};

namespace {

constexpr const char* kBootMount = "/tmp/bootmnt";
constexpr const char* kBackupDir = "orvab@ckup";
// Where a backup is made before it becomes the backup folder, and where the
// backup folder goes to be removed.
constexpr const char* kBackupPartDir = "orvab@ckup.part";
constexpr const char* kBackupTrashDir = "orvab@ckup.trash";
constexpr const char* kChecksumFile = "checksum.orva";
constexpr size_t kBufferSize = 4096;

std::string Quote(const std::string& value) { return UPDTShellQuote(value.c_str()); }

std::string Join(const std::string& dir, const char* name) { return dir + "/" + name; }

// Raw wait status of the command run through the shell, or -1 when the
// shell cannot be started. A command that does not fit the command buffer
// is not run at all: a cut command line would act on other paths.
int RunShell(const std::string& command) {
    if (command.size() >= kBufferSize) {
        OLIBC_LOG_ERR("command too long, not run: [%.64s...]", command.c_str());
        return -1;
    }
    return OLIBCShellRun(command.c_str());
}

bool Exists(const char* path) {
    struct stat st {};
    return ::lstat(path, &st) == 0;
}

// Whether a removal of path has anything to do: it may, unless nothing is
// there for certain.
bool MayExist(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

bool RemoveOnly(const ORVABootFile& row) {
    if (std::strcmp(row.patchName, "updater") == 0 || std::strcmp(row.patchName, "VERSION") == 0)
        return true;
    return std::strcmp(row.patchName, "hda1.tgz") == 0 && !g_updateContext.emmcBoot;
}

// Makes the entries of dir (a rename into it) reach the disk. A failure is
// logged; the caller goes on.
void SyncFolder(const std::string& dir) {
    orva::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd || ::fsync(fd.get()) != 0) OLIBC_LOG_ERR("fail to sync %s [%m]", dir.c_str());
}

// The collection file of the checksum lines of the installed files.
std::string CollectionFile() { return std::string("/tmp/") + kChecksumFile + ".tmp"; }

}  // namespace

int ORVABootInitPatch(ORVABootFile* rows, int32_t count) {
    if (rows == nullptr) return -1;
    for (int32_t i = 0; i < count; ++i) {
        ORVABootFile& row = rows[i];
        struct stat st {};
        if (::lstat(row.patchName, &st) != 0 && errno == ENOENT) {
            row.present = 0;
            if (row.required) {
                OLIBC_LOG_ERR("Lake of %s for upgrade", row.patchName);
                return -1;
            }
            char path[kBufferSize];
            std::snprintf(path, sizeof(path), "%s/%s", kBootMount, row.patchName);
            if (::stat(path, &st) != 0 && errno != ENOENT) {
                OLIBC_LOG_ERR("Failed to stat file %s", path);
                return -1;
            }
            continue;
        }
        if (::stat(row.patchName, &st) != 0) {
            syslog(LOG_ERR, "%s(%d): failed to stat file %s", "ORVABootInitPatch", __LINE__,
                   row.patchName);
            return -1;
        }
        row.present = 1;
    }
    return 0;
}

namespace {

bool IsDirectory(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Copies the present rows into dir. False when a required row fails.
bool CopyCurrentImages(const ORVABootFile* rows, int32_t count, const std::string& dir) {
    for (int32_t i = 0; i < count; ++i) {
        const ORVABootFile& row = rows[i];
        if (!row.present) continue;
        // An optional file that the partition does not hold has nothing to
        // back up: the copy would only fail (and say so on the terminal).
        if (!row.required && !Exists(Join(kBootMount, row.name).c_str())) continue;
        std::string command = "cp -f " + Quote(Join(kBootMount, row.name)) + " " + Quote(dir);
        if (RunShell(command) != 0 && row.required) {
            OLIBC_LOG_ERR("fail to backup images. %s", command.c_str());
            return false;
        }
    }
    return true;
}

// A backup kept from an update that did not end holds the rows that its
// patch brought. The rows that this patch brings besides were not written
// by that update, so their copies on the partition are the old ones: they
// join the backup (each under its name only once whole), and a restore puts
// them back instead of deleting them as new. False when a required row
// cannot be added.
bool CompleteKeptBackup(const ORVABootFile* rows, int32_t count, const std::string& backup) {
    bool added = false;
    for (int32_t i = 0; i < count; ++i) {
        const ORVABootFile& row = rows[i];
        const std::string kept = Join(backup, row.name);
        const std::string current = Join(kBootMount, row.name);
        if (!row.present || Exists(kept.c_str()) || !Exists(current.c_str())) continue;
        const std::string part = kept + ".part";
        ::unlink(part.c_str());
        if (OLIBCExec("/bin/cp", "-f", current.c_str(), part.c_str(), nullptr) != 0) {
            ::unlink(part.c_str());
            OLIBC_LOG_ERR("fail to backup images. %s", current.c_str());
            if (row.required) return false;
            continue;
        }
        ::sync();
        if (::rename(part.c_str(), kept.c_str()) != 0) {
            ::unlink(part.c_str());
            OLIBC_LOG_ERR("fail to backup images. %s [%m]", current.c_str());
            if (row.required) return false;
            continue;
        }
        added = true;
    }
    if (added) ::sync();
    return true;
}

}  // namespace

int ORVABootBackupPatch(const ORVABootFile* rows, int32_t count) {
    if (rows == nullptr) return -1;
    const std::string backup = Join(g_updateContext.volumePath, kBackupDir);
    const std::string part = Join(g_updateContext.volumePath, kBackupPartDir);
    // A backup folder is only ever made whole (by the rename below) and is
    // removed when an update ends, unless the update ended in a way that
    // keeps it: it holds the images from before that update, while the
    // partition may hold some of the new ones now.
    if (IsDirectory(backup)) {
        OLIBC_LOG_ERR("keep %s of an update that did not end", backup.c_str());
        return CompleteKeptBackup(rows, count, backup) ? 0 : -1;
    }
    if (Exists(backup.c_str())) {
        OLIBC_LOG_ERR("fail to create %s.", kBackupDir);
        return -1;
    }
    // What a backup cut short left behind.
    if (MayExist(part)) RunShell("/bin/rm -rf " + Quote(part));
    if (RunShell("/bin/mkdir -p " + Quote(part)) != 0) {
        OLIBC_LOG_ERR("fail to create %s.", kBackupDir);
        return -1;
    }
    if (!CopyCurrentImages(rows, count, part)) {
        RunShell("/bin/rm -rf " + Quote(part));
        return -1;
    }
    // The copies reach the disk before the folder counts as the backup.
    ::sync();
    if (::rename(part.c_str(), backup.c_str()) != 0) {
        OLIBC_LOG_ERR("fail to create %s. [%m]", kBackupDir);
        RunShell("/bin/rm -rf " + Quote(part));
        return -1;
    }
    // The install overwrites the images on the partition next: the folder
    // is the backup on the disk before that, not only once the volume's
    // journal is next committed.
    SyncFolder(g_updateContext.volumePath);
    return 0;
}

int ORVABootRemoveBackup() {
    const std::string backup = Join(g_updateContext.volumePath, kBackupDir);
    const std::string trash = Join(g_updateContext.volumePath, kBackupTrashDir);
    // A removal cut short before may have left the side folder.
    if (Exists(trash.c_str())) OLIBCExec("/bin/rm", "-rf", trash.c_str(), nullptr, nullptr);
    const bool moved = ::rename(backup.c_str(), trash.c_str()) == 0;
    return OLIBCExec("/bin/rm", "-rf", moved ? trash.c_str() : backup.c_str(), nullptr, nullptr);
}

int ORVABootInstallPatch(const ORVABootFile* rows, int32_t count, int32_t smallUpdate) {
    if (rows == nullptr) return -1;
    // Both records must be readable; their contents are not used here.
    SystemVersionInfo system = {};
    int32_t error = 0;
    if (UPDTGetSystemVersion("/", &system, &error) != 0) {
        OLIBC_LOG_ERR("Failed to get sys (/) info");
        return error > 0 ? error : -1;
    }
    PatchVersionInfo patch = {};
    error = 0;
    if (UPDTGetPatchVersion(g_updateContext.patchDir, &patch, &error) != 0) {
        OLIBC_LOG_ERR("Failed to get patch (%s) info", g_updateContext.patchDir);
        return error > 0 ? error : -1;
    }

    const std::string collection = CollectionFile();
    if (MayExist(collection)) RunShell("/bin/rm -f " + Quote(collection));
    // The lines are appended by the shell; the file they go to is made here
    // first, so that they go into root's own file in the shared "/tmp" and
    // not through whatever someone put at its name.
    if (!smallUpdate && !orva::CreateSharedFile(collection.c_str(), O_WRONLY, 0644)) {
        OLIBC_LOG_ERR("failed to create %s [%m]", collection.c_str());
        return -1;
    }

    for (int32_t i = 0; i < count; ++i) {
        const ORVABootFile& row = rows[i];
        if (!row.present || std::strcmp(row.name, kChecksumFile) == 0) continue;
        const bool removeOnly = RemoveOnly(row);

        if (!removeOnly && !smallUpdate) {
            auto collect = [&](const char* pattern) {
                return "/bin/grep -i " + Quote(pattern) + " " + Quote(kChecksumFile) + " >> " +
                       Quote(collection);
            };
            std::string command = collect(row.name);
            int status = RunShell(command);
            // The vendor image is "vender" in the patch, and so is its
            // checksum line: look for that name when the other finds none.
            if (status != 0 && std::strcmp(row.name, row.patchName) != 0) {
                command = collect(row.patchName);
                status = RunShell(command);
            }
            if (status != 0) {
                OLIBC_LOG_ERR("Fail to get checksum. [%s]", command.c_str());
                return -1;
            }
            OLIBC_LOG_ERR("checksum generated by [%s]", command.c_str());
        }

        std::string command;
        if (removeOnly) {
            command = "/bin/rm -f " + Quote(Join(kBootMount, row.patchName));
            OLIBC_LOG_ERR("file [%s/%s] is being removed", kBootMount, row.patchName);
            // A file the partition does not hold is removed already.
            if (!MayExist(Join(kBootMount, row.patchName))) command.clear();
        } else {
            command = "/bin/cp -f " + Quote(row.patchName) + " " + Quote(kBootMount);
            OLIBC_LOG_ERR("file [%s] is being copied to [%s]", row.patchName, kBootMount);
        }
        if (!command.empty() && RunShell(command) != 0) {
            OLIBC_LOG_ERR("fail to install patch.");
            return -1;
        }
        OLIBC_LOG_ERR("file [%s/%s] process done.", kBootMount, row.patchName);
    }

    if (!smallUpdate) {
        std::string command =
            "/bin/cp -f " + Quote(collection) + " " + Quote(Join(kBootMount, kChecksumFile));
        int ret = command.size() < kBufferSize ? UPDTExecute(command.c_str()) : -1;
        if (ret < 0) {
            OLIBC_LOG_ERR("Cmd [%s] fail, ret = %d [%m]", command.c_str(), ret);
            return -1;
        }
        OLIBC_LOG_ERR("checksum file updated by [%s]", command.c_str());
    }

    const char* sync = "/bin/sync";
    if (int status = RunShell(sync); status != 0) {
        OLIBC_LOG_ERR("Cmd [%s] fail, ret = %d", sync, status);
        return -1;
    }
    return 0;
}

int ORVABootRestorePatch(const ORVABootFile* rows, int32_t count) {
    if (rows == nullptr) return -1;
    bool failed = false;
    for (int32_t i = 0; i < count; ++i) {
        const ORVABootFile& row = rows[i];
        if (!row.present) {
            OLIBC_LOG_ERR("Skip restoring [%s]", row.name);
            continue;
        }
        OLIBC_LOG_ERR("Restoring [%s]", row.name);
        char backup[kBufferSize];
        char target[kBufferSize];
        std::snprintf(backup, sizeof(backup), "%s/%s/%s", g_updateContext.volumePath, kBackupDir,
                      row.name);
        std::snprintf(target, sizeof(target), "%s/%s", kBootMount, row.name);

        int result;
        if (Exists(backup)) {
            result = RunShell("/bin/cp -f " + Quote(backup) + " " + Quote(target));
            OLIBC_LOG_ERR("Copying file [%s] as [%s], result[%d]", backup, target, result);
        } else {
            // The file is new with this patch. A target that is already
            // gone is what the restore wants.
            result = ::unlink(target);
            if (result != 0 && errno == ENOENT) result = 0;
            OLIBC_LOG_ERR("Removing file [%s], result[%d]", target, result);
        }
        if (result != 0) {
            OLIBC_LOG_ERR("Restore [%s] fail, remove it from orvaboot", row.name);
            failed = true;
        }
    }
    return failed ? -1 : 0;
}
