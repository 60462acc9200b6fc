// Error state of the platform library: a per-thread record of the last
// failure (code word, source module, line), the append-only log writer, and
// the logging helpers every module uses.
#pragma once

#include <cstdint>
#include <syslog.h>

// Code words. The low byte is always zero.
enum : uint32_t {
    OLIBC_ERR_NONE = 0x0000,
    OLIBC_ERR_BUFFER_TOO_SMALL = 0x0100,
    OLIBC_ERR_OUT_OF_MEMORY = 0x0200,
    OLIBC_ERR_FILE_NOT_FOUND = 0x0700,
    OLIBC_ERR_NOT_DIRECTORY = 0x0800,
    OLIBC_ERR_OPEN_FAILED = 0x0900,
    OLIBC_ERR_WRITE_FAILED = 0x0B00,
    OLIBC_ERR_BAD_PARAMETERS = 0x0D00,
    OLIBC_ERR_KEY_NOT_FOUND = 0x2000,
    OLIBC_ERR_STAT_FAILED = 0x2700,
    OLIBC_ERR_RENAME_FAILED = 0x2800,
    OLIBC_ERR_EXEC_FAILED = 0x2A00,
    OLIBC_ERR_MKDIR_FAILED = 0x3C00,
    OLIBC_ERR_CONFIG_ENTRY = 0x4000,
    OLIBC_ERR_SYSCALL = 0x8100,
    OLIBC_ERR_VOLUME_LIST = 0x8300,
    OLIBC_ERR_FORK_FAILED = 0x9700,
    OLIBC_ERR_PATH_COMPONENT = 0xA100,
    OLIBC_ERR_JOIN_OVERFLOW = 0xBF00,
    OLIBC_ERR_PCLOSE = 0xE300,
    OLIBC_ERR_VOLUME_TABLE = 0xF100,
};

void OLIBCErrSetEx(uint32_t code, const char* file, int32_t line);
uint32_t OLIBCErrGet();
const char* OLIBCErrGetFile();
int32_t OLIBCErrGetLine();

// Appends text and one newline to path, then syncs the file to disk.
// 0 on success, -1 on failure (0x0D00 null argument, 0x0900 open, 0x0B00 write).
int OLIBCErrorLogSet(const char* path, const char* text);

// Records a failure at the place of the call.
#define OLIBC_ERR_SET(code) OLIBCErrSetEx((code), __FILE_NAME__, __LINE__)

// "[0x%04X %s:%d]" suffix filled from the calling thread's error record.
#define OLIBC_ERR_FMT "[0x%04X %s:%d]"
#define OLIBC_ERR_ARGS \
    OLIBCErrGet(), (OLIBCErrGetFile() ? OLIBCErrGetFile() : "(null)"), OLIBCErrGetLine()

// System log record that starts with the source file's name and line.
#define OLIBC_LOG(priority, fmt, ...) \
    syslog((priority), "%s:%d " fmt, __FILE_NAME__, __LINE__ __VA_OPT__(,) __VA_ARGS__)
#define OLIBC_LOG_ERR(fmt, ...) OLIBC_LOG(LOG_ERR, fmt __VA_OPT__(,) __VA_ARGS__)

// The boot modules write "file(line): " instead.
#define ORVA_BOOT_LOG_ERR(fmt, ...) \
    syslog(LOG_ERR, "%s(%d): " fmt, __FILE_NAME__, __LINE__ __VA_OPT__(,) __VA_ARGS__)
