// Pre- and post-upgrade hooks: the compiled-in hook tables, the runner that
// runs each eligible hook in a child process of its own, and the hooks.
#pragma once

#include <cstdint>

// How a failed hook affects the run: a soft failure is logged and the run
// goes on; a hard failure of a pre-hook stops the run with its result.
enum : int32_t {
    UPDT_HOOK_SOFT = 1,
    UPDT_HOOK_HARD = 2,
};

using UPDTHookAction = int32_t (*)();

struct UPDTHookEntry {
    // 0: runs on every upgrade; otherwise only while the installed system's
    // build number is at most this value.
    uint32_t version;
    // 0 success, anything else failure. A null action ends a table.
    UPDTHookAction action;
    int32_t type;
};

// The tables, each ended by an entry with a null action.
extern const UPDTHookEntry UPDTPreHookTable[];
extern const UPDTHookEntry UPDTPostHookTable[];

// pre == 1 runs the pre-upgrade hooks, anything else the post-upgrade hooks.
// Pre: 0, or the result of the first hard pre-hook that failed. Post: 0.
int UPDTHookRun(int32_t pre);
// Runs one entry if the build number allows it: 0 when skipped or done,
// otherwise the action's failure result; -1 for a null entry.
int UPDTHookEntryRun(const UPDTHookEntry* entry, uint32_t buildNumber);
// Runs the action in a child with its standard streams on /dev/null: the
// child's exit status (0 to 255), 0 when the child was ended by a signal,
// -1 when no child could be started.
int UPDTHookActionExec(UPDTHookAction action);

// Hard pre-hook: prepares the virtual-machine cluster, if it runs here.
// 0, or 56, 57 or 58 when the preparation stops the update.
int UPDTPreHookVMCluster();
// Post-hook: rolls the cluster preparation back, if the cluster runs here.
// 0 or -1.
int UPDTPostHookVMCluster();

// Hard pre-hook: on the active node of a healthy failover pair, adds the
// "UPDT_PRE" branch to the pair's message handler, copies the handler to the
// partner and sends the partner that message. 0 or -1.
int UPDTPreHookFailoverPair();

// Pre-upgrade hook: moves the key vault on the second boot partition from
// the legacy key to the current one and, once moved, removes the packages'
// private copies of the PKI library. 0 (already current, or moved) or -1.
int UpdateOrvaPKIVaultKey();
