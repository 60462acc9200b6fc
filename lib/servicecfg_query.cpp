// Simple questions about a service, answered from its merged configuration:
// a text value, the run key, enabled, package service.
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "internal/json_ref.h"
#include "olibc_error.h"
#include "olibc_service.h"

// Returns 1 with the value copied, 0 when key is not a top-level member of the merged
// configuration (buf left untouched), or -1. A value longer than size - 1 bytes is cut to fit.
int OLIBCServiceCfgStringValueGet(const char* name, const char* key, char* buf, int32_t size) {
    if (name == nullptr || key == nullptr || buf == nullptr || size <= 0) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    orva::JsonRef root(OLIBCServiceCfgRootObjectGet(name));
    if (!root) return -1;
    json_object* value = nullptr;
    if (!json_object_object_get_ex(root.get(), key, &value)) return 0;
    if (!json_object_is_type(value, json_type_string)) {
        OLIBC_ERR_SET(OLIBC_ERR_CONFIG_ENTRY);
        return -1;
    }
    std::snprintf(buf, static_cast<size_t>(size), "%s", json_object_get_string(value));
    return 1;
}

int OLIBCServiceCfgServiceRunkeyGet(const char* name, int* out) {
    if (name == nullptr || out == nullptr) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    // Six bytes hold "pause", the longest accepted word, plus its NUL.
    char autoStart[6] = {};
    // auto_start is required: the 0 result for a missing key fails here as well.
    if (OLIBCServiceCfgStringValueGet(name, "auto_start", autoStart, sizeof(autoStart)) != 1) {
        return -1;
    }
    char pause[6] = {};
    // pause is optional; when absent the buffer stays empty, which does not match "yes".
    if (OLIBCServiceCfgStringValueGet(name, "pause", pause, sizeof(pause)) < 0) return -1;
    int key;
    // All comparisons ignore case. "yes" gives enabled, or paused when pause is "yes". "no" gives
    // disabled and "pause" gives paused.
    if (strcasecmp(autoStart, "yes") == 0) {
        key = strcasecmp(pause, "yes") == 0 ? OLIBC_SERVICE_RUNKEY_PAUSED
                                            : OLIBC_SERVICE_RUNKEY_ENABLED;
    } else if (strcasecmp(autoStart, "no") == 0) {
        key = OLIBC_SERVICE_RUNKEY_DISABLED;
    } else if (strcasecmp(autoStart, "pause") == 0) {
        key = OLIBC_SERVICE_RUNKEY_PAUSED;
    } else {
        OLIBC_ERR_SET(OLIBC_ERR_CONFIG_ENTRY);
        return -1;
    }
    *out = key;
    return 0;
}

// Paused counts as enabled. Any failure reading the run key gives 0.
int OLIBCServiceIsEnabled(const char* name) {
    if (name == nullptr) {
        OLIBC_LOG_ERR("Invaild Argument (%s)=[%d]\n", "((void *)0) != szService", 0);
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETERS);
        return 0;
    }
    int key = 0;
    if (OLIBCServiceCfgServiceRunkeyGet(name, &key) != 0) return 0;
    return key == OLIBC_SERVICE_RUNKEY_ENABLED || key == OLIBC_SERVICE_RUNKEY_PAUSED ? 1 : 0;
}

int OLIBCServiceIsPackage(const char* name) {
    if (name == nullptr) {
        OLIBC_LOG_ERR("Invaild Argument (%s)=[%d]\n", "((void *)0) != szService", 0);
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETERS);
        return 0;
    }
    // Unlike the run key, "yes" here must match exactly, case included.
    char value[32] = {};
    return OLIBCServiceCfgStringValueGet(name, "is_package", value, sizeof(value)) == 1 &&
                   std::strcmp(value, "yes") == 0
               ? 1
               : 0;
}
