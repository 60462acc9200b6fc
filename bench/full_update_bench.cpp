// full_update_bench: what a full update costs beyond its physical work.
//
// Builds a sample appliance (boot partitions with current images, a data
// volume, a system disk) and a patch whose system payload is a tar of the
// chosen size and compressibility, compressed with xz in blocks as mkpatch
// writes it. Each run then
//   1. runs the real updater of this build in the default mode, timing the
//      whole run and its staging phase (progress "C" 0 to "C" 100), and
//   2. does the same physical work with the appliance's own tools, twice:
//      the boot images copied onto the second boot partition, the fixed
//      5-second settle, "xz -cd" of the payload onto the volume and
//      "cksum -o 3" of the result, once with one xz thread (the work as it
//      was) and once with a thread per core (the limit now),
// and prints the wall times, the ratio and the overhead (updater minus
// tools with all cores) and the updater's peak resident memory, taken from
// one more, untimed run of the updater that is stopped at its exit to read
// it. Absolute times are noise on a shared machine; the ratio and the
// overhead of one run are the figures, the medians over several runs the
// steadier ones.
//
//   full_update_bench [--mib N] [--compressibility PERCENT] [--runs N]
//                     [--xz-level L] [--block-mib N] [--updater PATH]
//                     [--compare PATH] [--strace FILE] [--timeline]
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "sandbox/appliance.h"

namespace {

constexpr const char* kPatchDir = "/volume1/upd@te";
constexpr const char* kStaged = "/volume1/OrvaUpgrade.tar";
constexpr const char* kStageDir = "/tmp/bench-payload";

struct Settings {
    int mib = 32;
    int compressibility = 75;  // percent of every 4 KiB block that repeats
    int runs = 1;
    int xz_level = 6;
    int block_mib = 16;  // xz block size of the payload, as mkpatch's default; 0: one block
    std::string updater = UPDATER_BINARY;
    std::string trace;    // host file for an strace of the updater's runs
    std::string compare;  // another updater, timed in the same runs
    bool timeline = false;  // print each run's progress records with their times
};

// What one measured command did, as seen from inside the appliance.
struct Measure {
    double seconds = 0;
    int status = -1;         // raw wait status
    long own_peak_kb = -1;   // the process's own peak RSS (VmHWM at its exit)
    long tree_peak_kb = -1;  // largest peak RSS of the process and its waited-for children
    double stage_seconds = -1;  // from progress "C" 0 to "C" 100, where seen
    // Each progress record as first seen by the poll, and when (seconds
    // from the start).
    static constexpr int kRecords = 32;
    char records[kRecords][16] = {};
    double record_at[kRecords] = {};
    int record_count = 0;
};

void Usage(FILE* to) {
    std::fprintf(to,
                 "usage: full_update_bench [--mib N] [--compressibility PERCENT] [--runs N]\n"
                 "                         [--xz-level 0-9] [--block-mib N] [--updater PATH]\n"
                 "                         [--compare PATH] [--strace FILE] [--timeline]\n"
                 "Runs a full update of a sample appliance whose system payload is an N MiB tar\n"
                 "(default 32) of which PERCENT of every 4 KiB block repeats (default 75; 0 is\n"
                 "random data), compressed in xz blocks of --block-mib MiB (default 16, as\n"
                 "mkpatch; 0 is one block), then the same physical work with the appliance's\n"
                 "tools with one xz thread and with one per core, and prints the times, the\n"
                 "updater's staging time, the ratio and overhead against the tools with all\n"
                 "cores, and the updater's peak RSS.\n"
                 "--runs repeats both in the same appliance and adds the medians. --strace runs\n"
                 "the updater under strace -f -tt -T and appends the trace to FILE (on the host);\n"
                 "its times then show the tracing's cost too, and no peak RSS of its own.\n"
                 "--compare times another build of the updater in the same runs (after the tools),\n"
                 "so that two builds meet the same load on a shared machine.\n"
                 "--timeline prints, for each timed updater run, its progress records as the\n"
                 "2 ms poll first saw them, with their times from the start.\n");
}

bool ParseInt(const char* text, int lo, int hi, int* out) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi) return false;
    *out = static_cast<int>(v);
    return true;
}

double Now() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

long StatusKb(pid_t pid, const char* key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const size_t n = std::strlen(key);
    while (std::getline(in, line))
        if (line.compare(0, n, key) == 0 && line.size() > n && line[n] == ':')
            return std::strtol(line.c_str() + n + 1, nullptr, 10);
    return -1;
}

// Runs argv in cwd (output into out_path) and waits for it. With own_peak
// the process is traced only to stop it at its exit, where its own peak RSS
// is read before its memory goes; its children are not traced, and every
// signal is passed on unchanged. Runs inside the appliance.
Measure RunMeasured(const std::vector<std::string>& argv, const std::string& cwd,
                    const std::string& out_path, bool own_peak) {
    Measure m;
    std::vector<char*> cargv;
    for (const auto& s : argv) cargv.push_back(const_cast<char*>(s.c_str()));
    cargv.push_back(nullptr);
    const double start = Now();
    const pid_t pid = ::fork();
    if (pid < 0) return m;
    if (pid == 0) {
        const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
        const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (out < 0 || null < 0 || ::dup2(null, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0)
            ::_exit(126);
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        if (own_peak && ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(126);
        ::execv(cargv[0], cargv.data());
        ::_exit(127);
    }
    bool first_stop = true;
    double stage_start = -1;
    for (;;) {
        int status = 0;
        struct rusage ru {};
        // The timed run is polled, so that its progress records are seen
        // (every 2 ms, which costs next to nothing).
        const pid_t rc = ::wait4(pid, &status, __WALL | (own_peak ? 0 : WNOHANG), &ru);
        if (rc < 0) {
            if (errno == EINTR) continue;
            return m;
        }
        if (rc == 0) {
            char record[32] = {};
            const int fd = ::open("/tmp/update.progress", O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                const ssize_t n = ::read(fd, record, sizeof(record) - 1);
                ::close(fd);
                // Staging runs from the first "C" record to "C" 100 (or to
                // the final record, should a poll miss that one).
                if (n > 0 && stage_start < 0 && record[0] == 'C') stage_start = Now();
                if (n > 0) {
                    std::string text(record, static_cast<size_t>(n));
                    text = text.substr(0, text.find('\n'));
                    text.erase(text.find_last_not_of(' ') + 1);
                    const int k = m.record_count;
                    if (k < Measure::kRecords && (k == 0 || text != m.records[k - 1])) {
                        std::snprintf(m.records[k], sizeof m.records[k], "%s", text.c_str());
                        m.record_at[k] = Now() - start;
                        ++m.record_count;
                    }
                }
                if (n > 0 && stage_start >= 0 && m.stage_seconds < 0 &&
                    (std::strncmp(record, "C:100:", 6) == 0 || record[0] == 'R' || record[0] == 'S'))
                    m.stage_seconds = Now() - stage_start;
            }
            ::usleep(2000);
            continue;
        }
        if (WIFSTOPPED(status)) {
            int deliver = WSTOPSIG(status);
            if (first_stop && deliver == SIGTRAP) {
                // The stop after exec: from now on only the exit stops it.
                first_stop = false;
                ::ptrace(PTRACE_SETOPTIONS, pid, nullptr,
                         reinterpret_cast<void*>(PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL));
                deliver = 0;
            } else if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
                m.own_peak_kb = StatusKb(pid, "VmHWM");
                deliver = 0;
            }
            ::ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<intptr_t>(deliver)));
            continue;
        }
        m.seconds = Now() - start;
        m.status = status;
        m.tree_peak_kb = ru.ru_maxrss;
        return m;
    }
}

// Runs RunMeasured inside the appliance and brings its figures out.
Measure MeasureInside(sandbox::Appliance& a, const std::vector<std::string>& argv,
                      const std::string& cwd, const std::string& out_path, bool own_peak) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const int rc = a.Call([&] {
        ::close(fds[0]);
        const Measure m = RunMeasured(argv, cwd, out_path, own_peak);
        return ::write(fds[1], &m, sizeof m) == static_cast<ssize_t>(sizeof m) ? 0 : 1;
    });
    ::close(fds[1]);
    Measure m;
    const ssize_t n = ::read(fds[0], &m, sizeof m);
    ::close(fds[0]);
    if (rc != 0 || n != static_cast<ssize_t>(sizeof m)) throw std::runtime_error("measuring inside the appliance failed");
    return m;
}

// One full update from a fresh volume; a failure is shown with the
// updater's output and system log and gives a negative status.
Measure RunUpdater(sandbox::Appliance& a, int run, const std::vector<std::string>& command, bool own_peak) {
    a.Remove(kStaged);
    Measure m = MeasureInside(a, command, kPatchDir, "/tmp/bench-updater.out", own_peak);
    if (!WIFEXITED(m.status) || WEXITSTATUS(m.status) != 0) {
        std::printf("run %d: the updater failed (wait status 0x%x); its output:\n%s\nits system log:\n", run,
                    m.status, a.ReadFile("/tmp/bench-updater.out").c_str());
        for (const auto& rec : a.Syslog()) std::printf("  %s\n", rec.text.c_str());
        m.status = -1;
    }
    return m;
}

void Check(const sandbox::Result& r, const std::string& what) {
    if (!r.exited || r.exit_code != 0) throw std::runtime_error(what + " failed: " + r.err + r.out);
}

// The payload file: per 4 KiB block, a share of random bytes and the rest a
// repeated text, so that xz finds about the requested compressibility.
std::string PayloadBytes(int mib, int compressibility) {
    constexpr size_t kBlock = 4096;
    const size_t total = static_cast<size_t>(mib) << 20;
    const size_t repeat = kBlock * static_cast<size_t>(compressibility) / 100;
    static const std::string kText = "gxm system payload: usr/lib/libexample.so.1 etc/orva-release ";
    std::string data(total, '\0');
    std::mt19937_64 rng(12345);
    for (size_t block = 0; block < total; block += kBlock) {
        size_t i = 0;
        for (; i < kBlock - repeat; i += 8) {
            const uint64_t r = rng();
            std::memcpy(&data[block + i], &r, std::min<size_t>(8, kBlock - repeat - i));
        }
        for (size_t k = 0; i < kBlock; ++i, ++k) data[block + i] = kText[k % kText.size()];
    }
    return data;
}

// The appliance and the patch. Returns the size of hda1.tgz in bytes.
long long BuildAppliance(sandbox::Appliance& a, const Settings& s) {
    a.AddBootPartitions(16);
    for (const char* name : {"zImage", "rd.gz", "grub_cksum.orva", "checksum.orva"})
        a.WriteBootFile(2, name, std::string("current ") + name + "\n");
    // Room for the compressed and the decompressed payload and the margin.
    a.AddVolume("/volume1", (static_cast<uint64_t>(s.mib) * 2 + 96) << 20);
    // The system disk, which must take the decompressed payload too.
    a.AddBlockDevice("/dev/md0", s.mib + 32, "ext4");

    // The payload tar is made first, for its size is the patch's extract size.
    a.Remove(kStageDir);
    a.MakeDir(std::string(kStageDir) + "/tree/usr/lib");
    a.WriteFile(std::string(kStageDir) + "/tree/usr/lib/payload.bin", PayloadBytes(s.mib, s.compressibility));
    const std::string tar = std::string(kStageDir) + "/hda1.tar";
    Check(a.Run({"/bin/tar", "--sort=name", "--mtime=@0", "--owner=0", "--group=0", "--numeric-owner", "-cf",
                 tar, "-C", std::string(kStageDir) + "/tree", "."}),
          "tar");
    a.Remove(std::string(kStageDir) + "/tree");
    struct stat st {};
    if (::stat(a.HostPath(tar).c_str(), &st) != 0) throw std::runtime_error("stat " + tar);
    std::vector<std::string> xz = {"/usr/bin/xz", "-T2", "-" + std::to_string(s.xz_level)};
    // As mkpatch writes it; without a block size a threaded xz would choose
    // blocks of its own.
    if (s.block_mib > 0)
        xz.push_back("--block-size=" + std::to_string(s.block_mib) + "MiB");
    else
        xz[1] = "-T1";
    xz.push_back(tar);
    Check(a.Run(xz, {.timeout = std::chrono::minutes(60)}), "xz");

    sandbox::PatchSpec spec;
    spec.dir = kPatchDir;
    spec.updater_from_host = s.updater;
    spec.write_hda1 = false;
    spec.extractsize = (st.st_size + 1023) / 1024;
    // Checksum lines for the boot images and for the files kept for
    // system migration.
    spec.checksum_names = {"zImage", "rd.gz", "grub_cksum.orva", "updater", "VERSION"};
    a.BuildPatch(spec);
    Check(a.Run({"/bin/mv", tar + ".xz", std::string(kPatchDir) + "/hda1.tgz"}), "mv hda1.tgz");
    a.Remove(kStageDir);
    if (::stat(a.HostPath(std::string(kPatchDir) + "/hda1.tgz").c_str(), &st) != 0)
        throw std::runtime_error("stat hda1.tgz");
    return st.st_size;
}

// The physical work of a full update, done with the appliance's tools; xz
// with the given thread option.
std::string ToolsScript(const std::string& xz_threads) {
    return "set -e\n"
           "mkdir -p /tmp/bench-bootmnt\n"
           "mount -t ext2 /dev/orvaboot2 /tmp/bench-bootmnt\n"
           "cp -f zImage rd.gz grub_cksum.orva /tmp/bench-bootmnt/\n"
           "sync\n"
           "umount /tmp/bench-bootmnt\n"
           "sleep 5\n"
           "/usr/bin/xz " + xz_threads + " -cd hda1.tgz > /volume1/OrvaUpgrade.tar\n"
           "/usr/bin/cksum -o 3 /volume1/OrvaUpgrade.tar > /dev/null\n";
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string LoadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

std::string HostFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) throw std::runtime_error("cannot read " + path);
    return data;
}

double Mib(long kb) { return static_cast<double>(kb) / 1024.0; }

void PrintTimeline(const char* who, const Measure& m) {
    std::printf("  %s:", who);
    for (int k = 0; k < m.record_count; ++k) std::printf(" %s@%.3f", m.records[k], m.record_at[k]);
    std::printf(" end@%.3f\n", m.seconds);
}

}  // namespace

int main(int argc, char** argv) {
    Settings s;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        bool ok = true;
        if (arg == "-h" || arg == "--help") {
            Usage(stdout);
            return 0;
        } else if (arg == "--mib" && has_value) {
            ok = ParseInt(argv[++i], 1, 4096, &s.mib);
        } else if (arg == "--compressibility" && has_value) {
            ok = ParseInt(argv[++i], 0, 100, &s.compressibility);
        } else if (arg == "--runs" && has_value) {
            ok = ParseInt(argv[++i], 1, 100, &s.runs);
        } else if (arg == "--xz-level" && has_value) {
            ok = ParseInt(argv[++i], 0, 9, &s.xz_level);
        } else if (arg == "--block-mib" && has_value) {
            ok = ParseInt(argv[++i], 0, 1024, &s.block_mib);
        } else if (arg == "--strace" && has_value) {
            s.trace = argv[++i];
        } else if (arg == "--timeline") {
            s.timeline = true;
        } else if (arg == "--compare" && has_value) {
            s.compare = argv[++i];
        } else if (arg == "--updater" && has_value) {
            s.updater = argv[++i];
        } else {
            ok = false;
        }
        if (!ok) {
            Usage(stderr);
            return 2;
        }
    }
    if (::geteuid() != 0) {
        std::fprintf(stderr, "full_update_bench: needs root (namespaces, mounts, loop devices)\n");
        return 2;
    }
    char resolved[4096];
    if (::realpath(s.updater.c_str(), resolved) == nullptr) {
        std::fprintf(stderr, "full_update_bench: %s: %s\n", s.updater.c_str(), std::strerror(errno));
        return 2;
    }
    s.updater = resolved;
    if (!s.compare.empty()) {
        if (::realpath(s.compare.c_str(), resolved) == nullptr) {
            std::fprintf(stderr, "full_update_bench: %s: %s\n", s.compare.c_str(), std::strerror(errno));
            return 2;
        }
        s.compare = resolved;
    }

    try {
        sandbox::Appliance a;
        const long long packed = BuildAppliance(a, s);
        std::printf("payload: %d MiB tar, %d %% compressible, hda1.tgz %.1f MiB (xz -%d, %s); updater %s\n",
                    s.mib, s.compressibility, static_cast<double>(packed) / (1 << 20), s.xz_level,
                    s.block_mib > 0 ? (std::to_string(s.block_mib) + " MiB blocks").c_str() : "one block",
                    s.updater.c_str());
        std::printf("load average before: %s\n", LoadAverage().c_str());
        std::fflush(stdout);

        std::vector<double> ratios, overheads, updater_times, tool_times, one_thread_times, stage_times, peaks,
            other_times, other_stage_times, other_overheads, other_ratios;
        const std::string program = std::string(kPatchDir) + "/updater";
        const std::string own_binary = a.ReadFile(program);
        const std::string other_binary = s.compare.empty() ? std::string() : HostFile(s.compare);
        int failures = 0;
        // The tools' xz: one thread, and one per core with the updater's
        // bound on its threads' memory.
        a.WriteFile("/tmp/bench-tools-1.sh", ToolsScript("-T1"));
        a.WriteFile("/tmp/bench-tools-all.sh", ToolsScript("-T0 --memlimit-mt-decompress=256MiB"));
        auto tools = [&](int run, const char* script, Measure* t) {
            a.Remove(kStaged);
            *t = MeasureInside(a, {"/bin/sh", script}, kPatchDir, "/tmp/bench-tools.out", false);
            if (WIFEXITED(t->status) && WEXITSTATUS(t->status) == 0) return true;
            std::printf("run %d: the tools failed (wait status 0x%x); their output:\n%s\n", run, t->status,
                        a.ReadFile("/tmp/bench-tools.out").c_str());
            return false;
        };
        for (int run = 1; run <= s.runs; ++run) {
            // The timed run of the updater runs untraced.
            std::vector<std::string> command = {std::string(kPatchDir) + "/updater"};
            if (!s.trace.empty())
                command.insert(command.begin(), {"/usr/bin/strace", "-f", "--seccomp-bpf", "-tt", "-T", "-e",
                                                 "trace=execve,exit_group,clock_nanosleep,fsync,fdatasync,sync,syncfs,mount,"
                                                 "umount2,semop,wait4",
                                                 "-o", "/tmp/bench-trace"});
            const Measure u = RunUpdater(a, run, command, false);
            if (!s.trace.empty()) {
                std::ofstream trace(s.trace, std::ios::app);
                trace << a.ReadFile("/tmp/bench-trace");
                if (!trace) throw std::runtime_error("cannot write " + s.trace);
            }
            if (u.status < 0) {
                ++failures;
                continue;
            }
            Measure one, t;
            if (!tools(run, "/tmp/bench-tools-1.sh", &one) || !tools(run, "/tmp/bench-tools-all.sh", &t)) {
                ++failures;
                continue;
            }
            // The peak RSS comes from one more run, traced to stop it at its
            // exit: each signal it receives then stops it briefly, which
            // would count in a timed run.
            Measure peak;
            if (s.trace.empty()) {
                peak = RunUpdater(a, run, {std::string(kPatchDir) + "/updater"}, true);
                if (peak.status < 0) {
                    ++failures;
                    continue;
                }
            }
            const double ratio = u.seconds / t.seconds;
            const double overhead = u.seconds - t.seconds;
            std::printf("run %d: updater %.3f s (staging %.3f s), tools %.3f s with all cores, %.3f s with one "
                        "xz thread; ratio %.3f, overhead %.3f s, updater peak RSS %.2f MiB (with its children "
                        "%.2f MiB)\n",
                        run, u.seconds, u.stage_seconds, t.seconds, one.seconds, ratio, overhead,
                        Mib(peak.own_peak_kb), Mib(u.tree_peak_kb));
            if (s.timeline) PrintTimeline("updater", u);
            std::fflush(stdout);
            if (!s.compare.empty()) {
                a.WriteFile(program, other_binary, 0755);
                const Measure c = RunUpdater(a, run, {program}, false);
                a.WriteFile(program, own_binary, 0755);
                if (c.status < 0) {
                    ++failures;
                    continue;
                }
                std::printf("run %d: compared updater %.3f s (staging %.3f s), ratio %.3f, overhead %.3f s\n", run,
                            c.seconds, c.stage_seconds, c.seconds / t.seconds, c.seconds - t.seconds);
                if (s.timeline) PrintTimeline("compared updater", c);
                other_times.push_back(c.seconds);
                other_stage_times.push_back(c.stage_seconds);
                other_ratios.push_back(c.seconds / t.seconds);
                other_overheads.push_back(c.seconds - t.seconds);
            }
            ratios.push_back(ratio);
            overheads.push_back(overhead);
            updater_times.push_back(u.seconds);
            stage_times.push_back(u.stage_seconds);
            tool_times.push_back(t.seconds);
            one_thread_times.push_back(one.seconds);
            peaks.push_back(Mib(peak.own_peak_kb));
        }
        std::printf("load average after: %s\n", LoadAverage().c_str());
        if (!ratios.empty()) {
            std::printf("median of %zu: updater %.3f s (staging %.3f s), tools %.3f s with all cores, %.3f s with "
                        "one xz thread; ratio %.3f, overhead %.3f s, updater peak RSS %.2f MiB (largest %.2f MiB)\n",
                        ratios.size(), Median(updater_times), Median(stage_times), Median(tool_times),
                        Median(one_thread_times), Median(ratios), Median(overheads), Median(peaks),
                        *std::max_element(peaks.begin(), peaks.end()));
        }
        if (!other_ratios.empty())
            std::printf("median of %zu for the compared updater (%s): %.3f s (staging %.3f s), ratio %.3f, "
                        "overhead %.3f s\n",
                        other_ratios.size(), s.compare.c_str(), Median(other_times), Median(other_stage_times),
                        Median(other_ratios), Median(other_overheads));
        return failures == 0 ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "full_update_bench: %s\n", e.what());
        return 3;
    }
}
