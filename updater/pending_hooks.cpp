// Stand-in for the hook runner (-k) until it lands.
#include "pending_mode.h"
#include "updater_hook.h"

int UPDTHookRun(int32_t) { return UPDTPendingMode("UPDTHookRun"); }
