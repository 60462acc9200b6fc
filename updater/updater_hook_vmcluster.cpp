// The virtual-machine cluster's hooks: its preparation before the update and
// the rollback of that preparation afterwards, on hosts that run the cluster.
#include "ccc.h"
#include "olibc_error.h"
#include "updater_hook.h"

int UPDTPreHookVMCluster() {
    if (!CCCIsRunning()) return 0;
    return CCCUpgradePrepareExitCode(CCCUpgradePrepare());
}

int UPDTPostHookVMCluster() {
    if (!CCCIsRunning()) return 0;
    int result = CCCUpgradePrepareRollback();
    if (result != 0) {
        OLIBC_LOG_ERR("Failed to rollback upgrade prepare, ret: %d", result);
        return -1;
    }
    return 0;
}
