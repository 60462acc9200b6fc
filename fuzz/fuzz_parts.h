// Inputs of targets that read several files or outputs at once: the parts
// of the input, separated by NUL bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace fuzz {

// Splits data at its first count - 1 NUL bytes: at least one part, at most
// count (the last one takes the rest, NULs included).
inline std::vector<std::string> SplitParts(const uint8_t* data, size_t size, size_t count) {
    std::vector<std::string> parts;
    const char* p = reinterpret_cast<const char*>(data);
    const char* end = p + size;
    while (parts.size() + 1 < count) {
        const char* nul = static_cast<const char*>(std::memchr(p, '\0', static_cast<size_t>(end - p)));
        if (nul == nullptr) break;
        parts.emplace_back(p, nul);
        p = nul + 1;
    }
    parts.emplace_back(p, end);
    return parts;
}

}  // namespace fuzz
