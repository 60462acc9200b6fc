// What a patch folder holds, by name: the one list the builder writes a
// patch from and the signer holds a folder against. The updater reads the
// boot images, the payload, itself, VERSION and checksum.orva from the top
// of the folder and the precheck's texts from texts/<language>/strings; the
// manifest and its signature are read by the checks before it.
#pragma once

#include <string>
#include <vector>

#include "manifest.h"
#include "orva_checksum.h"

namespace mkpatch {

enum class PatchPart {
    kBootImage,  // written onto the boot partition
    kPayload,    // the system payload, staged on the volume
    kUpdater,    // the program that applies the patch
    kVersion,    // the patch's identity
    kChecksums,  // "checksum.orva", covering the parts above
    kTexts,      // the precheck's texts, one set per language
    kManifest,   // "SHA256SUMS", covering every file but itself and its signature
    kSignature,  // its minisign signature
};

struct PatchFile {
    const char* name;  // for kTexts the pattern "texts/<language>/strings"
    PatchPart part;
    bool required;     // a built patch always holds it (the manifest and
                       // signature only when signed)
};

// In the order of the lines of checksum.orva for the parts it covers.
inline constexpr PatchFile kPatchFiles[] = {
    {"zImage", PatchPart::kBootImage, true},
    {"rd.gz", PatchPart::kBootImage, true},
    {"vender", PatchPart::kBootImage, false},
    {"grub_cksum.orva", PatchPart::kBootImage, true},
    {"hda1.tgz", PatchPart::kPayload, true},
    {"updater", PatchPart::kUpdater, true},
    {"VERSION", PatchPart::kVersion, true},
    {ORVA_CHECKSUM_FILE_NAME, PatchPart::kChecksums, true},
    {"texts/<language>/strings", PatchPart::kTexts, true},
    {kManifestName, PatchPart::kManifest, false},
    {kSignatureName, PatchPart::kSignature, false},
};

// The name of the one file of part (not for kTexts).
const char* NameOf(PatchPart part);

// Whether checksum.orva has a line for this part.
bool CoveredByChecksums(PatchPart part);

// A language folder of the texts: 2 to 8 lowercase letters.
bool IsLanguageName(const std::string& name);

// Whether the relative name is one of the files a patch holds.
bool IsPatchFileName(const std::string& name);

// The names of the files of part, as a list for messages: "zImage, rd.gz,
// vender and grub_cksum.orva".
std::string PatchFileNames(PatchPart part);
// Every name a patch may hold, as a list for messages.
std::string PatchFileNames();

// A folder listing against the list: every file one of its names, every
// folder holding at least one of them. *error is one line naming the first
// that is not, and the names a patch may hold.
bool CheckPatchLayout(const std::string& dirPath, const std::vector<std::string>& files,
                      const std::vector<std::string>& folders, std::string* error);

}  // namespace mkpatch
