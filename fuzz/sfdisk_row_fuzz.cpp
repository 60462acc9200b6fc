// What the partition tool prints for one partition ("sfdisk -l -uS -N<n>"),
// read as the space check reads it: the first line, five fields.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "updater_partition_row.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;  // fmemopen refuses an empty buffer
    FILE* stream = ::fmemopen(const_cast<uint8_t*>(data), size, "r");
    if (stream == nullptr) return 0;
    uint64_t start = 0;
    uint64_t type = 0;
    const int64_t sectors = UPDTPartitionRowRead(stream, &start, &type);
    std::fclose(stream);

    // A row that was read gives back its size field: compare with a plain
    // reading of the same line.
    if (sectors != -1) {
        std::string line(reinterpret_cast<const char*>(data), size);
        line = line.substr(0, std::min(line.find('\n'), size_t{255}));
        line.erase(std::min(line.find('\0'), line.size()));
        char device[256], end[256], id[256];
        unsigned long long s = 0;
        long long n = 0;
        if (std::sscanf(line.c_str(), "%255s %llu %255s %lld %255s", device, &s, end, &n, id) == 5 &&
            std::strspn(line.c_str(), " \t") == 0 && line.find_first_of("\v\f\r") == std::string::npos) {
            if (n != sectors) __builtin_trap();
        }
    }
    return 0;
}
