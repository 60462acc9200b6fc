// Enumerations over files and directories: section names, raw lines,
// directory entries, and the substring test they use.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>

#include "internal/scoped.h"
#include "olibc_error.h"
#include "olibc_file.h"
#include "olibc_list.h"
#include "olibc_string.h"

namespace {

// Longest section line accepted; the header copy holds this many bytes plus the terminator.
constexpr size_t kSectionLineMax = 1023;

// "[name]" in the first column, possibly followed by white space.
bool IsSectionHeader(const char* line) {
    // The bracket must be in column zero, so an indented " [x]" is no header.
    if (line[0] != '[') return false;
    size_t len = std::strlen(line);
    while (len > 0 && std::isspace(static_cast<unsigned char>(line[len - 1]))) --len;
    return len > 0 && line[len - 1] == ']';
}

// Opens path for reading into *pList; null with the error code set when an
// argument is missing or the file cannot be opened.
orva::UniqueFile OpenForList(const char* path, OLIBCSzList** pList) {
    // The list must already exist, because the callers only push into it.
    if (path == nullptr || pList == nullptr || *pList == nullptr) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETERS);
        return orva::UniqueFile();
    }
    orva::UniqueFile fp(std::fopen(path, "r"));
    if (!fp) OLIBC_ERR_SET(OLIBC_ERR_OPEN_FAILED);
    return fp;
}

}  // namespace

int OLIBCFileEnumSection(const char* path, OLIBCSzList** pList) {
    orva::UniqueFile fp = OpenForList(path, pList);
    if (!fp) return -1;
    orva::UniqueMalloc<char> line;
    size_t cap = 0;
    while (getline(line.addr(), &cap, fp.get()) >= 0) {
        if (!IsSectionHeader(line.get())) continue;
        const size_t len = std::strlen(line.get());
        // An over-long header line ends the whole enumeration with -1; names already pushed stay
        // in the list.
        if (len > kSectionLineMax) return -1;
        char header[kSectionLineMax + 1] = {};
        std::memcpy(header, line.get(), len);
        OLIBCStrTrimSpace(header, nullptr);
        // The last ']' and first '[' bound the name, so "[a]b]" gives "a]b".
        char* close = std::strrchr(header, ']');
        char* open = std::strchr(header, '[');
        if (close == nullptr || open == nullptr || close < open) continue;
        *close = '\0';
        if (OLIBCSzListPush(pList, open + 1) < 0) return -1;
    }
    // The count includes any items the list held before the call.
    return (*pList)->nItem;
}

int OLIBCFileReadLines(const char* path, OLIBCSzList** pList) {
    orva::UniqueFile fp = OpenForList(path, pList);
    if (!fp) return -1;
    // Lines longer than the buffer arrive in several pieces, each its own
    // entry.
    char piece[1024];
    // Each entry keeps its newline; a 2500-byte line arrives as pieces of 1023, 1023 and 454
    // bytes.
    while (std::fgets(piece, sizeof(piece), fp.get()) != nullptr) {
        if (OLIBCSzListPush(pList, piece) < 0) return -1;
    }
    // Success is 0, not a count; a loop stopped by a read error gives -1.
    return std::feof(fp.get()) ? 0 : -1;
}

int OLIBCFileLineMatch(const char* text, const char* pattern, int32_t options) {
    if (text == nullptr || pattern == nullptr || options < 0) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETERS);
        return 0;
    }
    // Comment lines never match; options is only checked for being negative.
    if (text[0] == '#' || text[0] == ';') return 0;
    orva::UniqueMalloc<char> textCopy(strdup(text));
    orva::UniqueMalloc<char> patternCopy(strdup(pattern));
    if (!textCopy || !patternCopy) {
        OLIBC_ERR_SET(OLIBC_ERR_OUT_OF_MEMORY);
        return 0;
    }
    // The test is a case-sensitive substring search, so an empty pattern matches any non-comment
    // text.
    return std::strstr(textCopy.get(), patternCopy.get()) != nullptr ? 1 : 0;
}

int OLIBCFileEnumDir(const char* dir, const char* pattern, OLIBCSzList** pList,
                     int32_t options) {
    if (pList == nullptr || *pList == nullptr || options < 0 || dir == nullptr) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    orva::UniqueDir dp(::opendir(dir));
    if (!dp) {
        OLIBC_ERR_SET(OLIBC_ERR_OPEN_FAILED);
        return -1;
    }
    while (struct dirent* ent = ::readdir(dp.get())) {
        if (std::strcmp(ent->d_name, ".") == 0 || std::strcmp(ent->d_name, "..") == 0) continue;
        char full[4096];
        const int len = std::snprintf(full, sizeof(full), "%s/%s", dir, ent->d_name);
        // A cut name would describe some other file.
        if (len < 0 || static_cast<size_t>(len) >= sizeof(full)) continue;
        struct stat st{};
        // stat follows links, so a link to a regular file is listed as a file and a dangling one
        // is skipped.
        if (::stat(full, &st) != 0) continue;
        // Entries other than regular files and directories are never listed; directories are
        // dropped only under OLIBC_ENUM_DIR_FILES_ONLY.
        const bool wanted = S_ISREG(st.st_mode) ||
                            (S_ISDIR(st.st_mode) && options != OLIBC_ENUM_DIR_FILES_ONLY);
        if (!wanted) continue;
        // Only the bare name is matched, so with a pattern given, names starting with '#' or ';'
        // are never listed.
        if (pattern != nullptr && !OLIBCFileLineMatch(ent->d_name, pattern, options)) continue;
        OLIBCSzListPush(pList, ent->d_name);
    }
    return (*pList)->nItem;
}
