// A patch's version file, as a hostile patch may write it.
#include <cstdint>

#include "fuzz_dir.h"
#include "updater_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::ScratchDir dir;
    dir.Write("VERSION", data, size);
    PatchVersionInfo info;
    int32_t code = 0;
    UPDTGetPatchVersion(dir.path().c_str(), &info, &code);
    return 0;
}
