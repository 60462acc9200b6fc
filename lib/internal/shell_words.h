// Command lines that the shell would only split into words: such a line can
// run without the shell, with the same program, arguments and output file.
#pragma once

#include <string>
#include <vector>

namespace orva {

struct ShellWords {
    std::vector<std::string> argv;  // argv[0] is the program's path ("/..." or "./...")
    bool redirected = false;        // standard output goes to target
    bool append = false;            // ">>" rather than ">"
    std::string target;
};

// Splits line as "/bin/sh -c line" would, for the simple form only: words of
// plain characters, single-quoted text and double-quoted text without "$",
// "`" or "\", the first word a path ("/..." or "./..."), at most one output
// redirection ("> file" or ">> file") after a blank. False for anything
// else (expansions, globs, escapes, operators, comments, assignments,
// bare program names, other redirections), which is left to the shell.
bool SplitShellWords(const char* line, ShellWords* out);

}  // namespace orva
