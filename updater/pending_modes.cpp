// Run modes and checks that this build does not carry yet. Each one logs
// that it is missing and fails, so a run that needs it ends with a failure
// instead of a false success. Each definition goes when its module lands.
#include "olibc_error.h"
#include "orva_boot.h"
#include "updater.h"
#include "updater_hook.h"
#include "updater_util.h"

namespace {

int Missing(const char* what) {
    OLIBC_LOG_ERR("%s is not available in this build", what);
    return -1;
}

}  // namespace

int CheckPackageSizeFullVolume() { return Missing("CheckPackageSizeFullVolume"); }

int UPDTHookRun(int32_t) { return Missing("UPDTHookRun"); }

int UPDTRunUpdate(UpdateContext*, const RunOptions*, const char*) {
    return Missing("UPDTRunUpdate");
}
