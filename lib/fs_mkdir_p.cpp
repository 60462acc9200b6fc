// Creating a directory together with its missing parents.
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/scoped.h"
#include "olibc_error.h"
#include "olibc_file.h"

namespace {

bool IsDirectory(const char* path) {
    struct stat st{};
    return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Stats each prefix of the path in turn and creates the ones that are missing. When ppPos is
// given, it is left after the prefix that failed, or at the end of the path on success. A mode of
// -1 means 0777 under the current umask.
int ORVAFSMkdirP(const char* path, const char** ppPos, int replace, uid_t uid, gid_t gid,
                 int mode) {
    if (path == nullptr) {
        OLIBC_LOG_ERR("Invaild Argument (%s)=[%d]\n", "((void *)0) != szPath", 0);
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    if (*path == '\0') {
        OLIBC_LOG_ERR("Invaild Argument (%s)=[%d]\n", "0 != *szPath", 0);
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    orva::UniqueMalloc<char> copy(strdup(path));
    if (!copy) {
        OLIBC_ERR_SET(OLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }

    // With an explicit mode the umask is cleared so the directories get exactly that mode;
    // ScopeExit restores the old umask on every return.
    const bool modeGiven = mode != -1;
    const mode_t createMode = modeGiven ? static_cast<mode_t>(mode) : 0777;
    const mode_t oldMask = modeGiven ? ::umask(0) : 0;
    orva::ScopeExit restoreMask([modeGiven, oldMask] {
        if (modeGiven) ::umask(oldMask);
    });

    // When only one of uid and gid is given, the other is filled with the effective id before
    // chown. When neither is given, chown is skipped entirely.
    const bool ownerGiven = uid != static_cast<uid_t>(-1) || gid != static_cast<gid_t>(-1);
    if (ownerGiven) {
        if (uid == static_cast<uid_t>(-1)) uid = ::geteuid();
        if (gid == static_cast<gid_t>(-1)) gid = ::getegid();
    }

    char* prefix = copy.get();
    char* cursor = prefix;
    // The leading slash is skipped so that the first prefix is "/a" and not an empty string.
    if (*cursor == '/') ++cursor;
    for (;;) {
        // Examine the prefix up to the next "/", or the whole path; a
        // trailing "/" makes the component before it the last one.
        char* slash = std::strchr(cursor, '/');
        const bool last = slash == nullptr || slash[1] == '\0';
        if (slash != nullptr) *slash = '\0';
        // reached points into the caller's path, not the copy. For "/a/b/c" with prefix "/a", the
        // slash sits at offset 2, so reached is path+2.
        const char* reached = path + (slash != nullptr ? slash - prefix : std::strlen(path));

        struct stat st{};
        bool create = true;
        if (::stat(prefix, &st) == 0) {
            if (S_ISDIR(st.st_mode)) {
                create = false;
            } else if (!replace) {
                if (ppPos != nullptr) *ppPos = reached;
                OLIBC_ERR_SET(last ? OLIBC_ERR_NOT_DIRECTORY : OLIBC_ERR_PATH_COMPONENT);
                errno = last ? EEXIST : ENOTDIR;
                return -1;
            } else {
                ::unlink(prefix);
            }
        }
        if (create) {
            if (::mkdir(prefix, createMode) == 0) {
                if (ownerGiven) {
                    // The owner is given where it can be; the folder stands
                    // either way.
                    [[maybe_unused]] const int owned = ::chown(prefix, uid, gid);
                }
            } else {
                const int err = errno;
                // EEXIST with a directory now in place means it appeared between stat and mkdir,
                // and that counts as success.
                if (!(err == EEXIST && IsDirectory(prefix))) {
                    if (ppPos != nullptr) *ppPos = reached;
                    OLIBC_ERR_SET(OLIBC_ERR_MKDIR_FAILED);
                    errno = err;
                    return -1;
                }
            }
        }
        // Putting the slash back lengthens the prefix to include the next component.
        if (last) break;
        *slash = '/';
        cursor = slash + 1;
    }
    if (ppPos != nullptr) *ppPos = path + std::strlen(path);
    return 0;
}
