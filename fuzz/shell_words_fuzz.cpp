// The split of command lines that run without the shell, over arbitrary
// text. A line it takes must be of the simple form (a program by its path or
// by a plain name, at most one output file), and quoting its words anew for
// the shell (all but a name) and
// splitting that again gives the same words: the split never reads a word
// the shell would read otherwise in a way that a second reading changes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal/shell_words.h"

namespace {

// Single quotes around everything, a quote inside as '"'"' (the quote in
// double quotes), which the split takes as well.
std::string Quote(const std::string& word) {
    std::string quoted = "'";
    for (char c : word) {
        if (c == '\'')
            quoted += "'\"'\"'";
        else
            quoted += c;
    }
    return quoted + "'";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string line(reinterpret_cast<const char*>(data), size);
    line.erase(line.find('\0') == std::string::npos ? line.size() : line.find('\0'));
    orva::ShellWords words;
    if (!orva::SplitShellWords(line.c_str(), &words)) return 0;

    if (words.argv.empty()) std::abort();
    const std::string& program = words.argv[0];
    const bool path = program.rfind("/", 0) == 0 || program.rfind("./", 0) == 0;
    if (path == words.searched) std::abort();
    // A name is the line's first text as it stands, and one the shell looks
    // up: no quote, no "/" or "=", none of its own commands.
    if (words.searched) {
        if (line.find_first_not_of(" \t") == std::string::npos ||
            line.compare(line.find_first_not_of(" \t"), program.size(), program) != 0)
            std::abort();
        if (program.find_first_of("/='\"") != std::string::npos) std::abort();
        for (const char* own : {"echo", "cd", "exec", "command", "if", "true", "test", "set", "time"})
            if (program == own) std::abort();
    }
    if (words.redirected && words.target.empty()) std::abort();
    if (!words.redirected && (words.append || !words.target.empty())) std::abort();
    // Unquoted, only blanks, quotes and plain characters make a line.
    char quote = 0;
    for (char c : line) {
        if (quote != 0) {
            if (c == quote) quote = 0;
            if (quote == '"' && (c == '$' || c == '`' || c == '\\')) std::abort();
            continue;
        }
        if (c == '\'' || c == '"') {
            quote = c;
            continue;
        }
        if (std::strchr(";&|<()$`\\*?[]~#{}!\n", c) != nullptr && c != '\0') std::abort();
    }

    std::string again;
    for (const std::string& word : words.argv)
        again += (words.searched && &word == &words.argv[0] ? word : Quote(word)) + " ";
    if (words.redirected) again += std::string(words.append ? ">> " : "> ") + Quote(words.target);
    orva::ShellWords second;
    if (!orva::SplitShellWords(again.c_str(), &second)) std::abort();
    if (second.argv != words.argv || second.searched != words.searched || second.redirected != words.redirected || second.append != words.append ||
        second.target != words.target)
        std::abort();
    return 0;
}
