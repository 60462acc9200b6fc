// A scratch directory in memory for fuzz targets that read files by path.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace fuzz {

class ScratchDir {
public:
    ScratchDir() {
        char pattern[] = "/dev/shm/updater-fuzz.XXXXXX";
        if (::mkdtemp(pattern) == nullptr) ::abort();
        path_ = pattern;
    }
    ~ScratchDir() {
        std::string cmd = "rm -rf -- '" + path_ + "'";
        if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "cannot remove %s\n", path_.c_str());
    }
    const std::string& path() const { return path_; }
    std::string Write(const char* name, const uint8_t* data, size_t size) const {
        std::string file = path_ + "/" + name;
        FILE* fp = std::fopen(file.c_str(), "we");
        if (fp == nullptr) ::abort();
        if (size != 0 && std::fwrite(data, 1, size, fp) != size) ::abort();
        std::fclose(fp);
        return file;
    }

private:
    std::string path_;
};

}  // namespace fuzz
