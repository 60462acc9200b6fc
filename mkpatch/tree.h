// The files of a patch folder: listing every regular file under it (by
// relative names), reading them without following links, writing, removing a
// scratch tree, and reading the small files mkpatch is given (keys,
// passwords).
#pragma once

#include <string>
#include <vector>

namespace mkpatch {

// Whether text is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool IsUtf8(const std::string& text);

// Whether name may stand in a patch manifest: a relative path in UTF-8 of
// components that are neither empty, "." nor "..", without backslash or
// control characters (C0, DEL and C1).
bool IsSafeName(const std::string& name);

// name for a one-line message: a backslash, a control character and any
// byte that is not part of UTF-8 shown as \xHH.
std::string ShownName(const std::string& name);

// The relative names of every regular file under the folder dirfd (links
// are not followed), sorted in byte order; anything else than a regular
// file or folder is an error, as is a name IsSafeName refuses.
bool ListFiles(int dirfd, const std::string& dirPath, std::vector<std::string>* names, std::string* error);
// The same, and the relative names of every folder under it, sorted.
bool ListTree(int dirfd, const std::string& dirPath, std::vector<std::string>* files,
              std::vector<std::string>* folders, std::string* error);

// The contents of the regular file name under dirfd, no link followed on
// the way.
bool ReadFileAt(int dirfd, const std::string& name, std::string* text, std::string* error);

// Opens the regular file name under dirfd for reading, no link followed on
// the way; -1 with *error ("<name>: <why>") otherwise.
int OpenRegularAt(int dirfd, const std::string& name, std::string* error);

// Reads a small file given on the command line: a regular file (no FIFO,
// no link as its last component), owned by root or the caller.
bool ReadGivenFile(const std::string& what, const std::string& path, std::string* text, std::string* error);

// Writes all of text to fd (short writes and interrupts continued); false
// on an error, with errno set.
bool WriteAll(int fd, const std::string& text);

// Removes name under dirfd and everything in it (no link followed).
void RemoveTree(int dirfd, const std::string& name);

// Opens (and creates when missing) the folder name under dirfd, component
// by component, without following links; -1 with *error on failure.
int MakeDirsAt(int dirfd, const std::string& name, std::string* error);

}  // namespace mkpatch
