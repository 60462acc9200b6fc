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

// The full update (default mode). Returns the program's exit code.
int UPDTRunUpdate(UpdateContext* ctx, const RunOptions* options, const char* programPath);
