// Verification of a boot image directory against its "checksum.orva" on the
// appliance: the CRC and size of every listed file come from the appliance's
// cksum tool through the temporary file "/tmp/cksum.tmp". The line format,
// the sample and the loop over the lines are shared (orva_checksum.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>

#include <cstdio>

#include "internal/scoped.h"
#include "internal/shared_dir.h"
#include "olibc_proc.h"
#include "orva_boot.h"

namespace {

constexpr const char* kTempFile = "/tmp/cksum.tmp";
constexpr const char* kCksum = "/usr/bin/cksum";

bool WriteAll(FILE* fp, const char* data, size_t len) {
    return std::fwrite(data, 1, len, fp) == len;
}

// Fills the temporary file with what cksum says about path: fixed texts for
// special files and links, the tool's output for everything else.
int WriteCksumTemp(void*, const char* path, const struct stat* st) {
    // Made anew in the shared "/tmp": nothing left at the name is written
    // through.
    orva::UniqueFd fd(orva::CreateSharedFile(kTempFile, O_WRONLY, 0644));
    if (!fd) return ORVA_CKSUM_SYSCALL;
    orva::UniqueFile tmp(::fdopen(fd.get(), "we"));
    if (!tmp) return ORVA_CKSUM_SYSCALL;
    fd.release();

    if (S_ISFIFO(st->st_mode) || S_ISCHR(st->st_mode) || S_ISBLK(st->st_mode)) {
        if (!WriteAll(tmp.get(), "0 0\n", 4) || tmp.close() != 0) return ORVA_CKSUM_SYSCALL;
        return ORVA_CKSUM_OK;
    }
    if (S_ISLNK(st->st_mode)) {
        char text[64];
        int len = std::snprintf(text, sizeof(text), "0 %ld\n", static_cast<long>(st->st_size));
        if (!WriteAll(tmp.get(), text, static_cast<size_t>(len)) || tmp.close() != 0)
            return ORVA_CKSUM_SYSCALL;
        return ORVA_CKSUM_OK;
    }

    FILE* out = OLIBCPopen(kCksum, "r", "-o", "3", path, static_cast<const char*>(nullptr));
    if (out == nullptr) return ORVA_CKSUM_SYSCALL;
    int status = -1;
    bool written = true;
    {
        orva::ScopeExit reap([&] { status = OLIBCPclose(out); });
        char buf[4096];
        size_t n;
        while (written && (n = std::fread(buf, 1, sizeof(buf), out)) > 0)
            written = WriteAll(tmp.get(), buf, n);
        if (written && tmp.close() != 0) written = false;
    }
    if (!written) return ORVA_CKSUM_WRITE;
    if (status != 0) return ORVA_CKSUM_SYSCALL;
    return ORVA_CKSUM_OK;
}

int CompareTemp(void*, const char* crc, const char* size) {
    return ORVABootChecksumCompareTemp(crc, size);
}

}  // namespace

int ORVABootChecksumCompareTemp(const char* crc, const char* size) {
    // Only the file root wrote counts.
    orva::UniqueFd fd(orva::OpenTrustedFile(kTempFile));
    if (!fd) return ORVA_CKSUM_OPEN;
    orva::UniqueFile fp(::fdopen(fd.get(), "re"));
    if (!fp) return ORVA_CKSUM_OPEN;
    fd.release();
    char line[ORVA_CKSUM_LINE_MAX + 1];
    if (crc == nullptr || size == nullptr || std::fgets(line, sizeof(line), fp.get()) == nullptr)
        return ORVA_CKSUM_MISMATCH;

    return ORVABootChecksumCompareFields(line, crc, size);
}

int ORVABootChecksumVerify(const char* dir) {
    const ORVAChecksumCrcCheck check{WriteCksumTemp, CompareTemp, nullptr};
    return ORVABootChecksumVerifyWith(dir, &check, nullptr);
}

int ORVABootVerifyPatch(const char* dir) {
    if (ORVABootChecksumVerify(dir) != ORVA_CKSUM_OK) {
        syslog(LOG_ERR, "%s(%d): fail to copy checksum file.", "ORVABootVerifyPatch", __LINE__);
        return -1;
    }
    return 0;
}
