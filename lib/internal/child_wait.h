// Waiting for a child of ours.
#pragma once

#include <cerrno>
#include <sys/types.h>
#include <sys/wait.h>

namespace orva {

// Waits for pid, repeating a wait that a signal interrupted. Returns
// waitpid's result.
inline pid_t WaitRetry(pid_t pid, int* status) {
    pid_t rc;
    do {
        rc = ::waitpid(pid, status, 0);
    } while (rc < 0 && errno == EINTR);
    return rc;
}

}  // namespace orva
