// Splitting the simplest command lines into words without the shell. Every
// character the shell could give a meaning beyond "part of a word" makes
// the split refuse, so a line is either split as the shell splits it or
// left to the shell.
#include "internal/shell_words.h"

#include <cstring>

namespace orva {

namespace {

// Outside quotes these stand for themselves, wherever they are in a word
// ("=" only outside the first word, which starts with "/" here, so it
// never makes an assignment).
bool Plain(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    return std::strchr("_@%+=:,./-", c) != nullptr && c != '\0';
}

bool Blank(char c) { return c == ' ' || c == '\t'; }

// Reads one word at *p (stopping at a blank, ">" or the end) into word.
// False when the word holds anything but plain characters and quoted text
// without expansions, or is not closed.
bool ReadWord(const char*& p, std::string* word) {
    const char* start = p;
    while (*p != '\0' && !Blank(*p) && *p != '>') {
        if (*p == '\'') {
            const char* end = std::strchr(p + 1, '\'');
            if (end == nullptr) return false;
            word->append(p + 1, end);
            p = end + 1;
        } else if (*p == '"') {
            const char* q = p + 1;
            while (*q != '\0' && *q != '"') {
                if (*q == '$' || *q == '`' || *q == '\\') return false;
                ++q;
            }
            if (*q != '"') return false;
            word->append(p + 1, q);
            p = q + 1;
        } else if (Plain(static_cast<unsigned char>(*p))) {
            word->push_back(*p++);
        } else {
            return false;
        }
    }
    return p != start;
}

}  // namespace

bool SplitShellWords(const char* line, ShellWords* out) {
    if (line == nullptr || out == nullptr) return false;
    ShellWords words;
    const char* p = line;
    bool afterBlank = true;
    for (;;) {
        while (Blank(*p)) {
            ++p;
            afterBlank = true;
        }
        if (*p == '\0') break;
        if (*p == '>') {
            // Only "> file" or ">> file" after a blank and after the program's
            // word: digits right before it would name another descriptor,
            // and ">&", ">|" are other redirections.
            if (!afterBlank || words.redirected || words.argv.empty()) return false;
            words.redirected = true;
            ++p;
            if (*p == '>') {
                words.append = true;
                ++p;
            }
            while (Blank(*p)) ++p;
            if (*p == '\0' || *p == '>') return false;
            if (!ReadWord(p, &words.target) || words.target.empty()) return false;
        } else {
            std::string word;
            if (!ReadWord(p, &word)) return false;
            words.argv.push_back(std::move(word));
        }
        afterBlank = false;
    }
    // A program named by a path is started by that path; a bare name would
    // be looked up along PATH, or be one of the shell's own commands.
    if (words.argv.empty()) return false;
    const std::string& program = words.argv[0];
    if (program.rfind("/", 0) != 0 && program.rfind("./", 0) != 0) return false;
    *out = std::move(words);
    return true;
}

}  // namespace orva
