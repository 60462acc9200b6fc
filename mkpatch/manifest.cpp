// Writing, reading and checking "SHA256SUMS".
#include "manifest.h"

#include <set>

#include "tree.h"

namespace mkpatch {
namespace {

// An empty string passes. Uppercase digits fail, so only sha256sum's lowercase form is accepted.
bool IsLowerHex(const std::string& text) {
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// The regular files of the folder but the manifest and its signature, and
// its folders.
bool Covered(int dirfd, const std::string& dirPath, std::vector<std::string>* names,
             std::vector<std::string>* folders, std::string* error) {
    // Names are compared whole, so only the top-level manifest and signature are dropped. A file
    // such as "sub/SHA256SUMS" stays covered.
    if (!ListTree(dirfd, dirPath, names, folders, error)) return false;
    std::erase_if(*names, [](const std::string& n) { return n == kManifestName || n == kSignatureName; });
    return true;
}

// Reads those of names that *digests lacks; false with *error at the first
// file that cannot be read.
bool Digest(int dirfd, const std::string& dirPath, const std::vector<std::string>& names, Digests* digests,
            std::string* error) {
    // Only names that have no entry, or an entry without SHA-256, are read. A file digested
    // earlier in the run is not read again.
    std::vector<std::string> missing;
    for (const auto& name : names) {
        const auto known = digests->find(name);
        if (known == digests->end() || !known->second.hasSha256) missing.push_back(name);
    }
    DigestFiles(dirfd, missing, DigestWork{}, digests);
    // Every name is checked, including those known before. The first entry that is not ok sets
    // *error, prefixed with the folder path.
    for (const auto& name : names) {
        const FileDigest& digest = digests->at(name);
        if (!digest.ok()) {
            *error = dirPath + "/" + digest.error;
            return false;
        }
    }
    return true;
}

}  // namespace

bool DigestCovered(int dirfd, const std::string& dirPath, Digests* digests, std::string* error) {
    std::vector<std::string> names;
    // The folder is digested only if its listing succeeded, because && stops at the first false.
    return Covered(dirfd, dirPath, &names, nullptr, error) && Digest(dirfd, dirPath, names, digests, error);
}

bool MakeManifest(int dirfd, const std::string& dirPath, Digests* digests, std::string* text, std::string* error) {
    std::vector<std::string> names;
    if (!Covered(dirfd, dirPath, &names, nullptr, error) || !Digest(dirfd, dirPath, names, digests, error))
        return false;
    text->clear();
    // Lines are written in the order the listing gave them. ParseManifest rejects unsorted names,
    // so the manifest reads back only if that order is byte order.
    for (const auto& name : names) *text += digests->at(name).Sha256Hex() + "  " + name + "\n";
    return true;
}

bool ParseManifest(const std::string& text, std::vector<ManifestEntry>* entries, std::string* error) {
    entries->clear();
    size_t start = 0;
    int line = 0;
    // Empty text yields no entries and succeeds.
    while (start < text.size()) {
        ++line;
        const size_t end = text.find('\n', start);
        const std::string where = std::string(kManifestName) + " line " + std::to_string(line);
        // The last line needs its newline as well; text ending in "…name" without "\n" is
        // rejected.
        if (end == std::string::npos) {
            *error = where + ": no newline at its end";
            return false;
        }
        const std::string row = text.substr(start, end - start);
        start = end + 1;
        // 64 hex digits plus two blanks plus at least one name character gives the minimum of 67.
        if (row.size() < 67 || row.compare(64, 2, "  ") != 0 || !IsLowerHex(row.substr(0, 64))) {
            *error = where + ": not \"<64 lowercase hex digits>  <name>\"";
            return false;
        }
        const std::string name = row.substr(66);
        if (!IsUtf8(name)) {
            *error = where + ": the name is not UTF-8: \"" + ShownName(name) + "\"";
            return false;
        }
        if (!IsSafeName(name)) {
            *error = where + ": the name is not a safe relative path: \"" + ShownName(name) + "\"";
            return false;
        }
        // std::string's < compares bytes as unsigned char, which gives byte order. Names must rise
        // strictly, so a repeated name is reported as listed twice.
        if (!entries->empty() && !(entries->back().second < name)) {
            *error = where + (entries->back().second == name ? ": " + name + " is listed twice"
                                                             : ": the names are not sorted");
            return false;
        }
        entries->emplace_back(row.substr(0, 64), name);
    }
    return true;
}

bool VerifyManifest(int dirfd, const std::string& dirPath, const std::vector<ManifestEntry>& entries,
                    Digests* digests, std::string* error) {
    std::vector<std::string> names, folders;
    // The file sets are compared in both directions before any hashing, so an extra or missing
    // file is reported without reading contents.
    if (!Covered(dirfd, dirPath, &names, &folders, error)) return false;
    std::set<std::string> listed;
    for (const auto& entry : entries) listed.insert(entry.second);
    for (const auto& name : names) {
        if (listed.count(name) == 0) {
            *error = dirPath + "/" + name + " is not in " + kManifestName;
            return false;
        }
    }
    const std::set<std::string> present(names.begin(), names.end());
    for (const auto& [hex, name] : entries) {
        if (present.count(name) == 0) {
            *error = dirPath + "/" + name + " is in " + kManifestName + " but missing";
            return false;
        }
    }
    // A folder is there for the files listed in it; an empty one, or one
    // of empty folders, is not part of the patch.
    for (const auto& folder : folders) {
        const std::string prefix = folder + "/";
        // lower_bound gives the first listed name not less than "folder/". All names starting with
        // that prefix sort together from there, so testing this one name is enough. Example:
        // folder "texts" with "texts/de/strings" listed passes.
        const auto after = listed.lower_bound(prefix);
        if (after == listed.end() || after->compare(0, prefix.size(), prefix) != 0) {
            *error = dirPath + " holds a folder that is not part of the patch: " + ShownName(folder);
            return false;
        }
    }
    std::vector<std::string> listedNames;
    for (const auto& entry : entries) listedNames.push_back(entry.second);
    // Only listed names are digested; the set check above guarantees they are all present.
    if (!Digest(dirfd, dirPath, listedNames, digests, error)) return false;
    for (const auto& [hex, name] : entries) {
        // The first entry whose digest differs, in manifest order, is reported.
        if (digests->at(name).Sha256Hex() != hex) {
            *error = dirPath + "/" + name + " changed: its SHA-256 differs from " + kManifestName;
            return false;
        }
    }
    return true;
}

}  // namespace mkpatch
