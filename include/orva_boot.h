// Boot media: the boot file table and the operations on the boot partitions.
#pragma once

#include <cstdint>

#include "orva_checksum.h"

// One row of the boot file table.
struct ORVABootFile {
    const char* name;       // name on the boot partition and in the backup folder
    const char* patchName;  // name in the patch directory
    int32_t present;        // the patch directory holds patchName
    int32_t required;       // the patch must bring the file
};

constexpr int ORVA_BOOT_FILE_COUNT = 8;

// Verifies the files of a directory against its "checksum.orva".
// 0 when it verifies, -1 otherwise.
int ORVABootVerifyPatch(const char* dir);

// Updates the factory partition. *stopFlag is always set to 0.
// 0 on success; 21 when stopFlag is null.
int ORVAFactoryUpdate(int32_t* stopFlag);

// Flashes the BIOS image of the patch, if any. 0 or -1.
int ORVABiosUpdate();

// The system disk's root device ("/dev/sda1", or "/dev/md0" on RAID models).
int ORVADiskSysDevicePathGet(char* buf, int32_t size);

// Mounts a device at "/tmpRoot". 0, or the failing command's exit code.
int ORVARootPartitionMount(const char* device);

// Where the system disk's root partition is mounted outside the installed
// system.
constexpr const char* ORVA_ROOT_MOUNT_POINT = "/tmpRoot";

// System patch file list: fixed slots of 64 bytes, one NUL-terminated name
// (at most 63 characters) each.
constexpr uint32_t ORVA_PATCH_FILE_SLOT_SIZE = 64;

// Lists the regular files of a patch directory that belong to the system
// (boot images and payloads that are handled on their own are left out)
// into the slots of a buffer of size bytes; *count receives the number of
// slots filled. A name too long for a slot is left out and logged.
// 0; -1 missing argument; -5 directory not readable; -7 buffer full.
int ORVASystemPatchFileGet(const char* dir, char (*slots)[ORVA_PATCH_FILE_SLOT_SIZE],
                           uint32_t size, uint32_t* count);

// ---- Boot partition lock and mounts -------------------------------------
// Boot partitions are mounted at "/tmp/bootmnt", the EFI system partition at
// "/boot/efi", each under the system-wide boot lock. Mount: flag 1; any other
// flag unmounts. Mounts give 0 or -1, unmounts always 0.
int ORVABootMount(const char* device, int flag);  // null device: "/dev/orvaboot2"
int ORVABootMountPartition1();
int ORVABootMountPartition2();
int ORVABootUnmount();
int ORVABootUnmountPartition1();
int ORVABootMountESP(int flag);
// Mounts device at mountPoint as ext2, then vfat. 0 or -1.
int ORVABootDeviceMount(const char* device, const char* mountPoint);
// 1 when the lock is held and the install count raised; 0 otherwise.
int ORVABootLock();
// Lowers the install count and releases the semaphore, as far as this
// process raised and took them. 1, or 0 when lowering the count failed.
int ORVABootUnlock();
// 1 with the semaphore set's id in *semid (creating the set if needed); 0.
int ORVABootSemGet(int* semid);
// Releases the semaphore if this process holds it. 1 when released; 0.
int ORVABootSemSignal();

// ---- Factory partition and BIOS updates ---------------------------------
// Reads "/proc/sys/kernel/orva_hw_version" (cut at "-j"). 0 or -1.
int OLIBCHwVersionGet(char* buf, int32_t size);
// Copies "rd.gz", "zImage" and "grub.conf" from the current directory onto
// the first boot partition; five attempts. 0 or -1.
int ORVAFactorySpecialUpdate();

// ---- Boot image install, backup and restore; the checksum file ----------
// The fixed boot file table, in the order the operations walk it.
extern const ORVABootFile ORVA_BOOT_FILE_TABLE[ORVA_BOOT_FILE_COUNT];

// These run with the second boot partition mounted at "/tmp/bootmnt" and the
// patch directory as the current directory; the backup folder is
// "orvab@ckup" on the update context's volume.
// Sets present for each row. 0, or -1 (a required file missing, a stat failed).
int ORVABootInitPatch(ORVABootFile* rows, int32_t count);
// Copies the partition's current files into the backup folder. The copy is
// made in a side folder and renamed into place when complete, so the backup
// folder always holds a whole backup; one that is already there (left by an
// update that did not end) is kept, as the partition may be half installed
// now. 0 or -1.
int ORVABootBackupPatch(const ORVABootFile* rows, int32_t count);
// Removes the backup folder: it is renamed aside first, so a removal cut
// short never leaves a part of it under its own name. The result of the
// "/bin/rm -rf" (0 when done).
int ORVABootRemoveBackup();
// Installs the new files and the collected checksum file. 0; -1; or the
// error code of a version record reader.
int ORVABootInstallPatch(const ORVABootFile* rows, int32_t count, int32_t smallUpdate);
// Puts the backed-up files back (every row is tried). 0, or -1.
int ORVABootRestorePatch(const ORVABootFile* rows, int32_t count);

// Result codes, the line format and the sample: orva_checksum.h.
// Verifies dir against dir/"checksum.orva". 0 or a result code.
int ORVABootChecksumVerify(const char* dir);
// Compares the first two fields of "/tmp/cksum.tmp" with crc and size.
int ORVABootChecksumCompareTemp(const char* crc, const char* size);
