// The key vault's device identity digests, its two keys and its nonce. All
// are unkeyed BLAKE2b hashes of what the appliance's kernel and processor
// say about the machine, built again at each use and never stored.
#include <fcntl.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <sodium.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal/scoped.h"
#include "internal/vault_secret.h"
#include "orva_vault.h"

namespace {

// The serial read here also feeds the nonce, so the vault only opens while these kernel entries
// report the same machine.
constexpr const char* kSerialEntry = "/proc/sys/kernel/orva_serial";
constexpr const char* kNetifNumEntry = "/proc/sys/kernel/orva_internal_netif_num";
constexpr const char* kMacEntry = "/proc/sys/kernel/orva_mac_addresses";
constexpr const char* kCpuinfo = "/proc/cpuinfo";

// At most this many serial bytes are read and hashed; anything after them is ignored.
constexpr size_t kSerialMax = 35;
// Each of the three parts that BuildKey chains has this size.
constexpr size_t kDigestSize = 16;
constexpr long kNetifMax = 65535;
constexpr size_t kMacLineSize = 13;  // 12 hex digits and a line feed
constexpr size_t kMacSize = 6;

// libsodium accepts BLAKE2b output lengths only from crypto_generichash_BYTES_MIN to
// crypto_generichash_BYTES_MAX (16 to 64). Each digest function checks this before it reads
// anything.
bool DigestSizeValid(size_t size) {
    return size >= crypto_generichash_BYTES_MIN && size <= crypto_generichash_BYTES_MAX;
}

// Reads up to max bytes of a file into buf; the count read, or -1.
ssize_t ReadUpTo(const char* path, char* buf, size_t max) {
    orva::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) return -1;
    size_t got = 0;
    // A read may return fewer bytes than asked, so it loops until max or end of file; a short file
    // gives its whole length, possibly 0.
    while (got < max) {
        const ssize_t n = ::read(fd.get(), buf + got, max - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

// The interface count: a decimal number from 1 to 65535, 0 when invalid.
long NetifCount() {
    char text[32] = {};
    // One byte is held back, so the zeroed buffer stays terminated for strtol; a longer entry is
    // cut to 31 characters.
    const ssize_t len = ReadUpTo(kNetifNumEntry, text, sizeof(text) - 1);
    if (len <= 0) return 0;
    errno = 0;
    char* end = nullptr;
    const long n = std::strtol(text, &end, 10);
    if (errno != 0 || end == text) return 0;
    while (*end != '\0' && std::isspace(static_cast<unsigned char>(*end))) ++end;
    // Trailing white space, such as the line feed, is allowed after the digits, but anything else
    // is not: "4\n" gives 4, while "4x", "0" and "70000" give 0.
    if (*end != '\0' || n < 1 || n > kNetifMax) return 0;
    return n;
}

// One MAC address line: exactly 12 hexadecimal digits and a line feed.
bool ParseMacLine(const char* line, ssize_t len, uint8_t* mac) {
    // getline's length includes the line feed, so a valid line is 13 bytes. The isxdigit pass
    // rejects signs and spaces, which %02x would otherwise accept.
    if (len != static_cast<ssize_t>(kMacLineSize) || line[kMacLineSize - 1] != '\n') return false;
    for (size_t i = 0; i + 1 < kMacLineSize; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(line[i]))) return false;
    unsigned int v[kMacSize] = {};
    if (std::sscanf(line, "%02x%02x%02x%02x%02x%02x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) !=
        static_cast<int>(kMacSize))
        return false;
    for (size_t i = 0; i < kMacSize; ++i) mac[i] = static_cast<uint8_t>(v[i]);
    return true;
}

// Clock speed and bogomips can differ from one boot or moment to the next, so these lines are left
// out of the legacy processor hash.
bool LineIsVolatile(const char* line, size_t len) {
    static constexpr char kMhz[] = "cpu MHz\t\t:";
    static constexpr char kBogomips[] = "bogomips\t:";
    return ::memmem(line, len, kMhz, sizeof(kMhz) - 1) != nullptr ||
           ::memmem(line, len, kBogomips, sizeof(kBogomips) - 1) != nullptr;
}

using DigestFn = bool (*)(uint8_t*, size_t);

// A 32-byte hash over the serial digest, the interface digest and the given
// processor digest, each 16 bytes, fed in that order right after it is made.
bool BuildKey(uint8_t* out, DigestFn processorDigest) {
    orva::SecretHashState state;
    if (crypto_generichash_init(state.get(), nullptr, 0, ORVA_VAULT_KEY_SIZE) != 0) return false;
    // The order and the inputs fix the key: serial, interfaces, then processor. Changing either
    // gives a different key, and a vault sealed with the old one no longer opens.
    const DigestFn digests[] = {PKIVaultSerialDigestGet, PKIVaultNetifDigestGet, processorDigest};
    orva::SecretBytes<kDigestSize> scratch;
    for (DigestFn digest : digests) {
        scratch.clear();
        if (!digest(scratch.data(), scratch.size())) return false;
        if (crypto_generichash_update(state.get(), scratch.data(), scratch.size()) != 0)
            return false;
    }
    return crypto_generichash_final(state.get(), out, ORVA_VAULT_KEY_SIZE) == 0;
}

}  // namespace

bool PKIVaultSerialDigestGet(uint8_t* out, size_t size) {
    if (out == nullptr || !DigestSizeValid(size)) return false;
    char serial[kSerialMax + 1] = {};
    // Only the bytes read are hashed, and one trailing line feed is dropped, so "ABC\n" and "ABC"
    // hash alike; an empty entry still hashes as zero bytes.
    ssize_t len = ReadUpTo(kSerialEntry, serial, kSerialMax);
    if (len < 0) return false;
    if (len > 0 && serial[len - 1] == '\n') --len;
    const bool ok = crypto_generichash(out, size, reinterpret_cast<const uint8_t*>(serial),
                                       static_cast<size_t>(len), nullptr, 0) == 0;
    ::sodium_memzero(serial, sizeof(serial));
    return ok;
}

bool PKIVaultNetifDigestGet(uint8_t* out, size_t size) {
    if (out == nullptr || !DigestSizeValid(size)) return false;
    const long count = NetifCount();
    if (count == 0) return false;

    orva::UniqueFile macs(std::fopen(kMacEntry, "re"));
    if (!macs) return false;
    // Six bytes per interface in file order; since count is at most 65535, the product stays
    // small.
    const size_t inputSize = kMacSize * static_cast<size_t>(count);
    orva::GuardedBytes input(inputSize);
    if (!input) return false;
    orva::UniqueMalloc<char> line;
    size_t cap = 0;
    for (long i = 0; i < count; ++i) {
        const ssize_t len = getline(line.addr(), &cap, macs.get());
        // Fewer lines than the count, or any malformed line, fails the digest; lines past the
        // count are never read.
        if (len < 0 || !ParseMacLine(line.get(), len, input.get() + kMacSize * i)) return false;
    }
    return crypto_generichash(out, size, input.get(), inputSize, nullptr, 0) == 0;
}

bool PKIVaultCpuDigestGet(uint8_t* out, size_t size) {
    if (out == nullptr || !DigestSizeValid(size)) return false;
#if defined(__x86_64__) || defined(__i386__)
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    // __get_cpuid returns 0 for an unsupported leaf; leaf 1 EAX holds the processor signature.
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
    // The signature in little-endian order, then the brand string.
    uint8_t input[4 + 48] = {};
    for (int i = 0; i < 4; ++i) input[i] = static_cast<uint8_t>(eax >> (8 * i));
    char brand[48] = {};
    // Leaves 0x80000002 to 0x80000004 each give 16 brand bytes from EAX, EBX, ECX and EDX, low
    // byte first. For example, leaf 1, register 2, byte 3 lands at brand[16 + 8 + 3] = 27.
    for (unsigned int leaf = 0; leaf < 3; ++leaf) {
        unsigned int regs[4] = {};
        if (__get_cpuid(0x80000002u + leaf, &regs[0], &regs[1], &regs[2], &regs[3]) == 0)
            return false;
        for (unsigned int r = 0; r < 4; ++r)
            for (unsigned int b = 0; b < 4; ++b)
                brand[16 * leaf + 4 * r + b] = static_cast<char>(regs[r] >> (8 * b));
    }
    // Only the brand up to its first NUL is hashed, so the input is 4 to 52 bytes and the zero
    // padding is left out.
    const size_t brandLen = ::strnlen(brand, sizeof(brand));
    std::memcpy(input + 4, brand, brandLen);
    return crypto_generichash(out, size, input, 4 + brandLen, nullptr, 0) == 0;
#else
    (void)out;
    (void)size;
    // With no CPUID here, PKIVaultKeyGet fails on these architectures, while the legacy key can
    // still be built.
    return false;
#endif
}

bool PKIVaultLegacyCpuDigestGet(uint8_t* out, size_t size) {
    if (out == nullptr || !DigestSizeValid(size)) return false;
    orva::UniqueFile cpuinfo(std::fopen(kCpuinfo, "re"));
    if (!cpuinfo) return false;
    orva::SecretHashState state;
    // The whole of cpuinfo is streamed line by line into the hash, and each kept line's line feed
    // is hashed with it.
    if (crypto_generichash_init(state.get(), nullptr, 0, size) != 0) return false;
    orva::UniqueMalloc<char> line;
    size_t cap = 0;
    ssize_t len;
    while ((len = getline(line.addr(), &cap, cpuinfo.get())) >= 0) {
        if (LineIsVolatile(line.get(), static_cast<size_t>(len))) continue;
        if (crypto_generichash_update(state.get(), reinterpret_cast<const uint8_t*>(line.get()),
                                      static_cast<size_t>(len)) != 0)
            return false;
    }
    // getline stops in the same way on a read error as at end of file; ferror tells the two apart,
    // so a partly read file gives no digest.
    if (std::ferror(cpuinfo.get())) return false;
    return crypto_generichash_final(state.get(), out, size) == 0;
}

bool PKIVaultKeyGet(uint8_t out[ORVA_VAULT_KEY_SIZE]) {
    // The current key takes its processor part from CPUID.
    return out != nullptr && BuildKey(out, PKIVaultCpuDigestGet);
}

bool PKIVaultLegacyKeyGet(uint8_t out[ORVA_VAULT_KEY_SIZE]) {
    // The legacy key differs only in its processor part, which comes from the stable lines of
    // cpuinfo.
    return out != nullptr && BuildKey(out, PKIVaultLegacyCpuDigestGet);
}

bool PKIVaultNonceGet(uint8_t out[ORVA_VAULT_NONCE_SIZE]) {
    // The nonce is the serial digest at nonce length, so it is the same for both keys on one
    // machine. ORVA_VAULT_NONCE_SIZE must lie in BLAKE2b's range, or this fails.
    return PKIVaultSerialDigestGet(out, ORVA_VAULT_NONCE_SIZE);
}
