// appliance-sandbox: runs the updater in a sample appliance, on the sample
// patch or on a patch folder of one's own, optionally with one thing broken,
// and shows what it did: a live progress bar (plain lines when the output is
// not a terminal), then a summary with the exit code and its meaning, the
// second boot partition's files before and after, the files staged on the
// volume and where the full system log and update log were written.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "exit_meaning.h"
#include "fleet_command.h"
#include "progress_view.h"
#include "sample_payload.h"
#include "sandbox/appliance.h"
#include "summary.h"

namespace {

// The data volume that holds the patch folder and the filler file; the summary lists what is
// staged here, passing the patch folder and the filler as names to leave out.
constexpr const char* kVolume = "/volume1";
constexpr const char* kPatchDir = "/volume1/upd@te";
constexpr const char* kStateDir = "/run/appliance-sandbox";
// The shell wrapper in RunUpdater writes its own pid here and then execs the updater, so the pid
// it holds is the updater's; the poll reads it to kill the process group.
constexpr const char* kPidFile = "/run/appliance-sandbox/updater.pid";
// Name of the file FillVolume creates on the volume; it is left out of both "staged" listings.
constexpr const char* kFiller = "filler.break";
// Read only with --reboot: lines carrying "boot N: " for the current boot count are shown, and the
// whole file is saved into the log folder.
constexpr const char* kBootLog = "/var/log/gxm-boot.log";

// The records of a completed update in order; a kill "at step N" happens
// when the first record at or after the N-th step is seen.
struct Step {
    // The record's letter and number, as in P:40.
    char stage;
    int value;
};
// Step N is kSteps[N-1]: kill:5 means P:40. StepOf maps P:40 to 5 and P:60 to 6, so if the poll
// never sees P:40, the later P:60 still reaches the kill threshold.
constexpr Step kSteps[] = {{'A', 10}, {'P', 0},  {'P', 10}, {'P', 30}, {'P', 40}, {'P', 60}, {'P', 70},
                           {'P', 80}, {'P', 100}, {'C', 0}, {'C', 70}, {'C', 100}, {'R', 0}};
// 13 here; it is the largest N that kill:N accepts and the step StepOf gives an 'S' record.
constexpr int kStepCount = static_cast<int>(sizeof kSteps / sizeof kSteps[0]);

// --help prints this to stdout and exits 0.
void Usage(FILE* to) {
    std::fprintf(to,
        "usage: appliance-sandbox --updater PATH [--patch DIR] [--payload-mb N] [--break WHAT]\n"
        "                         [--network-install] [--boot-mb N] [--volume-mb N] [--timeout SECONDS]\n"
        "                         [--log-dir DIR] [--reboot] [--boot-delay SECONDS] -- [updater options]\n"
        "\n"
        "Builds a sample appliance (boot partitions with current images, /volume1, a system disk,\n"
        "settings files, fake tools), puts a patch into /volume1/upd@te with PATH as its updater,\n"
        "runs it there and shows its progress, then a summary.\n"
        "\n"
        "  --patch DIR        your own patch folder (copied in; PATH replaces its \"updater\");\n"
        "                     default: the sample patch\n"
        "  --payload-mb N     size of the sample patch's system payload (hda1.tgz unpacked)\n"
        "  --break WHAT       break one thing:\n"
        "                       verify       the patch's zImage no longer matches checksum.orva: the\n"
        "                                    verification after the install fails\n"
        "                       payload      hda1.tgz is not an xz archive\n"
        "                       full-volume  /volume1 has no free space left when the update starts\n"
        "                       boot-small   the boot partitions are too small for the new images\n"
        "                       kill:N       the updater is killed at step N, then run again\n"
        "                                    (steps: 1 A:10, 2-9 P:0 10 30 40 60 70 80 100,\n"
        "                                    10 C:0, 11 C:70, 12 C:100, 13 R:0)\n"
        "  --network-install  the network-installation environment (no /initrd)\n"
        "  --boot-mb N        size of each boot partition (default 16)\n"
        "  --volume-mb N      size of /volume1 (default 256; grown for a large payload)\n"
        "  --timeout S        the updater is killed after S seconds (default 600)\n"
        "  --log-dir DIR      the logs go into a new folder in DIR (default $TMPDIR or /tmp)\n"
        "  --reboot           reboot the appliance after the updater, as its next boot takes a\n"
        "                     staged update, and show the version before and after\n"
        "  --boot-delay S     how long the boot waits before it is up (default 2)\n"
        "\n"
        "       appliance-sandbox --fleet N [--fleet-dir DIR] [--inventory FILE] [--member NAME:WHAT]\n"
        "starts N appliances with sshd for Ansible, links slowed (NAME:rate=2mbit) and cut on demand\n"
        "(see --fleet 1 --help).\n");
}

// A wrong use of the command: it ends with 2 once the appliance is gone.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Throwing instead of exiting lets unwinding destroy the objects in Main, the Appliance among
// them, before main prints the message. The early exits in ParseArgs call std::exit because no
// appliance exists yet.
[[noreturn]] void Die(const std::string& what) { throw UsageError(what); }

// Base-10 integer from min to 1000000. "12x" leaves end on 'x', and an out-of-range value sets
// errno, so both are rejected. The upper bound keeps the int cast, and 3 * payload_mb + 64 in
// Main, within int range.
int Number(const std::string& text, const char* option, int min) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || v < min || v > 1000000)
        Die(std::string(option) + ": not a number of at least " + std::to_string(min) + ": " + text);
    return static_cast<int>(v);
}

// The one fault injected into this run; step is used only by kKill and lies between 1 and
// kStepCount.
struct Break {
    enum Kind { kNone, kVerify, kPayload, kFullVolume, kBootSmall, kKill } kind = kNone;
    int step = 0;  // kKill
};

// Names must match exactly. "kill:" is followed by the number from offset 5: "kill:0" fails
// Number's minimum of 1 and "kill:14" fails the kStepCount check, both ending with exit code 2.
Break ParseBreak(const std::string& what) {
    Break b;
    if (what == "verify") b.kind = Break::kVerify;
    else if (what == "payload") b.kind = Break::kPayload;
    else if (what == "full-volume") b.kind = Break::kFullVolume;
    else if (what == "boot-small") b.kind = Break::kBootSmall;
    else if (what.starts_with("kill:")) {
        b.kind = Break::kKill;
        b.step = Number(what.substr(5), "--break kill:N", 1);
        if (b.step > kStepCount) Die("--break kill:N: N is 1 to " + std::to_string(kStepCount));
    } else {
        Die("--break: unknown: " + what + " (verify, payload, full-volume, boot-small, kill:N)");
    }
    return b;
}

// The parsed command line. A payload_mb of 0 keeps the sample patch's own hda1.tgz, an empty
// log_parent lets MakeLogDir pick TMPDIR or /tmp, and args holds everything after "--".
struct Settings {
    std::string updater;
    std::string patch;  // host folder; empty: the sample patch
    int payload_mb = 0;
    Break brk;
    sandbox::Options options;
    int boot_mb = 16, volume_mb = 256, timeout_s = 600;
    std::string log_parent;
    bool reboot = false;
    std::vector<std::string> args;
};

// One pass over argv where order does not matter; the --patch/--payload-mb clash is checked only
// after the loop. --help, an unknown option or a missing --updater exit directly with 0 or 2;
// every other error throws UsageError.
Settings ParseArgs(int argc, char** argv) {
    Settings s;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Consumes the next argument by advancing i, so a value such as "--reboot" after --log-dir
        // is taken as the value and never parsed as an option; with no next argument it fails.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) Die(a + " needs a value");
            return argv[++i];
        };
        if (a == "--") {
            // Everything after "--" passes to the updater unchanged, even words that look like
            // options here.
            s.args.assign(argv + i + 1, argv + argc);
            break;
        } else if (a == "--updater") {
            s.updater = value();
        } else if (a == "--patch") {
            s.patch = value();
        } else if (a == "--payload-mb") {
            s.payload_mb = Number(value(), "--payload-mb", 1);
        } else if (a == "--break") {
            s.brk = ParseBreak(value());
        } else if (a == "--network-install") {
            s.options.network_install = true;
        } else if (a == "--boot-mb") {
            s.boot_mb = Number(value(), "--boot-mb", 1);
        } else if (a == "--volume-mb") {
            s.volume_mb = Number(value(), "--volume-mb", 16);
        } else if (a == "--timeout") {
            s.timeout_s = Number(value(), "--timeout", 1);
        } else if (a == "--log-dir") {
            s.log_parent = value();
        } else if (a == "--reboot") {
            s.reboot = true;
        } else if (a == "--boot-delay") {
            const std::string v = value();
            char* end = nullptr;
            errno = 0;
            // Fractional seconds are allowed. The negated range test also rejects NaN, since every
            // comparison with NaN is false.
            const double seconds = std::strtod(v.c_str(), &end);
            if (v.empty() || *end != '\0' || errno != 0 || !(seconds >= 0 && seconds <= 600))
                Die("--boot-delay: seconds from 0 to 600: " + v);
            // Rounded to whole milliseconds: "0.25" gives 250.5, which truncates to 250 ms, and
            // "1.0007" gives 1001.2, which becomes 1001 ms.
            s.options.boot_delay = std::chrono::milliseconds(static_cast<long long>(seconds * 1000 + 0.5));
        } else if (a == "-h" || a == "--help") {
            Usage(stdout);
            std::exit(0);
        } else {
            std::fprintf(stderr, "appliance-sandbox: unknown option %s; appliance-sandbox --help lists them\n",
                         a.c_str());
            std::exit(2);
        }
    }
    if (s.updater.empty()) {
        std::fputs("appliance-sandbox: --updater PATH is missing: the updater program to try in the sandbox "
                   "(for example build/demo/updater); appliance-sandbox --help says more\n",
                   stderr);
        std::exit(2);
    }
    // The custom payload is built only for the sample patch; a host patch brings its own hda1.tgz.
    if (!s.patch.empty() && s.payload_mb > 0) Die("--payload-mb sizes the sample patch; it does not go with --patch");
    return s;
}

// realpath makes the path absolute and resolves links and "..". A path that does not exist fails
// here as a usage error with exit code 2.
std::string Resolved(const std::string& path) {
    char buf[PATH_MAX];
    if (!::realpath(path.c_str(), buf)) Die(path + ": " + std::strerror(errno));
    return buf;
}

// A fresh folder for the logs of this run (mode 0700, its files new).
std::string MakeLogDir(std::string parent) {
    // Resolving the parent makes the printed log paths absolute. Main calls this only after the
    // runs, so a bad --log-dir is reported after the updater has run.
    if (parent.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        parent = (tmp && *tmp) ? tmp : "/tmp";
    }
    std::string templ = Resolved(parent) + "/appliance-sandbox.XXXXXX";
    // mkdtemp replaces the XXXXXX with unique characters and creates the folder, so each run gets
    // its own.
    if (!::mkdtemp(templ.data())) Die("cannot make a log folder in " + parent + ": " + std::strerror(errno));
    return templ;
}

// Owns one descriptor and closes it when destroyed, so the throws in WriteNewFile and ReadHostFile
// do not leak it. Copying is deleted so the descriptor is closed only once, and a negative value
// means there is nothing to close.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

void WriteNewFile(const std::string& path, const std::string& text) {
    // O_EXCL fails if the file already exists and O_NOFOLLOW refuses a link as the last path part,
    // so only new files are written into the log folder.
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd.get() < 0) throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
    size_t done = 0;
    // Loops over partial writes and retries on EINTR; a zero-byte write counts as an error. An
    // empty text leaves an empty file.
    while (done < text.size()) {
        const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
        done += static_cast<size_t>(n);
    }
}

// Reads the whole file in 64 KiB chunks until read returns 0, retrying on EINTR.
std::string ReadHostFile(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    std::string out;
    char buf[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
        if (n == 0) return out;
        out.append(buf, static_cast<size_t>(n));
    }
}

// Copies a host patch folder into the appliance's patch folder (links stay
// links; nothing outside the folder is read through them).
void CopyPatch(sandbox::Appliance& a, const std::string& from, const std::string& to) {
    namespace fs = std::filesystem;
    // Removing the destination first makes the copy replace the sample's patch folder instead of
    // merging into it.
    a.Remove(to);
    a.MakeDir(to);
    // The iterator does not descend through directory links, and it yields a directory before its
    // contents, so each MakeDir comes before the files put into it.
    for (const auto& e : fs::recursive_directory_iterator(from)) {
        const std::string rel = fs::relative(e.path(), from).string();
        const std::string dest = to + "/" + rel;
        const auto st = e.symlink_status();
        if (fs::is_symlink(st)) {
            // The link text is copied verbatim, relative or absolute, so it resolves inside the
            // appliance.
            a.Symlink(fs::read_symlink(e.path()).string(), dest);
        } else if (fs::is_directory(st)) {
            a.MakeDir(dest);
        } else if (fs::is_regular_file(st)) {
            // Keeps the permission bits, including setuid, setgid and sticky. Entries that are not
            // links, folders or regular files, such as fifos or sockets, are skipped.
            const auto perms = static_cast<mode_t>(st.permissions()) & 07777;
            a.WriteFile(dest, ReadHostFile(e.path().string()), perms);
        }
    }
}


// "7.2.1-64570" from the appliance's "/etc.defaults/VERSION".
std::string SystemVersion(sandbox::Appliance& a) {
    std::string product, build;
    // A missing VERSION file, or missing keys, yields "-" or a half-filled version.
    const std::string text = a.Exists("/etc.defaults/VERSION") ? a.ReadFile("/etc.defaults/VERSION") : "";
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string value = line.substr(eq + 1);
        // Strips one pair of double quotes only when the value both starts and ends with one; a
        // lone quote stays.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        // compare over [0, eq) matches only when the whole key before '=' equals the name, so
        // "productversion2" does not match.
        if (line.compare(0, eq, "productversion") == 0) product = value;
        if (line.compare(0, eq, "buildnumber") == 0) build = value;
    }
    return product + "-" + build;
}

void Section(const char* title) { std::printf("\n== %s ==\n", title); }

// Removes trailing '\n' only; a '\r' stays.
std::string Chomp(std::string s) {
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

// The 1-based index into kSteps, used to decide when to kill. An 'S' record counts as the last
// step. Records outside the table give 0, which never reaches a kill step of 1 or more.
int StepOf(const cli::ProgressRecord& r) {
    if (r.stage == 'S') return kStepCount;
    // C:35 counts as step 10, so kill:10 still fires if C:0 itself was never seen, while kill:11
    // waits for C:70.
    if (r.stage == 'C' && r.value > 0 && r.value < 70) return 10;  // decompression
    for (int i = 0; i < kStepCount; ++i)
        if (kSteps[i].stage == r.stage && kSteps[i].value == r.value) return i + 1;
    return 0;
}

// Fills the volume: a file takes every block that the updater may use (it
// runs without the right to the blocks kept for root). fallocate takes all
// but a few megabytes at once (its own extent blocks need room); dd writes
// the rest until the volume is full.
void FillVolume(sandbox::Appliance& a) {
    // f is set before "set --" replaces $1 and $2 with stat's output: %a is the blocks available
    // to non-root and %S the block size. With 4096-byte blocks and 50000 available, fallocate
    // takes (50000 - 1024) * 4096 = 200605696 bytes. dd then appends until the volume is full, and
    // "; true" hides its expected failure.
    sandbox::Result r = a.Run({"/bin/sh", "-c",
                               "f=$1/$2; set -- $(stat -f -c '%a %S' \"$1\"); "
                               "fallocate -l $(( ($1 - 4194304 / $2) * $2 )) \"$f\" && "
                               "{ dd if=/dev/zero of=\"$f\" bs=4096 oflag=append conv=notrunc 2>/dev/null; true; }",
                               "sh", kVolume, kFiller});
    // A failing stat or fallocate ends the program here through main's general handler, with exit
    // code 3.
    if (!r.exited || r.exit_code != 0) throw std::runtime_error("cannot fill " + std::string(kVolume) + ": " + r.err);
}

// last is the last progress record parsed, valid only when have_last is set. killed_by_us lets
// Describe tell the injected kill from any other signal. seconds is the wall time of the run.
struct RunOutcome {
    sandbox::Result result;
    cli::ProgressRecord last{};
    bool have_last = false;
    bool killed_by_us = false;
    double seconds = 0;
};

// One run of the patch's updater with the progress shown; kill_step > 0
// kills it (its whole process group) once that step is reached.
RunOutcome RunUpdater(sandbox::Appliance& a, const std::vector<std::string>& cmd, const Settings& s,
                      int kill_step, bool terminal) {
    // The view writes to stdout, drawing a bar on a terminal and plain lines otherwise.
    cli::ProgressView view(stdout, terminal, cli::TerminalColumns(stdout));
    RunOutcome o;
    a.MakeDir(kStateDir);
    // Removing the old pid file ensures a re-run never reads the pid of the run that was killed.
    a.Unlink(kPidFile);
    // The sh wrapper writes $$ into the file named by $0, then exec replaces the shell with the
    // updater under the same pid; the appended cmd becomes "$@".
    std::vector<std::string> argv = {"/bin/sh", "-c", "echo $$ > \"$0\" && exec \"$@\"", kPidFile};
    argv.insert(argv.end(), cmd.begin(), cmd.end());
    const auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
    sandbox::RunOptions run;
    run.cwd = kPatchDir;
    run.timeout = std::chrono::seconds(s.timeout_s);
    // seen holds the last progress text handled, so each record is shown once. running is false
    // during the final poll, so no kill is attempted once Run has returned.
    std::string seen;
    bool running = false;
    // The poll hook handed to Run, and also called once directly after Run returns.
    run.poll = [&] {
        std::string now;
        // A missing or unreadable progress file leaves now empty; the updater may be rewriting it,
        // so errors only skip this poll.
        try {
            if (a.Exists("/tmp/update.progress")) now = a.ReadFile("/tmp/update.progress");
        } catch (const std::exception&) {
        }
        cli::ProgressRecord r;
        if (now != seen && cli::ParseProgress(now, &r)) {
            seen = now;
            o.last = r;
            o.have_last = true;
            view.Record(r, elapsed());
            // Kills only during the run, only when a kill step was asked, at most once, never on a
            // negative value, and as soon as the step is reached or passed.
            if (running && kill_step > 0 && !o.killed_by_us && r.value >= 0 && StepOf(r) >= kill_step) {
                std::string pid;
                try {
                    pid = a.ReadFile(kPidFile);
                } catch (const std::exception&) {
                }
                // atoi turns "1234\n" into 1234 and empty or garbled text into 0. p > 1 avoids
                // kill(0) and kill(-1), which would signal the caller's own group or every
                // process.
                const int p = std::atoi(pid.c_str());
                if (p > 1) {
                    // The negative pid signals the whole group the updater leads, so its children
                    // die too; signalling the single process is the fallback.
                    a.Call([p] { return (::kill(-p, SIGKILL) == 0 || ::kill(p, SIGKILL) == 0) ? 0 : 1; });
                    // Set after the attempt, so no second kill is tried and Describe blames the
                    // signal on --break.
                    o.killed_by_us = true;
                    view.Note("killed the updater at " + std::string(1, r.stage) + ":" + std::to_string(r.value) +
                              " (step " + std::to_string(StepOf(r)) + ")");
                }
            }
        }
        view.Tick(elapsed());
    };
    // The running flag stays true for the whole of Run.
    running = true;
    view.Tick(0);
    o.result = a.Run(argv, run);
    running = false;
    // The last poll catches a record the updater wrote just before it ended.
    run.poll();
    o.seconds = elapsed();
    view.Finish();
    return o;
}

// A timeout is reported before the signal, and only a normal exit gets an ExitMeaning. Without a
// record the stage passed is '\0'. The injected kill reads "killed by signal 9 (Killed), as asked
// by --break".
std::string Describe(const RunOutcome& o, cli::Mode mode, bool network_install) {
    const sandbox::Result& r = o.result;
    if (r.timed_out) return "timed out (killed)";
    if (!r.exited)
        return "killed by signal " + std::to_string(r.signal) + " (" + strsignal(r.signal) + ")" +
               (o.killed_by_us ? ", as asked by --break" : "");
    return std::to_string(r.exit_code) + ": " +
           cli::ExitMeaning(mode, r.exit_code, o.have_last ? o.last.stage : '\0', network_install);
}

}  // namespace

// Declared ahead so main, with its handlers, can come first.
static int Main(int argc, char** argv);

// Maps wrong use to 2 and any other failure to 3, flushing stdout first so the message follows the
// output already printed. UsageError derives from runtime_error, so its handler must come first.
int main(int argc, char** argv) {
    try {
        return Main(argc, argv);
    } catch (const UsageError& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "appliance-sandbox: %s\n", e.what());
        return 2;
    } catch (const std::exception& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "appliance-sandbox: %s\n", e.what());
        return 3;
    }
}

static int Main(int argc, char** argv) {
    // Checked before ParseArgs, which would treat --fleet as unknown and exit 2.
    if (cli::WantsFleet(argc, argv)) return cli::RunFleet(argc, argv);
    Settings s = ParseArgs(argc, argv);
    // The root check comes after parsing, so --help works without root.
    if (::geteuid() != 0) Die("needs root (namespaces, mounts, loop devices)");
    // Both paths are resolved before the appliance is built, so a missing one fails with 2 before
    // anything starts.
    const std::string updater = Resolved(s.updater);
    const std::string patch = s.patch.empty() ? "" : Resolved(s.patch);
    if (!patch.empty() && !std::filesystem::is_directory(patch)) Die(patch + ": not a folder");
    const bool terminal = ::isatty(STDOUT_FILENO) != 0;

    {
        // The appliance lives until this block ends, so it is torn down after the return value is
        // computed or while an exception unwinds.
        sandbox::Appliance a(s.options);
        cli::SamplePayload payload;
        if (s.payload_mb > 0) {
            std::printf("building a %d MB sample payload ...\n", s.payload_mb);
            std::fflush(stdout);
            payload = cli::MakeSamplePayload(a, s.payload_mb);
        }

        // Boot partitions: the current images on the second one.
        int boot_mb = s.boot_mb;
        sandbox::PatchSpec spec;
        // For the sample patch, 3 MiB images go into 4 MB partitions. For a host patch, the sizes
        // of zImage, rd.gz and vender are summed (a missing one counts 0) and halved in whole MiB:
        // 10 MiB of images give 5 MB, and anything under 4 MiB gives less than 2, which is
        // refused.
        if (s.brk.kind == Break::kBootSmall) {
            if (patch.empty()) {
                spec.zimage = std::string(3u << 20, 'Z');
                spec.rd_gz = std::string(3u << 20, 'R');
                boot_mb = 4;
            } else {
                long long images = 0;
                for (const char* n : {"zImage", "rd.gz", "vender"}) {
                    std::error_code ec;
                    const auto size = std::filesystem::file_size(patch + "/" + n, ec);
                    if (!ec) images += static_cast<long long>(size);
                }
                boot_mb = static_cast<int>(images / 2 >> 20);
                if (boot_mb < 2) Die("--break boot-small: the patch's images (" + std::to_string(images) +
                                     " bytes) fit into the smallest boot partition");
            }
        }
        a.AddBootPartitions(boot_mb);
        // Placeholder "current NAME" contents, so the before/after table shows which files the
        // update replaced.
        for (const char* name : {"zImage", "rd.gz", "grub_cksum.orva", "checksum.orva"})
            a.WriteBootFile(2, name, std::string("current ") + name + "\n");
        // At least three times the payload plus 64 MB: --payload-mb 100 gives max(256, 364) = 364
        // MB.
        const int volume_mb = std::max(s.volume_mb, 3 * s.payload_mb + 64);
        a.AddVolume(kVolume, static_cast<uint64_t>(volume_mb) << 20);
        // The system disk, where the patch's system files are kept for
        // system migration; it must hold the unpacked payload.
        const int disk_mb = std::max(16, s.payload_mb + 16);
        a.AddBlockDevice("/dev/md0", disk_mb, "ext4");

        std::string what;
        if (patch.empty()) {
            spec.updater_from_host = updater;
            spec.checksum_names = {"zImage", "rd.gz", "grub_cksum.orva", "hda1.tgz", "updater", "VERSION"};
            if (s.payload_mb > 0) {
                // The built archive replaces the sample hda1.tgz, and extractsize gives its
                // unpacked size in KB.
                spec.write_hda1 = false;
                spec.extra_files.push_back({"hda1.tgz", payload.archive});
                spec.extractsize = payload.extract_kb;
            }
            a.BuildPatch(spec);
            what = "the sample patch";
        } else {
            CopyPatch(a, patch, kPatchDir);
            // The host updater overwrites the patch's own "updater" and is made executable.
            a.WriteFile(std::string(kPatchDir) + "/updater", ReadHostFile(updater), 0755);
            what = patch;
        }
        // Faults are applied after the patch is in place, so they alter its final files, and the
        // fill leaves the patch itself room on the volume.
        switch (s.brk.kind) {
        case Break::kVerify:
            if (!a.Exists(std::string(kPatchDir) + "/zImage")) Die("--break verify: the patch has no zImage");
            // The appended bytes change zImage, so its checksum no longer matches.
            a.AppendFile(std::string(kPatchDir) + "/zImage", "broken");
            break;
        case Break::kPayload: {
            std::string junk;
            for (int i = 0; i < 64; ++i) junk += "this is not an xz archive\n";
            a.WriteFile(std::string(kPatchDir) + "/hda1.tgz", junk);
            break;
        }
        case Break::kFullVolume: FillVolume(a); break;
        default: break;
        }

        // The temporary string behind c_str() lives until the end of the full expression, so
        // printf reads valid text.
        std::printf("appliance: %s installation, boot partitions %d MB (current images on the second),\n"
                    "           %s %d MB, system disk /dev/md0 %d MB\n"
                    "patch:     %s in %s%s\n",
                    s.options.network_install ? "network" : "installed-system", boot_mb, kVolume, volume_mb,
                    disk_mb, what.c_str(), kPatchDir,
                    s.payload_mb > 0 ? (", payload " + std::to_string(s.payload_mb) + " MB").c_str() : "");
        std::string error;
        // Snapshot of the second boot partition before the run; error is set if it cannot be read.
        const std::vector<cli::FileFacts> before = cli::BootFiles(a, 2, &error);

        std::vector<std::string> cmd = {std::string(kPatchDir) + "/updater"};
        cmd.insert(cmd.end(), s.args.begin(), s.args.end());
        // The command as shown, joined by spaces without quoting.
        std::string shown = "$";
        for (const auto& c : cmd) shown += " " + c;
        Section(("run: " + shown).c_str());
        std::fflush(stdout);

        const cli::Mode mode = cli::ModeOf(s.args);
        std::vector<RunOutcome> runs;
        // With kill:N the first run is killed at step N, and the same command then runs again
        // without a kill. If the first run ends before step N, there is no re-run.
        runs.push_back(RunUpdater(a, cmd, s, s.brk.kind == Break::kKill ? s.brk.step : 0, terminal));
        if (s.brk.kind == Break::kKill) {
            if (!runs.back().killed_by_us) {
                std::printf("the run ended before step %d: nothing was killed\n", s.brk.step);
            } else {
                Section(("run again: " + shown).c_str());
                std::fflush(stdout);
                runs.push_back(RunUpdater(a, cmd, s, 0, terminal));
            }
        }
        // Only the last run's output is shown on screen, and its result becomes the exit code.
        const RunOutcome& last = runs.back();

        const std::string log_dir = MakeLogDir(s.log_parent);
        std::string out_text, err_text;
        // The "--- run N ---" headers are added only when there were two runs.
        for (size_t i = 0; i < runs.size(); ++i) {
            const std::string tag = runs.size() > 1 ? "--- run " + std::to_string(i + 1) + " ---\n" : "";
            out_text += tag + runs[i].result.out;
            err_text += tag + runs[i].result.err;
        }
        if (!last.result.out.empty()) {
            Section("standard output");
            std::fputs(last.result.out.c_str(), stdout);
        }
        if (!last.result.err.empty()) {
            // Standard error goes to stdout so it stays in order with the sections around it.
            Section("standard error");
            std::fputs(last.result.err.c_str(), stdout);
        }

        Section("summary");
        std::printf("mode:        %s\n", cli::ModeName(mode));
        for (size_t i = 0; i < runs.size(); ++i) {
            const char* label = runs.size() == 1 ? "exit code:  " : (i == 0 ? "first run:  " : "re-run:     ");
            std::printf("%s %s  (%.1f s)\n", label, Describe(runs[i], mode, s.options.network_install).c_str(),
                        runs[i].seconds);
        }
        // The progress file is read again here, so the record shown is whatever the file held at
        // the end.
        if (a.Exists("/tmp/update.progress")) {
            cli::ProgressRecord r;
            const std::string text = a.ReadFile("/tmp/update.progress");
            if (cli::ParseProgress(text, &r))
                std::printf("last record: %c:%d (%s)\n", r.stage, r.value, cli::StageMeaning(r.stage));
        }
        if (a.Exists("/tmp/update.message"))
            std::printf("message:     %s\n", Chomp(a.ReadFile("/tmp/update.message")).c_str());
        std::printf("\nsecond boot partition (%s):\n", a.BootDevice(2).c_str());
        std::string after_error;
        // Snapshot after the run, compared with the one taken before.
        const std::vector<cli::FileFacts> after = cli::BootFiles(a, 2, &after_error);
        if (!error.empty()) std::printf("  before: not readable: %s\n", error.c_str());
        if (!after_error.empty()) std::printf("  after: not readable: %s\n", after_error.c_str());
        cli::PrintBootTable(stdout, before, after);
        std::printf("\nstaged on %s:\n", kVolume);
        const auto entries = cli::VolumeEntries(a, kVolume, {"upd@te", kFiller});
        if (entries.empty()) std::printf("  (nothing)\n");
        for (const auto& e : entries) std::printf("  %s\n", e.c_str());

        if (s.reboot) {
            Section("reboot");
            const std::string version_before = SystemVersion(a);
            // The boot id and version before and after show whether the reboot happened and
            // whether a staged update was taken.
            const std::string id_before = a.BootId();
            std::printf("before:      system %s, boot id %s\n", version_before.c_str(), id_before.c_str());
            std::fflush(stdout);
            const auto start = std::chrono::steady_clock::now();
            a.Reboot();
            // The time covers the whole Reboot call, including the boot delay.
            const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            std::printf("after:       system %s, boot id %s  (boot took %.1f s)\n", SystemVersion(a).c_str(),
                        a.BootId().c_str(), took);
            // What this boot did, from the boot log.
            const std::string boot = "boot " + std::to_string(a.Boots()) + ": ";
            const std::string log = a.Exists(kBootLog) ? a.ReadFile(kBootLog) : "";
            size_t pos = 0;
            while (pos < log.size()) {
                size_t end = log.find('\n', pos);
                if (end == std::string::npos) end = log.size();
                const std::string line = log.substr(pos, end - pos);
                pos = end + 1;
                const size_t at = line.find(boot);
                if (at != std::string::npos) std::printf("  %s\n", line.substr(at + boot.size()).c_str());
            }
            std::printf("\nstaged on %s after the boot:\n", kVolume);
            const auto left = cli::VolumeEntries(a, kVolume, {"upd@te", kFiller});
            if (left.empty()) std::printf("  (nothing)\n");
            for (const auto& e : left) std::printf("  %s\n", e.c_str());
        }

        // Read after any reboot, so it includes what that boot wrote.
        const std::string update_log =
            a.Exists("/var/log/orvaupdate.log") ? a.ReadFile("/var/log/orvaupdate.log") : "";
        // Each file is new in the fresh folder, so O_EXCL cannot find an old one.
        WriteNewFile(log_dir + "/system.log", cli::SystemLogText(a));
        WriteNewFile(log_dir + "/orvaupdate.log", update_log);
        WriteNewFile(log_dir + "/updater.out", out_text);
        WriteNewFile(log_dir + "/updater.err", err_text);
        std::printf("\nlogs:\n  system log       %s/system.log\n  update log       %s/orvaupdate.log\n"
                    "  updater output   %s/updater.out, updater.err\n",
                    log_dir.c_str(), log_dir.c_str(), log_dir.c_str());
        if (s.reboot) {
            WriteNewFile(log_dir + "/gxm-boot.log", a.Exists(kBootLog) ? a.ReadFile(kBootLog) : "");
            std::printf("  boot log         %s/gxm-boot.log\n", log_dir.c_str());
        }
        std::fflush(stdout);
        const sandbox::Result& r = last.result;
        // Follows the shell convention for signals: a SIGKILL gives 128 + 9 = 137.
        return r.exited ? r.exit_code : 128 + r.signal;
    }
}
