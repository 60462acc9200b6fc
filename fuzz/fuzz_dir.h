// A scratch directory for fuzz targets that read files by path. Including
// the tests' temporary-directory helper puts the whole run, from before
// main, in a mount namespace whose /tmp takes writes privately, so what the
// code under test writes there (e.g. "/tmp/cksum.tmp") never reaches the
// host.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz_log.h"
#include "support/temp_dir.h"

namespace fuzz {

class ScratchDir {
public:
    const std::string& path() const { return dir_.path(); }
    std::string Write(const char* name, const uint8_t* data, size_t size) const {
        std::string file = dir_ / name;
        FILE* fp = std::fopen(file.c_str(), "we");
        if (fp == nullptr) ::abort();
        if (size != 0 && std::fwrite(data, 1, size, fp) != size) ::abort();
        std::fclose(fp);
        return file;
    }

private:
    orva::test::TempDir dir_;
};

}  // namespace fuzz
