// What an exit code of the updater means, for the run mode that its command
// line chooses and the stage letter of its last progress record.
#pragma once

#include <string>
#include <vector>

namespace cli {

// The run mode of an updater command line (its options, without the program).
enum class Mode { kUsage, kOptionError, kBios, kFactory, kRecovery, kDiskVersion, kPrecheck, kHooks, kUpdate };

Mode ModeOf(const std::vector<std::string>& args);
const char* ModeName(Mode mode);

// The meaning of code (0..255) in mode; stage is the letter of the last
// progress record ('\0' when there is none). network_install: the run
// happened in the network-installation environment.
std::string ExitMeaning(Mode mode, int code, char stage, bool network_install);

}  // namespace cli
