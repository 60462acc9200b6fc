// Shared pieces of the sandbox implementation: the control channel between
// the harness and the appliance's first process, fixed paths, small helpers.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "sandbox/appliance.h"

namespace sandbox::internal {

// State of the sandbox itself inside the appliance (tmpfs /run).
inline constexpr const char* kStateDir = "/run/orva-sandbox";
inline constexpr const char* kImageDir = "/run/orva-sandbox/img";
inline constexpr const char* kSyslogFile = "/run/orva-sandbox/syslog.records";
inline constexpr const char* kInstallFlagLog = "/run/orva-sandbox/install_flag.log";
inline constexpr const char* kToolStateDir = "/run/orva-sandbox/tools";
inline constexpr const char* kScratchMount = "/run/orva-sandbox/mnt";
inline constexpr const char* kFakeLibDir = "/usr/lib/orva-sandbox";
inline constexpr const char* kRealToolDir = "/usr/lib/orva-sandbox/real";
inline constexpr const char* kInstallFlag = "/proc/sys/kernel/orva_install_flag";

// Starts the first process in new namespaces. Returns its host pid and the
// harness end of the control socket; throws when the setup fails.
pid_t StartInit(const Options& options, int* control_fd);

// One request/answer on the control socket. Requests are one line; an answer
// is "ok <len>\n<payload>" or "err <len>\n<message>". Throws on "err" or a
// broken channel.
std::string Request(int control_fd, std::string_view line);

// Loop devices (run inside the first process).
struct LoopDevice {
    int fd = -1;          // kept open by the first process
    int number = -1;      // N of /dev/loopN
    dev_t dev = 0;
};
LoopDevice AttachLoop(int loop_control_fd, const std::string& image, std::string* error);

// Host pids are unique per harness; image names carry this tag so that a
// harness can tell its own loop devices apart.
std::vector<std::string> LoopDevicesWithTag(std::string_view tag);

// errno text helper for exceptions.
[[noreturn]] void Fail(const std::string& what);
[[noreturn]] void FailErrno(const std::string& what);

// Text helpers.
std::string Quote(std::string_view s);  // for messages only
bool ReadAll(int fd, std::string* out);
// The whole content of a host file; throws when it cannot be read.
std::string HostRead(const std::string& path);
bool WriteAll(int fd, std::string_view data);

}  // namespace sandbox::internal
