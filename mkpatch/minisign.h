// minisign keys and signatures: the key files "minisign -G" writes (the
// secret key encrypted with scrypt or not at all) and detached signatures
// of the prehashed kind ("ED": Ed25519 over the BLAKE2b-512 of the file),
// with the trusted comment under a second, global signature. Legacy "Ed"
// signatures (over the file itself) are read too.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

namespace mkpatch {

using KeyId = std::array<uint8_t, 8>;

// The key id as minisign prints it: the id read as a little-endian number,
// in uppercase hex without leading zeros.
std::string KeyIdText(const KeyId& id);

struct PublicKey {
    KeyId id{};
    std::array<uint8_t, 32> key{};
};

// The text of a public key file (untrusted comment line and base64 line) or
// the bare base64 line. False with *error (naming what) otherwise.
bool ParsePublicKey(const std::string& text, const std::string& what, PublicKey* key, std::string* error);

// A decrypted secret key; wiped when it goes.
class SecretKey {
public:
    SecretKey() = default;
    ~SecretKey();
    SecretKey(const SecretKey&) = delete;
    SecretKey& operator=(const SecretKey&) = delete;

    const KeyId& id() const { return id_; }
    // An Ed25519 secret key ends with its public key.
    std::array<uint8_t, 32> publicKey() const;
    // A minisign signature file of message with the trusted comment.
    std::string Sign(const std::string& message, const std::string& trustedComment,
                     const std::string& untrustedComment) const;

private:
    friend bool ParseSecretKey(const std::string&, const std::string&,
                               const std::function<bool(std::string*, std::string*)>&, SecretKey*,
                               std::string*);
    KeyId id_{};
    std::array<uint8_t, 64> key_{};
};

// Whether the secret key file text is protected by a password.
bool SecretKeyIsEncrypted(const std::string& text);

// Reads the secret key file text (what names it in messages); password is
// asked only for an encrypted key and fills its argument or says why not.
// A wrong password is found by the key's checksum.
bool ParseSecretKey(const std::string& text, const std::string& what,
                    const std::function<bool(std::string* password, std::string* error)>& password,
                    SecretKey* key, std::string* error);

// A signature file taken apart.
struct Signature {
    bool prehashed = true;  // "ED"; false for legacy "Ed"
    KeyId id{};
    std::array<uint8_t, 64> signature{};
    std::string trustedComment;
    std::array<uint8_t, 64> globalSignature{};
};

bool ParseSignature(const std::string& text, Signature* signature, std::string* error);

enum class Verdict { kGood, kBadSignature, kBadTrustedComment };

// Checks both signatures with key (whose id the caller matched).
Verdict VerifySignature(const Signature& signature, const PublicKey& key, const std::string& message);

}  // namespace mkpatch
