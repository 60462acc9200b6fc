// The patch's "VERSION": read from the builder's file with the appliance's
// own key/value reader, checked against the sizes the updater reads with.
#include "version_record.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "olibc_file.h"

namespace mkpatch {
namespace {

// Longest value the updater accepts for each key (its buffer minus one).
struct Key {
    const char* name;
    size_t longest;
    bool required;
    bool number;
    // A pointer to member lets the single loop in ReadVersionFile store each value into its field
    // through record->*key.field.
    std::string VersionRecord::*field;
};

// Keys are checked in this order, so the first faulty key in this list is the one reported.
// productversion is the only one that may be missing.
const Key kKeys[] = {
    {"unique", 128, true, false, &VersionRecord::unique},
    {"majorversion", 4, true, true, &VersionRecord::majorVersion},
    {"minorversion", 4, true, true, &VersionRecord::minorVersion},
    {"buildphase", 16, true, false, &VersionRecord::buildPhase},
    {"productversion", 32, false, false, &VersionRecord::productVersion},
    {"buildnumber", 8, true, true, &VersionRecord::buildNumber},
};

// Accepts ASCII digits only, at least one. "007" passes; "+7", "-1" and "" do not.
bool IsNumber(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

bool ReadVersionFile(const std::string& path, VersionRecord* record, std::string* error) {
    struct stat st {};
    // ::stat follows a link, so a link to a regular file is accepted here.
    if (::stat(path.c_str(), &st) != 0) {
        *error = "version file " + path + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = "version file " + path + ": not a regular file";
        return false;
    }
    for (const Key& key : kKeys) {
        // Read with room to spare, so that a value too long for the updater
        // is told apart from a missing one.
        std::vector<char> value(4096);
        // Each key is looked up in the file on its own. A negative result is an error; 0 is taken
        // as no value.
        int rc = OLIBCFileGetKeyValue(path.c_str(), key.name, value.data(),
                                      static_cast<int32_t>(value.size()), 0);
        if (rc < 0) {
            *error = "version file " + path + ": \"" + key.name + "\" cannot be read";
            return false;
        }
        // The buffer is read as a C string, up to its first NUL.
        std::string text = rc > 0 ? value.data() : "";
        if (text.empty() && key.required) {
            *error = "version file " + path + ": \"" + key.name + "\" is missing or empty";
            return false;
        }
        if (text.size() > key.longest) {
            *error = "version file " + path + ": \"" + key.name + "\" is longer than " +
                     std::to_string(key.longest) + " characters";
            return false;
        }
        if (key.number && !IsNumber(text)) {
            *error = "version file " + path + ": \"" + key.name + "\" is not a decimal number";
            return false;
        }
        // A field is set only after its value has passed every check. When a later key fails, the
        // earlier fields are already filled.
        record->*key.field = text;
    }
    const long major = std::strtol(record->majorVersion.c_str(), nullptr, 10);
    const long minor = std::strtol(record->minorVersion.c_str(), nullptr, 10);
    // The numbers have at most 4 digits, so this cannot overflow. Version 1.0 gives 1*100 + 0 =
    // 100 and is accepted; 0.99 gives 99 and is refused. A minor of 105 counts as 5.
    if (major * 100 + minor % 100 <= 99) {
        *error = "version file " + path + ": version " + record->majorVersion + "." +
                 record->minorVersion + " is below 1.0, which the updater refuses";
        return false;
    }
    // "0" and "0000" both give 0.
    if (std::strtol(record->buildNumber.c_str(), nullptr, 10) == 0) {
        *error = "version file " + path + ": \"buildnumber\" is 0, which the updater refuses";
        return false;
    }
    return true;
}

// Writes one key="value" line per key, in this fixed order, with the sizes in decimal.
// productversion is left out when empty.
std::string FormatVersion(const VersionRecord& record, const ExtractSizes& sizes) {
    std::string text;
    auto put = [&](const char* key, const std::string& value) {
        text += std::string(key) + "=\"" + value + "\"\n";
    };
    put("unique", record.unique);
    put("majorversion", record.majorVersion);
    put("minorversion", record.minorVersion);
    put("buildphase", record.buildPhase);
    if (!record.productVersion.empty()) put("productversion", record.productVersion);
    put("buildnumber", record.buildNumber);
    put("extractsize", std::to_string(sizes.system));
    put("packageextractsize", std::to_string(sizes.packages));
    put("indexdbextractsize", std::to_string(sizes.indexdb));
    put("orvahdpackimgextractsize", std::to_string(sizes.hdpackImg));
    return text;
}

}  // namespace mkpatch
