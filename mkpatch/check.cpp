// Offline check of a patch folder: the shared verification loop, run inside
// the folder so that its own path never counts against the name limits.
#include "check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "digest.h"
#include "internal/scoped.h"
#include "manifest.h"
#include "olibc_file.h"
#include "orva_checksum.h"
#include "signing.h"
#include "tree.h"

namespace mkpatch {
namespace {

// Formats a code as 0x followed by at least four upper-case hex digits; 26 gives "0x001A".
std::string Hex(int code) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%04X", static_cast<unsigned>(code));
    return text;
}

// The names of checksum.orva's data lines, as the verification reads them.
std::vector<std::string> ChecksumNames(int dirfd) {
    std::vector<std::string> names;
    // O_NOFOLLOW and O_NONBLOCK mean a symlink or FIFO in place of checksum.orva yields no names
    // instead of being followed or blocking reads; a missing or non-regular file yields none
    // either.
    orva::UniqueFd fd(::openat(dirfd, ORVA_CHECKSUM_FILE_NAME, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return names;
    orva::UniqueFile fp(::fdopen(fd.release(), "r"));
    if (!fp) return names;
    char line[ORVA_CKSUM_LINE_MAX + 1];
    while (std::fgets(line, sizeof(line), fp.get()) != nullptr) {
        // The first line beginning with '#' is the trailer and ends the data lines.
        if (line[0] == '#') break;
        ORVAChecksumLine data{};
        // Lines that do not parse are skipped, so only well-formed lines contribute a name.
        if (ORVABootChecksumParseLine(line, &data)) names.push_back(data.name);
    }
    return names;
}

// Counts every line before the first '#', parsed or not, and returns 0 when the file cannot be
// opened.
int CountDataLines(int dirfd) {
    orva::UniqueFd fd(::openat(dirfd, ORVA_CHECKSUM_FILE_NAME, O_RDONLY | O_CLOEXEC));
    if (!fd) return 0;
    orva::UniqueFile fp(::fdopen(fd.release(), "r"));
    if (!fp) return 0;
    char line[ORVA_CKSUM_LINE_MAX + 1];
    int count = 0;
    while (std::fgets(line, sizeof(line), fp.get()) != nullptr) {
        if (line[0] == '#') break;
        ++count;
    }
    return count;
}

// The verification's CRC check from the digests where they have the file
// (the path is "./<name>": the check runs inside the folder), else as the
// appliance's own in-process check computes it.
struct KnownCrcs {
    const Digests* digests;
    // Holds the "crc size\n" text of the most recent KnownRun, which KnownCompare reads. Each
    // compare must therefore follow the run for the same file.
    char fields[64];
};

// A digest is used only for a regular file named "./<name>" that has an ok digest with a CRC;
// "./VERSION" is looked up as "VERSION". Any other case computes the fields relative to the
// working directory, which CheckPatch has moved into the folder.
int KnownRun(void* ctx, const char* path, const struct stat* st) {
    auto* known = static_cast<KnownCrcs*>(ctx);
    if (S_ISREG(st->st_mode) && std::strncmp(path, "./", 2) == 0) {
        const auto it = known->digests->find(path + 2);
        if (it != known->digests->end() && it->second.ok() && it->second.hasCrc) {
            std::snprintf(known->fields, sizeof(known->fields), "%u %ld\n", it->second.crc,
                          static_cast<long>(it->second.size));
            return ORVA_CKSUM_OK;
        }
    }
    return ORVABootChecksumFieldsAt(AT_FDCWD, path, st, known->fields, sizeof(known->fields));
}

int KnownCompare(void* ctx, const char* crc, const char* size) {
    return ORVABootChecksumCompareFields(static_cast<KnownCrcs*>(ctx)->fields, crc, size);
}

bool Exists(int dirfd, const char* name) {
    struct stat st {};
    // Symlinks are not followed, so a dangling link still counts as present.
    return ::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The patch's own VERSION values a signature is matched against.
std::map<std::string, std::string> VersionValues(const std::string& dir) {
    std::map<std::string, std::string> values;
    const std::string path = dir + "/VERSION";
    for (const char* key : {"unique", "buildnumber", "productversion"}) {
        char value[256];
        // A key that is missing or unreadable (a result of 0 or less) is simply absent from the
        // map; each value is limited to 255 characters.
        if (OLIBCFileGetKeyValue(path.c_str(), key, value, sizeof(value), 0) > 0) values[key] = value;
    }
    return values;
}

// The signature over the manifest's bytes against the keys; *keyId names
// the key that made it.
bool CheckSignature(int dirfd, const std::string& dir, const std::string& manifest,
                    const std::vector<PublicKey>& keys, std::string* keyId, std::string* trustedComment,
                    std::string* error) {
    std::string text, why;
    Signature signature;
    if (!ReadFileAt(dirfd, kSignatureName, &text, &why) || !ParseSignature(text, &signature, &why)) {
        *error = dir + "/" + kSignatureName + " " + why;
        return false;
    }
    for (const PublicKey& key : keys) {
        // Only keys whose id equals the signature's id are tried, and the first such key decides
        // the outcome.
        if (key.id != signature.id) continue;
        switch (VerifySignature(signature, key, manifest)) {
        case Verdict::kGood:
            *keyId = KeyIdText(key.id);
            *trustedComment = signature.trustedComment;
            return true;
        case Verdict::kBadSignature:
            *error = dir + ": the signature does not match " + kManifestName;
            return false;
        case Verdict::kBadTrustedComment:
            *error = dir + ": the signature's trusted comment was altered (its global signature does not match)";
            return false;
        }
    }
    *error = dir + " is signed by another key (key id " + KeyIdText(signature.id) + "), not by any key given";
    return false;
}

}  // namespace

bool CheckManifest(int dirfd, const std::string& dir, const std::string& manifest,
                   const std::vector<PublicKey>& keys, Digests* digests, CheckOutcome* outcome,
                   std::string* trustedComment, std::string* error) {
    // With keys, the signature is checked over the same manifest bytes that are parsed next; with
    // no keys, the manifest's files are still verified, unsigned.
    if (!keys.empty() && !CheckSignature(dirfd, dir, manifest, keys, &outcome->keyId, trustedComment, error))
        return false;
    std::string why;
    std::vector<ManifestEntry> entries;
    if (!ParseManifest(manifest, &entries, &why)) {
        *error = dir + "/" + why;
        return false;
    }
    // VerifyManifest receives the digests map and may fill it for files it reads.
    if (!VerifyManifest(dirfd, dir, entries, digests, error)) return false;
    outcome->files = static_cast<int>(entries.size());
    return true;
}

namespace {

bool CheckFolder(const std::string& dir, const std::vector<PublicKey>& keys, Digests* digests,
                 CheckOutcome* outcome, std::string* error) {
    orva::UniqueFd target(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!target) {
        *error = dir + ": " + std::strerror(errno);
        return false;
    }
    // A signed check needs both the signature and the manifest; without keys, a missing manifest
    // is allowed.
    if (!keys.empty()) {
        for (const char* name : {kSignatureName, kManifestName}) {
            if (!Exists(target.get(), name)) {
                *error = dir + " is not signed (no " + name + ")";
                return false;
            }
        }
    }
    // The manifest is read once: the signature and the files are checked
    // against the same bytes.
    std::string trustedComment;
    // -1 marks that no manifest was checked, so the file count then comes from checksum.orva.
    int entries = -1;
    if (Exists(target.get(), kManifestName)) {
        std::string manifest, why;
        if (!ReadFileAt(target.get(), kManifestName, &manifest, &why)) {
            *error = dir + "/" + why;
            return false;
        }
        // A fresh outcome receives the manifest result, so a failed check leaves the caller's
        // outcome untouched.
        CheckOutcome checked;
        if (!CheckManifest(target.get(), dir, manifest, keys, digests, &checked, &trustedComment, error))
            return false;
        outcome->keyId = checked.keyId;
        entries = checked.files;
    }
    // VERSION is trusted once the manifest vouched for it.
    if (!keys.empty() && !CheckIdentity(trustedComment, VersionValues(dir), error)) {
        *error = dir + ": " + *error;
        return false;
    }
    int lines = 0;
    // checksum.orva is verified whether or not the patch is signed.
    if (!CheckPatch(dir, digests, &lines, error)) return false;
    outcome->files = entries >= 0 ? entries : lines;
    return true;
}

}  // namespace

bool CheckPatchFolder(const std::string& dir, const std::vector<PublicKey>& keys, CheckOutcome* outcome,
                      std::string* error) {
    // Starts with no digests, so every file is read.
    Digests digests;
    return CheckFolder(dir, keys, &digests, outcome, error);
}

bool CheckPatchFolder(const std::string& dir, const std::vector<PublicKey>& keys, const Digests& known,
                      CheckOutcome* outcome, std::string* error) {
    // Copies the known digests, so files already hashed are not read again and the caller's map
    // stays unchanged.
    Digests digests = known;
    return CheckFolder(dir, keys, &digests, outcome, error);
}

bool CheckPatch(const std::string& dir, Digests* digests, int* files, std::string* error) {
    orva::UniqueFd target(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!target) {
        *error = dir + ": " + std::strerror(errno);
        return false;
    }
    // The CRCs of the files the lines name, all read at once (side by side)
    // unless known; a file that cannot be read here is left to the
    // verification, which says why.
    std::vector<std::string> unknown;
    for (const auto& name : ChecksumNames(target.get())) {
        const auto it = digests->find(name);
        // A name is queued only if it passes IsSafeName, lacks a CRC and is not already queued, so
        // a name repeated in checksum.orva is read once.
        if (IsSafeName(name) && (it == digests->end() || !it->second.hasCrc) &&
            std::find(unknown.begin(), unknown.end(), name) == unknown.end()) {
            unknown.push_back(name);
        }
    }
    if (!unknown.empty()) {
        DigestWork crcOnly;
        crcOnly.sha256 = false;
        Digests read;
        DigestFiles(target.get(), unknown, crcOnly, &read);
        for (auto& [name, digest] : read)
            if (digest.ok()) (*digests)[name] = digest;
    }
    // The working directory is saved so it can be restored. Entering the folder is what makes the
    // "./<name>" paths and KnownRun's AT_FDCWD reads resolve inside it.
    orva::UniqueFd back(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!back || ::fchdir(target.get()) != 0) {
        *error = dir + ": cannot enter: " + std::strerror(errno);
        return false;
    }
    ORVAChecksumFailure failure{};
    KnownCrcs known{digests, {}};
    const ORVAChecksumCrcCheck check{KnownRun, KnownCompare, &known};
    const int rc = ORVABootChecksumVerifyWith(".", &check, &failure);
    // Failing to return to the saved directory is an error even when the verification passed.
    if (::fchdir(back.get()) != 0) {
        *error = std::string("cannot return to the working directory: ") + std::strerror(errno);
        return false;
    }
    if (rc == ORVA_CKSUM_OK) {
        *files = CountDataLines(target.get());
        return true;
    }
    std::string where = dir + "/" + ORVA_CHECKSUM_FILE_NAME;
    if (failure.line > 0) where += " line " + std::to_string(failure.line);
    if (failure.name[0] != '\0') where += std::string(" (") + failure.name + ")";
    *error = where + ": " + (failure.reason != nullptr ? failure.reason : "does not verify") + " [" +
             Hex(rc) + "]";
    return false;
}

}  // namespace mkpatch
