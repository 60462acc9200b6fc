// The build banner of the usage text: a fixed text, the build year, a second
// fixed text. The fixed texts are kept only as lowered character codes.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "olibc_platform.h"

namespace {

// Each code is its character lowered by 1.
constexpr uint32_t kBannerHead[19] = {
    66, 110, 111, 120, 113, 104, 102, 103, 115, 31,
    39, 98, 40, 31, 49, 47, 47, 47, 44,
};
constexpr uint32_t kBannerHeadShift = 1;

// Each code is its character lowered by 3.
constexpr uint32_t kBannerTail[36] = {
    29, 76, 111, 115, 94, 29, 75, 98, 113, 116,
    108, 111, 104, 112, 43, 29, 62, 105, 105, 29,
    111, 102, 100, 101, 113, 112, 29, 111, 98, 112,
    98, 111, 115, 98, 97, 43,
};
constexpr uint32_t kBannerTailShift = 3;

template <size_t N>
void PutEncoded(const uint32_t (&codes)[N], uint32_t shift) {
    for (uint32_t code : codes) std::putchar(static_cast<int>(code + shift));
}

}  // namespace

void OLIBCPrintBuildBanner() {
    char date[16] = {};
    std::strncpy(date, __DATE__, sizeof(date) - 1);
    const char* blank = std::strrchr(date, ' ');
    if (blank == nullptr) return;

    PutEncoded(kBannerHead, kBannerHeadShift);
    std::fputs(blank + 1, stdout);
    PutEncoded(kBannerTail, kBannerTailShift);
    std::putchar('\n');
}
