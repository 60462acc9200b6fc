// The split of command lines that run without the shell, over arbitrary
// text. A line it takes must be of the simple form (a program by its path,
// at most one output file), and quoting its words anew for the shell and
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
    if (program.rfind("/", 0) != 0 && program.rfind("./", 0) != 0) std::abort();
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
    for (const std::string& word : words.argv) again += Quote(word) + " ";
    if (words.redirected) again += std::string(words.append ? ">> " : "> ") + Quote(words.target);
    orva::ShellWords second;
    if (!orva::SplitShellWords(again.c_str(), &second)) std::abort();
    if (second.argv != words.argv || second.redirected != words.redirected || second.append != words.append ||
        second.target != words.target)
        std::abort();
    return 0;
}
