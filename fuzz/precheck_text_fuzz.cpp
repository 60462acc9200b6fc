// A localized text of the precheck's strings file (which comes with the
// patch) formatted with its one argument, into buffers of several sizes.
#include <algorithm>
#include <cstdint>
#include <string>

#include "fuzz_log.h"
#include "updater_precheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    text.erase(std::find(text.begin(), text.end(), '\0'), text.end());
    for (size_t outSize : {size_t{1}, size_t{2}, size_t{16}, size_t{512}}) {
        std::string out(outSize, '\x7f');
        UPDTPrecheckFormatText(out.data(), outSize, text.c_str(), "pkg1, pkg2 %s %n");
        if (out.find('\0') == std::string::npos) __builtin_trap();  // always terminated
    }
    return 0;
}
