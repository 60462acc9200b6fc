// The checksum file "checksum.orva": line format, the four-byte sample of
// one file, the cksum CRC, and the verification loop over a directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal/scoped.h"
#include "orva_checksum.h"

namespace {

// Sizes both the path of the checksum file in ORVABootChecksumVerifyWith and the cut of each
// joined data-line path in VerifyDataLine.
constexpr int kPathSize = 256;  // joined paths are cut to 255 characters

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
// A carriage return does not end a field, so the last field of a CRLF line keeps its "\r".
bool EndsField(char c) { return c == '\0' || c == '\n' || IsBlank(c); }

// Takes the next field of at most max characters after any spaces or tabs
// into out (max + 1 bytes). A longer field is cut there and its remainder
// is the next field.
bool NextField(const char*& p, size_t max, char* out) {
    while (IsBlank(*p)) ++p;
    // A line feed is never skipped, so once a line's fields are used up every later call takes
    // nothing and returns false.
    size_t n = 0;
    while (!EndsField(*p) && n < max) out[n++] = *p++;
    out[n] = '\0';
    // false when nothing was taken: end of text, a line feed, or max of 0.
    return n > 0;
}

// Running sums over the data lines, compared with the trailer. A sum that
// does not fit in 64 bits cannot match any trailer.
struct Totals {
    // Each total is a plain sum over the data lines: the sizes, the position keys as written in
    // the file, and the sample sums.
    int64_t size = 0;
    int64_t position = 0;
    int64_t sum = 0;
    bool overflow = false;

    void Add(int64_t* total, int64_t value) {
        // The builtin still stores the wrapped sum, so the flag is what marks the totals as
        // unusable; it is never cleared.
        if (__builtin_add_overflow(*total, value, total)) overflow = true;
    }
};

// *position is a key, not an offset: the offset read is key minus file size, or a random offset in
// 0..size-1 when the key is negative and randomAllowed is set. Example: a 1000-byte file with key
// 1300 is sampled at offset 300. On success *position holds the offset actually read, *size the
// lstat size and *sum the added byte values.
int Sample(int dirfd, const char* name, int64_t* position, int64_t* sum, int64_t* size,
           bool randomAllowed) {
    struct stat st {};
    if (name == nullptr || ::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return ORVA_CKSUM_STAT;

    auto fixed = [&](int64_t offset, int64_t value) {
        *size = 0;
        *position = offset;
        *sum = value;
        return ORVA_CKSUM_OK;
    };
    // Device nodes, FIFOs and empty files are never opened: they get a fixed position and sum with
    // size 0.
    if (S_ISBLK(st.st_mode)) return fixed(117, 2552);
    if (S_ISCHR(st.st_mode)) return fixed(130, 1814);
    if (S_ISFIFO(st.st_mode)) return fixed(51, 1824);
    if (st.st_size == 0) return fixed(0, 2767);

    const int64_t fileSize = st.st_size;
    int64_t offset =
        (*position < 0 && randomAllowed) ? ::random() % fileSize : *position - fileSize;
    // Example: key 800 on a 1000-byte file gives offset -200. A negative key without randomAllowed
    // lands here too.
    if (offset < 0) return ORVA_CKSUM_POSITION;

    // A symbolic link is not followed: its lstat size is its size, and its offset stands as both
    // position and sum.
    if (S_ISLNK(st.st_mode)) {
        *size = fileSize;
        *position = offset;
        *sum = offset;
        return ORVA_CKSUM_OK;
    }

    orva::UniqueFd fd(::openat(dirfd, name, O_RDONLY | O_CLOEXEC));
    if (!fd) return ORVA_CKSUM_OPEN;
    // The four bytes stay inside the file where it is long enough.
    if (offset >= fileSize - 3)
        offset = offset > 3 ? offset - 4 : (fileSize < 4 ? 0 : fileSize - 4);
    if (::lseek(fd.get(), offset, SEEK_SET) < 0) return ORVA_CKSUM_SEEK;

    unsigned char bytes[4] = {};
    // A file under 4 bytes is summed over all its bytes; the unused bytes stay 0.
    const size_t want = fileSize < 4 ? static_cast<size_t>(fileSize) : 4;
    size_t got = 0;
    while (got < want) {
        ssize_t n = ::read(fd.get(), bytes + got, want - got);
        // An interrupted read is retried; end of file stops the loop and leaves got short.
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

const std::array<uint32_t, 256>& CrcTable() {
    // MSB-first table of the CRC-32 polynomial 0x04C11DB7, as POSIX cksum uses; built once, on the
    // first call.
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i << 24;
            for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
            t[i] = c;
        }
        return t;
    }();
    return table;
}

void Fail(ORVAChecksumFailure* failure, const char* reason) {
    // Only the pointer is kept, so reasons must be string literals or otherwise outlive the
    // failure record.
    if (failure != nullptr) failure->reason = reason;
}

// The checks run in this order: lstat, CRC computed, position key, sample, size, sample sum, CRC
// compared. The first failing check sets the reason and return code. The sum and size totals grow
// only once their checks have passed.
int VerifyDataLine(const char* dir, const ORVAChecksumLine& line, const ORVAChecksumCrcCheck& check,
                   Totals* totals, ORVAChecksumFailure* failure) {
    // The joined path is cut to 255 characters.
    std::string joined = std::string(dir) + "/" + line.name;
    if (joined.size() >= kPathSize) joined.resize(kPathSize - 1);
    const char* path = joined.c_str();

    struct stat st {};
    if (::lstat(path, &st) != 0) {
        Fail(failure, "the file is missing or cannot be examined");
        return ORVA_CKSUM_STAT;
    }
    if (int rc = check.run(check.ctx, path, &st); rc != ORVA_CKSUM_OK) {
        Fail(failure, "its checksum cannot be computed");
        return rc;
    }

    int64_t position = ORVABootChecksumNumber(line.position);
    // Added before Sample overwrites position with the offset, so the trailer's position total
    // matches the keys as written.
    totals->Add(&totals->position, position);
    // A key read from the file never asks for a random offset: a negative
    // one is smaller than any size.
    int64_t sum = 0, size = 0;
    if (int rc = Sample(AT_FDCWD, path, &position, &sum, &size, false); rc != ORVA_CKSUM_OK) {
        Fail(failure, rc == ORVA_CKSUM_POSITION ? "the position key is smaller than the file size"
                                                : "the sample cannot be read");
        return rc;
    }
    // Compared with the size field of the line, which is cksum's byte count.
    if (size != ORVABootChecksumNumber(line.size)) {
        Fail(failure, "the size differs");
        return ORVA_CKSUM_MISMATCH;
    }
    if (sum != ORVABootChecksumNumber(line.sum)) {
        Fail(failure, "the sample sum differs");
        return ORVA_CKSUM_MISMATCH;
    }
    totals->Add(&totals->sum, sum);

    // check.run already produced the "crc size" text for this path; only the comparison with the
    // line's fields happens here.
    if (int rc = check.compare(check.ctx, line.crc, line.size); rc != ORVA_CKSUM_OK) {
        Fail(failure, "the CRC differs");
        return rc;
    }
    totals->Add(&totals->size, size);
    return ORVA_CKSUM_OK;
}

// The in-process CRC check: the "crc size" text is computed at run and
// compared at compare.
struct LocalCheck {
    // Holds the "crc size\n" text of the last file run, as ORVABootChecksumFieldsAt writes it.
    char fields[64];
};

int LocalRun(void* ctx, const char* path, const struct stat* st) {
    auto* check = static_cast<LocalCheck*>(ctx);
    return ORVABootChecksumFieldsAt(AT_FDCWD, path, st, check->fields, sizeof(check->fields));
}

int LocalCompare(void* ctx, const char* crc, const char* size) {
    return ORVABootChecksumCompareFields(static_cast<LocalCheck*>(ctx)->fields, crc, size);
}

}  // namespace

// Fields in order: crc, size, name, position key, sample sum. Text after the fifth is ignored, and
// a name cannot hold a space or tab. A field over its maximum is cut, and its rest becomes the
// next field.
bool ORVABootChecksumParseLine(const char* text, ORVAChecksumLine* line) {
    if (text == nullptr || line == nullptr) return false;
    const char* p = text;
    return NextField(p, ORVA_CKSUM_NUMBER_MAX, line->crc) &&
           NextField(p, ORVA_CKSUM_NUMBER_MAX, line->size) &&
           NextField(p, ORVA_CKSUM_NAME_MAX, line->name) &&
           NextField(p, ORVA_CKSUM_NUMBER_MAX, line->position) &&
           NextField(p, ORVA_CKSUM_NUMBER_MAX, line->sum);
}

// text starts after the '#'. The trailer word must match exactly, then come the size, position and
// sum totals.
bool ORVABootChecksumParseTrailer(const char* text, int64_t* size, int64_t* position, int64_t* sum) {
    if (text == nullptr) return false;
    const char* p = text;
    char word[ORVA_CKSUM_NUMBER_MAX + 1], a[ORVA_CKSUM_NUMBER_MAX + 1], b[ORVA_CKSUM_NUMBER_MAX + 1],
        c[ORVA_CKSUM_NUMBER_MAX + 1];
    if (!NextField(p, ORVA_CKSUM_NUMBER_MAX, word) || std::strcmp(word, ORVA_CHECKSUM_TRAILER_WORD) != 0)
        return false;
    if (!NextField(p, ORVA_CKSUM_NUMBER_MAX, a) || !NextField(p, ORVA_CKSUM_NUMBER_MAX, b) ||
        !NextField(p, ORVA_CKSUM_NUMBER_MAX, c)) {
        return false;
    }
    *size = ORVABootChecksumNumber(a);
    *position = ORVABootChecksumNumber(b);
    *sum = ORVABootChecksumNumber(c);
    return true;
}

// An exact text match, so "0123" and "123" differ.
int ORVABootChecksumCompareFields(const char* text, const char* crc, const char* size) {
    if (text == nullptr || crc == nullptr || size == nullptr) return ORVA_CKSUM_MISMATCH;
    const char* p = text;
    char field[ORVA_CKSUM_NUMBER_MAX + 1];
    if (!NextField(p, ORVA_CKSUM_NUMBER_MAX, field) || std::strcmp(field, crc) != 0)
        return ORVA_CKSUM_MISMATCH;
    if (!NextField(p, ORVA_CKSUM_NUMBER_MAX, field) || std::strcmp(field, size) != 0)
        return ORVA_CKSUM_MISMATCH;
    return ORVA_CKSUM_OK;
}

// No error is reported: text without digits gives 0, and out-of-range values saturate as strtoll
// does.
int64_t ORVABootChecksumNumber(const char* text) { return std::strtoll(text, nullptr, 10); }

int ORVABootChecksumFormat(char* buf, size_t size, const char* cksumLine, int64_t position,
                           int64_t sum) {
    // Returns snprintf's count, which exceeds size - 1 when the line was cut.
    return std::snprintf(buf, size, "%s %ld %ld\n", cksumLine, static_cast<long>(position),
                         static_cast<long>(sum));
}

// A negative *position asks for a random offset.
int ORVABootChecksumSample(const char* path, int64_t* position, int64_t* sum, int64_t* size) {
    if (position == nullptr || sum == nullptr || size == nullptr) return ORVA_CKSUM_STAT;
    return Sample(AT_FDCWD, path, position, sum, size, true);
}

int ORVABootChecksumSampleAt(int dirfd, const char* name, int64_t* position, int64_t* sum,
                             int64_t* size) {
    if (position == nullptr || sum == nullptr || size == nullptr) return ORVA_CKSUM_STAT;
    return Sample(dirfd, name, position, sum, size, true);
}

// POSIX cksum: CRC over the bytes, then over the length, then complemented. An empty file gives
// 4294967295 with size 0. O_NOFOLLOW makes a symbolic link fail to open.
int ORVABootChecksumCrcAt(int dirfd, const char* name, uint32_t* crc, int64_t* size) {
    if (name == nullptr || crc == nullptr || size == nullptr) return ORVA_CKSUM_OPEN;
    orva::UniqueFd fd(::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return ORVA_CKSUM_OPEN;
    const auto& table = CrcTable();
    uint32_t c = 0;
    uint64_t length = 0;
    unsigned char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return ORVA_CKSUM_SYSCALL;
        if (n == 0) break;
        for (ssize_t i = 0; i < n; ++i) c = (c << 8) ^ table[((c >> 24) ^ buf[i]) & 0xFF];
        length += static_cast<uint64_t>(n);
    }
    // The length goes in least significant byte first, using only as many bytes as it needs; a
    // zero length adds none.
    for (uint64_t n = length; n != 0; n >>= 8) c = (c << 8) ^ table[((c >> 24) ^ (n & 0xFF)) & 0xFF];
    *crc = ~c;
    *size = static_cast<int64_t>(length);
    return ORVA_CKSUM_OK;
}

int ORVABootChecksumFieldsAt(int dirfd, const char* name, const struct stat* st, char* buf,
                             size_t size) {
    if (st == nullptr || buf == nullptr) return ORVA_CKSUM_SYSCALL;
    // Device nodes and FIFOs get "0 0", and symbolic links "0" with their lstat size; none of
    // these is read.
    if (S_ISFIFO(st->st_mode) || S_ISCHR(st->st_mode) || S_ISBLK(st->st_mode)) {
        std::snprintf(buf, size, "0 0\n");
        return ORVA_CKSUM_OK;
    }
    if (S_ISLNK(st->st_mode)) {
        std::snprintf(buf, size, "0 %ld\n", static_cast<long>(st->st_size));
        return ORVA_CKSUM_OK;
    }
    uint32_t crc = 0;
    int64_t length = 0;
    // What cannot be read has no checksum, as when cksum fails on it.
    if (ORVABootChecksumCrcAt(dirfd, name, &crc, &length) != ORVA_CKSUM_OK) return ORVA_CKSUM_SYSCALL;
    std::snprintf(buf, size, "%u %ld\n", crc, static_cast<long>(length));
    return ORVA_CKSUM_OK;
}

// A negative offset picks a random sample offset. Otherwise the offset is counted from the start,
// and the key passed to Sample is size + offset, which Sample turns back into that offset.
int ORVABootChecksumLineAt(int dirfd, const char* name, int64_t offset, char* buf, size_t size) {
    if (name == nullptr || buf == nullptr) return ORVA_CKSUM_STAT;
    struct stat st {};
    if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return ORVA_CKSUM_STAT;
    char fields[64];
    if (int rc = ORVABootChecksumFieldsAt(dirfd, name, &st, fields, sizeof(fields)); rc != ORVA_CKSUM_OK)
        return rc;
    // The line feed is dropped so the name can follow on the same line.
    fields[std::strcspn(fields, "\n")] = '\0';
    int64_t position = offset < 0 ? -1 : st.st_size + offset;
    int64_t sum = 0, sampled = 0;
    if (int rc = ORVABootChecksumSampleAt(dirfd, name, &position, &sum, &sampled); rc != ORVA_CKSUM_OK)
        return rc;
    char cksumLine[ORVA_CKSUM_LINE_MAX + 1];
    std::snprintf(cksumLine, sizeof(cksumLine), "%s %s", fields, name);
    // The written key is size + offset actually read, after any clamping. Example: a 1000-byte
    // file with offset 999 is read at 995, so the key is 1995.
    int len = ORVABootChecksumFormat(buf, size, cksumLine, sampled + position, sum);
    // ORVA_CKSUM_WRITE when buf could not hold the whole line.
    return len > 0 && static_cast<size_t>(len) < size ? ORVA_CKSUM_OK : ORVA_CKSUM_WRITE;
}

// Data lines are checked in order until the first '#' trailer, whose totals must match; any lines
// after it are not read. A file with data lines and no trailer passes when it ends cleanly.
// failure records the line number and file name of the first failure.
int ORVABootChecksumVerifyWith(const char* dir, const ORVAChecksumCrcCheck* check,
                               ORVAChecksumFailure* failure) {
    if (failure != nullptr) *failure = ORVAChecksumFailure{};
    if (dir == nullptr || *dir == '\0' || check == nullptr) {
        Fail(failure, "no directory given");
        return ORVA_CKSUM_NO_DIR;
    }

    char path[kPathSize];
    std::snprintf(path, sizeof(path), "%s/%s", dir, ORVA_CHECKSUM_FILE_NAME);
    orva::UniqueFile fp(std::fopen(path, "re"));
    if (!fp) {
        Fail(failure, "the checksum file cannot be opened");
        return ORVA_CKSUM_OPEN;
    }

    Totals totals;
    bool verified = false;
    char line[ORVA_CKSUM_LINE_MAX + 1];
    for (int number = 1;; ++number) {
        if (failure != nullptr) {
            failure->line = number;
            failure->name[0] = '\0';
        }
        if (std::fgets(line, sizeof(line), fp.get()) == nullptr) {
            // A read error leaves the rest of the file unchecked.
            if (verified && !std::ferror(fp.get())) return ORVA_CKSUM_OK;
            Fail(failure, verified ? "the checksum file cannot be read" : "no data lines");
            return ORVA_CKSUM_MISMATCH;
        }
        // A blank line fails anywhere, including at the end of the file.
        if (line[0] == '\n' || line[0] == '\0') {
            Fail(failure, "empty line");
            return ORVA_CKSUM_MISMATCH;
        }
        if (line[0] == '#') {
            int64_t size = 0, position = 0, sum = 0;
            if (!verified) {
                Fail(failure, "trailer before any data line");
                return ORVA_CKSUM_MISMATCH;
            }
            if (!ORVABootChecksumParseTrailer(line + 1, &size, &position, &sum)) {
                Fail(failure, "malformed trailer");
                return ORVA_CKSUM_MISMATCH;
            }
            if (totals.overflow || size != totals.size || position != totals.position ||
                sum != totals.sum) {
                Fail(failure, "the trailer's totals differ");
                return ORVA_CKSUM_MISMATCH;
            }
            return ORVA_CKSUM_OK;
        }

        ORVAChecksumLine data{};
        if (!ORVABootChecksumParseLine(line, &data)) {
            Fail(failure, "malformed line (fewer than five fields)");
            return ORVA_CKSUM_MISMATCH;
        }
        if (failure != nullptr) std::snprintf(failure->name, sizeof(failure->name), "%s", data.name);
        if (int rc = VerifyDataLine(dir, data, *check, &totals, failure); rc != ORVA_CKSUM_OK)
            return rc;
        // A last data line without a line feed ends the file here, and it passes without a
        // trailer.
        if (std::feof(fp.get())) return ORVA_CKSUM_OK;
        verified = true;
    }
}

int ORVABootChecksumVerifyLocal(const char* dir, ORVAChecksumFailure* failure) {
    // The CRC context lives on this stack frame for the whole verification, and each file's CRC is
    // computed in process.
    LocalCheck local{};
    const ORVAChecksumCrcCheck check{LocalRun, LocalCompare, &local};
    return ORVABootChecksumVerifyWith(dir, &check, failure);
}
