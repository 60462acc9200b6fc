// Whole command lines run through the shell, and the unmount of a mount point.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>

#include "olibc_error.h"
#include "olibc_proc.h"
#include "updater.h"

std::string UPDTShellQuote(const char* value) {
    if (value == nullptr) return "''";
    // Values made only of these characters mean the same to the shell
    // quoted or not, so they stand as they are in the command and its log.
    static const char kPlain[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_@%+=:,./-";
    if (*value != '\0' && std::strspn(value, kPlain) == std::strlen(value)) return value;

    std::string quoted = "'";
    for (const char* p = value; *p; ++p) {
        if (*p == '\'')
            quoted += "'\\''";
        else
            quoted += *p;
    }
    quoted += '\'';
    return quoted;
}

int UPDTExecute(const char* command) {
    if (command == nullptr) return -1;

    int status = OLIBCShellRun(command);
    if (status == -1) {
        OLIBC_LOG_ERR("%s(%d): failed to execute cmd=[%s], ret = %d", "UPDTExecute", __LINE__,
                      command, -1);
        return -1;
    }
    // A command killed by a signal did not do its work: that is a failure
    // too, although its status divided by 256 is 0.
    if (WIFSIGNALED(status) || status / 256 != 0) {
        OLIBC_LOG_ERR("%s(%d): failed to execute cmd=[%s], ret = %d", "UPDTExecute", __LINE__,
                      command, status);
        return -1;
    }
    return 0;
}

int UPDTUmount(const char* path) {
    char command[1024] = {};
    const char* format =
        g_updateContext.networkInstall ? "/bin/umount -f %s" : "/bin/umount -R %s";
    const int len = std::snprintf(command, sizeof(command), format, UPDTShellQuote(path).c_str());
    // Cut short, the command would name some other mount point (a parent of
    // this one), which the recursive unmount would take down.
    if (len < 0 || static_cast<size_t>(len) >= sizeof(command)) return -1;
    int status = OLIBCShellRun(command);
    if (status == -1) return -1;
    return (status >> 8) & 0xFF;
}
