// Command lines split without the shell: for every line the program builds
// (with hostile volume and patch names among them) the split either refuses,
// and the line goes to the shell, or gives what "/bin/sh -c" gives: the same
// words, the same output file, and, run by OLIBCShellRun, the same
// arguments, environment, output and wait status as the shell run.
//
// The tools the lines name are replaced by a printer of its arguments and
// environment in the appliance sandbox ("/bin/sh" among them, so a line that
// still went through the shell would print "-c" and the line); the shell of
// reference is "/bin/dash", which "/bin/sh" is.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/shell_words.h"
#include "olibc_proc.h"
#include "sandbox/appliance.h"
#include "updater.h"

namespace {

constexpr const char* kRunDir = "/tmp/run";
constexpr const char* kCapture = "/tmp/capture";

// Every program the lines start, each played by the printer.
const char* const kPrograms[] = {"/bin/sh",   "/bin/cp",   "/bin/rm",   "/bin/mkdir",
                                 "/bin/mv",   "/bin/grep", "/bin/sync", "/bin/umount",
                                 "/usr/bin/xz", "/usr/orva/etc/rc.d/J30DisableNCQ.sh",
                                 "/tmp/run/H2OFFT-Lx64"};

// Prints $0 and its arguments, then the environment it was started with,
// each NUL-terminated, and exits with 3.
const char* const kPrinter =
    "#!/bin/dash\n"
    "printf '%s\\0' \"$0\" \"$@\"\n"
    "printf 'ENV\\0'\n"
    "/bin/cat /proc/$$/environ\n"
    "exit 3\n";

// Volume and patch folder names, hostile ones among them.
const char* const kNames[] = {
    "/volume1",
    "/tmp/vol ume",
    "/tmp/it's",
    "/tmp/$HOME;rm -rf x",
    "/tmp/new\nline",
    "/tmp/\"dq\" `bt` \\bs",
    "/tmp/*?[a]~#{}&|<>()!",
    "/tmp/\xc3\xa9\x81\x88\x7f\tend",
    "/tmp/-x=y%@+:,",
};

std::string Q(const std::string& value) { return UPDTShellQuote(value.c_str()); }

// The lines the program builds, in the forms its modules format them.
std::vector<std::string> ProgramLines() {
    std::vector<std::string> lines = {
        "/bin/rm -f /tmp/bootmnt/i211Tools.tgz",
        "/bin/sh uboot_do_upd.sh",
        "/bin/sh uboot_do_upd.sh -g",
        "/bin/rm -f /tmp/checksum.orva.tmp",
        "/bin/grep -i zImage checksum.orva >> /tmp/checksum.orva.tmp",
        "/bin/grep -i vender checksum.orva >> /tmp/checksum.orva.tmp",
        "/bin/cp -f zImage /tmp/bootmnt",
        "/bin/rm -f /tmp/bootmnt/VERSION",
        "/bin/cp -f /tmp/checksum.orva.tmp /tmp/bootmnt/checksum.orva",
        "/bin/sync",
        "/usr/orva/etc/rc.d/J30DisableNCQ.sh",
        "/bin/umount -R /tmpRoot",
        "/bin/umount -f /tmpRoot",
    };
    for (const std::string n : kNames) {
        lines.push_back("/bin/mkdir -p " + Q(n + "/orvab@ckup.part"));
        lines.push_back("/bin/rm -rf " + Q(n + "/orvab@ckup.part"));
        lines.push_back("/bin/cp -f " + Q(n + "/orvab@ckup/zImage") + " " + Q("/tmp/bootmnt/zImage"));
        lines.push_back("cp -f " + Q("/tmp/bootmnt/zImage") + " " + Q(n + "/orvab@ckup.part"));
        lines.push_back("/usr/bin/xz -cd " + Q(n + "/hda1.tgz") + " > " + Q(n + "/OrvaUpgrade.tar"));
        lines.push_back("/bin/mv -f " + Q(n + "/hda1.tgz") + " " + Q(n + "/OrvaUpgrade.tar.gz"));
        lines.push_back("/bin/mv -f " + Q(n + "/packages") + " " + Q(n + "/OrvaUpgradePackages"));
        lines.push_back("/bin/umount -R " + Q(n));
        lines.push_back("/bin/umount -f " + Q(n));
        lines.push_back("/bin/rm -rf " + Q(n + "/.orva/patch.part"));
        lines.push_back("/bin/mkdir -p -m 0755 " + Q(n + "/.orva/patch.part"));
        lines.push_back("/bin/grep -i -- " + Q(n.substr(5)) + " checksum.orva >> /tmp/checksum.orva.recover");
    }
    return lines;
}

// Lines of the simple form written by hand: quoting, blanks and
// redirections as the shell reads them.
const char* const kSimpleLines[] = {
    "/bin/cp a'b c'\"d e\"f '' \"\" x",
    "  /bin/cp\t a \t b  ",
    "/bin/cp x >/tmp/run/out1",
    "/bin/cp x >>/tmp/run/out1",
    "/bin/cp x > /tmp/run/out2 after",
    "/bin/cp '>' \">>\" '2>&1' '$x' \"'\" '\"' '\\'",
    "'/bin/cp' \"-f\"",
    "cp a",
    "grep -i x checksum.orva >> /tmp/run/out3",
    "cp\t'x y' > /tmp/run/out4",
    "cp\"\" a",
    "./H2OFFT-Lx64 'BIOS.ROM' -BIOS -ALL -N",
};

// Lines the split must leave to the shell.
const char* const kShellLines[] = {
    "'cp' -f a b",
    "c\"p\" a",
    "c=p a",
    "-cp a",
    "echo a",
    "cd /tmp",
    "true",
    "exec cp a",
    "command cp a",
    "test -f a",
    "printf x",
    "kill 0",
    "read x",
    "set -e",
    "umask 0",
    "wait",
    "exit 3",
    ". ./x",
    ": x",
    "if",
    "{ cp",
    "time cp a",
    "/bin/cp $HOME",
    "/bin/cp \"$HOME\"",
    "/bin/cp `id`",
    "/bin/cp \"`id`\"",
    "/bin/cp a;/bin/rm b",
    "/bin/cp a | /bin/grep b",
    "/bin/cp a &",
    "/bin/cp a && /bin/rm b",
    "/bin/cp *",
    "/bin/cp a?",
    "/bin/cp [ab]",
    "/bin/cp ~",
    "/bin/cp ~/x",
    "/bin/cp # comment",
    "A=b /bin/cp",
    "/bin/cp 2> f",
    "/bin/cp >&2",
    "/bin/cp a>f",
    "/bin/cp 1>f",
    "/bin/cp > f > g",
    "/bin/cp >| f",
    "/bin/cp > ''",
    "/bin/cp >",
    "/bin/cp < f",
    "/bin/cp \\a",
    "/bin/cp 'it'\\''s'",
    "/bin/cp 'unclosed",
    "/bin/cp \"unclosed",
    "/bin/cp {a,b}",
    "/bin/cp (a)",
    "/bin/cp a\n/bin/rm b",
    "! /bin/cp",
    "exec /bin/cp",
    "",
    "   ",
    "> f /bin/cp",
    "x/y a",
    "/bin/cp \xc3\xa9",
};

struct Outcome {
    int status = -1;
    std::vector<std::string> args;  // $0 and the arguments
    std::vector<std::string> env;   // sorted
    std::string raw;                // everything written to standard output
};

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

Outcome Parse(const std::string& raw, int status) {
    Outcome o;
    o.status = status;
    o.raw = raw;
    bool inEnv = false;
    for (size_t at = 0, end; (end = raw.find('\0', at)) != std::string::npos; at = end + 1) {
        std::string item = raw.substr(at, end - at);
        if (!inEnv && item == "ENV") {
            inEnv = true;
            continue;
        }
        (inEnv ? o.env : o.args).push_back(std::move(item));
    }
    std::sort(o.env.begin(), o.env.end());
    return o;
}

// The printer's output with the environment in a fixed order; other text as
// it is.
std::string Normal(const std::string& text) {
    if (text.find(std::string("ENV\0", 4)) == std::string::npos) return text;
    const Outcome o = Parse(text, 0);
    std::string normal;
    for (const std::string& item : o.args) normal += item + '\n';
    for (const std::string& item : o.env) normal += "env " + item + '\n';
    return normal;
}

// Runs fn with standard output on a fresh capture file; its wait status and
// what it wrote there.
template <typename Fn>
std::pair<int, std::string> Captured(Fn fn) {
    std::fflush(stdout);
    const int saved = ::dup(1);
    const int fd = ::open(kCapture, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    ::close(fd);
    const int status = fn();
    ::dup2(saved, 1);
    ::close(saved);
    return {status, ReadAll(kCapture)};
}

int ShellStatus(const std::string& line) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl("/bin/dash", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
        ::_exit(99);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

// The files a line writes, read and removed after each run.
std::string TakeFile(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return "<none>";
    std::string text = "mode " + std::to_string(st.st_mode & 07777) + ": " + ReadAll(path);
    ::unlink(path.c_str());
    return text;
}

class ShellWordsTest : public ::testing::Test {
protected:
    void SetUp() override {
        a.Unlink("/bin/sh");
        for (const std::string program : kPrograms) {
            a.MakeDir(program.substr(0, program.rfind('/')));
            a.WriteFile(program, kPrinter, 0755);
        }
        a.MakeDir(kRunDir);
        a.Symlink(kRunDir, "/tmp/runlink");
        for (const std::string n : kNames) a.MakeDir(n);
    }
    sandbox::Appliance a;
};

// What a run wrote into its output file (after TakeFile's mode), less the
// text that an appending run found there.
std::string Written(const std::string& file, bool append) {
    const size_t at = file.find(": ");
    if (at == std::string::npos) return "";
    std::string text = file.substr(at + 2);
    if (append && text.rfind("kept\n", 0) == 0) text.erase(0, 5);
    return text;
}

void PrepareOutput(const orva::ShellWords& words) {
    if (!words.redirected) return;
    ::unlink(words.target.c_str());
    if (!words.append) return;
    std::ofstream(words.target) << "kept\n";
    ::chmod(words.target.c_str(), 0600);
}

// Checks one line inside the appliance: split (or refused), then run by the
// shell and by OLIBCShellRun. Returns the problems found, one per line;
// "refused" when the split left the line to the shell.
std::string CheckLine(const std::string& line) {
    std::ostringstream problems;
    orva::ShellWords words;
    if (!orva::SplitShellWords(line.c_str(), &words)) return "refused";
    const bool redirected = words.redirected;

    PrepareOutput(words);
    auto [shellStatus, shellOut] = Captured([&] { return ShellStatus(line); });
    const std::string shellFile = redirected ? TakeFile(words.target) : std::string();
    PrepareOutput(words);
    auto [ownStatus, ownOut] = Captured([&] { return OLIBCShellRun(line.c_str()); });
    const std::string ownFile = redirected ? TakeFile(words.target) : std::string();

    // What the shell did is what the split said. A script sees the file it
    // was started from as $0, which for a name is the one found along PATH.
    const Outcome shell =
        Parse(redirected ? Written(shellFile, words.append) : shellOut, shellStatus);
    std::vector<std::string> said = words.argv;
    if (words.searched) said[0] = orva::FindProgramAlongPath(said[0]);
    if (shell.args != said) problems << "words differ from the shell's\n";
    if (redirected && !shellOut.empty()) problems << "the shell wrote to standard output\n";
    if (redirected && shellFile == "<none>") problems << "the shell wrote no file at the split's target\n";
    // And the run without the shell does what the shell did.
    if (ownStatus != shellStatus)
        problems << "status " << ownStatus << " where the shell gives " << shellStatus << "\n";
    if (Normal(ownOut) != Normal(shellOut)) problems << "standard output differs\n";
    if (Normal(ownFile) != Normal(shellFile)) problems << "output file differs: [" << ownFile << "] / [" << shellFile << "]\n";
    const Outcome own = Parse(redirected ? Written(ownFile, words.append) : ownOut, ownStatus);
    if (own.env != shell.env) problems << "environment differs\n";
    if (own.args != shell.args) problems << "arguments differ\n";
    return problems.str();
}

TEST_F(ShellWordsTest, ProgramLinesSplitAsTheShellSplitsThem) {
    std::vector<std::string> lines = ProgramLines();
    for (const char* line : kSimpleLines) lines.emplace_back(line);
    const int rc = a.Call([&] {
        if (::chdir(kRunDir) != 0) return 90;
        ::umask(027);
        std::ofstream report("/tmp/report");
        // With the working directory named through a link, by a wrong
        // path, and not at all: the shell hands on "PWD" accordingly.
        for (const char* pwd : {"/tmp/runlink", "/nonexistent", static_cast<const char*>(nullptr)}) {
            if (pwd != nullptr)
                ::setenv("PWD", pwd, 1);
            else
                ::unsetenv("PWD");
            for (const std::string& line : lines) {
                const std::string problems = CheckLine(line);
                const bool hostile = line.find("'\\''") != std::string::npos;
                // Only a quote inside a quoted name makes the shell necessary.
                if (problems == "refused" && hostile) continue;
                if (!problems.empty()) report << "[" << line << "] PWD=" << (pwd ? pwd : "unset") << ": " << problems << "\n";
            }
        }
        return 0;
    });
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(a.ReadFile("/tmp/report"), "");
}

TEST(ShellWords, LinesWithShellSyntaxGoToTheShell) {
    for (const char* line : kShellLines) {
        SCOPED_TRACE(line);
        orva::ShellWords words;
        EXPECT_FALSE(orva::SplitShellWords(line, &words));
    }
    orva::ShellWords words;
    EXPECT_FALSE(orva::SplitShellWords(nullptr, &words));
}

// Programs that cannot be started, output files that cannot be made, a
// script without "#!", a program killed by a signal: the status and the
// output are the shell's.
TEST_F(ShellWordsTest, FailuresGiveTheShellsStatus) {
    a.WriteFile("/tmp/run/plain", "not a program\n", 0644);
    a.WriteFile("/tmp/run/noshebang", "printf '%s,' \"$0\" \"$@\"\nexit 5\n", 0755);
    a.WriteFile("/tmp/run/killed", "#!/bin/dash\nkill -9 $$\n", 0755);
    a.Symlink("/tmp/run/loop", "/tmp/run/loop");
    a.WriteFile("/tmp/run/existing", "old text\n", 0640);
    const char* const lines[] = {
        "/no/such/program",
        "/tmp/run",
        "/tmp/run/plain",
        "/tmp/run/noshebang a 'b c'",
        "/tmp/run/plain/x",
        "/tmp/run/loop",
        "/tmp/run/killed",
        "/bin/cp x > /no/such/dir/file",
        "/bin/cp x > /tmp/run",
        "/no/such/program > /tmp/run/created",
        "/tmp/run/noshebang > /tmp/run/existing",
        "/tmp/run/noshebang >> /tmp/run/existing",
    };
    const int rc = a.Call([&] {
        if (::chdir(kRunDir) != 0) return 90;
        std::ofstream report("/tmp/report");
        for (const char* line : lines) {
            orva::ShellWords words;
            if (!orva::SplitShellWords(line, &words)) {
                report << "[" << line << "] refused\n";
                continue;
            }
            const std::string target = words.redirected ? words.target : "";
            const std::string before = target.empty() ? "" : ReadAll(target);
            auto [shellStatus, shellOut] = Captured([&] { return ShellStatus(line); });
            const std::string shellFile = target.empty() ? "" : ReadAll(target);
            if (!target.empty()) std::ofstream(target, std::ios::trunc) << before;
            if (!target.empty() && before.empty()) ::unlink(target.c_str());
            auto [ownStatus, ownOut] = Captured([&] { return OLIBCShellRun(line); });
            const std::string ownFile = target.empty() ? "" : ReadAll(target);
            if (ownStatus != shellStatus || Normal(ownOut) != Normal(shellOut) ||
                Normal(ownFile) != Normal(shellFile))
                report << "[" << line << "] status " << ownStatus << "/" << shellStatus << " output [" << ownOut
                       << "]/[" << shellOut << "] file [" << ownFile << "]/[" << shellFile << "]\n";
        }
        return 0;
    });
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(a.ReadFile("/tmp/report"), "");
}

}  // namespace

// A program name is looked up along PATH as the shell looks it up: the
// first regular file of that name; a search whose end the shell decides
// otherwise (nothing found, a file it cannot run, a folder given relative)
// is left to it.
TEST_F(ShellWordsTest, ProgramNamesAreFoundWhereTheShellFindsThem) {
    a.MakeDir("/tmp/p1/tool");  // a folder of the name is passed over
    a.MakeDir("/tmp/p2");
    a.MakeDir("/tmp/p3");
    a.WriteFile("/tmp/p2/tool", "#!/bin/dash\n", 0755);
    a.WriteFile("/tmp/p3/tool", "#!/bin/dash\n", 0755);
    a.WriteFile("/tmp/p1/plain", "text\n", 0644);
    a.WriteFile("/tmp/p3/plain", "#!/bin/dash\n", 0755);
    struct Case {
        const char* path;  // nullptr: PATH unset
        const char* name;
        const char* found;
    };
    const Case cases[] = {
        {"/tmp/p1:/tmp/p2:/tmp/p3", "tool", "/tmp/p2/tool"},
        {"/tmp/p3/:/tmp/p2", "tool", "/tmp/p3//tool"},
        {"/tmp/nosuch:/tmp/p1/tool:/tmp/p3", "tool", "/tmp/p3/tool"},
        {"/tmp/p1:/tmp/p3", "plain", ""},  // the shell finds a file it cannot run
        {"/tmp/p1:/tmp/p2", "nosuch", ""},
        {":/tmp/p2", "tool", ""},
        {"tmp:/tmp/p2", "tool", ""},
        {nullptr, "tool", ""},
    };
    const int rc = a.Call([&] {
        std::ofstream report("/tmp/report");
        for (const Case& c : cases) {
            if (c.path != nullptr)
                ::setenv("PATH", c.path, 1);
            else
                ::unsetenv("PATH");
            const std::string found = orva::FindProgramAlongPath(c.name);
            if (found != c.found) report << c.path << " " << c.name << ": " << found << "\n";
            // Where it finds one, it is the one the shell names.
            if (!found.empty()) {
                const auto [status, named] =
                    Captured([&] { return ShellStatus(std::string("command -v ") + c.name); });
                if (named != found + "\n") report << c.path << " " << c.name << ": the shell names " << named;
            }
        }
        return 0;
    });
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(a.ReadFile("/tmp/report"), "");
}
