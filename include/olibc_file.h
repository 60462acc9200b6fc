// Key/value configuration files, plain file and directory helpers, and the
// per-thread table of named lock files.
#pragma once

#include <cstdint>
#include <cstdio>
#include <sys/types.h>

#include "olibc_list.h"

// OLIBCFileEnumDir option: list regular files only.
constexpr int32_t OLIBC_ENUM_DIR_FILES_ONLY = 0x80;

int OLIBCFileGetKeyValue(const char* path, const char* key, char* buf, int32_t size,
                         int32_t options);
int OLIBCFileSetKeyValue(const char* path, const char* key, const char* value,
                         const char* format);
int OLIBCFileLineKeyMatch(char* line, const char* key);
int OLIBCFileCheckKeyValue(const char* path, const char* key, const char* expected,
                           uint32_t options);
int OLIBCFileEnumSection(const char* path, OLIBCSzList** pList);
int OLIBCFileReadLines(const char* path, OLIBCSzList** pList);
int OLIBCFileEnumDir(const char* dir, const char* pattern, OLIBCSzList** pList,
                     int32_t options);
int OLIBCFileLineMatch(const char* text, const char* pattern, int32_t options);
int OLIBCFileExist(const char* path);
int OLIBCFileTouch(const char* path);
// uid/gid (uid_t)-1 / (gid_t)-1 leave the owner alone; mode -1 means 0777
// under the process umask. *ppPos (if given) receives the position reached
// in path.
int ORVAFSMkdirP(const char* path, const char** ppPos, int replace, uid_t uid, gid_t gid,
                 int mode);

// Locked-file table: 28 entries and an end marker (lock bit 0, empty path).
constexpr int OLIBC_FILE_LOCK_COUNT = 28;
constexpr const char* OLIBC_FILE_LOCK_DIR = "/run/orvasdk/lock";

struct OLIBCFileLockEntry {
    FILE* stream;      // open lock file while held, else null
    const char* path;  // lock file path
    uint32_t lockBit;  // the entry's bit in a lock set
    int32_t nesting;   // how often this thread holds it
    int32_t lockMode;  // flock operation used to take it
};

OLIBCFileLockEntry* OLIBCFileLockTableGet();
int OLIBCFileLockCloseAll();
