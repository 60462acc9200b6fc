// The key vault file "/tmp/bootmnt/Sone.9" with any content, and the kernel
// entries its key is derived from. The input's first 512 bytes (all of it
// when shorter) are the vault file; the rest, split at NUL bytes, replaces
// in turn the serial number, the interface count, the MAC address lines and
// the processor information text.
#include <sodium.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_root.h"
#include "orva_vault.h"

namespace {

constexpr const char* kEntries[] = {
    "/proc/sys/kernel/orva_serial",
    "/proc/sys/kernel/orva_internal_netif_num",
    "/proc/sys/kernel/orva_mac_addresses",
};
const char* const kDefaults[] = {
    "2150ABC123456\n",
    "2\n",
    "0011322a3b4c\n0011322a3b4d\n",
    ("processor\t: 0\nvendor_id\t: GenuineIntel\ncpu MHz\t\t: 2400.000\n"
     "bogomips\t: 4800.00\nflags\t\t: fpu vme\n\n"),
};

const fuzz::BoundFile& Setup() {
    fuzz::EnterRoot();
    if (sodium_init() < 0) __builtin_trap();
    fuzz::detail::MkdirP("/tmp/bootmnt");
    static const fuzz::BoundFile cpuinfo("/proc/cpuinfo");
    return cpuinfo;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const fuzz::BoundFile& cpuinfo = Setup();
    const size_t vaultSize = std::min(size, ORVA_VAULT_FILE_SIZE);
    std::vector<std::string> parts;
    if (size > vaultSize) parts = fuzz::SplitParts(data + vaultSize, size - vaultSize, 4);
    for (size_t i = 0; i < 3; ++i) fuzz::Put(kEntries[i], i < parts.size() ? parts[i] : kDefaults[i]);
    cpuinfo.Set(parts.size() > 3 ? parts[3] : kDefaults[3]);
    fuzz::Put(ORVA_VAULT_PATH, data, vaultSize, 0400);

    PKIVaultIsCurrent();
    uint8_t contents[ORVA_VAULT_CONTENT_SIZE];
    PKIVaultLoadLegacy(contents, sizeof(contents));

    // Whatever the vault held, contents written with the current key open
    // with it again, and with the legacy key exactly when both keys agree
    // (checked for one input in four, by size).
    if (size % 4 != 0) return 0;
    uint8_t key[ORVA_VAULT_KEY_SIZE];
    uint8_t legacyKey[ORVA_VAULT_KEY_SIZE];
    uint8_t nonce[ORVA_VAULT_NONCE_SIZE];
    if (!PKIVaultKeyGet(key) || !PKIVaultNonceGet(nonce)) return 0;
    uint8_t written[ORVA_VAULT_CONTENT_SIZE] = {};
    std::memcpy(written, data + (vaultSize > 16 ? 16 : 0),
                std::min(sizeof(written), vaultSize > 16 ? vaultSize - 16 : vaultSize));
    if (!PKIVaultFlush(written, sizeof(written))) __builtin_trap();
    if (!PKIVaultIsCurrent()) __builtin_trap();
    const bool legacy = PKIVaultLegacyKeyGet(legacyKey);
    const bool opened = PKIVaultLoadLegacy(contents, sizeof(contents));
    if (opened != (legacy && std::memcmp(key, legacyKey, sizeof(key)) == 0)) __builtin_trap();
    if (opened && std::memcmp(contents, written, sizeof(written)) != 0) __builtin_trap();
    return 0;
}
