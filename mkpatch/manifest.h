// The patch manifest "SHA256SUMS": a line per file of the patch folder in
// sha256sum's text form (64 lowercase hex digits, two blanks, the relative
// name), sorted by name in byte order. The manifest and its signature are
// not in it.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace mkpatch {

constexpr const char* kManifestName = "SHA256SUMS";
constexpr const char* kSignatureName = "SHA256SUMS.minisig";

using ManifestEntry = std::pair<std::string, std::string>;  // hex digest, name

// The manifest of the folder dirfd as it is now.
bool MakeManifest(int dirfd, const std::string& dirPath, std::string* text, std::string* error);

// Reads a manifest; *error names the line that is wrong.
bool ParseManifest(const std::string& text, std::vector<ManifestEntry>* entries, std::string* error);

// The folder against the manifest: the same set of files and every file's
// SHA-256. *error is one line naming the first difference.
bool VerifyManifest(int dirfd, const std::string& dirPath, const std::vector<ManifestEntry>& entries,
                    std::string* error);

}  // namespace mkpatch
