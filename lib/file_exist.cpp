// Testing for and creating plain files.
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>

#include "internal/scoped.h"
#include "internal/shared_dir.h"
#include "olibc_error.h"
#include "olibc_file.h"

int OLIBCFileExist(const char* path) {
    if (path == nullptr) return 0;
    struct stat st{};
    if (::stat(path, &st) != 0) return 0;
    return S_ISREG(st.st_mode) ? 1 : 0;
}

int OLIBCFileTouch(const char* path) {
    if (path == nullptr) {
        OLIBC_LOG_ERR("Bad parameters");
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    if (orva::InSharedDir(path)) {
        // A marker in a directory others can write is root's own file or is
        // made anew; nothing planted at its name is written through.
        if (orva::TrustedEntry(path, S_IFREG)) return 0;
        orva::UniqueFd fd(orva::CreateSharedFile(path, O_WRONLY, 0644));
        if (!fd) {
            OLIBC_LOG_ERR("file exist: %s, errno=%m", path);
            return -1;
        }
        return 0;
    }
    if (OLIBCFileExist(path)) return 0;
    orva::UniqueFile fp(std::fopen(path, "w"));
    if (!fp) {
        OLIBC_LOG_ERR("file exist: %s, errno=%m", path);
        return -1;
    }
    return 0;
}
