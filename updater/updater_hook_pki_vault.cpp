// Pre-upgrade hook: moves the key vault from the legacy key to the current
// one, then removes the packages' private copies of the PKI library, which
// know only the legacy key.
#include <unistd.h>

#include <sodium.h>

#include "internal/vault_secret.h"
#include "olibc_error.h"
#include "orva_boot.h"
#include "orva_vault.h"
#include "updater_hook.h"

namespace {

constexpr int kAttempts = 5;

constexpr const char* kPackageLibraries[] = {
    "/var/packages/ContainerHost/target/lib/liborvapki.so",
    "/var/packages/ContainerHost/target/lib/liborvapki.so.6",
    "/var/packages/GuestHost/target/lib/liborvapki.so",
    "/var/packages/GuestHost/target/lib/liborvapki.so.6",
    "/var/packages/MailRelay-Server/target/lib/liborvapki.so",
    "/var/packages/MailRelay-Server/target/lib/liborvapki.so.6",
    "/var/packages/RapidXferServer/target/lib/liborvapki.so",
    "/var/packages/RapidXferServer/target/lib/liborvapki.so.6",
};

bool MountBootPartition2() {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (ORVABootMountPartition2() == 0) return true;
        ORVABootUnmount();
    }
    return false;
}

// Moves the vault with the partition mounted. 0 or -1.
int MoveVault() {
    if (PKIVaultIsCurrent()) {
        OLIBC_LOG_ERR("new vault, skip update");
        return 0;
    }
    orva::SecretBytes<ORVA_VAULT_CONTENT_SIZE> contents;
    if (!PKIVaultLoadLegacy(contents.data(), contents.size())) {
        OLIBC_LOG_ERR("UpdateOrvaPKIVaultKey fail (load)");
        return -1;
    }
    if (!PKIVaultFlush(contents.data(), contents.size())) {
        OLIBC_LOG_ERR("UpdateOrvaPKIVaultKey fail (flush)");
        return -1;
    }
    // A package without its copy is the usual case.
    for (const char* path : kPackageLibraries) ::unlink(path);
    return 0;
}

}  // namespace

int UpdateOrvaPKIVaultKey() {
    if (sodium_init() == -1) return -1;

    int result;
    if (MountBootPartition2()) {
        result = MoveVault();
    } else {
        OLIBC_LOG_ERR("UpdateOrvaPKIVaultKey fail (open)");
        result = -1;
    }

    int attempt = 0;
    while (ORVABootUnmount() != 0 && ++attempt < kAttempts) {
    }
    if (attempt == kAttempts) OLIBC_LOG_ERR("UpdateOrvaPKIVaultKey fail (close)");
    return result;
}
