// The key vault's derivations computed a second time, straight from their
// description and on the harness side, so the tests can check what the
// library derives and build vaults under either key. Also the appliance
// identity (kernel entries and processor text) the vault tests run with.
#pragma once

#include <sched.h>
#include <sys/mount.h>

#include <cpuid.h>
#include <sodium.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "sandbox/appliance.h"

namespace orva::test {

using Bytes = std::string;  // raw bytes

inline Bytes Blake2b(const Bytes& input, size_t size) {
    if (sodium_init() < 0) throw std::runtime_error("sodium_init");
    Bytes out(size, '\0');
    crypto_generichash(reinterpret_cast<unsigned char*>(out.data()), size,
                       reinterpret_cast<const unsigned char*>(input.data()), input.size(), nullptr,
                       0);
    return out;
}

// Serial text as hashed: its first 35 bytes, one trailing line feed off.
inline Bytes SerialInput(const std::string& entry) {
    std::string s = entry.substr(0, 35);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

// "001132aabbcc\n" lines to their 6-byte addresses.
inline Bytes MacInput(const std::vector<std::string>& hexAddresses) {
    Bytes out;
    for (const std::string& hex : hexAddresses)
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Processor signature (little-endian) and brand string of this machine.
inline Bytes CpuInput() {
    unsigned int a, b, c, d;
    __cpuid(1, a, b, c, d);
    Bytes out;
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((a >> (8 * i)) & 0xFF));
    char brand[49] = {};
    for (unsigned int leaf = 0; leaf < 3; ++leaf) {
        unsigned int r[4];
        __cpuid(0x80000002u + leaf, r[0], r[1], r[2], r[3]);
        std::memcpy(brand + 16 * leaf, r, 16);
    }
    return out + std::string(brand);
}

// The processor text without its "cpu MHz" and "bogomips" lines.
inline Bytes LegacyCpuInput(const std::string& cpuinfo) {
    Bytes out;
    size_t start = 0;
    while (start < cpuinfo.size()) {
        size_t end = cpuinfo.find('\n', start);
        end = end == std::string::npos ? cpuinfo.size() : end + 1;
        std::string line = cpuinfo.substr(start, end - start);
        if (line.find("cpu MHz\t\t:") == std::string::npos &&
            line.find("bogomips\t:") == std::string::npos)
            out += line;
        start = end;
    }
    return out;
}

// Kernel entries and processor text of one simulated appliance.
struct VaultIdentity {
    std::string serial = "2150QBR123456\n";
    std::string netifNum = "2\n";
    std::vector<std::string> macs = {"001132a1b2c3", "001132a1b2c4"};
    std::string cpuinfo =
        "processor\t: 0\n"
        "vendor_id\t: GenuineIntel\n"
        "model name\t: Intel(R) Celeron(R) J4125 CPU @ 2.00GHz\n"
        "cpu MHz\t\t: 1996.800\n"
        "cache size\t: 4096 KB\n"
        "bogomips\t: 3993.60\n"
        "\n"
        "processor\t: 1\n"
        "vendor_id\t: GenuineIntel\n"
        "cpu MHz\t\t: 2400.000\n"
        "bogomips\t: 3993.60\n"
        "\n";

    std::string MacEntry() const {
        std::string text;
        for (const std::string& m : macs) text += m + "\n";
        return text;
    }

    Bytes SerialDigest(size_t size = 16) const { return Blake2b(SerialInput(serial), size); }
    Bytes NetifDigest(size_t size = 16) const {
        const int n = std::stoi(netifNum);
        return Blake2b(MacInput(std::vector<std::string>(macs.begin(), macs.begin() + n)), size);
    }
    Bytes Nonce() const { return SerialDigest(24); }
    Bytes CurrentKey() const { return Blake2b(SerialDigest() + NetifDigest() + Blake2b(CpuInput(), 16), 32); }
    Bytes LegacyKey() const {
        return Blake2b(SerialDigest() + NetifDigest() + Blake2b(LegacyCpuInput(cpuinfo), 16), 32);
    }

    // Kernel entries, and the processor text at cpuinfoPath for
    // ShowCpuinfo.
    void Apply(sandbox::Appliance& a) const {
        a.SetKernelEntry("orva_serial", serial);
        a.SetKernelEntry("orva_internal_netif_num", netifNum);
        a.SetKernelEntry("orva_mac_addresses", MacEntry());
        a.WriteFile(kCpuinfoPath, cpuinfo);
    }

    static constexpr const char* kCpuinfoPath = "/tmp/cpuinfo.sample";
};

// Inside a.Call: a mount namespace of the caller's own in which
// "/proc/cpuinfo" shows the sample processor text. false on failure.
inline bool ShowCpuinfo(const char* path = VaultIdentity::kCpuinfoPath) {
    return ::unshare(CLONE_NEWNS) == 0 &&
           ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount(path, "/proc/cpuinfo", nullptr, MS_BIND, nullptr) == 0;
}

// crypto_secretbox_easy of contents: the 512 bytes of a vault file.
inline Bytes Seal(const Bytes& contents, const Bytes& key, const Bytes& nonce) {
    Bytes box(contents.size() + crypto_secretbox_MACBYTES, '\0');
    crypto_secretbox_easy(reinterpret_cast<unsigned char*>(box.data()),
                          reinterpret_cast<const unsigned char*>(contents.data()), contents.size(),
                          reinterpret_cast<const unsigned char*>(nonce.data()),
                          reinterpret_cast<const unsigned char*>(key.data()));
    return box;
}

// Opens a vault file's bytes; false when it does not open with key.
inline bool Unseal(const Bytes& box, const Bytes& key, const Bytes& nonce, Bytes* contents) {
    if (box.size() < crypto_secretbox_MACBYTES) return false;
    Bytes plain(box.size() - crypto_secretbox_MACBYTES, '\0');
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                   reinterpret_cast<const unsigned char*>(box.data()), box.size(),
                                   reinterpret_cast<const unsigned char*>(nonce.data()),
                                   reinterpret_cast<const unsigned char*>(key.data())) != 0)
        return false;
    *contents = plain;
    return true;
}

// 496 recognisable vault bytes.
inline Bytes SampleContents(char seed = 'v') {
    Bytes out(496, '\0');
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(seed + i * 7);
    return out;
}

}  // namespace orva::test
