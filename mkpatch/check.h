// Offline check of a patch folder against its "checksum.orva".
#pragma once

#include <string>

namespace mkpatch {

// Verifies dir as the appliance's recovery check does, with the CRC
// computed here instead of by the appliance's cksum. True when sound (*files:
// data lines verified); else *error says which line and file failed and why.
bool CheckPatch(const std::string& dir, int* files, std::string* error);

}  // namespace mkpatch
