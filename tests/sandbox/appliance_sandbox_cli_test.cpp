// The appliance-sandbox command as people use it: a patch folder of one's
// own, each --break with the exit code and final record that the update
// gives for it, the summary, plain progress lines into a pipe and the live
// progress bar on a real terminal (tmux runs the command, capture-pane reads
// the screen).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "sandbox/appliance.h"
#include "support/temp_dir.h"

namespace {

constexpr const char* kCli = APPLIANCE_SANDBOX_BINARY;
constexpr const char* kUpdater = UPDATER_BINARY;

std::string ReadHost(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Runs argv on the host with its output (both streams) into out_path;
// returns the exit code, or 128 + signal.
int RunHost(const std::vector<std::string>& argv, const std::string& out_path) {
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        const int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) ::_exit(126);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class ApplianceSandboxCli : public testing::Test {
protected:
    // The command with the test's log folder; returns its exit code and
    // leaves its whole output in out_.
    int Run(std::vector<std::string> options, const std::vector<std::string>& updater_args = {}) {
        std::vector<std::string> argv = {kCli, "--updater", kUpdater, "--log-dir", dir.path()};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back("--");
        argv.insert(argv.end(), updater_args.begin(), updater_args.end());
        const int rc = RunHost(argv, dir.path() + "/out");
        out_ = ReadHost(dir.path() + "/out");
        return rc;
    }

    // The line of the summary that starts with prefix ("" when none).
    std::string Line(const std::string& prefix) const {
        std::istringstream lines(out_);
        std::string line;
        while (std::getline(lines, line))
            if (line.starts_with(prefix)) return line;
        return "";
    }

    // The log folder that the summary names, with the file's content.
    std::string LogFile(const std::string& name) const {
        const std::string line = Line("  system log ");
        const std::string path = line.substr(line.find_last_of(' ') + 1);
        return ReadHost(path.substr(0, path.rfind('/')) + "/" + name);
    }

    orva::test::TempDir dir;
    std::string out_;
};

// A mistake on the command line is named in the first line, with the next
// step, not answered with the whole usage text.
TEST(ApplianceSandboxCliMistakes, TheFirstLineNamesWhatIsWrong) {
    orva::test::TempDir dir;
    const struct {
        std::vector<std::string> argv;
        const char* first_line;
    } cases[] = {
        {{kCli}, "appliance-sandbox: --updater PATH is missing: the updater program to try in the sandbox"},
        {{kCli, "--updater", kUpdater, "--frobnicate"},
         "appliance-sandbox: unknown option --frobnicate; appliance-sandbox --help lists them"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first_line);
        EXPECT_EQ(RunHost(c.argv, dir.path() + "/out"), 2);
        const std::string out = ReadHost(dir.path() + "/out");
        EXPECT_EQ(out.substr(0, out.find('\n')).rfind(c.first_line, 0), 0u) << out;
        EXPECT_LE(std::count(out.begin(), out.end(), '\n'), 2) << out;
    }
}

// A patch folder of one's own: its own zImage and a manufacturing tool that
// leaves a mark on the volume, both of which show up in the summary.
TEST_F(ApplianceSandboxCli, RunsThePatchFolderGivenWithPatch) {
    const std::string zimage = "my own zImage\n" + std::string(4000, 'z');
    std::string crc;
    const std::string patch = dir.path() + "/mypatch";
    ASSERT_EQ(::mkdir(patch.c_str(), 0755), 0);
    {
        sandbox::Appliance a;
        a.AddVolume("/volume1", 32ull << 20);
        sandbox::PatchSpec spec;
        spec.zimage = zimage;
        spec.updater_from_host = kUpdater;
        spec.extra_files = {{"updater_manutil", "#!/bin/sh\necho \"$1 $2\" > /volume1/manutil.ran\n", 0755}};
        spec.checksum_names = {"zImage", "rd.gz", "grub_cksum.orva", "hda1.tgz", "updater", "VERSION"};
        const std::string built = a.BuildPatch(spec);
        for (const char* name : {"VERSION", "zImage", "rd.gz", "grub_cksum.orva", "hda1.tgz", "checksum.orva",
                                 "updater_manutil"}) {
            std::ofstream(patch + "/" + name, std::ios::binary) << a.ReadFile(built + "/" + name);
        }
        ASSERT_EQ(::chmod((patch + "/updater_manutil").c_str(), 0755), 0);
        crc = a.MakeChecksumLine(built + "/zImage", 0).crc;
    }

    ASSERT_EQ(Run({"--patch", patch}), 0) << out_;
    EXPECT_NE(out_.find("patch:     " + patch + " in /volume1/upd@te"), std::string::npos) << out_;
    EXPECT_TRUE(Line("exit code:").starts_with("exit code:   0: the update completed  (")) << out_;
    EXPECT_EQ(Line("last record:"), "last record: R:0 (finished)");
    // Before: the current image; after: the patch's own.
    const std::string row = Line("  zImage ");
    std::istringstream fields(row);
    std::string name, before_size, before_crc, after_size, after_crc, mark;
    fields >> name >> before_size >> before_crc >> after_size >> after_crc >> mark;
    EXPECT_EQ(before_size, std::to_string(std::string("current zImage\n").size())) << row;
    EXPECT_EQ(after_size, std::to_string(zimage.size())) << row;
    EXPECT_EQ(after_crc, crc) << row;
    EXPECT_EQ(mark, "changed") << row;
    // The patch's tool ran with the patch folder and the volume; the payload
    // and its checksum record are staged.
    EXPECT_TRUE(Line("  manutil.ran ").starts_with("  manutil.ran")) << out_;
    EXPECT_NE(Line("  OrvaUpgrade.tar "), "") << out_;
    EXPECT_NE(Line("  checksum.orva "), "") << out_;
    // The full logs are where the summary says.
    EXPECT_NE(LogFile("system.log").find("updater_manutil exist, execute updater_manutil"), std::string::npos);
    EXPECT_NE(LogFile("orvaupdate.log").find("Congratulations!! The update has been completed!!"),
              std::string::npos);
}

// Each broken thing ends the update with the code and the final record of
// the step that meets it; the summary gives the code's meaning and shows the
// boot partition as the failure leaves it.
TEST_F(ApplianceSandboxCli, EachBreakEndsWithItsExitCode) {
    struct Case {
        std::string what;
        int code;
        std::string record;
        std::string meaning;
        bool images_changed;  // the second boot partition holds new images afterwards
        std::string staged;   // an entry expected on the volume ("" for none)
    } cases[] = {
        {"verify", 21, "P:-21", "21: mounting the second boot partition failed, verification failed five times",
         false, ""},
        {"payload", 26, "C:-26", "26: moving or decompressing the payload, or writing its checksum, failed", false,
         ""},
        // A backup that could not be made whole leaves no backup folder.
        {"full-volume", 15, "P:-15", "15: the backup of the current boot images failed", false, ""},
        {"boot-small", 16, "P:-16", "16: installing the new boot images failed", false, "orvab@ckup"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Run({"--break", c.what}), c.code) << out_;
        EXPECT_TRUE(Line("exit code:").starts_with("exit code:   " + c.meaning)) << out_;
        EXPECT_EQ(Line("last record:").substr(0, 13 + c.record.size()), "last record: " + c.record) << out_;
        const std::string zimage = Line("  zImage ");
        EXPECT_EQ(zimage.ends_with("changed"), c.images_changed) << zimage;
        if (c.staged.empty())
            EXPECT_EQ(Line("  (nothing)"), "  (nothing)") << out_;
        else
            EXPECT_NE(Line("  " + c.staged + " "), "") << out_;
        EXPECT_NE(LogFile("orvaupdate.log").find("Failed to accomplish the update! (errno = " +
                                                 std::to_string(c.code) + ")"),
                  std::string::npos);
    }
}

// A kill in the middle of the boot partition update, then the same command
// again: the second run completes the update.
TEST_F(ApplianceSandboxCli, KillAtAStepThenTheRerunCompletes) {
    EXPECT_EQ(Run({"--break", "kill:6"}), 0) << out_;
    EXPECT_NE(out_.find("killed the updater at P:60 (step 6)"), std::string::npos) << out_;
    EXPECT_TRUE(Line("first run:").starts_with("first run:   killed by signal 9")) << out_;
    EXPECT_TRUE(Line("re-run:").starts_with("re-run:      0: the update completed")) << out_;
    EXPECT_EQ(Line("last record:"), "last record: R:0 (finished)");
    EXPECT_TRUE(Line("  zImage ").ends_with("changed")) << out_;
    EXPECT_NE(Line("  OrvaUpgrade.tar "), "") << out_;
}

// Other modes get their own meanings; a sized sample payload is staged; into
// a pipe the progress comes as plain lines without terminal controls.
TEST_F(ApplianceSandboxCli, ModesAndPlainProgressLines) {
    EXPECT_EQ(Run({}, {"-z"}), 255);
    EXPECT_TRUE(Line("exit code:").starts_with("exit code:   255: option error")) << out_;
    EXPECT_EQ(Line("mode:"), "mode:        option error");
    EXPECT_EQ(Line("last record:"), "last record: A:-21 (preparation)");

    EXPECT_EQ(Run({"--network-install"}, {"-d", "/volume1/upd@te"}), 0) << out_;
    EXPECT_EQ(Line("mode:"), "mode:        on-disk version check (-d)");

    EXPECT_EQ(Run({"--payload-mb", "4"}), 0) << out_;
    // The unpacked payload: a 4 MB file and the tar around it.
    std::istringstream staged(Line("  OrvaUpgrade.tar "));
    std::string name;
    long long size = 0;
    staged >> name >> size;
    EXPECT_GT(size, 4ll << 20) << out_;
    EXPECT_LT(size, 5ll << 20) << out_;
    EXPECT_EQ(out_.find('\r'), std::string::npos);
    EXPECT_EQ(out_.find("\033["), std::string::npos);
    EXPECT_NE(out_.find("  P:60  boot partition update 60%\n"), std::string::npos) << out_;
    EXPECT_NE(out_.find("  R:0  finished\n"), std::string::npos) << out_;
}

// The progress bar on a real terminal: tmux runs the command, capture-pane
// reads the screen while the update runs and when it has ended.
class Tmux {
public:
    explicit Tmux(const std::string& dir) : socket_(dir + "/tmux.sock"), conf_(dir + "/tmux.conf") {
        std::ofstream(conf_) << "set -g remain-on-exit on\n";
    }
    ~Tmux() { Call({"kill-server"}); }

    int Call(std::vector<std::string> args, std::string* out = nullptr) {
        args.insert(args.begin(), {"tmux", "-S", socket_, "-f", conf_});
        const std::string path = socket_ + ".out";
        const int rc = RunHost(args, path);
        if (out) *out = ReadHost(path);
        return rc;
    }
    std::string Screen() {
        std::string s;
        Call({"capture-pane", "-p", "-t", "run"}, &s);
        return s;
    }
private:
    std::string socket_, conf_;
};

TEST_F(ApplianceSandboxCli, ProgressBarOnARealTerminal) {
    Tmux tmux(dir.path());
    // The command's exit code goes into a file once it has ended.
    const std::string rc_file = dir.path() + "/rc";
    ASSERT_EQ(tmux.Call({"new-session", "-d", "-s", "run", "-x", "110", "-y", "60", "/bin/sh", "-c",
                         "rc=$1; shift; \"$@\"; echo $? > \"$rc.part\" && mv \"$rc.part\" \"$rc\"", "sh", rc_file,
                         kCli, "--updater", kUpdater, "--log-dir", dir.path(), "--"}),
              0);
    // The boot partition update waits five seconds at 60 percent.
    std::string live;
    std::string code;  // the exit code, once known
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(200);
    while (std::chrono::steady_clock::now() < until) {
        const std::string screen = tmux.Screen();
        if (screen.find(" P  boot partition update") != std::string::npos &&
            screen.find("60%") != std::string::npos)
            live = screen;
        if (::access(rc_file.c_str(), F_OK) == 0) {
            code = ReadHost(rc_file);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    ASSERT_EQ(code, "0\n") << tmux.Screen();
    ASSERT_NE(live, "") << "no bar at 60% seen; last screen:\n" << tmux.Screen();
    // The bar: stage letter, meaning, a bar of the percent, elapsed time.
    std::istringstream lines(live);
    std::string bar;
    while (std::getline(lines, bar) && !bar.starts_with(" P  boot partition update")) {
    }
    EXPECT_NE(bar.find("[" + std::string(24, '#') + std::string(16, '.') + "]  60%  0:0"), std::string::npos)
        << bar;

    const std::string end = tmux.Screen();
    // Drawn in place: one bar line, now at the end of the run, and no plain
    // progress lines.
    size_t bars = 0;
    std::istringstream all(end);
    std::string line;
    while (std::getline(all, line)) {
        if (line.starts_with(" P  ") || line.starts_with(" C  ") || line.starts_with(" R  ")) ++bars;
        EXPECT_FALSE(line.starts_with("progress ")) << line;
    }
    EXPECT_EQ(bars, 1u) << end;
    std::string finished = " R  finished";
    finished.resize(28, ' ');
    EXPECT_NE(end.find(finished + " [" + std::string(40, '#') + "] 100%  0:"), std::string::npos) << end;
    EXPECT_NE(end.find("exit code:   0: the update completed"), std::string::npos) << end;
}

// --reboot: after the update the appliance boots as its next boot takes a
// staged update; the summary shows the version before and after and what
// the boot did, and the boot log is kept with the others. A damaged update
// (--break verify, rolled back) stages nothing, so the boot keeps the
// system.
TEST_F(ApplianceSandboxCli, RebootShowsTheVersionBeforeAndAfter) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        int exit_code;
        const char* after;   // the version after the boot
        const char* booted;  // a line of what the boot did
    } cases[] = {
        {"update", {"--reboot", "--boot-delay", "0.2"}, 0, "after:       system 7.2.1-64571, boot id ",
         "  installed /volume1/OrvaUpgrade.tar onto / (2 files): system 7.2.1-64570 -> 7.2.1-64571, its version "
         "from /volume1/upd@te/VERSION"},
        {"failed update", {"--reboot", "--boot-delay", "0", "--break", "verify"}, 21,
         "after:       system 7.2.1-64570, boot id ", "  up, system 7.2.1-64570"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Run(c.options), c.exit_code) << out_;
        auto id = [](const std::string& line) {
            const size_t at = line.find("boot id ");
            return at == std::string::npos ? std::string() : line.substr(at + 8, 36);
        };
        const std::string before = id(Line("before:      system 7.2.1-64570, boot id "));
        const std::string after = id(Line(c.after));
        EXPECT_EQ(before.size(), 36u) << out_;
        EXPECT_EQ(after.size(), 36u) << out_;
        EXPECT_NE(before, after) << out_;
        EXPECT_EQ(Line(c.booted), c.booted) << out_;
        EXPECT_NE(LogFile("gxm-boot.log").find(std::string(c.booted).substr(2)), std::string::npos);
    }
    EXPECT_EQ(Run({"--boot-delay", "soon"}), 2);
    EXPECT_NE(out_.find("--boot-delay: seconds from 0 to 600: soon"), std::string::npos) << out_;
}

}  // namespace
