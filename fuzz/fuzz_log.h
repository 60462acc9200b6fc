// Keeps the code under test from filling the host's system log: if the
// host has a log socket, a mount namespace of the process's own binds
// /dev/null over "/dev/log", so every record is still formatted (and checked
// by the sanitizers) but none is delivered.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

namespace fuzz {

inline bool MuteSystemLog() {
    struct stat st{};
    if (::lstat("/dev/log", &st) != 0) return true;  // nothing listens
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("/dev/null", "/dev/log", nullptr, MS_BIND, nullptr) != 0) {
        std::perror("fuzz: cannot mute /dev/log");
        std::abort();
    }
    return true;
}

// Runs before main, while the process is single-threaded.
inline const bool kSystemLogMuted = MuteSystemLog();

}  // namespace fuzz
