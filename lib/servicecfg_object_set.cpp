// Writing a service's configuration layer: a temporary file next to the
// target, renamed over it.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/scoped.h"
#include "olibc_error.h"
#include "olibc_file.h"
#include "olibc_service.h"

// Writes object as pretty JSON to a fresh temporary file next to path, then renames it over path.
// Readers see either the old file or the new one, never a partial write. Returns 0 on success, -1
// on failure.
int OLIBCServiceCfgRootObjectSetByPath(const char* path, json_object* object) {
    if (path == nullptr) {
        OLIBC_LOG_ERR("Invaild Argument (%s)=[%d]\n", "((void *)0) != szPath", 0);
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    if (object == nullptr) {
        OLIBC_LOG_ERR("Invaild Argument (%s)=[%d]\n", "NULL != pObj", 0);
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    // The parent directory is taken from the path, so a bare file name is refused.
    const char* slash = std::strrchr(path, '/');
    if (slash == nullptr) {
        OLIBC_LOG_ERR("faild to get dir path [%s]", path);
        return -1;
    }
    // For "/run/orvaservice/service/a.cfg" this gives "/run/orvaservice/service". When the only
    // slash is the first character, the length is 1 and the result is "/".
    orva::UniqueMalloc<char> dir(strndup(path, slash == path ? 1 : static_cast<size_t>(slash - path)));
    if (!dir) {
        OLIBC_ERR_SET(OLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
    // A directory that already exists is not an error.
    if (ORVAFSMkdirP(dir.get(), nullptr, 0, 0, 0, 0755) != 0 && errno != EEXIST) {
        OLIBC_LOG_ERR("ORVAFSMkdirP(%s) failed. " OLIBC_ERR_FMT " (%m)", dir.get(), OLIBC_ERR_ARGS);
        return -1;
    }

    char temp[4095];
    const int len = std::snprintf(temp, sizeof(temp), "%s.XXXXXX", path);
    // A cut name would lose the trailing XXXXXX that mkstemp needs.
    if (len < 0 || static_cast<size_t>(len) >= sizeof(temp)) {
        OLIBC_ERR_SET(OLIBC_ERR_OPEN_FAILED);
        return -1;
    }
    {
        // The descriptor is closed at once. Only the unique name mkstemp created is needed, since
        // json_object_to_file_ext opens the file by name.
        orva::UniqueFd fd(::mkstemp(temp));
        if (!fd) {
            OLIBC_ERR_SET(OLIBC_ERR_OPEN_FAILED);
            return -1;
        }
    }
    // A temporary file that did not become the layer file is not left to
    // pile up next to it.
    orva::ScopeExit removeTemp([&temp] { ::unlink(temp); });
    if (json_object_to_file_ext(temp, object, JSON_C_TO_STRING_PRETTY) != 0) {
        OLIBC_ERR_SET(OLIBC_ERR_WRITE_FAILED);
        return -1;
    }
    if (::rename(temp, path) != 0) {
        OLIBC_ERR_SET(OLIBC_ERR_RENAME_FAILED);
        return -1;
    }
    // After the rename the temporary name is the layer file itself, so it must not be unlinked.
    removeTemp.dismiss();
    // mkstemp creates the file with mode 0600. A chmod failure returns -1 even though the new
    // content is already in place.
    if (::chmod(path, 0644) != 0) {
        OLIBC_LOG_ERR("Fail to chmod [%s]. errno=%m", path);
        return -1;
    }
    return 0;
}

int OLIBCServiceCfgRootObjectSet(const char* name, json_object* object, int layer) {
    if (name == nullptr || object == nullptr) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    char path[4096];
    if (OLIBCServiceCfgConfigPathGet(layer, name, path, sizeof(path)) != 0) return -1;
    return OLIBCServiceCfgRootObjectSetByPath(path, object) == 0 ? 0 : -1;
}
