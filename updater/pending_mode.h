// Run modes and checks that this build does not carry yet. Each stand-in
// logs that it is missing and fails, so a run that needs it ends with a
// failure instead of a false success. Each stand-in file goes when its
// module lands.
#pragma once

#include "olibc_error.h"

inline int UPDTPendingMode(const char* what) {
    OLIBC_LOG_ERR("%s is not available in this build", what);
    return -1;
}
