// minisign key and signature files with libsodium's primitives.
#include "minisign.h"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace mkpatch {
namespace {

// Required prefixes of a signature's first and third lines; a key file's first line may carry the
// untrusted one.
constexpr char kUntrusted[] = "untrusted comment: ";
constexpr char kTrusted[] = "trusted comment: ";
constexpr size_t kSaltBytes = 32;
constexpr size_t kKeyBlockBytes = 8 + 64 + 32;  // key id, secret key, checksum
// Decoded size of a secret key file: signature algorithm, key derivation algorithm, checksum
// algorithm, salt, opslimit, memlimit and key block, 2+2+2+32+8+8+104 = 158 bytes.
constexpr size_t kSecretFileBytes = 2 + 2 + 2 + kSaltBytes + 8 + 8 + kKeyBlockBytes;

// Splits on "\n" and drops one trailing "\r" per line. A final newline adds no empty line, but
// "a\n\nb" gives three lines with an empty middle one.
std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

bool StartsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// Standard base64 with padding, all of it.
bool Decode(const std::string& text, std::vector<uint8_t>* out) {
    // The buffer is as long as the text, which is always enough because decoded base64 is shorter.
    // Empty text is rejected explicitly. No characters are ignored, and end must reach the end of
    // the text, so whitespace or trailing junk fails.
    out->assign(text.size(), 0);
    size_t len = 0;
    const char* end = nullptr;
    if (text.empty() ||
        sodium_base642bin(out->data(), out->size(), text.data(), text.size(), nullptr, &len, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return false;
    }
    out->resize(len);
    return true;
}

std::string Encode(const uint8_t* data, size_t len) {
    // The encoded length counts a terminating NUL. The resize to strlen drops it from the string.
    std::string text(sodium_base64_ENCODED_LEN(len, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), data, len, sodium_base64_VARIANT_ORIGINAL);
    text.resize(std::strlen(text.c_str()));
    return text;
}

// Little-endian: p[0] is the least significant byte, so the bytes 01 00 00 00 00 00 00 00 give 1.
uint64_t LoadLe64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// The base64 line of a key file: the second line after an untrusted
// comment, else the only line.
bool KeyLine(const std::string& text, std::string* line) {
    // A first line with the untrusted prefix but no second line yields false. CR-terminated lines
    // are handled by SplitLines.
    const auto lines = SplitLines(text);
    if (lines.empty()) return false;
    if (StartsWith(lines[0], kUntrusted)) {
        if (lines.size() < 2) return false;
        *line = lines[1];
    } else {
        *line = lines[0];
    }
    return true;
}

// Wipes a buffer of secrets when it goes.
struct Wiped {
    // The destructor zeroes the bytes on every exit path, including the early returns of
    // ParseSecretKey.
    explicit Wiped(size_t n) : bytes(n, 0) {}
    ~Wiped() { sodium_memzero(bytes.data(), bytes.size()); }
    std::vector<uint8_t> bytes;
};

}  // namespace

// The bytes are read from index 7 down to 0, which prints the id as a little-endian 64-bit number
// in uppercase hex. An id of 2A followed by seven zero bytes gives "2A", and all zeros give "0".
std::string KeyIdText(const KeyId& id) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string text;
    for (int i = 7; i >= 0; --i) {
        text += kHex[id[i] >> 4];
        text += kHex[id[i] & 15];
    }
    // minisign prints the number without leading zeros.
    const size_t first = text.find_first_not_of('0');
    return first == std::string::npos ? "0" : text.substr(first);
}

bool ParsePublicKey(const std::string& text, const std::string& what, PublicKey* key, std::string* error) {
    std::string line;
    std::vector<uint8_t> bytes;
    // A public key decodes to 42 bytes: 2 for the algorithm, 8 for the key id and 32 for the
    // Ed25519 key.
    if (!KeyLine(text, &line) || !Decode(line, &bytes) || bytes.size() != 2 + 8 + 32) {
        *error = what + " is not a minisign public key";
        return false;
    }
    if (bytes[0] != 'E' || bytes[1] != 'd') {
        *error = what + ": unsupported signature algorithm (not Ed25519)";
        return false;
    }
    std::memcpy(key->id.data(), &bytes[2], 8);
    std::memcpy(key->key.data(), &bytes[10], 32);
    return true;
}

// The 64-byte secret key is zeroed when the object is destroyed.
SecretKey::~SecretKey() { sodium_memzero(key_.data(), key_.size()); }

// libsodium's 64-byte Ed25519 secret key carries the public key, which this extracts.
std::array<uint8_t, 32> SecretKey::publicKey() const {
    std::array<uint8_t, 32> pub{};
    crypto_sign_ed25519_sk_to_pk(pub.data(), key_.data());
    return pub;
}

// Makes a prehashed ("ED") minisign signature: Ed25519 over the unkeyed 64-byte BLAKE2b of the
// message. The global signature then covers those 64 signature bytes followed by the trusted
// comment, which is what VerifySignature checks. Both comments must be single lines for
// ParseSignature to read the result back.
std::string SecretKey::Sign(const std::string& message, const std::string& trustedComment,
                            const std::string& untrustedComment) const {
    uint8_t hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof(hash), reinterpret_cast<const uint8_t*>(message.data()), message.size(),
                       nullptr, 0);
    uint8_t block[2 + 8 + crypto_sign_BYTES];
    block[0] = 'E';
    block[1] = 'D';
    std::memcpy(block + 2, id_.data(), 8);
    crypto_sign_detached(block + 10, nullptr, hash, sizeof(hash), key_.data());

    std::vector<uint8_t> global(block + 10, block + 10 + crypto_sign_BYTES);
    global.insert(global.end(), trustedComment.begin(), trustedComment.end());
    uint8_t globalSignature[crypto_sign_BYTES];
    crypto_sign_detached(globalSignature, nullptr, global.data(), global.size(), key_.data());

    return std::string(kUntrusted) + untrustedComment + "\n" + Encode(block, sizeof(block)) + "\n" + kTrusted +
           trustedComment + "\n" + Encode(globalSignature, sizeof(globalSignature)) + "\n";
}

// Anything that is not a well-formed secret key file yields false here; ParseSecretKey then
// reports it.
bool SecretKeyIsEncrypted(const std::string& text) {
    std::string line;
    std::vector<uint8_t> bytes;
    if (!KeyLine(text, &line) || !Decode(line, &bytes) || bytes.size() != kSecretFileBytes) return false;
    // Bytes 2 and 3 name the key derivation; two zero bytes mean the key block is stored
    // unencrypted.
    return !(bytes[2] == 0 && bytes[3] == 0);
}

bool ParseSecretKey(const std::string& text, const std::string& what,
                    const std::function<bool(std::string*, std::string*)>& password, SecretKey* key,
                    std::string* error) {
    std::string line;
    std::vector<uint8_t> decoded;
    if (!KeyLine(text, &line) || !Decode(line, &decoded) || decoded.size() != kSecretFileBytes) {
        *error = what + " is not a minisign secret key";
        return false;
    }
    // The swap moves the decoded bytes into a Wiped buffer and leaves decoded empty, so the
    // plaintext is zeroed on every return.
    Wiped bytes(decoded.size());
    bytes.bytes.swap(decoded);
    const uint8_t* b = bytes.bytes.data();
    if (b[0] != 'E' || b[1] != 'd') {
        *error = what + ": unsupported signature algorithm (not Ed25519)";
        return false;
    }
    if (b[4] != 'B' || b[5] != '2') {
        *error = what + ": unsupported checksum algorithm";
        return false;
    }
    // The fields follow at fixed offsets: salt at 6, opslimit at 38, memlimit at 46 and the key
    // block at 54.
    const uint8_t* salt = b + 6;
    const uint64_t opslimit = LoadLe64(b + 6 + kSaltBytes);
    const uint64_t memlimit = LoadLe64(b + 6 + kSaltBytes + 8);
    Wiped block(kKeyBlockBytes);
    std::memcpy(block.bytes.data(), b + 6 + kSaltBytes + 16, kKeyBlockBytes);

    const bool encrypted = !(b[2] == 0 && b[3] == 0);
    if (encrypted) {
        if (b[2] != 'S' || b[3] != 'c') {
            *error = what + ": unsupported key derivation (not scrypt)";
            return false;
        }
        std::string secret;
        // The password callback may fail, for example when no password can be read, and then sets
        // *error itself.
        if (!password(&secret, error)) return false;
        Wiped stream(kKeyBlockBytes);
        // scrypt derives a 104-byte stream that is XORed over the key block. A wrong password
        // yields a garbled block, which the checksum below catches.
        const int rc = crypto_pwhash_scryptsalsa208sha256(stream.bytes.data(), stream.bytes.size(), secret.data(),
                                                          secret.size(), salt, opslimit, memlimit);
        sodium_memzero(secret.data(), secret.size());
        if (rc != 0) {
            *error = what + ": cannot derive the key from the password (out of memory?)";
            return false;
        }
        for (size_t i = 0; i < kKeyBlockBytes; ++i) block.bytes[i] ^= stream.bytes[i];
    }

    // The checksum is BLAKE2b-256 of the algorithm, the key id and the key.
    uint8_t sum[32];
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, sizeof(sum));
    // The checksum covers the two signature-algorithm bytes, then the key id and the 64-byte
    // secret key (72 bytes). It is compared with the block's last 32 bytes, at offset 72.
    crypto_generichash_update(&state, b, 2);
    crypto_generichash_update(&state, block.bytes.data(), 8 + 64);
    crypto_generichash_final(&state, sum, sizeof(sum));
    sodium_memzero(&state, sizeof(state));
    // minisign -W leaves the checksum of an unencrypted key zero.
    const bool unchecked = !encrypted && sodium_is_zero(block.bytes.data() + 72, sizeof(sum));
    // sodium_memcmp compares in constant time. The encrypted flag selects between the message for
    // a wrong password and the one for a damaged file.
    if (!unchecked && sodium_memcmp(sum, block.bytes.data() + 72, sizeof(sum)) != 0) {
        *error = encrypted ? "wrong password for the secret key " + what : what + ": the key's checksum is wrong";
        return false;
    }
    std::memcpy(key->id_.data(), block.bytes.data(), 8);
    std::memcpy(key->key_.data(), block.bytes.data() + 8, 64);
    return true;
}

// The expected layout is four lines: untrusted comment, signature block, trusted comment and
// global signature. Lines after the fourth are ignored.
bool ParseSignature(const std::string& text, Signature* signature, std::string* error) {
    const auto lines = SplitLines(text);
    std::vector<uint8_t> block, global;
    if (lines.size() < 4 || !StartsWith(lines[0], kUntrusted) || !StartsWith(lines[2], kTrusted)) {
        *error = "is not a minisign signature";
        return false;
    }
    // The block must decode to 74 bytes: 2 for the algorithm, 8 for the key id and 64 for the
    // signature. The global line must decode to 64 bytes.
    if (!Decode(lines[1], &block) || block.size() != 2 + 8 + crypto_sign_BYTES || !Decode(lines[3], &global) ||
        global.size() != crypto_sign_BYTES) {
        *error = "is not a minisign signature (garbled)";
        return false;
    }
    // "ED" marks a signature over the BLAKE2b hash of the message; "Ed" marks one over the message
    // itself.
    if (block[0] == 'E' && block[1] == 'D') {
        signature->prehashed = true;
    } else if (block[0] == 'E' && block[1] == 'd') {
        signature->prehashed = false;
    } else {
        *error = "has an unsupported signature algorithm";
        return false;
    }
    std::memcpy(signature->id.data(), &block[2], 8);
    std::memcpy(signature->signature.data(), &block[10], crypto_sign_BYTES);
    // The trusted comment is the rest of the third line after its prefix, without any "\r" that
    // SplitLines removed.
    signature->trustedComment = lines[2].substr(std::strlen(kTrusted));
    std::memcpy(signature->globalSignature.data(), global.data(), crypto_sign_BYTES);
    return true;
}

// The key ids of the signature and the key are not compared here.
Verdict VerifySignature(const Signature& signature, const PublicKey& key, const std::string& message) {
    int rc;
    // The prehash is the same unkeyed 64-byte BLAKE2b that Sign uses.
    if (signature.prehashed) {
        uint8_t hash[crypto_generichash_BYTES_MAX];
        crypto_generichash(hash, sizeof(hash), reinterpret_cast<const uint8_t*>(message.data()), message.size(),
                           nullptr, 0);
        rc = crypto_sign_verify_detached(signature.signature.data(), hash, sizeof(hash), key.key.data());
    } else {
        rc = crypto_sign_verify_detached(signature.signature.data(), reinterpret_cast<const uint8_t*>(message.data()),
                                         message.size(), key.key.data());
    }
    // The message signature is checked first; only a good one goes on to the global signature
    // check.
    if (rc != 0) return Verdict::kBadSignature;
    // The global signature covers the 64 signature bytes followed by the trusted comment. An
    // altered comment therefore gives kBadTrustedComment even when the message checks out.
    std::vector<uint8_t> global(signature.signature.begin(), signature.signature.end());
    global.insert(global.end(), signature.trustedComment.begin(), signature.trustedComment.end());
    if (crypto_sign_verify_detached(signature.globalSignature.data(), global.data(), global.size(),
                                    key.key.data()) != 0) {
        return Verdict::kBadTrustedComment;
    }
    return Verdict::kGood;
}

}  // namespace mkpatch
