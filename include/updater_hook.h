// Pre- and post-upgrade hooks.
#pragma once

#include <cstdint>

// pre == 1 runs the pre-upgrade hooks, anything else the post-upgrade hooks.
int UPDTHookRun(int32_t pre);

// Pre-upgrade hook: moves the key vault on the second boot partition from
// the legacy key to the current one and, once moved, removes the packages'
// private copies of the PKI library. 0 (already current, or moved) or -1.
int UpdateOrvaPKIVaultKey();
