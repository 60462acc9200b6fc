// The checksum file "checksum.orva" of a boot image directory: its line
// format, the four-byte sample of one file, the CRC that the appliance's
// "cksum -o 3" prints, and the verification of a whole directory. The
// updater, the patch builder (mkpatch) and the sandbox all use this one
// implementation.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

// Result codes of the checksum operations.
enum : int {
    ORVA_CKSUM_OK = 0,
    ORVA_CKSUM_OPEN = 0x0900,        // a file cannot be opened for reading
    ORVA_CKSUM_SHORT_READ = 0x0A00,  // fewer sample bytes than asked for
    ORVA_CKSUM_WRITE = 0x0B00,       // the cksum output cannot be written
    ORVA_CKSUM_SEEK = 0x2600,        // seeking to the sample offset failed
    ORVA_CKSUM_STAT = 0x2700,        // a listed file is missing or cannot be examined
    ORVA_CKSUM_NO_DIR = 0x3100,      // no directory given
    ORVA_CKSUM_POSITION = 0x3200,    // a position key smaller than the file size
    ORVA_CKSUM_MISMATCH = 0x3800,    // malformed line, bad trailer, no data, any mismatch
    ORVA_CKSUM_SYSCALL = 0x8100,     // temporary file or cksum run failed
};

constexpr const char* ORVA_CHECKSUM_FILE_NAME = "checksum.orva";
constexpr const char* ORVA_CHECKSUM_TRAILER_WORD = "Orvacksum";
constexpr size_t ORVA_CKSUM_NUMBER_MAX = 15;  // characters of a numeric field
constexpr size_t ORVA_CKSUM_NAME_MAX = 255;   // characters of a file name
constexpr size_t ORVA_CKSUM_LINE_MAX = 511;   // characters of a line read back

// The five fields of a data line, as text.
struct ORVAChecksumLine {
    char crc[ORVA_CKSUM_NUMBER_MAX + 1];
    char size[ORVA_CKSUM_NUMBER_MAX + 1];
    char name[ORVA_CKSUM_NAME_MAX + 1];
    char position[ORVA_CKSUM_NUMBER_MAX + 1];
    char sum[ORVA_CKSUM_NUMBER_MAX + 1];
};

// Splits a data line into its fields (blanks between them; a field longer
// than its limit is cut there and the rest is the next field). True when
// all five are there.
bool ORVABootChecksumParseLine(const char* text, ORVAChecksumLine* line);
// Reads the text after the "#" of a trailer line: the word "Orvacksum" and
// the three totals. True when all are there.
bool ORVABootChecksumParseTrailer(const char* text, int64_t* size, int64_t* position, int64_t* sum);
// Compares the first two fields of a cksum output line (text) with crc and
// size. 0, or ORVA_CKSUM_MISMATCH for a missing field or a difference.
int ORVABootChecksumCompareFields(const char* text, const char* crc, const char* size);
// A numeric field's value (base 10; text that is not a number gives 0).
int64_t ORVABootChecksumNumber(const char* text);
// Formats a data line from the cksum line (crc, size, name without its
// newline), the position key and the sample sum: "%s %ld %ld\n". The
// length of the whole line, as snprintf gives it.
int ORVABootChecksumFormat(char* buf, size_t size, const char* cksumLine, int64_t position,
                           int64_t sum);

// Takes the four-byte sample of path (not following a link). *position: the
// position key, or negative for a random offset; on return the offset used.
int ORVABootChecksumSample(const char* path, int64_t* position, int64_t* sum, int64_t* size);
// The same for name relative to the directory dirfd.
int ORVABootChecksumSampleAt(int dirfd, const char* name, int64_t* position, int64_t* sum,
                             int64_t* size);

// The CRC of the file's content and its size, as the appliance's
// "cksum -o 3" prints them (the POSIX cksum CRC). A link is not followed.
int ORVABootChecksumCrcAt(int dirfd, const char* name, uint32_t* crc, int64_t* size);
// The "crc size" text that the verification compares a line with for a file
// of status st: "0 0" for devices and FIFOs, "0" and the link size for links,
// else the CRC and size of the content. buf holds at least 32 bytes.
int ORVABootChecksumFieldsAt(int dirfd, const char* name, const struct stat* st, char* buf,
                             size_t size);
// Computes the whole data line of dirfd/name in this process, for the sample
// offset given (0 <= offset < size; negative: chosen at random). The line
// ends with a newline. 0 or a result code.
int ORVABootChecksumLineAt(int dirfd, const char* name, int64_t offset, char* buf, size_t size);

// How the CRC and size fields of one listed file are checked: run is called
// with the file's path and status before its sample is taken, compare with
// the line's two fields after the sample matched. Both give a result code.
struct ORVAChecksumCrcCheck {
    int (*run)(void* ctx, const char* path, const struct stat* st);
    int (*compare)(void* ctx, const char* crc, const char* size);
    void* ctx;
};

// Where a verification stopped: the line (1-based, 0 before the first), the
// file that line names (empty when the line is not a data line) and why.
struct ORVAChecksumFailure {
    int line;
    char name[ORVA_CKSUM_NAME_MAX + 1];
    const char* reason;
};

// Verifies dir against dir/"checksum.orva" with the given CRC check.
// failure may be null. 0 or a result code.
int ORVABootChecksumVerifyWith(const char* dir, const ORVAChecksumCrcCheck* check,
                               ORVAChecksumFailure* failure);
// Verifies dir with the CRC computed in this process (no cksum tool and no
// temporary file): what a machine other than the appliance can check.
int ORVABootChecksumVerifyLocal(const char* dir, ORVAChecksumFailure* failure);
