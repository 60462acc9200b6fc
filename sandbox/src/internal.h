// Shared pieces of the sandbox implementation: the control channel between
// the harness and the appliance's first process, fixed paths, small helpers.
#pragma once

#include <sys/types.h>

#include <cstdint>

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
// The disk recorder (Options::record_disk_writes): its mount, which serves
// the files of kImageDir, the copies taken at its mark, and its event log.
inline constexpr const char* kDiskDir = "/run/orva-sandbox/disks";
inline constexpr const char* kDiskBaseDir = "/run/orva-sandbox/disks-base";
inline constexpr const char* kDiskLog = "/run/orva-sandbox/disks.log";
// Reboots: the folder (root's alone) where the fake reboot, shutdown and
// systemctl leave their request before they signal the first process, the
// programs every boot starts (one file each, its arguments NUL-separated,
// run in the order of their names), and the boot log.
inline constexpr const char* kPowerDir = "/run/orva-sandbox/power";
inline constexpr const char* kPowerRequest = "/run/orva-sandbox/power/request";
inline constexpr const char* kStartupDir = "/run/orva-sandbox/startup";
inline constexpr const char* kModulesDir = "/run/orva-sandbox/modules";
inline constexpr const char* kBootLog = "/var/log/gxm-boot.log";
inline constexpr const char* kBootIdEntry = "/proc/sys/kernel/random/boot_id";
// Processes of the link timers (link.cpp), which belong to the fleet's
// network rather than to the appliance: a reboot leaves them.
inline constexpr const char* kLinkTimerName = "gxm-link";

// One record of the disk recorder's log, followed by the image's file name
// (name_size bytes) and, for a write, its data (size bytes).
struct DiskLogHeader {
    char kind;  // 'W' write, 'F' flush (fsync)
    char pad[3];
    uint32_t name_size;
    uint64_t offset;
    uint64_t size;
};

// Serves backing at mountpoint until the appliance ends (in a child of the
// first process); writes a byte to ready_fd once mounted.
int RunDiskRecorder(const std::string& mountpoint, const std::string& backing, const std::string& base,
                    const std::string& log, int ready_fd);

// The boot after a reboot, in a child of the first process once the old
// processes are gone and /tmp and /run are new: it checks and installs a
// staged payload, waits the boot delay and starts the startup programs.
// boot is the number of this boot (the first one is 1). Returns the exit
// status of the child.
int RunBoot(const Options& options, int boot, const std::string& reason);

// A new random boot id ("xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx").
std::string NewBootId();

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
// Replaces a host file by content, leaving its zero blocks as holes.
void WriteSparse(const std::string& path, std::string_view content);

}  // namespace sandbox::internal
