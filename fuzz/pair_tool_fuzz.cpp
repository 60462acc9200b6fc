// What the failover pair's control tool prints, read as the pair pre-hook
// reads it: the status and the partner's name as the first word, the
// partner's replication address as the first line. The three outputs are
// the input's parts, separated by NUL bytes.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "fuzz_log.h"
#include "fuzz_parts.h"
#include "updater_pair_tool.h"

namespace {

FILE* Stream(std::string& text) {
    if (text.empty()) return ::fopen("/dev/null", "re");
    return ::fmemopen(text.data(), text.size(), "r");
}

template <size_t N>
void ReadWord(std::string text) {
    char buf[N];
    std::memset(buf, 0x7f, sizeof(buf));
    FILE* stream = Stream(text);
    if (stream == nullptr) return;
    const bool ok = UPDTPairToolReadWord(stream, buf, N);
    std::fclose(stream);
    if (!ok) return;
    const size_t len = ::strnlen(buf, N);
    if (len == N) __builtin_trap();  // always terminated
    for (size_t i = 0; i < len; ++i)
        if (std::strchr(" \t\n\v\f\r", buf[i]) != nullptr) __builtin_trap();
}

void ReadLine(std::string text) {
    char buf[1024];
    std::memset(buf, 0x7f, sizeof(buf));
    FILE* stream = Stream(text);
    if (stream == nullptr) return;
    const bool ok = UPDTPairToolReadLine(stream, buf, sizeof(buf));
    std::fclose(stream);
    if (!ok) return;
    if (::strnlen(buf, sizeof(buf)) == sizeof(buf)) __builtin_trap();
    if (std::strchr(buf, '\n') != nullptr) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<std::string> parts = fuzz::SplitParts(data, size, 3);
    ReadWord<64>(parts[0]);
    ReadWord<1024>(parts.size() > 1 ? parts[1] : parts[0]);
    ReadLine(parts.size() > 2 ? parts[2] : parts[0]);
    return 0;
}
