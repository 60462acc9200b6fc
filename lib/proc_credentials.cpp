// Taking the user and group identity of a program file's owner before the
// program is started.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "internal/scoped.h"
#include "olibc_proc.h"

namespace {

constexpr long kDefaultPasswdBufferSize = 16384;

// Files of this group only lend their owner as the effective identity.
constexpr gid_t kEffectiveOnlyGroup = 1;

}  // namespace

bool ResetCredentialsByExecutable(const char* path) {
    if (path == nullptr) {
        syslog(LOG_AUTH | LOG_ERR, "ERROR: path shall NOT be NULL");
        return false;
    }
    struct stat st {};
    if (::stat(path, &st) != 0) {
        syslog(LOG_AUTH | LOG_ERR, "ERROR: stat(%s) [%s]", path, std::strerror(errno));
        return false;
    }

    // sysconf returns -1 when the system sets no limit, so any non-positive answer falls back to
    // the fixed 16384 bytes.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    if (size <= 0) size = kDefaultPasswdBufferSize;
    orva::UniqueMalloc<char> buffer(static_cast<char*>(std::malloc(size)));
    if (!buffer) {
        syslog(LOG_AUTH | LOG_ERR, "ERROR: malloc(%ld) [%s]", size, std::strerror(errno));
        return false;
    }

    struct passwd pwd {};
    struct passwd* owner = nullptr;
    int rc = ::getpwuid_r(st.st_uid, &pwd, buffer.get(), size, &owner);
    // getpwuid_r leaves owner null both on error (rc set) and when the uid has no entry (rc 0),
    // which the log tells apart.
    if (owner == nullptr) {
        syslog(LOG_AUTH | LOG_ERR, "ERROR: getpwuid(%d) [%s]", static_cast<int>(st.st_uid),
               rc != 0 ? std::strerror(rc) : "UID not found");
        return false;
    }
    // Groups first, then group ids, then user ids: the group changes need the privilege that
    // giving up the user id takes away.
    if (::initgroups(owner->pw_name, owner->pw_gid) != 0) {
        syslog(LOG_AUTH | LOG_ERR, "ERROR: initgroups(%s, %d) [%s]", owner->pw_name,
               static_cast<int>(owner->pw_gid), std::strerror(errno));
        return false;
    }

    // Only the effective ids change here, so the real and saved ids keep the caller's identity and
    // it can be taken back; other files set all three ids of both kinds. The group used is the
    // owner's login group from the password entry, not the file's group.
    if (st.st_gid == kEffectiveOnlyGroup) {
        return ::setegid(owner->pw_gid) == 0 && ::seteuid(owner->pw_uid) == 0;
    }
    return ::setresgid(owner->pw_gid, owner->pw_gid, owner->pw_gid) == 0 &&
           ::setresuid(owner->pw_uid, owner->pw_uid, owner->pw_uid) == 0;
}
