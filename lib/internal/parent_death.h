// Children that end with the program: a child asks the kernel for a signal
// when its parent dies, and ends at once if the parent died before it asked.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace orva {

// Called in a freshly forked child; parent is the pid of the process that
// forked it (taken before the fork). The signal is kept across exec, but not
// given on to the child's own children.
inline void DieWithParent(pid_t parent, int signal = SIGKILL) {
    ::prctl(PR_SET_PDEATHSIG, signal);
    // The parent may have died between the fork and the request: then
    // nobody will send the signal, and this child was adopted already.
    if (::getppid() != parent) ::_exit(127);
}

}  // namespace orva
