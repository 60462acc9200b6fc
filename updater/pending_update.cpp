// Stand-in for the full update sequence (default mode) until it lands.
#include "pending_mode.h"
#include "updater.h"

int UPDTRunUpdate(UpdateContext*, const RunOptions*, const char*) {
    return UPDTPendingMode("UPDTRunUpdate");
}
