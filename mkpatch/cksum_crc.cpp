// cksum's CRC. A table-driven byte at a time is several times slower than
// SHA-256 with the processor's instructions; slicing-by-8 (one step takes
// eight bytes through eight tables) is about as fast as SHA-256, and on a
// processor with carry-less multiplication (PCLMULQDQ) the data is folded
// 64 bytes at a step, about ten times faster again.
#include "cksum_crc.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace mkpatch {
namespace {

constexpr uint32_t kPolynomial = 0x04C11DB7u;

using Tables = std::array<std::array<uint32_t, 256>, 8>;

// tables[0][i]: the register after the byte i from 0; tables[k][i]: the
// same followed by k zero bytes.
const Tables& CrcTables() {
    static const Tables tables = [] {
        Tables t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i << 24;
            for (int bit = 0; bit < 8; ++bit) c = (c & 0x80000000u) ? (c << 1) ^ kPolynomial : c << 1;
            t[0][i] = c;
        }
        for (size_t k = 1; k < t.size(); ++k)
            for (uint32_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 24];
        return t;
    }();
    return tables;
}

uint32_t Byte(const Tables& t, uint32_t c, unsigned char byte) { return (c << 8) ^ t[0][((c >> 24) ^ byte) & 0xFF]; }

// a * b modulo the polynomial (bit 31 is the coefficient of x^31).
uint32_t MultiplyModulo(uint32_t a, uint32_t b) {
    uint32_t product = 0;
    for (int bit = 31; bit >= 0; --bit) {
        product = (product & 0x80000000u) ? (product << 1) ^ kPolynomial : product << 1;
        if ((b >> bit) & 1u) product ^= a;
    }
    return product;
}

// x^(8 * bytes) modulo the polynomial.
uint32_t PowerOfBytes(uint64_t bytes) {
    uint32_t result = 1, square = 1u << 8;  // x^0, x^8
    for (; bytes != 0; bytes >>= 1) {
        if (bytes & 1u) result = MultiplyModulo(result, square);
        square = MultiplyModulo(square, square);
    }
    return result;
}

#if defined(__x86_64__)

// Folding: a 128-bit block, its bytes reversed so that bit i of the
// integer is the coefficient of x^i, stands for its part of the message
// polynomial M. For A ≡ the message so far (mod P) and the next block B,
// A·x^128 + B ≡ H·(x^192 mod P) + L·(x^128 mod P) + B, with H and L A's
// halves: two carry-less products of 64 by 32 bits. Four blocks are folded
// side by side (by x^512), then into one, and the 128 bits left are taken
// through the tables: the register after them is A·x^32 mod P, the
// register of the message so far.
struct FoldConstants {
    uint64_t x576, x512, x192, x128;  // x^k mod P
};

#define MKPATCH_FOLD_TARGET __attribute__((target("pclmul,ssse3")))

MKPATCH_FOLD_TARGET inline __m128i Reversed() {
    return _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
}

MKPATCH_FOLD_TARGET inline __m128i Load(const unsigned char* at) {
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)), Reversed());
}

// a·x^k mod P, by: the high half times by's high half, the low half times
// its low half.
MKPATCH_FOLD_TARGET inline __m128i Fold(__m128i a, __m128i by) {
    return _mm_xor_si128(_mm_clmulepi64_si128(a, by, 0x11), _mm_clmulepi64_si128(a, by, 0x00));
}

MKPATCH_FOLD_TARGET uint32_t CrcUpdateFolded(uint32_t crc, const unsigned char* data, size_t size,
                                             const FoldConstants& k) {
    // The register so far goes into the first four bytes: c·x^(8n) is the
    // same as c added to the message's top 32 bits.
    __m128i x0 = _mm_xor_si128(Load(data), _mm_set_epi32(static_cast<int>(crc), 0, 0, 0));
    __m128i x1 = Load(data + 16), x2 = Load(data + 32), x3 = Load(data + 48);
    data += 64;
    size -= 64;
    const __m128i by512 = _mm_set_epi64x(static_cast<long long>(k.x576), static_cast<long long>(k.x512));
    for (; size >= 64; data += 64, size -= 64) {
        x0 = _mm_xor_si128(Fold(x0, by512), Load(data));
        x1 = _mm_xor_si128(Fold(x1, by512), Load(data + 16));
        x2 = _mm_xor_si128(Fold(x2, by512), Load(data + 32));
        x3 = _mm_xor_si128(Fold(x3, by512), Load(data + 48));
    }
    const __m128i by128 = _mm_set_epi64x(static_cast<long long>(k.x192), static_cast<long long>(k.x128));
    __m128i a = _mm_xor_si128(Fold(x0, by128), x1);
    a = _mm_xor_si128(Fold(a, by128), x2);
    a = _mm_xor_si128(Fold(a, by128), x3);
    for (; size >= 16; data += 16, size -= 16) a = _mm_xor_si128(Fold(a, by128), Load(data));
    unsigned char rest[16];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(rest), _mm_shuffle_epi8(a, Reversed()));
    return CrcUpdatePortable(CrcUpdatePortable(0, rest, sizeof(rest)), data, size);
}

#undef MKPATCH_FOLD_TARGET

bool CanFold() {
    static const bool can = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
    return can;
}

#endif

}  // namespace

uint32_t CrcUpdate(uint32_t crc, const unsigned char* data, size_t size) {
#if defined(__x86_64__)
    if (size >= 64 && CanFold()) {
        static const FoldConstants k = {PowerOfBytes(72), PowerOfBytes(64), PowerOfBytes(24), PowerOfBytes(16)};
        return CrcUpdateFolded(crc, data, size, k);
    }
#endif
    return CrcUpdatePortable(crc, data, size);
}

bool CrcIsFolded() {
#if defined(__x86_64__)
    return CanFold();
#else
    return false;
#endif
}

uint32_t CrcUpdatePortable(uint32_t crc, const unsigned char* data, size_t size) {
    const Tables& t = CrcTables();
    uint32_t c = crc;
    for (; size >= 8; data += 8, size -= 8) {
        const uint32_t high = c ^ (static_cast<uint32_t>(data[0]) << 24 | static_cast<uint32_t>(data[1]) << 16 |
                                   static_cast<uint32_t>(data[2]) << 8 | data[3]);
        c = t[7][high >> 24] ^ t[6][(high >> 16) & 0xFF] ^ t[5][(high >> 8) & 0xFF] ^ t[4][high & 0xFF] ^
            t[3][data[4]] ^ t[2][data[5]] ^ t[1][data[6]] ^ t[0][data[7]];
    }
    for (; size > 0; ++data, --size) c = Byte(t, c, *data);
    return c;
}

uint32_t CrcJoin(uint32_t a, uint32_t b, uint64_t bBytes) {
    // The register is linear: a's part is shifted past b's bytes.
    return MultiplyModulo(a, PowerOfBytes(bBytes)) ^ b;
}

uint32_t CksumFinish(uint32_t crc, uint64_t length) {
    const Tables& t = CrcTables();
    for (; length != 0; length >>= 8) crc = Byte(t, crc, static_cast<unsigned char>(length & 0xFF));
    return ~crc;
}

}  // namespace mkpatch
