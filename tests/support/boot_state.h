// What the tests look at around the boot media: the value of the boot lock's
// semaphore and whether something is mounted at a path, as this process's
// mount namespace sees it (inside the appliance when called there).
#pragma once

#include <sys/ipc.h>
#include <sys/sem.h>

#include <cstdio>
#include <cstring>

namespace orva::test {

// The boot lock semaphore's value; -1 when no set exists.
inline int SemValue() {
    int id = ::semget(0x9335808, 0, 0);
    return id < 0 ? -1 : ::semctl(id, 0, GETVAL);
}

// Whether mountPoint appears in "/proc/mounts"; true when that cannot be
// read, so that a check for "nothing left mounted" fails rather than passes.
inline bool IsMounted(const char* mountPoint) {
    FILE* f = std::fopen("/proc/mounts", "r");
    if (!f) return true;
    char dev[512], mp[512];
    bool found = false;
    while (std::fscanf(f, "%511s %511s %*[^\n]", dev, mp) == 2)
        if (std::strcmp(mp, mountPoint) == 0) found = true;
    std::fclose(f);
    return found;
}

}  // namespace orva::test
