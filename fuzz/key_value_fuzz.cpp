// Key/value, section and line readers over arbitrary file contents.
#include <cstdint>
#include <algorithm>
#include <cstring>

#include "fuzz_dir.h"
#include "olibc_file.h"
#include "olibc_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::ScratchDir dir;
    std::string file = dir.Write("settings.conf", data, size);

    // Buffers just as large as asked for, so that the sanitizer sees any
    // write past their end; the size is picked by the input's size, so that
    // each input costs a few reads of the file, not twenty.
    static const int32_t kBufSizes[] = {1, 2, 8, 64, 4096};
    const int32_t bufSize = kBufSizes[size % 5];
    for (const char* key : {"majorversion", "unique", "a", ""}) {
        char* buf = new char[bufSize];
        OLIBCFileGetKeyValue(file.c_str(), key, buf, bufSize, 0);
        delete[] buf;
    }
    if (OLIBCSzList* list = OLIBCSzListAlloc(4)) {
        OLIBCFileEnumSection(file.c_str(), &list);
        OLIBCSzListFree(list);
    }
    if (OLIBCSzList* list = OLIBCSzListAlloc(4)) {
        OLIBCFileReadLines(file.c_str(), &list);
        OLIBCSzListFree(list);
    }
    OLIBCFileCheckKeyValue(file.c_str(), "unique", "orva_x86_64", 0);
    if (size > 0) {
        std::string value(reinterpret_cast<const char*>(data), size);
        value.erase(std::find(value.begin(), value.end(), '\0'), value.end());
        OLIBCFileSetKeyValue(file.c_str(), "key", value.c_str(), nullptr);
    }
    return 0;
}
