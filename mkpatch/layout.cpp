// The names of a patch folder's files, and a folder held against them.
#include "layout.h"

#include <algorithm>

#include "texts.h"
#include "tree.h"

namespace mkpatch {
namespace {

// "a", "a and b", "a, b and c".
std::string Enumerate(const std::vector<std::string>& names) {
    // The separator depends on the position: the last name gets " and " and earlier ones get ", ".
    // So {"a","b","c"} gives "a, b and c", {"a"} gives "a", and an empty list gives "".
    std::string text;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
        text += names[i];
    }
    return text;
}

}  // namespace

// Returns the first entry of the part, so kBootImage, which has four files, yields "zImage". A
// part with no entry in kPatchFiles yields "".
const char* NameOf(PatchPart part) {
    for (const PatchFile& file : kPatchFiles)
        if (file.part == part) return file.name;
    return "";
}

// The return after the switch is reached only for a value outside the listed enumerators.
bool CoveredByChecksums(PatchPart part) {
    switch (part) {
    case PatchPart::kBootImage:
    case PatchPart::kPayload:
    case PatchPart::kUpdater:
    case PatchPart::kVersion:
        return true;
    case PatchPart::kChecksums:
    case PatchPart::kTexts:
    case PatchPart::kManifest:
    case PatchPart::kSignature:
        return false;
    }
    return false;
}

// Only ASCII a to z count. "en" and "pt" pass, while "en_US", "x" and nine-letter names fail.
bool IsLanguageName(const std::string& name) {
    return name.size() >= 2 && name.size() <= 8 &&
           std::all_of(name.begin(), name.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// Entries other than the texts entry need an exact match. The texts entry is taken as a pattern,
// not as its literal text.
bool IsPatchFileName(const std::string& name) {
    for (const PatchFile& file : kPatchFiles) {
        if (file.part != PatchPart::kTexts) {
            if (name == file.name) return true;
            continue;
        }
        // texts/<language>/strings
        const std::string folder = std::string(kTextsFolder) + "/";
        const std::string leaf = "/strings";
        // The name must be longer than the folder prefix plus "/strings", so the part between them
        // is not empty. That part, such as "de", must then be a language name. A name with a
        // deeper path between prefix and leaf fails, because "/" is not a letter.
        if (name.size() > folder.size() + leaf.size() && name.compare(0, folder.size(), folder) == 0 &&
            name.compare(name.size() - leaf.size(), leaf.size(), leaf) == 0 &&
            IsLanguageName(name.substr(folder.size(), name.size() - folder.size() - leaf.size()))) {
            return true;
        }
    }
    return false;
}

std::string PatchFileNames(PatchPart part) {
    std::vector<std::string> names;
    for (const PatchFile& file : kPatchFiles)
        if (file.part == part) names.push_back(file.name);
    return Enumerate(names);
}

std::string PatchFileNames() {
    std::vector<std::string> names;
    for (const PatchFile& file : kPatchFiles) names.push_back(file.name);
    return Enumerate(names);
}

// Stray files are looked for before stray folders, so a stray file is the one reported. A folder
// passes only if some listed file starts with "folder/". An empty folder, or one holding only
// empty folders, is therefore rejected.
bool CheckPatchLayout(const std::string& dirPath, const std::vector<std::string>& files,
                      const std::vector<std::string>& folders, std::string* error) {
    for (const auto& name : files) {
        if (!IsPatchFileName(name)) {
            *error = dirPath + " holds a file that is not part of a patch: " + ShownName(name) +
                     " (a patch holds " + PatchFileNames() + ")";
            return false;
        }
    }
    for (const auto& folder : folders) {
        const std::string prefix = folder + "/";
        const bool holds = std::any_of(files.begin(), files.end(),
                                       [&](const std::string& f) { return f.compare(0, prefix.size(), prefix) == 0; });
        if (!holds) {
            *error = dirPath + " holds a folder that is not part of a patch: " + ShownName(folder) +
                     " (a patch holds " + PatchFileNames() + ")";
            return false;
        }
    }
    return true;
}

}  // namespace mkpatch
