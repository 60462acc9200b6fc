// The password of an encrypted secret key: the first line of a file, or
// asked on the controlling terminal with echo off.
#pragma once

#include <string>

namespace mkpatch {

bool ReadPasswordFile(const std::string& path, std::string* password, std::string* error);

// Asks on /dev/tty with prompt; false when there is no terminal.
bool AskPassword(const std::string& prompt, std::string* password, std::string* error);

}  // namespace mkpatch
