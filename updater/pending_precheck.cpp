// Stand-in for the compatibility precheck (-p) until it lands.
#include "pending_mode.h"
#include "updater_util.h"

int CheckPackageSizeFullVolume() { return UPDTPendingMode("CheckPackageSizeFullVolume"); }
