// The CRC that the appliance's "cksum -o 3" prints (the POSIX cksum CRC:
// polynomial 0x04C11DB7, most significant bit first, the length appended,
// the result complemented), computed many bytes at a step, and in pieces
// that are joined afterwards: a file's chunks can be taken by different
// threads as they are read.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mkpatch {

// The CRC register after data, from crc (0 for a fresh start): the value
// before the length is appended and the result complemented. Folded with
// carry-less multiplication where the processor has it.
uint32_t CrcUpdate(uint32_t crc, const unsigned char* data, size_t size);
// Whether CrcUpdate folds (the processor has carry-less multiplication).
bool CrcIsFolded();
// The same by slicing-by-8 alone, on any processor.
uint32_t CrcUpdatePortable(uint32_t crc, const unsigned char* data, size_t size);

// The register of a and b one after the other, from the register of a
// (begun at 0 or anywhere) and that of b begun at 0, b being bBytes long.
uint32_t CrcJoin(uint32_t a, uint32_t b, uint64_t bBytes);

// What cksum prints for content of length bytes whose register is crc.
uint32_t CksumFinish(uint32_t crc, uint64_t length);

}  // namespace mkpatch
