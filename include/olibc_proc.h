// Process execution: programs started by path with an explicit argument
// vector (never through a shell), prepared by an option word, waited for or
// connected through a pipe.
#pragma once

#include <cstdint>
#include <cstdio>
#include <sys/types.h>

enum : uint32_t {
    OLIBC_PROC_NULL_STDIO = 0x01,
    OLIBC_PROC_CLOSE_LOCKED = 0x02,
    OLIBC_PROC_CLOSE_FDS = 0x04,
    OLIBC_PROC_CLEAR_ENV = 0x08,
    OLIBC_PROC_CHDIR_ROOT = 0x10,
    OLIBC_PROC_NEW_SESSION = 0x20,
    OLIBC_PROC_DETACH = 0x40,
    OLIBC_PROC_RESET_PRIORITY = 0x80,
    OLIBC_PROC_OWNER_CREDENTIALS = 0x100,

    OLIBC_PROC_EXEC_DEFAULT = 0xBB,   // 187
    OLIBC_PROC_EXEC_KEEP_CWD = 0xAB,  // 171
};

// Arguments after the option word end with a null pointer.
int OLIBCExecl(const char* path, uint32_t options, ...) __attribute__((sentinel));
int OLIBCExec(const char* path, const char* arg1, const char* arg2, const char* arg3,
              const char* arg4);
pid_t OLIBCProcFork(uint32_t options);
pid_t OLIBCProcForkCloseIO();
FILE* OLIBCPopen(const char* path, const char* mode, ...) __attribute__((sentinel));
FILE* OLIBCPopenArgv(const char* path, const char* mode, char* const argv[]);
int OLIBCPclose(FILE* stream);
char* OLIBCProcFgets(char* buf, int32_t size, FILE* stream);
ssize_t OLIBCProcWrite(int32_t fd, const void* buf, uint64_t len);
bool ResetCredentialsByExecutable(const char* path);

// Runs a whole command line through "/bin/sh -c" and waits for it, like
// std::system, but the command and everything it starts and waits for end
// when the program dies meanwhile. The raw wait status of the shell, or -1
// when the shell could not be started.
int OLIBCShellRun(const char* command);
