// Paths of a service's configuration layers.
#include <cstdio>

#include "olibc_error.h"
#include "olibc_service.h"

namespace {

// Maps a layer to a printf format whose %s takes the service name. An unknown layer gives null.
const char* LayerFormat(int layer) {
    switch (layer) {
        case OLIBC_SERVICE_CFG_DEFAULT: return "/usr/orva/etc/orvaservice.d/%s.cfg";
        case OLIBC_SERVICE_CFG_OVERRIDE: return "/usr/orva/etc/orvaservice.override/%s.cfg";
        case OLIBC_SERVICE_CFG_RUNTIME: return "/run/orvaservice/service/%s.cfg";
        default: return nullptr;
    }
}

}  // namespace

// For example, name "ssh" with the runtime layer gives "/run/orvaservice/service/ssh.cfg", which
// is 32 characters. It therefore needs size of at least 33 to hold the terminating NUL.
int OLIBCServiceCfgConfigPathGet(int layer, const char* name, char* buf, int32_t size) {
    if (name == nullptr) {
        OLIBC_LOG_ERR("Invaild Argument (%s)=[%d]\n", "((void *)0) != szServ", 0);
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    if (buf == nullptr) {
        OLIBC_LOG_ERR("Invaild Argument (%s)=[%d]\n", "((void *)0) != szPath", 0);
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    if (size <= 0) {
        OLIBC_LOG_ERR("Invaild Argument (%s)=[%d]\n", "0 < cbPath", 0);
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    const char* format = LayerFormat(layer);
    if (format == nullptr) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // len is the full length the path would have, not counting the NUL, even when size cut it
    // short.
    const int len = std::snprintf(buf, static_cast<size_t>(size), format, name);
#pragma GCC diagnostic pop
    // A cut path names some other file, which a later write or removal would
    // hit instead of the service's own.
    if (len < 0 || len >= size) {
        // Clearing buf means a caller that ignores the result never sees a partial path.
        buf[0] = '\0';
        OLIBC_ERR_SET(OLIBC_ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    return 0;
}
