// The appliance sandbox: a simulated appliance for tests and demos.
//
// An Appliance owns a long-lived first process ("init") in new mount, IPC,
// PID, UTS and network namespaces. Its root is a copy-on-write overlay of the
// host root, so the host's own programs run inside it and every write stays
// in the sandbox. It has a fresh /proc, tmpfs /tmp, /run, /var/log and /dev,
// the appliance's kernel entries on a tmpfs over /proc/sys/kernel, a syslog
// socket at "/dev/log", fake appliance tools, and optional loop-device boot
// partitions and data volumes.
//
// Reboots. "reboot", "shutdown -r [when] [message]" and "systemctl reboot"
// inside the appliance (fakes), and Reboot() from the harness, end every
// process of the appliance (its first process, the disk recorder and the
// link timers aside), so that ssh connections drop; /tmp, /run (but the
// sandbox's own state under /run/orva-sandbox) and /dev/shm start empty,
// System V IPC objects and fake kernel modules are gone, and the boot id
// changes. The boot then checks a payload staged on a volume
// ("OrvaUpgrade.tar" or "OrvaUpgrade.tar.gz" with its record
// "checksum.orva"), installs it onto the root when it matches, removes it,
// and writes what it did into "/var/log/gxm-boot.log" and the system log;
// after Options::boot_delay it starts the startup programs (AddStartup).
// The root file system, /var/log, the volumes and the boot partitions keep
// what they hold; the namespaces, and so the fleet's ProxyCommand, stay.
//
// Nothing outlives the object on the host: init dies with the harness
// (PR_SET_PDEATHSIG and end-of-file on its control socket), and with it the
// namespaces, mounts, semaphores and (auto-clearing) loop devices.
//
// All paths taken by the methods are appliance paths ("/tmp/update.progress").
// Methods throw std::runtime_error when the sandbox itself fails.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sandbox {

struct Options {
    // Network-installation environment: no "/initrd".
    bool network_install = false;
    // Install the fake tools of sandbox/fakes at their appliance paths.
    bool install_fakes = true;
    std::string hostname = "orva-appliance";
    // Power cuts: the disk images are served to their loop devices by the
    // disk recorder, a FUSE file system of the appliance that records every
    // write and flush it receives (see MarkDisks).
    bool record_disk_writes = false;
    // Images to start block devices from instead of fresh ones, by the
    // device's name ("orvaboot1", "md2"): each is copied in and, when the
    // device has a file system, repaired with "e2fsck -fy" as a boot would
    // (see RepairResults).
    std::map<std::string, std::string> disk_images;
    // Reboots (see Appliance::Reboot): how long a boot waits, after the
    // payload check, before it starts the startup programs (sshd of a fleet
    // member answers again then).
    std::chrono::milliseconds boot_delay{2000};
    // The boot damages a staged payload (one byte in its middle) before it
    // checks it against its record, as a disk that went bad under it would:
    // the check fails and the old system stays.
    bool damage_staged_payload = false;
};

struct RunOptions {
    std::string cwd = "/";
    // Text fed to the command's standard input (closed after it).
    std::string stdin_text;
    // Killed (the whole process group) after this long; zero means no limit.
    std::chrono::milliseconds timeout{60000};
    // Extra "NAME=value" entries added to the environment.
    std::vector<std::string> env;
    // Called about every 50 ms while the command runs (progress display).
    std::function<void()> poll;
};

struct Result {
    int status = 0;       // raw wait status
    bool exited = false;  // ended by exit()
    int exit_code = -1;   // 0..255 when exited
    int signal = 0;       // terminating signal, else 0
    bool timed_out = false;
    std::string out;
    std::string err;
};

struct LogRecord {
    int facility = 0;  // LOG_USER etc. (already shifted, as in <syslog.h>)
    int severity = 0;  // LOG_ERR etc.
    std::string tag;   // "updater"
    pid_t pid = 0;     // 0 when the header carried none
    std::string file;  // "updater.cpp" when the text starts "file:line " or "file(line): "
    int line = 0;
    std::string message;  // text after that prefix (the whole text without one)
    std::string text;     // the whole message after the "tag[pid]: " header
};

// Settings and version files of the installed system.
struct Profile {
    // "/etc.defaults/VERSION"
    int major = 7;
    int minor = 2;
    int buildnumber = 64570;
    std::string buildphase = "3";
    std::string productversion = "7.2.1";
    // "/etc.defaults/orvainfo.conf"
    std::string unique = "orvanas_x86_64_gxm4";
    std::string os_name;  // absent when empty
    bool support_emmc_boot = false;
    bool supportraid = true;
    bool portcube = false;
    bool support_dual_head = false;
    bool support_ha = false;
    // "/etc/orvainfo.conf"
    bool runha = false;
    bool runsystemdr = false;
    // Further keys, written after the ones above.
    std::vector<std::pair<std::string, std::string>> version_extra;
    std::vector<std::pair<std::string, std::string>> defaults_extra;
    std::vector<std::pair<std::string, std::string>> etc_extra;
};

// One file of a sample patch.
struct PatchFile {
    std::string name;
    std::string content;
    mode_t mode = 0644;
};

// Knobs of the sample patch. Defaults make a patch that verifies.
struct PatchSpec {
    std::string dir = "/volume1/upd@te";
    // "VERSION" of the patch; unique/major/minor/... default to the profile's
    // values when left empty / negative, buildnumber to the profile's + 1.
    std::string unique;
    int major = -1;
    int minor = -1;
    int buildnumber = -1;
    std::string buildphase;
    std::string productversion;
    long long extractsize = 1024;        // KB
    long long packageextractsize = 512;  // KB
    long long indexdbextractsize = 0;    // KB
    long long hdpackimgextractsize = 0;  // KB
    std::vector<std::pair<std::string, std::string>> version_extra;
    bool write_version = true;
    // Boot images; an empty content means "leave the file out".
    std::string zimage = std::string(3000, 'Z');
    std::string rd_gz = std::string(5000, 'R');
    std::string vender;  // "vender" (the vendor image), absent by default
    std::string grub_cksum = "grub checksums\n";
    // Host path of the program copied in as "updater"; empty: a small script.
    std::string updater_from_host;
    // "hda1.tgz": an xz-compressed tar of these files (relative names).
    std::vector<PatchFile> payload = {{"etc/orva-release", "gxm 7.2\n"},
                                      {"usr/bin/hello", "#!/bin/sh\necho hi\n", 0755}};
    bool write_hda1 = true;
    bool hda1_corrupt = false;  // replace the archive by bytes that are not xz
    // Further files placed in the patch directory as they are.
    std::vector<PatchFile> extra_files;

    // "checksum.orva"
    bool write_checksum = true;
    // Names given a line, in order; empty means every boot image present
    // (zImage, rd.gz, vender, grub_cksum.orva, hda1.tgz).
    std::vector<std::string> checksum_names;
    bool checksum_trailer = true;
    // Sample offsets are chosen from this seed (reproducible).
    unsigned seed = 1;
    // Breakers, each naming a file whose line is damaged.
    std::string bad_crc;          // CRC field changed
    std::string bad_size;         // size field changed
    std::string bad_sample;       // sample sum changed
    std::string short_position;   // position key smaller than the size
    bool bad_trailer = false;     // trailer totals off by one
    bool empty_line = false;      // an empty line before the trailer
};

// A checksum line as the verifier expects it, computed on the harness side.
struct ChecksumLine {
    std::string crc;
    long long size = 0;
    std::string name;
    long long position = 0;
    long long sample_sum = 0;
    std::string Format() const;  // "crc size name position sum\n"
};

enum class VolumeFs { kExt4, kTmpfs };

// What the disk recorder received: a write of data at offset, or a flush.
struct DiskEvent {
    bool flush = false;
    std::string disk;  // the device's name: "orvaboot2", "md2"
    uint64_t offset = 0;
    std::string data;
};

// The disks as a power cut leaves them: the base images, then the events
// before end, of each disk only those up to its last flush among them (a
// disk keeps what it was told to flush); with keep_unflushed, every write
// before end (the disk had written them in order when the power went).
std::map<std::string, std::string> DisksAt(const std::map<std::string, std::string>& bases,
                                           const std::vector<DiskEvent>& log, size_t end,
                                           bool keep_unflushed = false);

class Appliance {
public:
    explicit Appliance(Options options = {});
    ~Appliance();
    Appliance(const Appliance&) = delete;
    Appliance& operator=(const Appliance&) = delete;

    pid_t InitPid() const;  // host pid of the first process

    // Files. path is an appliance path.
    std::string HostPath(std::string_view path) const;  // "/proc/<init>/root" + path
    // Replaces the file (a link at path is replaced, not followed).
    void WriteFile(std::string_view path, std::string_view content, mode_t mode = 0644);
    void AppendFile(std::string_view path, std::string_view content);
    std::string ReadFile(std::string_view path) const;
    bool Exists(std::string_view path) const;  // lstat: links count too
    void MakeDir(std::string_view path, mode_t mode = 0755);  // with parents
    void Remove(std::string_view path);  // recursive; absent is fine
    void Unlink(std::string_view path);  // one non-directory; absent is fine
    void Symlink(std::string_view target, std::string_view path);
    void MakeFifo(std::string_view path);
    void MakeNode(std::string_view path, mode_t mode, dev_t dev);  // mknod
    // key="value" lines.
    void WriteKeyValues(std::string_view path,
                        const std::vector<std::pair<std::string, std::string>>& kv);

    // Copies a host program into the appliance and returns its appliance
    // path ("/usr/lib/orva-sandbox/host" + host_path). The host's own /tmp
    // and other hidden places are not visible inside, so programs built on
    // the host are run from there.
    std::string HostProgram(const std::string& host_path);

    // Processes inside the appliance (all namespaces, its root).
    Result Run(std::vector<std::string> argv, RunOptions opts = {});
    // Runs fn in a child inside the appliance; its return value is the exit
    // code; a signal gives 128 + signal.
    int Call(const std::function<int()>& fn);
    // As Call, but fn runs as an unprivileged local user of the appliance:
    // uid and gid (no supplementary groups), without any capability and with
    // no_new_privs set. 125 when the switch of user failed.
    static constexpr uid_t kLocalUser = 1000;
    int CallAsUser(const std::function<int()>& fn, uid_t uid = kLocalUser,
                   gid_t gid = kLocalUser);

    // Kernel entries under "/proc/sys/kernel". orva_hw_version, orva_serial,
    // orva_internal_netif_num and orva_mac_addresses are plain files;
    // orva_install_flag is a FIFO whose bytes are collected in order.
    void SetKernelEntry(std::string_view name, std::string_view value);
    void RemoveKernelEntry(std::string_view name);
    std::string InstallFlagWrites();  // every byte written so far, in order
    int InstallCount();               // "1" writes minus "0" writes so far

    // System log records received at "/dev/log" so far, in order.
    std::vector<LogRecord> Syslog();
    static bool ParseLogRecord(std::string_view datagram, LogRecord* out);

    // Fake tools. SetTool makes the tool at path print output and end with
    // exit_code (instead of its default behaviour); ToolCalls lists the
    // argument vectors (argv[0] first) of every call so far.
    void SetTool(std::string_view path, int exit_code, std::string_view output = {},
                 std::string_view error_output = {});
    void ResetTool(std::string_view path);
    std::vector<std::vector<std::string>> ToolCalls(std::string_view path);
    // Installs a fake from sandbox/fakes (file name) or the given script text.
    void InstallFake(std::string_view script_name);
    void InstallScript(std::string_view path, std::string_view script_text);

    // Boot partitions: "/dev/orvaboot1" and "/dev/orvaboot2", ext2 on loop
    // devices. Inspection mounts the partition at a private point and
    // unmounts it again.
    void AddBootPartitions(int size_mb = 16);
    std::string BootDevice(int n) const;  // "/dev/orvaboot<n>"
    void MountBoot(int n, std::string_view mountpoint);
    void UnmountBoot(std::string_view mountpoint);
    std::vector<std::string> ListBootFiles(int n);  // sorted names at its top
    std::string ReadBootFile(int n, std::string_view name);
    void WriteBootFile(int n, std::string_view name, std::string_view content,
                       mode_t mode = 0644);
    void RemoveBootFile(int n, std::string_view name);
    // Any block device backed by a fresh image of size_mb, formatted with
    // fs_type ("" = unformatted), with its node at dev_path.
    void AddBlockDevice(std::string_view dev_path, int size_mb, std::string_view fs_type);

    // A data volume mounted at path, of the given size (ext4: the image size;
    // its free space is a little smaller). The ext4 device node is dev_path,
    // by default "/dev/md<n+1>" for the n-th volume ("/dev/md2" first).
    void AddVolume(std::string_view path, uint64_t bytes, VolumeFs fs = VolumeFs::kExt4,
                   std::string dev_path = {});

    // Power cuts (with Options::record_disk_writes). MarkDisks makes the
    // images as they are now the base and starts the log empty; call it
    // after a sync. FreezeDisks: after that many writes since the mark
    // (0: now) later writes and flushes are answered and dropped.
    void MarkDisks();
    void FreezeDisks(long after_writes);
    void ThawDisks();
    std::map<std::string, std::string> DiskBases();  // by device name
    std::vector<DiskEvent> DiskLog();                // since the mark
    // "e2fsck -fy" of each device started from Options::disk_images.
    const std::map<std::string, Result>& RepairResults() const;

    // Settings and version files.
    void SetProfile(const Profile& profile);
    const Profile& profile() const;

    // Builds the sample patch (directory is created, parents too); returns
    // its directory. The checksum lines are returned through lines if given.
    std::string BuildPatch(const PatchSpec& spec = {}, std::vector<ChecksumLine>* lines = nullptr);
    // Computes the checksum line of an appliance file for the given sample
    // offset (0 <= offset < size for regular files).
    ChecksumLine MakeChecksumLine(std::string_view path, long long offset);

    // Reboots (see the top of this file). Reboot ends the processes at once
    // and returns once the appliance is up again (its startup programs have
    // run); it throws when the boot does not end within timeout.
    void Reboot(std::chrono::milliseconds timeout = std::chrono::minutes(5));
    // "/proc/sys/kernel/random/boot_id" as the appliance shows it (without
    // the newline); a new one at every boot.
    std::string BootId() const;
    // The number of boots so far: 1 after the start, 2 after the first
    // reboot, ... (a boot counts once it is up).
    int Boots();
    // True while the appliance runs: no reboot under way (one that
    // "shutdown -r +M" scheduled for later does not count yet).
    bool Up();
    // A reboot is asked for and has not begun: one that "shutdown -r +M"
    // scheduled for later, or one asked for a moment ago.
    bool RebootPending();
    // Waits until the appliance is up and has booted at least boots times;
    // false when timeout passed first.
    bool WaitUp(int boots, std::chrono::milliseconds timeout);
    // A program that every boot starts, after the ones added before (an
    // argument vector, run as root with "/" as its folder, its output going
    // into the boot log); it is not run now. Each must end (a daemon goes
    // into the background); the boot waits for it.
    void AddStartup(const std::vector<std::string>& argv);

    // Host-side facts for cleanup checks: loop devices attached by this
    // appliance ("/dev/loopN").
    std::vector<std::string> LoopDevices() const;

    class Impl;

private:
    void InstallDefaultFakes();
    std::unique_ptr<Impl> impl_;
};

// Directory of the fake tool scripts (sandbox/fakes).
std::string FakesDir();

}  // namespace sandbox
