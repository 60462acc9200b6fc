// Pre- and post-upgrade hooks.
#pragma once

#include <cstdint>

// pre == 1 runs the pre-upgrade hooks, anything else the post-upgrade hooks.
int UPDTHookRun(int32_t pre);
