// The precheck's texts: "texts/<language>/strings" in the patch folder, a
// key/value file per language with a text for every key the precheck
// reads. English is built in; more languages (and a replacement English)
// come from a folder of <language>/strings files.
#pragma once

#include <string>

namespace mkpatch {

constexpr const char* kTextsFolder = "texts";

// Writes texts/<language>/strings under the folder dirfd (dirPath names it
// in messages): the built-in English, then every language of textsDir
// (empty: none). Every set is read back as the precheck reads it and
// refused, naming file and key, when a key is missing, too long or a format
// text does not take exactly one "%s".
bool WriteTexts(int dirfd, const std::string& dirPath, const std::string& textsDir, std::string* error);

// Checks every texts/<language>/strings set already in the patch folder dir
// (a translation added by hand) as WriteTexts checks them.
bool CheckTexts(const std::string& dir, std::string* error);

}  // namespace mkpatch
