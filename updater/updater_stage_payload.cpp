// Payload staging: the system payload and the other payload parts of the
// patch are placed on the data volume under fixed names, where the next boot
// picks them up; after a failure the staged files are removed again.
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "internal/scoped.h"
#include "olibc_error.h"
#include "olibc_platform.h"
#include "olibc_proc.h"
#include "orva_checksum.h"
#include "updater.h"
#include "updater_util.h"

namespace {

constexpr int kErrStaging = 26;
constexpr int kErrMigrationBackup = 61;

constexpr int64_t kDecompressMarginKB = 10240;
constexpr size_t kPathSize = 4096;

constexpr const char* kXz = "/usr/bin/xz";
// xz decompresses the blocks of a payload side by side, one thread per core,
// and gives its threads at most this much memory for their buffers (about
// the dictionary and twice the block size each, some 50 MiB for mkpatch's
// 16 MiB blocks, so five threads at most): with less it starts fewer
// threads, down to one, which needs the dictionary only (9 MiB at -6). A
// payload of one block is decompressed by one thread.
constexpr const char* kXzThreads = "-T0 --memlimit-mt-decompress=256MiB";
constexpr const char* kRm = "/bin/rm";

constexpr const char* kSystemPayload = "hda1.tgz";
constexpr const char* kStagedTar = "OrvaUpgrade.tar";
constexpr const char* kStagedTarGz = "OrvaUpgrade.tar.gz";
constexpr const char* kStagedPackages = "OrvaUpgradePackages";
constexpr const char* kStagedIndexdb = "OrvaUpgradeIndexdb.txz";
constexpr const char* kStagedHdpackImg = "OrvaUpgradeOrvahdpackImg.txz";
constexpr const char* kSasTool = "sas_fw_upgrade_tool";
constexpr const char* kChecksumList = "checksum.orva";

// dir "/" name in a 4096-byte buffer. False (and an empty text) when the
// joined path does not fit: cut short it would name some other file.
bool JoinPath(char (&buf)[kPathSize], const char* dir, const char* name) {
    const int len = std::snprintf(buf, sizeof(buf), "%s/%s", dir, name);
    if (len < 0 || static_cast<size_t>(len) >= sizeof(buf)) {
        OLIBC_LOG_ERR("path too long: %s/%s", dir, name);
        buf[0] = '\0';
        return false;
    }
    return true;
}

bool Exists(const char* path) {
    struct stat st {};
    return path[0] != '\0' && ::lstat(path, &st) == 0;
}

// Adds without overflow: a sum beyond the range stays at the largest value.
int64_t SaturatingAdd(int64_t a, int64_t b) {
    int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return sum;
}

// Whether the free space of the volume takes the decompressed payload with
// its margin; every refusal is logged.
bool RoomToDecompress(const char* volumePath, const PatchVersionInfo* patch) {
    int64_t required = SaturatingAdd(
        SaturatingAdd(patch->extractSize, patch->packageExtractSize),
        SaturatingAdd(patch->indexdbExtractSize, patch->hdpackImgExtractSize));
    if (required <= 0) {
        OLIBC_LOG_ERR("Bad parameters %lld", static_cast<long long>(required));
        return false;
    }
    struct statfs fs {};
    if (::statfs(volumePath, &fs) != 0) {
        OLIBC_LOG_ERR("Failed to statfs %s [%m]", volumePath);
        return false;
    }
    const unsigned long long freeKB =
        static_cast<unsigned long long>(fs.f_bsize) * static_cast<unsigned long long>(fs.f_bavail) /
        1024;
    const unsigned long long neededKB =
        static_cast<unsigned long long>(required) + static_cast<unsigned long long>(kDecompressMarginKB);
    if (freeKB < neededKB) {
        OLIBC_LOG_ERR("Require %llu KB > free space %llu KB", neededKB, freeKB);
        return false;
    }
    return true;
}

// Progress of the decompression: 0.7 times the percentage of the expected
// size written so far. Without an expected size there is no estimate: 0.
int32_t DecompressProgress(int64_t writtenBytes, int64_t extractSizeKB) {
    if (extractSizeKB <= 0) return 0;
    const double value = 0.7 * static_cast<double>((writtenBytes / 1024) * 100 / extractSizeKB);
    // Anything above 100 is written as 100 anyway.
    return value >= 100.0 ? 100 : static_cast<int32_t>(value);
}

// Waits up to timeoutMs for the child behind pidfd to end. Without a pidfd
// (a kernel that has none) it simply sleeps that long.
void AwaitExit(int pidfd, int timeoutMs) {
    if (pidfd < 0) {
        ::usleep(static_cast<useconds_t>(timeoutMs) * 1000);
        return;
    }
    struct pollfd entry = {pidfd, POLLIN, 0};
    // An interrupted wait only brings the next progress record forward.
    ::poll(&entry, 1, timeoutMs);
}

// Decompresses the patch's system payload into the volume's staged tar in a
// child process and reports the progress while it runs. True when the child
// exited with 0.
bool DecompressPayload(const UpdateContext* ctx, const PatchVersionInfo* patch) {
    char source[kPathSize];
    char target[kPathSize];
    if (!JoinPath(source, ctx->patchDir, kSystemPayload) || !JoinPath(target, ctx->volumePath, kStagedTar))
        return false;
    const std::string command = std::string(kXz) + " " + kXzThreads + " -cd " +
                                UPDTShellQuote(source) + " > " + UPDTShellQuote(target);

    OLIBC_LOG_ERR("Decompress hda1.tgz to OrvaUpgrade.tar");
    const pid_t pid = OLIBCProcForkCloseIO();
    if (pid < 0) {
        OLIBC_LOG_ERR("OLIBCProcFork fail" OLIBC_ERR_FMT, OLIBC_ERR_ARGS);
        return false;
    }
    if (pid == 0) {
        if (UPDTExecute(command.c_str()) != 0) {
            OLIBC_LOG_ERR("UPDTExecute(%s) fail.", command.c_str());
            ::_exit(1);
        }
        ::_exit(0);
    }

    // Readable once the child has ended: its end is seen at once, not at the
    // next tick of the progress.
    orva::UniqueFd childExit(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    for (;;) {
        int status = 0;
        const pid_t rc = ::waitpid(pid, &status, WNOHANG);
        if (rc == pid) {
            // A child ended by a signal did not finish its work either.
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        if (rc < 0) {
            if (errno == EINTR) continue;
            // The child's status is lost (it was reaped elsewhere): its
            // outcome is unknown, so the output cannot be trusted.
            OLIBC_LOG_ERR("failed to wait for pid %d [%m]", static_cast<int>(pid));
            return false;
        }
        struct stat st {};
        int64_t size = 0;
        if (::stat(target, &st) == 0) {
            size = st.st_size;
        } else if (errno != ENOENT) {
            OLIBC_LOG_ERR("failed to stat %s, err=%m", target);
        }
        UPDTSetProgress('C', DecompressProgress(size, patch->extractSize));
        AwaitExit(childExit.get(), 1000);
    }
}

bool MovePayload(const UpdateContext* ctx) {
    char source[kPathSize];
    char target[kPathSize];
    if (!JoinPath(source, ctx->patchDir, kSystemPayload) || !JoinPath(target, ctx->volumePath, kStagedTarGz))
        return false;
    OLIBC_LOG_ERR("Move hda1.tgz to %s", kStagedTarGz);
    const std::string command = "/bin/mv -f " + UPDTShellQuote(source) + " " + UPDTShellQuote(target);
    if (UPDTExecute(command.c_str()) != 0) {
        OLIBC_LOG_ERR("UPDTExecute(%s) fail.", command.c_str());
        return false;
    }
    return true;
}

// Whether the file at path is this patch's system payload: the patch's
// checksum file has a line for "hda1.tgz" with the file's size.
bool IsPatchPayload(const char* patchDir, const char* path) {
    struct stat st {};
    char list[kPathSize];
    if (::lstat(path, &st) != 0 || !S_ISREG(st.st_mode) || !JoinPath(list, patchDir, kChecksumList))
        return false;
    orva::UniqueFile file(std::fopen(list, "re"));
    if (!file) return false;
    char text[ORVA_CKSUM_LINE_MAX + 1];
    while (std::fgets(text, sizeof(text), file.get()) != nullptr) {
        ORVAChecksumLine line;
        if (ORVABootChecksumParseLine(text, &line) && std::strcmp(line.name, kSystemPayload) == 0 &&
            ORVABootChecksumNumber(line.size) == static_cast<int64_t>(st.st_size))
            return true;
    }
    return false;
}

// A system payload moved to the volume goes back into the patch directory
// when the patch no longer has it, instead of being lost with the staged
// files: after a failure, or where an update that did not end moved it. True
// when it was moved back.
bool MovePayloadBack(const char* patchDir, const char* volumePath) {
    char source[kPathSize];
    char staged[kPathSize];
    if (!JoinPath(source, patchDir, kSystemPayload) || Exists(source)) return false;
    if (!JoinPath(staged, volumePath, kStagedTarGz) || !IsPatchPayload(patchDir, staged)) return false;
    if (OLIBCExec("/bin/mv", "-f", staged, source, nullptr) != 0) {
        OLIBC_LOG_ERR("fail to move %s back to %s", staged, source);
        return false;
    }
    OLIBC_LOG_ERR("moved %s back to %s", staged, source);
    return true;
}

// Staged system payloads of an earlier run go before a new one is staged:
// the next boot must find one payload, and the space they take counts.
void RemoveStagedPayloads(const char* volumePath) {
    for (const char* name : {kStagedTar, kStagedTarGz}) {
        char path[kPathSize];
        if (JoinPath(path, volumePath, name) && Exists(path) && ::unlink(path) != 0)
            OLIBC_LOG_ERR("unlink %s fail [%m]", path);
    }
}

// Stages the system payload, if the patch has one. False on a failure that
// ends the staging.
bool StageSystemPayload(const UpdateContext* ctx, const RunOptions* options,
                        const PatchVersionInfo* patch) {
    char source[kPathSize];
    if (!JoinPath(source, ctx->patchDir, kSystemPayload)) return false;
    MovePayloadBack(ctx->patchDir, ctx->volumePath);
    if (!Exists(source)) return true;
    RemoveStagedPayloads(ctx->volumePath);

    const bool decompress = options->alwaysDecompress || RoomToDecompress(ctx->volumePath, patch);
    const char* staged = decompress ? kStagedTar : kStagedTarGz;
    if (!(decompress ? DecompressPayload(ctx, patch) : MovePayload(ctx))) return false;

    char stagedPath[kPathSize];
    if (!JoinPath(stagedPath, ctx->volumePath, staged) || UPDTWritePayloadChecksum(stagedPath) != 1) {
        OLIBC_LOG_ERR("Failed to write checksum of %s under %s", staged, ctx->volumePath);
        return false;
    }
    return true;
}

// Moves patchDir/name to volumePath/stagedName; a failure is logged with
// failureFormat (volumePath as its argument) and goes no further.
void MovePart(const UpdateContext* ctx, const char* name, const char* stagedName,
              const char* what) {
    char source[kPathSize];
    char target[kPathSize];
    if (!JoinPath(source, ctx->patchDir, name) || !Exists(source)) return;
    if (!JoinPath(target, ctx->volumePath, stagedName)) return;
    // A folder that an earlier update left under the staged name would take
    // the new part inside it.
    struct stat st {};
    if (::lstat(target, &st) == 0 && S_ISDIR(st.st_mode) && OLIBCExec(kRm, "-rf", target, nullptr, nullptr) != 0)
        OLIBC_LOG_ERR("remove %s fail [%m]", target);
    const std::string command = "/bin/mv -f " + UPDTShellQuote(source) + " " + UPDTShellQuote(target);
    if (UPDTExecute(command.c_str()) != 0)
        OLIBC_LOG_ERR("mv %s to %s/%s fail.", what, ctx->volumePath, stagedName);
}

void MoveSasTool(const UpdateContext* ctx) {
    char source[kPathSize];
    char target[kPathSize];
    if (!JoinPath(source, ctx->patchDir, kSasTool) || ::access(source, X_OK) != 0) return;
    if (!JoinPath(target, ctx->volumePath, kSasTool)) return;
    if (Exists(target) && OLIBCExec(kRm, "-rf", target, nullptr, nullptr) != 0)
        OLIBC_LOG_ERR("remove %s fail [%m]", target);
    const std::string command = "/bin/mv -f " + UPDTShellQuote(source) + " " + UPDTShellQuote(target);
    if (UPDTExecute(command.c_str()) != 0) OLIBC_LOG_ERR("%s fail.", command.c_str());
}

}  // namespace

int UPDTStagePayload(UpdateContext* ctx, const RunOptions* options, const PatchVersionInfo* patch) {
    UPDTSetProgress('C', 0);
    if (!ctx->groupUpdate) {
        const bool backup = !options->smallUpdate || options->forceMigrationBackup;
        if (backup && !OLIBCIsPortcube() && UPDTMigrationBackup(ctx) != 0 && OLIBCIsDualHead()) {
            OLIBC_LOG_ERR("Failed to backup image");
            return kErrMigrationBackup;
        }
        if (!options->smallUpdate) {
            if (!StageSystemPayload(ctx, options, patch)) {
                UPDTRemoveUpgradeFiles();
                OLIBC_LOG_ERR("Fail to move/extract hda1 and packages!!");
                return kErrStaging;
            }
            UPDTSetProgress('C', 70);
            MovePart(ctx, "packages", kStagedPackages, "packages");
            MovePart(ctx, "indexdb.txz", kStagedIndexdb, "indexdb.txz");
            MovePart(ctx, "orvahdpack_img.txz", kStagedHdpackImg, "orvahdpack_img.txz");
            MoveSasTool(ctx);
        }
    }
    UPDTSetProgress('C', 100);
    return 0;
}

void UPDTRemoveUpgradeFiles() {
    struct Staged {
        const char* name;
        bool tree;  // removed with rm -rf, else unlinked
    };
    static constexpr Staged kStaged[] = {
        {kStagedTar, false},     {kStagedTarGz, false},     {kStagedPackages, true},
        {kStagedIndexdb, false}, {kStagedHdpackImg, false}, {kSasTool, true},
    };
    // The payload moved out of the patch directory is its only copy.
    MovePayloadBack(g_updateContext.patchDir, g_updateContext.volumePath);
    for (const Staged& staged : kStaged) {
        char path[kPathSize];
        if (!JoinPath(path, g_updateContext.volumePath, staged.name) || !Exists(path)) continue;
        if (staged.tree) {
            if (OLIBCExec(kRm, "-rf", path, nullptr, nullptr) != 0)
                OLIBC_LOG_ERR("remove %s fail [%m]", path);
        } else if (::unlink(path) != 0) {
            OLIBC_LOG_ERR("unlink %s fail [%m]", path);
        }
    }
}
