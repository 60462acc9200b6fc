// Owners for the raw resources the library and the program hand around:
// every descriptor, stream, directory handle and heap block is closed or
// freed by its owner on every path out of a function.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <unistd.h>
#include <utility>

namespace orva {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

class UniqueFile {
public:
    UniqueFile() = default;
    explicit UniqueFile(FILE* fp) : fp_(fp) {}
    ~UniqueFile() { reset(); }
    UniqueFile(UniqueFile&& other) noexcept : fp_(other.release()) {}
    UniqueFile& operator=(UniqueFile&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFile(const UniqueFile&) = delete;
    UniqueFile& operator=(const UniqueFile&) = delete;

    FILE* get() const { return fp_; }
    explicit operator bool() const { return fp_ != nullptr; }
    FILE* release() { return std::exchange(fp_, nullptr); }
    void reset(FILE* fp = nullptr) {
        if (fp_) ::fclose(fp_);
        fp_ = fp;
    }
    // Closes now and reports the result of fclose (0 or EOF).
    int close() {
        FILE* fp = release();
        return fp ? ::fclose(fp) : 0;
    }

private:
    FILE* fp_ = nullptr;
};

class UniqueDir {
public:
    UniqueDir() = default;
    explicit UniqueDir(DIR* dir) : dir_(dir) {}
    ~UniqueDir() {
        if (dir_) ::closedir(dir_);
    }
    UniqueDir(const UniqueDir&) = delete;
    UniqueDir& operator=(const UniqueDir&) = delete;

    DIR* get() const { return dir_; }
    explicit operator bool() const { return dir_ != nullptr; }

private:
    DIR* dir_ = nullptr;
};

// A block from malloc/strdup/getline, freed with free().
template <typename T>
class UniqueMalloc {
public:
    UniqueMalloc() = default;
    explicit UniqueMalloc(T* p) : p_(p) {}
    ~UniqueMalloc() { std::free(p_); }
    UniqueMalloc(const UniqueMalloc&) = delete;
    UniqueMalloc& operator=(const UniqueMalloc&) = delete;

    T* get() const { return p_; }
    T** addr() { return &p_; }
    explicit operator bool() const { return p_ != nullptr; }
    T* release() { return std::exchange(p_, nullptr); }
    void reset(T* p = nullptr) {
        std::free(p_);
        p_ = p;
    }

private:
    T* p_ = nullptr;
};

// Runs a callable when the scope ends, unless dismissed.
template <typename F>
class ScopeExit {
public:
    explicit ScopeExit(F f) : f_(std::move(f)) {}
    ~ScopeExit() {
        if (active_) f_();
    }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;
    void dismiss() { active_ = false; }

private:
    F f_;
    bool active_ = true;
};

}  // namespace orva
