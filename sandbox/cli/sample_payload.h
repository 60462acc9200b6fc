// The sample system payload of a given size: an xz-compressed tar
// ("hda1.tgz") of the sample files and a filler file, built inside the
// appliance with a fast compression level.
#pragma once

#include <cstdint>
#include <string>

#include "sandbox/appliance.h"

namespace cli {

struct SamplePayload {
    std::string archive;          // the bytes of "hda1.tgz"
    long long extract_kb = 0;     // size of the unpacked tar in KB
};

SamplePayload MakeSamplePayload(sandbox::Appliance& a, int megabytes);

}  // namespace cli
