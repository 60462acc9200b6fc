// The checksum file "checksum.orva" of a boot image directory: the sample of
// one file, and the verification of a whole directory against its file.
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal/scoped.h"
#include "internal/shared_dir.h"
#include "olibc_error.h"
#include "olibc_proc.h"
#include "orva_boot.h"

namespace {

constexpr const char* kChecksumFile = "checksum.orva";
constexpr const char* kTempFile = "/tmp/cksum.tmp";
constexpr const char* kCksum = "/usr/bin/cksum";
constexpr const char* kTrailerWord = "Orvacksum";

constexpr size_t kNumberFieldMax = 15;
constexpr size_t kNameFieldMax = 255;
constexpr int kLineSize = 512;  // lines of at most 511 characters
constexpr int kPathSize = 256;  // joined paths are cut to 255 characters

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool EndsField(char c) { return c == '\0' || c == '\n' || IsBlank(c); }

// Takes the next field of at most max characters after any spaces or tabs.
// A longer field is cut there and its remainder is the next field.
bool NextField(const char*& p, size_t max, std::string* field) {
    while (IsBlank(*p)) ++p;
    field->clear();
    while (!EndsField(*p) && field->size() < max) *field += *p++;
    return !field->empty();
}

int64_t ToNumber(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }

struct DataLine {
    std::string crc;
    std::string size;
    std::string name;
    std::string position;
    std::string sum;
};

bool ParseDataLine(const char* line, DataLine* out) {
    const char* p = line;
    return NextField(p, kNumberFieldMax, &out->crc) && NextField(p, kNumberFieldMax, &out->size) &&
           NextField(p, kNameFieldMax, &out->name) &&
           NextField(p, kNumberFieldMax, &out->position) &&
           NextField(p, kNumberFieldMax, &out->sum);
}

// Running sums over the data lines, compared with the trailer. A sum that
// does not fit in 64 bits cannot match any trailer.
struct Totals {
    int64_t size = 0;
    int64_t position = 0;
    int64_t sum = 0;
    bool overflow = false;

    void Add(int64_t* total, int64_t value) {
        if (__builtin_add_overflow(*total, value, total)) overflow = true;
    }
};

// text follows the "#" of a trailer line.
bool TrailerMatches(const char* text, const Totals& totals) {
    const char* p = text;
    std::string word, size, position, sum;
    if (!NextField(p, kNumberFieldMax, &word) || word != kTrailerWord) return false;
    if (!NextField(p, kNumberFieldMax, &size) || !NextField(p, kNumberFieldMax, &position) ||
        !NextField(p, kNumberFieldMax, &sum)) {
        return false;
    }
    return !totals.overflow && ToNumber(size) == totals.size &&
           ToNumber(position) == totals.position && ToNumber(sum) == totals.sum;
}

bool WriteAll(FILE* fp, const char* data, size_t len) {
    return std::fwrite(data, 1, len, fp) == len;
}

// Fills the temporary file with what cksum says about path: fixed texts for
// special files and links, the tool's output for everything else.
int WriteCksumTemp(const char* path, const struct stat& st) {
    // Made anew in the shared "/tmp": nothing left at the name is written
    // through.
    orva::UniqueFd fd(orva::CreateSharedFile(kTempFile, O_WRONLY, 0644));
    if (!fd) return ORVA_CKSUM_SYSCALL;
    orva::UniqueFile tmp(::fdopen(fd.get(), "we"));
    if (!tmp) return ORVA_CKSUM_SYSCALL;
    fd.release();

    if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
        if (!WriteAll(tmp.get(), "0 0\n", 4) || tmp.close() != 0) return ORVA_CKSUM_SYSCALL;
        return ORVA_CKSUM_OK;
    }
    if (S_ISLNK(st.st_mode)) {
        char text[64];
        int len = std::snprintf(text, sizeof(text), "0 %ld\n", static_cast<long>(st.st_size));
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

int Sample(const char* path, int64_t* position, int64_t* sum, int64_t* size, bool randomAllowed) {
    struct stat st {};
    if (path == nullptr || ::lstat(path, &st) != 0) return ORVA_CKSUM_STAT;

    auto fixed = [&](int64_t offset, int64_t value) {
        *size = 0;
        *position = offset;
        *sum = value;
        return ORVA_CKSUM_OK;
    };
    if (S_ISBLK(st.st_mode)) return fixed(117, 2552);
    if (S_ISCHR(st.st_mode)) return fixed(130, 1814);
    if (S_ISFIFO(st.st_mode)) return fixed(51, 1824);
    if (st.st_size == 0) return fixed(0, 2767);

    const int64_t fileSize = st.st_size;
    int64_t offset =
        (*position < 0 && randomAllowed) ? ::random() % fileSize : *position - fileSize;
    if (offset < 0) return ORVA_CKSUM_POSITION;

    if (S_ISLNK(st.st_mode)) {
        *size = fileSize;
        *position = offset;
        *sum = offset;
        return ORVA_CKSUM_OK;
    }

    orva::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) return ORVA_CKSUM_OPEN;
    // The four bytes stay inside the file where it is long enough.
    if (offset >= fileSize - 3)
        offset = offset > 3 ? offset - 4 : (fileSize < 4 ? 0 : fileSize - 4);
    if (::lseek(fd.get(), offset, SEEK_SET) < 0) return ORVA_CKSUM_SEEK;

    unsigned char bytes[4] = {};
    const size_t want = fileSize < 4 ? static_cast<size_t>(fileSize) : 4;
    size_t got = 0;
    while (got < want) {
        ssize_t n = ::read(fd.get(), bytes + got, want - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    fd.reset();
    if (got < want) return ORVA_CKSUM_SHORT_READ;

    *size = fileSize;
    *position = offset;
    *sum = bytes[0] + bytes[1] + bytes[2] + bytes[3];
    return ORVA_CKSUM_OK;
}

int VerifyDataLine(const char* dir, const DataLine& line, Totals* totals) {
    char path[kPathSize];
    std::snprintf(path, sizeof(path), "%s/%s", dir, line.name.c_str());

    struct stat st {};
    if (::lstat(path, &st) != 0) return ORVA_CKSUM_STAT;
    if (int rc = WriteCksumTemp(path, st); rc != ORVA_CKSUM_OK) return rc;

    int64_t position = ToNumber(line.position);
    totals->Add(&totals->position, position);
    // A key read from the file never asks for a random offset: a negative
    // one is smaller than any size.
    int64_t sum = 0, size = 0;
    if (int rc = Sample(path, &position, &sum, &size, false); rc != ORVA_CKSUM_OK) return rc;
    if (sum != ToNumber(line.sum) || size != ToNumber(line.size)) return ORVA_CKSUM_MISMATCH;
    totals->Add(&totals->sum, sum);

    if (int rc = ORVABootChecksumCompareTemp(line.crc.c_str(), line.size.c_str());
        rc != ORVA_CKSUM_OK) {
        return rc;
    }
    totals->Add(&totals->size, size);
    return ORVA_CKSUM_OK;
}

}  // namespace

int ORVABootChecksumSample(const char* path, int64_t* position, int64_t* sum, int64_t* size) {
    if (position == nullptr || sum == nullptr || size == nullptr) return ORVA_CKSUM_STAT;
    return Sample(path, position, sum, size, true);
}

int ORVABootChecksumCompareTemp(const char* crc, const char* size) {
    // Only the file root wrote counts.
    orva::UniqueFd fd(orva::OpenTrustedFile(kTempFile));
    if (!fd) return ORVA_CKSUM_OPEN;
    orva::UniqueFile fp(::fdopen(fd.get(), "re"));
    if (!fp) return ORVA_CKSUM_OPEN;
    fd.release();
    char line[kLineSize];
    if (crc == nullptr || size == nullptr || std::fgets(line, sizeof(line), fp.get()) == nullptr)
        return ORVA_CKSUM_MISMATCH;

    const char* p = line;
    std::string field;
    if (!NextField(p, kNumberFieldMax, &field) || field != crc) return ORVA_CKSUM_MISMATCH;
    if (!NextField(p, kNumberFieldMax, &field) || field != size) return ORVA_CKSUM_MISMATCH;
    return ORVA_CKSUM_OK;
}

int ORVABootChecksumVerify(const char* dir) {
    if (dir == nullptr || *dir == '\0') return ORVA_CKSUM_NO_DIR;

    char path[kPathSize];
    std::snprintf(path, sizeof(path), "%s/%s", dir, kChecksumFile);
    orva::UniqueFile fp(std::fopen(path, "re"));
    if (!fp) return ORVA_CKSUM_OPEN;

    Totals totals;
    bool verified = false;
    char line[kLineSize];
    for (;;) {
        if (std::fgets(line, sizeof(line), fp.get()) == nullptr) {
            // A read error leaves the rest of the file unchecked.
            return verified && !std::ferror(fp.get()) ? ORVA_CKSUM_OK : ORVA_CKSUM_MISMATCH;
        }
        if (line[0] == '\n' || line[0] == '\0') return ORVA_CKSUM_MISMATCH;
        if (line[0] == '#')
            return verified && TrailerMatches(line + 1, totals) ? ORVA_CKSUM_OK
                                                                : ORVA_CKSUM_MISMATCH;

        DataLine data;
        if (!ParseDataLine(line, &data)) return ORVA_CKSUM_MISMATCH;
        if (int rc = VerifyDataLine(dir, data, &totals); rc != ORVA_CKSUM_OK) return rc;
        if (std::feof(fp.get())) return ORVA_CKSUM_OK;
        verified = true;
    }
}

int ORVABootVerifyPatch(const char* dir) {
    if (ORVABootChecksumVerify(dir) != ORVA_CKSUM_OK) {
        syslog(LOG_ERR, "%s(%d): fail to copy checksum file.", "ORVABootVerifyPatch", __LINE__);
        return -1;
    }
    return 0;
}
