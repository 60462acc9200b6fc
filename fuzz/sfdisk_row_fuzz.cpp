// What the partition tool prints for one partition ("sfdisk -l -uS -N<n>"),
// read as the space check reads it: the first line, five fields.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_log.h"
#include "updater_partition_row.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;  // fmemopen refuses an empty buffer
    FILE* stream = ::fmemopen(const_cast<uint8_t*>(data), size, "r");
    if (stream == nullptr) return 0;
    uint64_t start = 0;
    uint64_t type = 0;
    const int64_t sectors = UPDTPartitionRowRead(stream, &start, &type);
    std::fclose(stream);

    // A row that was read gives back its fourth field: compare with a plain
    // split of the same line (as far as one read of 255 bytes takes it).
    if (sectors != -1) {
        std::string line(reinterpret_cast<const char*>(data), size);
        line = line.substr(0, std::min(line.find('\n'), size_t{255}));
        line.erase(std::min(line.find('\0'), line.size()));
        std::vector<std::string> fields;
        for (size_t pos = 0; (pos = line.find_first_not_of(" \t", pos)) != std::string::npos;) {
            const size_t end = std::min(line.find_first_of(" \t", pos), line.size());
            fields.push_back(line.substr(pos, end - pos));
            pos = end;
        }
        if (fields.size() < 5 || std::strtoll(fields[3].c_str(), nullptr, 10) != sectors)
            __builtin_trap();
    }
    return 0;
}
