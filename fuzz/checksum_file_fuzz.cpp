// The boot checksum file of a patch, as a hostile patch may write it, over a
// patch directory with a few real files of different kinds.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "fuzz_dir.h"
#include "orva_boot.h"

namespace {

const fuzz::ScratchDir& PatchDir() {
    static fuzz::ScratchDir dir;
    static bool ready = false;
    if (!ready) {
        static const uint8_t kImage[] = "boot image bytes, long enough to be sampled at an offset";
        dir.Write("zImage", kImage, sizeof(kImage));
        dir.Write("rd.gz", kImage, 3);
        dir.Write("empty", kImage, 0);
        ::mkdir((dir.path() + "/subdir").c_str(), 0755);
        ::mkfifo((dir.path() + "/fifo").c_str(), 0644);
        if (::symlink("zImage", (dir.path() + "/link").c_str()) != 0) ::abort();
        ready = true;
    }
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzz::ScratchDir& dir = PatchDir();
    dir.Write("checksum.orva", data, size);
    ORVABootChecksumVerify(dir.path().c_str());
    return 0;
}
