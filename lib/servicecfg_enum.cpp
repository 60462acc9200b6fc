// Enumerating the services: the valid default files, and the service names
// taken from them. Default files that fail validation are moved aside into
// the "error" sub-directory.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "olibc_error.h"
#include "olibc_file.h"
#include "olibc_list.h"
#include "olibc_service.h"

namespace {

constexpr const char* kCfgSuffix = ".cfg";
constexpr size_t kCfgSuffixLen = 4;

// A string list freed when the scope ends.
struct ScratchList {
    explicit ScratchList(int32_t size) : list(OLIBCSzListAlloc(size)) {}
    ~ScratchList() { OLIBCSzListFree(list); }
    ScratchList(const ScratchList&) = delete;
    ScratchList& operator=(const ScratchList&) = delete;
    OLIBCSzList* list;
};

void MoveAside(const char* path, const char* name) {
    if (::mkdir(OLIBC_SERVICE_CFG_ERROR_DIR, 0755) != 0) {
        OLIBC_LOG_ERR("Failed to mkdir [%s] errno=%d/%m", OLIBC_SERVICE_CFG_ERROR_DIR, errno);
    }
    // name is a directory entry whose full path fitted 254 bytes, so this
    // fits.
    char target[4096];
    std::snprintf(target, sizeof(target), "%s/%s", OLIBC_SERVICE_CFG_ERROR_DIR, name);
    if (::rename(path, target) != 0) {
        OLIBC_LOG_ERR("Failed to move file [%s] to [%s] errno=%d/%m", path, target, errno);
    }
}

}  // namespace

int OLIBCServiceCfgEnum(OLIBCSzList** pList) {
    if (pList == nullptr || *pList == nullptr) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    ScratchList names(1024);
    if (names.list == nullptr) return -1;
    if (OLIBCFileEnumDir(OLIBC_SERVICE_CFG_DIR, nullptr, &names.list, OLIBC_ENUM_DIR_FILES_ONLY) <
        0) {
        return -1;
    }
    for (int32_t i = 0; i < names.list->nItem; ++i) {
        const char* name = OLIBCSzListGet(names.list, i);
        const size_t nameLen = std::strlen(name);
        if (nameLen < kCfgSuffixLen ||
            std::strcmp(name + nameLen - kCfgSuffixLen, kCfgSuffix) != 0) {
            continue;
        }
        char path[255];
        const int len = std::snprintf(path, sizeof(path), "%s/%s", OLIBC_SERVICE_CFG_DIR, name);
        // A cut path would name some other file, to be listed or moved in
        // this one's place.
        if (len < 0 || static_cast<size_t>(len) >= sizeof(path)) continue;
        if (OLIBCServiceCfgValidate(path) == 0) {
            if (OLIBCSzListPush(pList, path) < 0) return -1;
        } else {
            MoveAside(path, name);
        }
    }
    return 0;
}

int OLIBCServiceEnum(OLIBCSzList** pList) {
    if (pList == nullptr || *pList == nullptr) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    ScratchList paths(512);
    if (paths.list == nullptr) return -1;
    if (OLIBCServiceCfgEnum(&paths.list) < 0) return -1;
    for (int32_t i = 0; i < paths.list->nItem; ++i) {
        const char* path = OLIBCSzListGet(paths.list, i);
        const char* slash = std::strrchr(path, '/');
        char name[256];
        std::snprintf(name, sizeof(name), "%s", slash != nullptr ? slash + 1 : path);
        const size_t len = std::strlen(name);
        if (len < kCfgSuffixLen) continue;
        name[len - kCfgSuffixLen] = '\0';
        if (OLIBCSzListPush(pList, name) < 0) return -1;
    }
    return 0;
}
