// Splitting the simplest command lines into words without the shell. Every
// character the shell could give a meaning beyond "part of a word" makes
// the split refuse, so a line is either split as the shell splits it or
// left to the shell.
#include "internal/shell_words.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace orva {

namespace {

// Outside quotes these stand for themselves, wherever they are in a word
// ("=" only outside the first word, which is a path or a name without "="
// here, so it never makes an assignment).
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

// The shell's own commands and reserved words: such a first word is not a
// program looked up along PATH.
bool ShellsOwn(std::string_view name) {
    static constexpr std::string_view kOwn[] = {
        ".",     ":",      "[",       "alias",  "bg",     "break", "cd",    "chdir",  "command",
        "continue", "echo", "eval",   "exec",   "exit",   "export", "false", "fc",    "fg",
        "getopts", "hash",  "jobs",   "kill",   "local",  "printf", "pwd",   "read",  "readonly",
        "return", "set",    "shift",  "test",   "times",  "trap",  "true",  "type",  "ulimit",
        "umask",  "unalias", "unset", "wait",   "!",      "case",  "do",    "done",  "elif",
        "else",   "esac",   "fi",     "for",    "function", "if",  "in",    "select", "then",
        "time",   "until",  "while",  "{",      "}"};
    for (std::string_view own : kOwn)
        if (name == own) return true;
    return false;
}

// A program name as the shell reads it without quotes: letters, digits and
// "_", then also ".", "+" and "-".
bool ProgramName(const char* p, std::string_view name) {
    if (name.empty() || std::strncmp(p, name.data(), name.size()) != 0) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        if (!alnum && (i == 0 || std::strchr(".+-", c) == nullptr)) return false;
    }
    return !ShellsOwn(name);
}

}  // namespace

std::string FindProgramAlongPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    if (path == nullptr || name.empty() || name.find('/') != std::string::npos) return "";
    for (const char* p = path;; ++p) {
        const char* end = std::strchr(p, ':');
        const std::string dir(p, end != nullptr ? static_cast<size_t>(end - p) : std::strlen(p));
        if (dir.empty() || dir[0] != '/') return "";
        const std::string file = dir + "/" + name;
        struct stat st {};
        if (::stat(file.c_str(), &st) == 0) {
            // The shell passes over what is not a regular file; one that it
            // finds but cannot start gives its own message and status.
            if (S_ISREG(st.st_mode)) return ::access(file.c_str(), X_OK) == 0 ? file : "";
        } else if (errno != ENOENT && errno != ENOTDIR) {
            return "";
        }
        if (end == nullptr) return "";
        p = end;
    }
}

bool SplitShellWords(const char* line, ShellWords* out) {
    if (line == nullptr || out == nullptr) return false;
    ShellWords words;
    const char* p = line;
    bool afterBlank = true;
    const char* first = nullptr;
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
            if (words.argv.empty()) first = p;
            std::string word;
            if (!ReadWord(p, &word)) return false;
            words.argv.push_back(std::move(word));
        }
        afterBlank = false;
    }
    // A program named by a path is started by that path; a name (unquoted,
    // so that it is not a reserved word) is looked up along PATH unless it
    // is one of the shell's own commands.
    if (words.argv.empty()) return false;
    const std::string& program = words.argv[0];
    if (program.rfind("/", 0) != 0 && program.rfind("./", 0) != 0) {
        if (!ProgramName(first, program)) return false;
        words.searched = true;
    }
    *out = std::move(words);
    return true;
}

}  // namespace orva
