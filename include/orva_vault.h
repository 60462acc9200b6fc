// The key vault: 496 opaque bytes of the PKI software, kept encrypted in
// "Sone.9" at the top of the second boot partition. The key is computed from
// the appliance's own identity each time it is needed and never stored.
//
// Every operation here needs a successful sodium_init() first, and the vault
// operations need the second boot partition mounted at "/tmp/bootmnt" under
// the boot lock (ORVABootMountPartition2). Failures are reported only by the
// result and the system log records of each operation.
#pragma once

#include <cstddef>
#include <cstdint>

// The vault file: a crypto_secretbox_easy output, tag followed by the
// encrypted contents, with no header and no stored nonce.
constexpr const char* ORVA_VAULT_PATH = "/tmp/bootmnt/Sone.9";
constexpr size_t ORVA_VAULT_CONTENT_SIZE = 496;
constexpr size_t ORVA_VAULT_FILE_SIZE = 512;
constexpr size_t ORVA_VAULT_KEY_SIZE = 32;
constexpr size_t ORVA_VAULT_NONCE_SIZE = 24;

// ---- Device identity digests ---------------------------------------------
// Each writes the unkeyed BLAKE2b hash of its input, size bytes long, into
// out. A size outside 16..64 fails before anything is read; so does any
// unreadable or malformed kernel entry.

// The serial number: "/proc/sys/kernel/orva_serial", at most 35 bytes, one
// trailing line feed removed.
bool PKIVaultSerialDigestGet(uint8_t* out, size_t size);
// The MAC addresses of the internal interfaces: the count in
// "/proc/sys/kernel/orva_internal_netif_num" (1..65535), then that many
// lines of "/proc/sys/kernel/orva_mac_addresses", 12 hex digits and a line
// feed each, as 6 bytes per line.
bool PKIVaultNetifDigestGet(uint8_t* out, size_t size);
// The processor: its CPUID signature (leaf 1 EAX, little-endian) followed by
// its brand string (leaves 0x80000002..4, up to the first NUL).
bool PKIVaultCpuDigestGet(uint8_t* out, size_t size);
// The processor as older systems saw it: every line of "/proc/cpuinfo" but
// those with "cpu MHz\t\t:" or "bogomips\t:".
bool PKIVaultLegacyCpuDigestGet(uint8_t* out, size_t size);

// ---- Keys and nonce ---------------------------------------------------------
// The current key: a 32-byte hash over the 16-byte serial, interface and
// processor digests in that order. true when built.
bool PKIVaultKeyGet(uint8_t out[ORVA_VAULT_KEY_SIZE]);
// The legacy key: the same with the legacy processor digest.
bool PKIVaultLegacyKeyGet(uint8_t out[ORVA_VAULT_KEY_SIZE]);
// The nonce: the 24-byte hash of the serial number, the same for every write.
bool PKIVaultNonceGet(uint8_t out[ORVA_VAULT_NONCE_SIZE]);

// ---- The vault file -----------------------------------------------------------
// true when the vault file exists, is a regular file of 512 bytes and opens
// with the current key.
bool PKIVaultIsCurrent();
// Reads the vault and decrypts it with the legacy key into out; size must be
// 496. true on success.
bool PKIVaultLoadLegacy(uint8_t* out, size_t size);
// Encrypts the 496 bytes of contents with the current key and puts them in
// place of the vault: written to a temporary file beside it, synced, renamed
// over it, directory synced. A new vault gets mode 0400, an existing one
// keeps its mode; a failure leaves the old vault as it was. true on success.
bool PKIVaultFlush(const uint8_t* contents, size_t size);
