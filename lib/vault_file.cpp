// The key vault file "Sone.9" on the second boot partition: testing it
// against the current key, reading it with the legacy key, and writing it
// with the current key. The records of this module carry no source prefix.
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <sodium.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "internal/scoped.h"
#include "internal/vault_secret.h"
#include "orva_vault.h"

namespace {

constexpr const char* kVaultDir = "/tmp/bootmnt";
// The new vault is written here first and renamed over the old one. Only the
// holder of the boot lock writes the vault, so one fixed name serves; one
// left behind by an interrupted write is removed before the next.
constexpr const char* kVaultTemp = "/tmp/bootmnt/Sone.9.tmp";
constexpr mode_t kNewVaultMode = 0400;

// Reads up to size bytes; the count read.
size_t ReadFull(int fd, uint8_t* buf, size_t size) {
    size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, buf + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    return got;
}

// Writes all of buf; false with errno set when a write fails.
bool WriteFull(int fd, const uint8_t* buf, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, buf + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) {
            errno = EIO;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

using VaultKey = orva::SecretBytes<ORVA_VAULT_KEY_SIZE>;
using VaultNonce = orva::SecretBytes<ORVA_VAULT_NONCE_SIZE>;

// Fetches the key with getKey and the vault's nonce; a failure is logged,
// the key's with keyFailure.
bool GetKeyAndNonce(bool (*getKey)(uint8_t*), const char* keyFailure, VaultKey& key,
                    VaultNonce& nonce) {
    if (!getKey(key.data())) {
        syslog(LOG_ERR, "%s", keyFailure);
        return false;
    }
    if (!PKIVaultNonceGet(nonce.data())) {
        syslog(LOG_ERR, "fail to get nonce");
        return false;
    }
    return true;
}

// Opens the vault into fd and reads its sealed box. A missing vault or one
// that is not a regular file of the vault's size is logged only with report;
// a short read always is. fd stays open for the caller's close.
bool ReadVaultBox(orva::UniqueFd& fd, uint8_t (&box)[ORVA_VAULT_FILE_SIZE], bool report) {
    fd.reset(::open(ORVA_VAULT_PATH, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        if (report) syslog(LOG_CRIT, "unable to load the Vault (open), %s", std::strerror(errno));
        return false;
    }
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return false;
    if (!S_ISREG(st.st_mode)) {
        if (report) syslog(LOG_CRIT, "invalid Vault: !S_ISREG");
        return false;
    }
    if (st.st_size != static_cast<off_t>(ORVA_VAULT_FILE_SIZE)) {
        if (report) syslog(LOG_CRIT, "invalid Vault: st_size");
        return false;
    }
    if (ReadFull(fd.get(), box, sizeof(box)) != sizeof(box)) {
        syslog(LOG_ERR, "unable to read the Vault");
        return false;
    }
    return true;
}

// Closes fd and logs a failed close; the caller's result stands.
void CloseAfterLoad(orva::UniqueFd& fd) {
    if (::close(fd.release()) != 0)
        syslog(LOG_CRIT, "unable to load the Vault (close), %s", std::strerror(errno));
}

}  // namespace

bool PKIVaultIsCurrent() {
    VaultKey key;
    VaultNonce nonce;
    if (!GetKeyAndNonce(PKIVaultKeyGet, "fail to get legacy key", key, nonce)) return false;

    orva::UniqueFd fd;
    uint8_t box[ORVA_VAULT_FILE_SIZE] = {};
    if (!ReadVaultBox(fd, box, /*report=*/false)) return false;
    orva::SecretBytes<ORVA_VAULT_CONTENT_SIZE> plain;
    const bool current =
        crypto_secretbox_open_easy(plain.data(), box, sizeof(box), nonce.data(), key.data()) == 0;
    CloseAfterLoad(fd);
    return current;
}

bool PKIVaultLoadLegacy(uint8_t* out, size_t size) {
    if (out == nullptr || size != ORVA_VAULT_CONTENT_SIZE) return false;
    VaultKey key;
    VaultNonce nonce;
    if (!GetKeyAndNonce(PKIVaultLegacyKeyGet, "fail to get legacy key", key, nonce)) return false;

    orva::UniqueFd fd;
    uint8_t box[ORVA_VAULT_FILE_SIZE] = {};
    if (!ReadVaultBox(fd, box, /*report=*/true)) return false;
    if (crypto_secretbox_open_easy(out, box, sizeof(box), nonce.data(), key.data()) != 0) {
        syslog(LOG_ERR, "fail to decrypt vault");
        return false;
    }
    CloseAfterLoad(fd);
    return true;
}

bool PKIVaultFlush(const uint8_t* contents, size_t size) {
    if (contents == nullptr || size != ORVA_VAULT_CONTENT_SIZE) return false;
    uint8_t box[ORVA_VAULT_FILE_SIZE] = {};
    {
        VaultKey key;
        VaultNonce nonce;
        if (!GetKeyAndNonce(PKIVaultKeyGet, "fail to get key", key, nonce)) return false;
        if (crypto_secretbox_easy(box, contents, size, nonce.data(), key.data()) != 0) {
            syslog(LOG_CRIT, "unable to flush the Vault (encrypt)");
            return false;
        }
    }

    // The old vault stays whole until the new one, complete and on disk,
    // is renamed over it. A new vault is 0400 and root's; an existing one
    // keeps its mode, owner and group.
    mode_t mode = kNewVaultMode;
    struct stat old{};
    const bool keepOld = ::lstat(ORVA_VAULT_PATH, &old) == 0 && S_ISREG(old.st_mode);
    if (keepOld) mode = old.st_mode & 07777;

    ::unlink(kVaultTemp);
    orva::UniqueFd fd(
        ::open(kVaultTemp, O_WRONLY | O_CREAT | O_EXCL | O_SYNC | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) {
        syslog(LOG_CRIT, "unable to flush the Vault (open), %s", std::strerror(errno));
        return false;
    }
    orva::ScopeExit removeTemp([] { ::unlink(kVaultTemp); });
    // The creation mode went through the umask.
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0 || (st.st_mode & 07777) != mode) {
        if (::fchmod(fd.get(), mode) != 0) {
            syslog(LOG_CRIT, "unable to flush the Vault (chmod), %s", std::strerror(errno));
            return false;
        }
    }
    if (keepOld && (st.st_uid != old.st_uid || st.st_gid != old.st_gid) &&
        (::fchown(fd.get(), old.st_uid, old.st_gid) != 0 ||
         // fchown clears set-id bits; the mode is the old one again.
         ::fchmod(fd.get(), mode) != 0)) {
        syslog(LOG_CRIT, "unable to flush the Vault (chown), %s", std::strerror(errno));
        return false;
    }
    if (!WriteFull(fd.get(), box, sizeof(box))) {
        syslog(LOG_CRIT, "unable to flush the Vault (write), %s", std::strerror(errno));
        return false;
    }
    if (::fsync(fd.get()) != 0) {
        const int err = errno;
        fd.reset();
        syslog(LOG_CRIT, "unable to flush the Vault (fsync), %s", std::strerror(err));
        return false;
    }
    if (::close(fd.release()) != 0) {
        syslog(LOG_CRIT, "unable to flush the Vault (close), %s", std::strerror(errno));
        return false;
    }
    if (::rename(kVaultTemp, ORVA_VAULT_PATH) != 0) {
        syslog(LOG_CRIT, "unable to flush the Vault (rename), %s", std::strerror(errno));
        return false;
    }
    removeTemp.dismiss();

    // The rename should reach the disk too. The new vault is in place
    // whatever the directory sync says, so a failure here is only logged:
    // the flush has happened, and its caller goes on as after one.
    orva::UniqueFd dir(::open(kVaultDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir || ::fsync(dir.get()) != 0)
        syslog(LOG_ERR, "vault flushed, but its directory was not synced, %s",
               std::strerror(errno));
    return true;
}
