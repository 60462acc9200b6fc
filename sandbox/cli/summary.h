// The summary printed after a run: the exit code and its meaning, the second
// boot partition's files before and after, the files staged on the volume,
// and where the full logs were written.
#pragma once

#include <cstdio>
#include <cstdint>
#include <string>
#include <vector>

#include "sandbox/appliance.h"

namespace cli {

struct FileFacts {
    std::string name;
    long long size = 0;
    uint32_t crc = 0;  // the POSIX cksum CRC, as in "checksum.orva"
    bool operator==(const FileFacts&) const = default;
};

uint32_t PosixCrc(const std::string& data);

// The files at the top of boot partition n; on failure, error says why.
std::vector<FileFacts> BootFiles(sandbox::Appliance& a, int n, std::string* error);

// Entries at the top of volume (name, size, "dir" for folders with their
// file count), leaving out "lost+found" and the names in skip.
std::vector<std::string> VolumeEntries(sandbox::Appliance& a, const std::string& volume,
                                       const std::vector<std::string>& skip);

// Prints the before/after table of the boot partition's files.
void PrintBootTable(FILE* out, const std::vector<FileFacts>& before, const std::vector<FileFacts>& after);

// The appliance's whole system log, one record a line.
std::string SystemLogText(sandbox::Appliance& a);

}  // namespace cli
