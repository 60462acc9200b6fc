// Signing patch folders and matching a signature to its patch.
#include "signing.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "check.h"
#include "internal/scoped.h"
#include "layout.h"
#include "manifest.h"
#include "password.h"
#include "texts.h"
#include "tree.h"

namespace mkpatch {
namespace {

// The fields that tie a signature to one patch, in the comment's order.
const char* const kIdentity[] = {"unique", "buildnumber", "productversion"};

// Reads errno when it is called, so it must run before any other call that could change errno.
std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// Writes text to a fresh hidden file beside name and renames it over name.
bool Replace(int dirfd, const std::string& dirPath, const std::string& name, const std::string& text,
             std::string* error) {
    // 8 random bytes become 16 hex digits plus the terminator: 17 chars.
    char suffix[17];
    uint8_t random[8];
    randombytes_buf(random, sizeof(random));
    sodium_bin2hex(suffix, sizeof(suffix), random, sizeof(random));
    // For example, ".SHA256SUMS." followed by 16 hex digits: the name is hidden, and O_EXCL below
    // refuses any clash with a leftover file.
    const std::string temp = "." + name + "." + suffix;
    orva::UniqueFd fd(::openat(dirfd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    // fsync comes before renameat so the name never points at data that is not yet on disk; the
    // rename replaces name in one step.
    if (!fd || !WriteAll(fd.get(), text) || ::fsync(fd.get()) != 0 ||
        ::renameat(dirfd, temp.c_str(), dirfd, name.c_str()) != 0) {
        *error = Errno(dirPath + "/" + name);
        // The temporary file is removed only if it was created.
        if (fd) ::unlinkat(dirfd, temp.c_str(), 0);
        return false;
    }
    return true;
}

}  // namespace

bool LoadSigningKey(const std::string& path, const std::string& passwordFile, SecretKey* key, std::string* error) {
    std::string text;
    if (!ReadGivenFile("secret key", path, &text, error)) return false;
    // ParseSecretKey calls this only for an encrypted key: a password file takes priority, then
    // the terminal; without a terminal, the message points to --password-file.
    auto password = [&](std::string* secret, std::string* why) {
        if (!passwordFile.empty()) return ReadPasswordFile(passwordFile, secret, why);
        if (AskPassword("Password for " + path + ": ", secret, why)) return true;
        *why = "the secret key " + path + " is encrypted: give --password-file (" + *why + ")";
        return false;
    };
    const bool ok = ParseSecretKey(text, path, password, key, error);
    // The key file's text is wiped whether parsing succeeded or not.
    sodium_memzero(text.data(), text.size());
    return ok;
}

PublicKey PublicKeyOf(const SecretKey& key) {
    PublicKey pub;
    pub.id = key.id();
    pub.key = key.publicKey();
    return pub;
}

// With unique "a1", buildnumber "42" and productversion "7.2":
// "timestamp:<t>\tfile:SHA256SUMS\tunique:a1\tbuildnumber:42\tproductversion:7.2".
std::string TrustedComment(long long timestamp, const VersionRecord& version) {
    return "timestamp:" + std::to_string(timestamp) + "\tfile:" + kManifestName + "\tunique:" + version.unique +
           "\tbuildnumber:" + version.buildNumber + "\tproductversion:" + version.productVersion;
}

bool SignPatch(int dirfd, const std::string& dirPath, const SecretKey& key, const VersionRecord& version,
               Digests* digests, std::string* error) {
    // Bytes below 0x20 (tab and newline among them) and DEL are refused: a tab would split a field
    // in CheckIdentity, and a newline would end the comment line.
    for (const std::string* value : {&version.unique, &version.buildNumber, &version.productVersion}) {
        for (unsigned char c : *value) {
            if (c < 0x20 || c == 0x7f) {
                *error = dirPath + "/VERSION: a value holds a control character and cannot go into a signature";
                return false;
            }
        }
    }
    // Only what a patch holds is signed.
    std::vector<std::string> files, folders;
    // The layout is checked before any hashing, so the manifest lists only files a patch may hold.
    if (!ListTree(dirfd, dirPath, &files, &folders, error) || !CheckPatchLayout(dirPath, files, folders, error))
        return false;
    std::string manifest;
    if (!MakeManifest(dirfd, dirPath, digests, &manifest, error)) return false;
    const std::string signature =
        key.Sign(manifest, TrustedComment(static_cast<long long>(std::time(nullptr)), version),
                 "signature from mkpatch secret key");
    // The manifest is written first, then the signature over exactly that text; the second write
    // is skipped if the first fails.
    return Replace(dirfd, dirPath, kManifestName, manifest, error) &&
           Replace(dirfd, dirPath, kSignatureName, signature, error);
}

bool SignExistingPatch(const std::string& dir, const SecretKey& key, std::string* error) {
    // O_DIRECTORY makes the open fail unless dir is a folder.
    orva::UniqueFd target(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!target) {
        *error = Errno(dir);
        return false;
    }
    // Nothing is read before the folder is known to hold only what a patch
    // holds.
    std::vector<std::string> files, folders;
    if (!ListTree(target.get(), dir, &files, &folders, error) || !CheckPatchLayout(dir, files, folders, error))
        return false;
    VersionRecord version;
    // VERSION supplies the identity values that go into the trusted comment.
    if (!ReadVersionFile(dir + "/VERSION", &version, error)) return false;
    // Every file is read once, here: checksum.orva's CRCs, the manifest and
    // the check of what was written take their digests.
    Digests digests;
    int lines = 0;
    // Order matters: DigestCovered fills digests, which CheckPatch and SignPatch reuse; the first
    // failure stops the rest.
    if (!DigestCovered(target.get(), dir, &digests, error) || !CheckPatch(dir, &digests, &lines, error) ||
        !CheckTexts(dir, error) || !SignPatch(target.get(), dir, key, version, &digests, error)) {
        return false;
    }
    ::fsync(target.get());
    CheckOutcome outcome;
    std::string why;
    // The same digests are reused, so the full check with the key's public half reads no file a
    // second time.
    if (!CheckPatchFolder(dir, {PublicKeyOf(key)}, digests, &outcome, &why)) {
        *error = "the patch signed does not verify: " + why;
        return false;
    }
    return true;
}

bool CheckIdentity(const std::string& trustedComment, const std::map<std::string, std::string>& version,
                   std::string* error) {
    // The comment is split on tabs and each field at its first colon: "unique:a1\tbuildnumber:42"
    // gives unique→a1 and buildnumber→42.
    std::map<std::string, std::string> fields;
    size_t start = 0;
    for (;;) {
        size_t end = trustedComment.find('\t', start);
        const std::string field =
            trustedComment.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const size_t colon = field.find(':');
        // Fields without a colon are ignored; for a repeated key, emplace keeps the first value.
        if (colon != std::string::npos) fields.emplace(field.substr(0, colon), field.substr(colon + 1));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    // All three keys must be present before any is compared, so a comment naming no patch gets its
    // own message.
    for (const char* key : kIdentity) {
        if (fields.count(key) == 0) {
            *error = "the signature's trusted comment names no patch";
            return false;
        }
    }
    for (const char* key : kIdentity) {
        const auto it = version.find(key);
        // A key missing from VERSION compares as the empty string.
        const std::string expected = it == version.end() ? "" : it->second;
        // fields[key] exists here, because the loop above made sure of it.
        if (fields[key] != expected) {
            *error = "the signature is for another patch (" + std::string(key) + " " + fields[key] +
                     ", VERSION says " + expected + ")";
            return false;
        }
    }
    return true;
}

}  // namespace mkpatch
