// Tokenising, trimming and the volume path grammar over arbitrary text.
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string>

#include "fuzz_log.h"
#include "olibc_list.h"
#include "olibc_string.h"
#include "olibc_volume.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first byte picks the separators; the rest is the text.
    static const char* const kSeparators[] = {" ", ",", " \t\n", ":/", ""};
    // An empty input has no byte to pick the separators, so it stops before reading data[0].
    if (size == 0) return 0;
    // The first byte modulo 5 picks the set: a first byte of 7 gives index 2, " \t\n"; index 4 is
    // the empty set.
    const char* separators = kSeparators[data[0] % 5];
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    // The text ends at its first NUL, so each call below sees the same string as text.
    text.erase(std::find(text.begin(), text.end(), '\0'), text.end());

    if (OLIBCSzList* list = OLIBCSzListAlloc(2)) {
        OLIBCStrTok(text.c_str(), separators, &list);
        OLIBCSzListFree(list);
    }
    {
        // The cursor walks a writable copy, so text is left unchanged for the calls that follow.
        std::string copy = text;
        char* cursor = copy.data();
        while (OLIBCStrNextToken(&cursor, separators) != nullptr) {
        }
    }
    {
        std::string copy = text;
        // dest holds the whole text plus its NUL: 5 bytes for a 4-byte text.
        std::string dest(copy.size() + 1, '\0');
        OLIBCStrTrimSpace(copy.data(), dest.data());
        OLIBCStrTrimSpace(copy.data(), nullptr);
    }
    OLIBCVolumePath volume;
    OLIBCVolumePathParse(text.c_str(), &volume);
    OLIBCVolumeRootPath root;
    OLIBCVolumeRootPathParse(text.c_str(), &root);
    return 0;
}
