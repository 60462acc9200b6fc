// Command lines that the shell would only split into words: such a line can
// run without the shell, with the same program, arguments and output file.
#pragma once

#include <string>
#include <vector>

namespace orva {

struct ShellWords {
    std::vector<std::string> argv;  // argv[0] is the program's path ("/..." or "./...") or name
    bool searched = false;          // argv[0] is a name the shell looks up along PATH
    bool redirected = false;        // standard output goes to target
    bool append = false;            // ">>" rather than ">"
    std::string target;
};

// Splits line as "/bin/sh -c line" would, for the simple form only: words of
// plain characters, single-quoted text and double-quoted text without "$",
// "`" or "\", the first word a path ("/..." or "./...") or an unquoted
// program name that is none of the shell's own commands or reserved words,
// at most one output redirection ("> file" or ">> file") after a blank.
// False for anything else (expansions, globs, escapes, operators, comments,
// assignments, other redirections), which is left to the shell.
bool SplitShellWords(const char* line, ShellWords* out);

// The file the shell starts for a program name: the first regular file of
// that name in the folders of PATH, as the shell looks for it. Empty when
// the shell's own search could end otherwise (no PATH, a folder of it given
// relative or empty, a file found that cannot be run, no file found), so
// that the line is left to the shell.
std::string FindProgramAlongPath(const std::string& name);

}  // namespace orva
