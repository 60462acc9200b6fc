// The patch's "VERSION" file: the identity of the patch read from the
// builder's version file and checked against the limits the updater reads
// with, and written together with the extract sizes of the payload.
#pragma once

#include <cstdint>
#include <string>

namespace mkpatch {

struct VersionRecord {
    std::string unique;
    std::string majorVersion;
    std::string minorVersion;
    std::string buildPhase;
    std::string productVersion;  // may be empty
    std::string buildNumber;
};

// Extract sizes in KB.
struct ExtractSizes {
    int64_t system = 0;    // "extractsize": the unpacked system payload
    int64_t packages = 0;  // "packageextractsize"
    int64_t indexdb = 0;   // "indexdbextractsize"
    int64_t hdpackImg = 0; // "orvahdpackimgextractsize"
};

// Reads and checks the version file (key=value lines). False with *error
// naming the key and the fault.
bool ReadVersionFile(const std::string& path, VersionRecord* record, std::string* error);

// The text of the patch's "VERSION".
std::string FormatVersion(const VersionRecord& record, const ExtractSizes& sizes);

}  // namespace mkpatch
