// The patch manifest "SHA256SUMS": a line per file of the patch folder in
// sha256sum's text form (64 lowercase hex digits, two blanks, the relative
// name), sorted by name in byte order. The manifest and its signature are
// not in it.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "digest.h"

namespace mkpatch {

constexpr const char* kManifestName = "SHA256SUMS";
constexpr const char* kSignatureName = "SHA256SUMS.minisig";

using ManifestEntry = std::pair<std::string, std::string>;  // hex digest, name

// Reads every file the manifest of the folder dirfd covers that *digests
// lacks (SHA-256 and CRC, see digest.h) into it; false with *error naming
// the first file that cannot be read.
bool DigestCovered(int dirfd, const std::string& dirPath, Digests* digests, std::string* error);

// The manifest of the folder dirfd as it is now, from *digests: a file
// not in it yet is read (once, see digest.h) and added.
bool MakeManifest(int dirfd, const std::string& dirPath, Digests* digests, std::string* text, std::string* error);

// Reads a manifest; *error names the line that is wrong.
bool ParseManifest(const std::string& text, std::vector<ManifestEntry>* entries, std::string* error);

// The folder against the manifest: the same set of files, no folder
// without a listed file, and every file's SHA-256, from *digests where it
// has the file and else from one reading of it, whose digest (CRC
// included) is added. *error is one line naming the first difference.
bool VerifyManifest(int dirfd, const std::string& dirPath, const std::vector<ManifestEntry>& entries,
                    Digests* digests, std::string* error);

}  // namespace mkpatch
