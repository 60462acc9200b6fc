// The update driver: the process-wide update context, the run options, the
// status files and the shell-command operations.
#pragma once

#include <cstdint>
#include <string>

#include "orva_boot.h"

struct UpdateContext {
    char volumePath[32];
    char patchDir[256];
    char language[8];
    char programPath[1024];
    int32_t groupUpdate;
    int32_t emmcBoot;
    int32_t networkInstall;
    ORVABootFile bootFiles[ORVA_BOOT_FILE_COUNT];
    int32_t bootFileCount;
};

struct RunOptions {
    char recoveryRoot[32];
    bool recoveryCheck;
    bool diskVersionCheck;
    bool precheck;
    bool hookPre;
    bool hookPost;
    bool finishS;
    bool alwaysDecompress;
    bool forceMigrationBackup;
    bool smallUpdate;
};

// What the command line asks to run at once, while it is being read.
enum class UPDTImmediate { kNone, kUsage, kFactory, kBios, kError };

// Reads the options (getopt) into ctx and options. Stops at -h, -f, -b or
// the first error (which is logged); later options are not read.
UPDTImmediate UPDTScanOptions(int argc, char** argv, UpdateContext* ctx, RunOptions* options);

// The one update context of the process.
extern UpdateContext g_updateContext;

// Resets the context to its defaults ("/volume1", "enu", the rest empty).
void UPDTContextInit(UpdateContext* ctx);

// Status files.
constexpr const char* UPDT_PROGRESS_FILE = "/tmp/update.progress";
constexpr const char* UPDT_MESSAGE_FILE = "/tmp/update.message";
constexpr const char* UPDT_LOG_FILE = "/var/log/orvaupdate.log";

int UPDTWriteStatusFile(const char* path, const char* text, int32_t wait);
void UPDTSetProgress(char state, int32_t value);
void UPDTLogUpdate(const char* text);

// Shell command lines.
int UPDTExecute(const char* command);
int UPDTUmount(const char* path);

// Quotes one value for the shell: the result stands as a single word
// whatever bytes the value holds.
std::string UPDTShellQuote(const char* value);

// Payload staging (the 'C' phase of the progress file).
struct PatchVersionInfo;
// Places the patch's payload on ctx->volumePath: the system payload
// decompressed ("OrvaUpgrade.tar") or moved ("OrvaUpgrade.tar.gz") with its
// checksum record, then the packages, index database, hardware-support image
// and SAS firmware tool; first the system-migration backup. Writes "C" 0 to
// "C" 100. 0; 26 staging failed (staged files removed); 61 the migration
// backup failed on a dual-controller appliance.
int UPDTStagePayload(UpdateContext* ctx, const RunOptions* options, const PatchVersionInfo* patch);
// Copies the patch's system files with their checksum lines into
// "/tmpRoot/.orva/patch" on the system disk's root partition, which is
// mounted for the copy and unmounted again. Runs in the patch directory
// (names are relative to it). 0 done; -1 failed.
int UPDTMigrationBackup(UpdateContext* ctx);
// Writes "checksum.orva" beside the file at path: its cksum line, position
// key and sample sum. 1 written; 0 failed.
int UPDTWritePayloadChecksum(const char* path);
// Removes the staged payload files from g_updateContext.volumePath (not the
// checksum record); failures are logged and do not stop the removal.
void UPDTRemoveUpgradeFiles();

// The full update (default mode): enters the patch directory beside the
// program, checks the patch, updates the boot partition (backup, install,
// verify with retries, factory partition, BIOS), stages the payload and
// closes the update; rolls the boot partition back after a failure that
// comes after the install. Returns the program's exit code.
int UPDTRunUpdate(UpdateContext* ctx, const RunOptions* options, const char* programPath);

// State of one full update, shared by the sequence and its closing actions.
// Owns savedDir: the handle is closed on every way out.
struct UpdateRunState {
    int savedDir = -1;               // the working directory to return to, or -1
    char stage = 'A';                // phase letter of the progress file
    bool bootUpdateSkipped = false;  // the patch holds "noflashupdate"

    UpdateRunState() = default;
    ~UpdateRunState();
    UpdateRunState(const UpdateRunState&) = delete;
    UpdateRunState& operator=(const UpdateRunState&) = delete;
};

// Returns to the saved working directory and closes its handle (also when
// the return fails). 0, or -1 when the directory could not be re-entered or
// no handle was held.
int UPDTReturnToSavedDir(UpdateRunState* state);

// Ends a failed update with code: returns to the saved directory if its
// handle is still open (failing that, the code becomes 2), resets the
// service reasons on build 7135, writes the failure line of the update log
// and the progress record (stage, -code). Returns the final code.
int UPDTFailUpdate(UpdateRunState* state, int code);

// Post-update actions: finishing routine, the PostgreSQL dump on systems
// older than build 5874, the final record 'R' (or 'S' with -s) and the
// success line of the update log, removal of the backup folder. 0, or 2
// when the saved directory cannot be re-entered.
int UPDTPostActions(UpdateContext* ctx, const RunOptions* options, UpdateRunState* state);

// Takes the reason "gxm-upgrade" off the "custom" list of every package
// service (run-time layer). buildNumber only labels the log records.
void UPDTResetServiceReasons(const char* buildNumber);

// Finishing routine run once the payload is staged: flushes the file
// systems so the staged payload is on disk before the update is reported
// done. Always 0.
int UPDTFinalize();
