// Process execution: exit codes, option bits in the child, piped children and
// their registry, interrupted pipe I/O. Runs on the host with real /bin
// programs; every file goes into a private temporary directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "internal/scoped.h"
#include "olibc_error.h"
#include "olibc_proc.h"
#include "support/temp_dir.h"

// Declared here so that EnvironmentGuard and ClearEnvKeepsOnlyPath can walk the whole process
// environment entry by entry, which getenv by name cannot do.
extern char** environ;

namespace {

using orva::test::TempDir;

// A file that is missing or cannot be opened reads as an empty string, because extracting from a
// stream buffer that was never opened puts no characters into ss.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The inner scope closes the stream, so the text is on disk before chmod and before any test runs
// the file as a program. chmod is not filtered by the umask, so scripts get exactly 0755 and data
// files 0644.
void WriteAll(const std::string& path, const std::string& text, mode_t mode = 0644) {
    {
        std::ofstream out(path);
        out << text;
    }
    ::chmod(path.c_str(), mode);
}

// F_OK asks only whether the path exists, not whether it can be read or run.
bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Waits until path exists, for at most about five seconds.
bool WaitForFile(const std::string& path) {
    // Returns as soon as the file shows up, so a file that is already there costs no sleep; 500
    // rounds of 10 ms give the five seconds.
    for (int i = 0; i < 500; ++i) {
        if (Exists(path)) return true;
        ::usleep(10000);
    }
    return false;
}

// getline yields no empty last line after a final newline, so "b\na\n" becomes {"a", "b"}. Sorting
// lets env output be compared without depending on its order.
std::vector<std::string> SortedLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Restores the whole environment when it ends.
class EnvironmentGuard {
public:
    // Each "NAME=value" string is copied, because the strings environ points to may be replaced or
    // freed by the setenv, unsetenv and clearenv calls the tests make.
    EnvironmentGuard() {
        for (char** e = environ; e && *e; ++e) saved_.emplace_back(*e);
    }
    // Clears everything first, so variables a test added are dropped rather than merely
    // overwritten. Splitting at the first '=' keeps values that contain '=': "A=x=y" is restored
    // as name "A" with value "x=y".
    ~EnvironmentGuard() {
        ::clearenv();
        for (const std::string& entry : saved_) {
            size_t eq = entry.find('=');
            ::setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
        }
    }

private:
    std::vector<std::string> saved_;
};

// Keeps a descriptor on the starting directory, so tests can chdir into a temporary directory and
// still get back even if that directory is removed afterwards. fd_ is tested before fchdir, and a
// failed return aborts rather than leaving later tests running in the wrong directory.
class CwdGuard {
public:
    // O_CLOEXEC keeps this saved descriptor out of the programs the tests start.
    CwdGuard() : fd_(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
    ~CwdGuard() {
        if (fd_ && ::fchdir(fd_.get()) != 0) std::abort();
    }

private:
    orva::UniqueFd fd_;
};

class SignalGuard {
public:
    // Saves the current disposition of sig at construction; the destructor puts it back, so
    // SIGCHLD and SIGUSR1 changes made by a test do not carry over into the next one.
    explicit SignalGuard(int sig) : sig_(sig) { ::sigaction(sig_, nullptr, &old_); }
    ~SignalGuard() { ::sigaction(sig_, &old_, nullptr); }

private:
    int sig_;
    struct sigaction old_ {};
};

// Forks with OLIBCProcFork(options) and runs check in the child; returns the
// child's exit code: 0 when check held, 1 when not, -1 if it did not exit.
template <typename Check>
int CheckInChild(uint32_t options, Check check) {
    // The pid == 0 check comes first so the child never reaches waitpid. _exit skips the parent's
    // atexit handlers and stdio flushing, which the forked copy must not run again. A failed fork
    // also gives -1, as does a child killed by a signal.
    pid_t pid = OLIBCProcFork(options);
    if (pid == 0) ::_exit(check() ? 0 : 1);
    if (pid < 0) return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// The record's code is left alone by a call that must not record anything.
constexpr uint32_t kUntouched = 0x7700;

// ---------------------------------------------------------------------------
// OLIBCExecl / OLIBCExec

TEST(ProcExeclTest, ReturnsTheChildsExitCode) {
    // Each code must come back unchanged, including 254 and 255. 255 is also what a program that
    // cannot be started yields, as the next test shows, so the value alone does not tell those two
    // cases apart.
    for (int code : {0, 1, 3, 42, 254, 255}) {
        std::string script = "exit " + std::to_string(code);
        EXPECT_EQ(code, OLIBCExecl("/bin/sh", OLIBC_PROC_EXEC_DEFAULT, "-c", script.c_str(),
                                   static_cast<const char*>(nullptr)))
            << script;
    }
}

TEST(ProcExeclTest, MissingProgramGives255AndRecordsNothing) {
    TempDir dir;
    // A known code is stored first; if it is still there after the call, the call recorded
    // nothing.
    OLIBCErrSetEx(kUntouched, "mark", 1);
    EXPECT_EQ(255, OLIBCExecl((dir / "no-such-program").c_str(), OLIBC_PROC_EXEC_DEFAULT,
                              static_cast<const char*>(nullptr)));
    EXPECT_EQ(kUntouched, OLIBCErrGet());

    // A file that is not executable cannot be started either.
    WriteAll(dir / "plain", "exit 0\n", 0644);
    // The option word is 0 here instead of the default word, and a non-executable file still gives
    // 255.
    EXPECT_EQ(255, OLIBCExecl((dir / "plain").c_str(), 0, static_cast<const char*>(nullptr)));
    EXPECT_EQ(kUntouched, OLIBCErrGet());
}

TEST(ProcExeclTest, ChildKilledBySignalIsFailure) {
    // The record is cleared first, so the code and file checked below can only come from this
    // call.
    OLIBCErrSetEx(0, nullptr, 0);
    EXPECT_EQ(-1, OLIBCExecl("/bin/sh", OLIBC_PROC_EXEC_DEFAULT, "-c", "kill -9 $$",
                             static_cast<const char*>(nullptr)));
    EXPECT_EQ(OLIBC_ERR_EXEC_FAILED, OLIBCErrGet());
    // The record names the implementation's source file as the place of the failure.
    EXPECT_STREQ("proc_execl.cpp", OLIBCErrGetFile());
}

// With SA_NOCLDWAIT set the kernel discards the child's status and waitpid fails with ECHILD.
// Getting 7 back therefore shows the flag is off during the call, and the checks that follow show
// it is set again afterwards.
TEST(ProcExeclTest, NoChildWaitFlagIsLiftedForTheCallAndRestored) {
    SignalGuard guard(SIGCHLD);
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sa.sa_flags = SA_NOCLDWAIT;
    ASSERT_EQ(0, ::sigaction(SIGCHLD, &sa, nullptr));

    EXPECT_EQ(7, OLIBCExecl("/bin/sh", OLIBC_PROC_EXEC_DEFAULT, "-c", "exit 7",
                            static_cast<const char*>(nullptr)));
    struct sigaction after {};
    ASSERT_EQ(0, ::sigaction(SIGCHLD, nullptr, &after));
    EXPECT_TRUE(after.sa_flags & SA_NOCLDWAIT);

    // Restored on failure too.
    EXPECT_EQ(-1, OLIBCExecl("/bin/sh", OLIBC_PROC_EXEC_DEFAULT, "-c", "kill -9 $$",
                             static_cast<const char*>(nullptr)));
    ASSERT_EQ(0, ::sigaction(SIGCHLD, nullptr, &after));
    EXPECT_TRUE(after.sa_flags & SA_NOCLDWAIT);
}

// Relies on the test process starting without SA_NOCLDWAIT; the call must not add the flag on its
// own.
TEST(ProcExeclTest, WithoutNoChildWaitFlagDispositionIsLeftAlone) {
    EXPECT_EQ(0, OLIBCExecl("/bin/true", OLIBC_PROC_EXEC_DEFAULT,
                            static_cast<const char*>(nullptr)));
    struct sigaction after {};
    ASSERT_EQ(0, ::sigaction(SIGCHLD, nullptr, &after));
    EXPECT_FALSE(after.sa_flags & SA_NOCLDWAIT);
}

// The script prints $0, the argument count and then each argument, one per line, into out.
TEST(ProcExeclTest, ArgumentVectorStartsWithPathAndStopsAtFirstNullSlot) {
    TempDir dir;
    const std::string out = dir / "args";
    const std::string script = dir / "show-args";
    WriteAll(script, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$#\" \"$@\" > '" + out + "'\n", 0755);

    // OLIBCExec takes four argument slots after the path. The first null slot ends the list:
    // "one", "two words", nullptr, "ignored" gives $# = 2, and the slot after the null is never
    // passed.
    EXPECT_EQ(0, OLIBCExec(script.c_str(), "one", "two words", nullptr, "ignored"));
    EXPECT_EQ(script + "\n2\none\ntwo words\n", ReadAll(out));

    EXPECT_EQ(0, OLIBCExec(script.c_str(), nullptr, "ignored", "ignored", "ignored"));
    EXPECT_EQ(script + "\n0\n", ReadAll(out));

    EXPECT_EQ(0, OLIBCExec(script.c_str(), "a", "b", "c", "d"));
    EXPECT_EQ(script + "\n4\na\nb\nc\nd\n", ReadAll(out));

    // OLIBCExecl is variadic, so it is not limited to four slots; the five arguments all arrive
    // and the list ends at the trailing null.
    EXPECT_EQ(0, OLIBCExecl(script.c_str(), OLIBC_PROC_EXEC_DEFAULT, "1", "2", "3", "4", "5",
                            static_cast<const char*>(nullptr)));
    EXPECT_EQ(script + "\n5\n1\n2\n3\n4\n5\n", ReadAll(out));
}

TEST(ProcExeclTest, RemoveDirectoryLikeTheUpdateDoes) {
    TempDir dir;
    const std::string victim = dir / "victim";
    ASSERT_EQ(0, ::mkdir(victim.c_str(), 0755));
    WriteAll(victim + "/file", "x");
    // A directory that still has contents has to be removed in one call; the exit code 0 and the
    // absence of victim show that happened.
    EXPECT_EQ(0, OLIBCExec("/bin/rm", "-rf", victim.c_str(), nullptr, nullptr));
    EXPECT_FALSE(Exists(victim));
}

TEST(ProcExeclTest, KeepCwdWordResolvesRelativeSourceInCallersDirectory) {
    TempDir dir;
    CwdGuard cwd;
    WriteAll(dir / "rd.gz", "ramdisk");
    // Moving into dir means "rd.gz" only resolves if the child keeps this working directory. The
    // destination paths are taken from dir, so only the relative source depends on it.
    ASSERT_EQ(0, ::chdir(dir.path().c_str()));

    const std::string copy171 = dir / "copy171";
    EXPECT_EQ(0, OLIBCExecl("/bin/cp", OLIBC_PROC_EXEC_KEEP_CWD, "rd.gz", copy171.c_str(),
                            static_cast<const char*>(nullptr)));
    EXPECT_EQ("ramdisk", ReadAll(copy171));

    // With the default word the child works in "/", where there is no rd.gz.
    const std::string copy187 = dir / "copy187";
    // cp exits nonzero because "/rd.gz" does not exist, and no copy is created.
    EXPECT_NE(0, OLIBCExecl("/bin/cp", OLIBC_PROC_EXEC_DEFAULT, "rd.gz", copy187.c_str(),
                            static_cast<const char*>(nullptr)));
    EXPECT_FALSE(Exists(copy187));
}

TEST(ProcExeclTest, DefaultWordClearsEnvironmentButPath) {
    TempDir dir;
    // Restores PATH and removes ORVA_SECRET once the test ends.
    EnvironmentGuard env;
    ASSERT_EQ(0, ::setenv("PATH", "/usr/bin:/bin", 1));
    ASSERT_EQ(0, ::setenv("ORVA_SECRET", "leak", 1));
    const std::string out = dir / "env";
    const std::string cmd = "/usr/bin/env > '" + out + "'";

    // OLIBCExec takes no option word, yet ORVA_SECRET is missing from the child's environment and
    // the working directory is "/". The default word's clearing is therefore applied here.
    EXPECT_EQ(0, OLIBCExec("/bin/sh", "-c", cmd.c_str(), nullptr, nullptr));
    // The shell adds its working directory, which the default word made "/".
    EXPECT_EQ((std::vector<std::string>{"PATH=/usr/bin:/bin", "PWD=/"}), SortedLines(ReadAll(out)));
}

// $$ inside the command substitution is still the outer shell's pid, so readlink reports the
// shell's descriptors and not the substitution's own stdout, which is a pipe.
TEST(ProcExeclTest, DefaultWordPutsDevNullOnStandardDescriptors) {
    TempDir dir;
    const std::string out = dir / "stdio";
    // The shell's own descriptors, looked at from a command substitution.
    const std::string cmd =
        "r=$(/usr/bin/readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2); echo \"$r\" > '" +
        out + "'";
    EXPECT_EQ(0, OLIBCExec("/bin/sh", "-c", cmd.c_str(), nullptr, nullptr));
    EXPECT_EQ("/dev/null\n/dev/null\n/dev/null\n", ReadAll(out));
}

// The sleep makes sure the file cannot exist yet when the call returns, so Exists tells whether
// the call waited. WaitForFile then allows up to five seconds.
TEST(ProcExeclTest, DetachedProgramRunsAndIsNotWaitedFor) {
    TempDir dir;
    const std::string out = dir / "detached";
    const std::string cmd = "sleep 0.2; echo $PPID > '" + out + "'";
    EXPECT_EQ(0, OLIBCExecl("/bin/sh", OLIBC_PROC_EXEC_DEFAULT | OLIBC_PROC_DETACH, "-c",
                            cmd.c_str(), static_cast<const char*>(nullptr)));
    // The call came back before the program wrote anything.
    EXPECT_FALSE(Exists(out));
    // ECHILD from a WNOHANG wait on any child shows that the process the call forked has already
    // been collected, while the program itself is still running.
    ASSERT_TRUE(WaitForFile(out));
    // No child of ours is left to wait for.
    EXPECT_EQ(-1, ::waitpid(-1, nullptr, WNOHANG));
    EXPECT_EQ(ECHILD, errno);
}

// ---------------------------------------------------------------------------
// OLIBCProcFork

TEST(ProcForkTest, ChildPreparedByEachOptionBit) {
    TempDir dir;
    CwdGuard cwd;
    // Moving into dir lets the checks tell OLIBC_PROC_CHDIR_ROOT, which leaves "/", apart from
    // OLIBC_PROC_EXEC_KEEP_CWD, which stays here.
    ASSERT_EQ(0, ::chdir(dir.path().c_str()));
    struct stat nullStat {};
    ASSERT_EQ(0, ::stat("/dev/null", &nullStat));

    // Compares character device numbers, so a descriptor counts as /dev/null however it was
    // opened.
    auto isDevNull = [nullStat](int fd) {
        struct stat st {};
        return ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == nullStat.st_rdev;
    };
    // getcwd returns the resolved path, so this match holds only if dir.path() contains no
    // symbolic links.
    auto inTempDir = [&dir] {
        char buf[4096];
        return ::getcwd(buf, sizeof(buf)) != nullptr && dir.path() == buf;
    };

    // Bit 0x01.
    EXPECT_EQ(0, CheckInChild(OLIBC_PROC_NULL_STDIO,
                              [&] { return isDevNull(0) && isDevNull(1) && isDevNull(2); }));
    // Expects 1 because, without the bit, stdout and stderr are the runner's own. This holds only
    // when the test output is not itself sent to /dev/null.
    EXPECT_EQ(1, CheckInChild(0, [&] { return isDevNull(1) && isDevNull(2); }));
    // Bit 0x10.
    EXPECT_EQ(0, CheckInChild(OLIBC_PROC_CHDIR_ROOT, [] {
                  char buf[16];
                  return ::getcwd(buf, sizeof(buf)) != nullptr && std::strcmp(buf, "/") == 0;
              }));
    EXPECT_EQ(0, CheckInChild(OLIBC_PROC_EXEC_KEEP_CWD, inTempDir));
    // Bit 0x20.
    EXPECT_EQ(0, CheckInChild(OLIBC_PROC_NEW_SESSION,
                              [] { return ::getsid(0) == ::getpid() && ::getpgrp() == ::getpid(); }));
    // Without OLIBC_PROC_NEW_SESSION the child stays in the test's session, so it is not a session
    // leader.
    EXPECT_EQ(1, CheckInChild(0, [] { return ::getsid(0) == ::getpid(); }));
}

TEST(ProcForkTest, CloseFdsClosesInheritedDescriptorsAndNoOtherBitDoes) {
    TempDir dir;
    // Without close-on-exec, as a descriptor leaked into the program would be.
    orva::UniqueFd inherited(::open((dir / "inherited").c_str(), O_CREAT | O_RDWR, 0600));
    ASSERT_TRUE(inherited);
    // F_DUPFD copies to a number of 200 or more and drops close-on-exec, so the closing has to
    // reach high descriptor numbers, not only the first few above 2.
    orva::UniqueFd high(::fcntl(inherited.get(), F_DUPFD, 200));
    ASSERT_TRUE(high);
    const int a = inherited.get();
    const int b = high.get();
    auto isOpen = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };

    EXPECT_EQ(0, CheckInChild(OLIBC_PROC_CLOSE_FDS, [&] {
                  return !isOpen(a) && !isOpen(b) && isOpen(0) && isOpen(1) && isOpen(2);
              }));
    // Combined with OLIBC_PROC_NULL_STDIO, descriptors 0 to 2 must still be open, now on
    // /dev/null, while a and b are closed.
    EXPECT_EQ(0, CheckInChild(OLIBC_PROC_CLOSE_FDS | OLIBC_PROC_NULL_STDIO, [&] {
                  return !isOpen(a) && !isOpen(b) && isOpen(0) && isOpen(1) && isOpen(2);
              }));
    // Even the default word plus OLIBC_PROC_EXEC_KEEP_CWD leaves a and b open, so closing
    // descriptors comes only from OLIBC_PROC_CLOSE_FDS.
    EXPECT_EQ(0, CheckInChild(OLIBC_PROC_EXEC_DEFAULT | OLIBC_PROC_EXEC_KEEP_CWD,
                              [&] { return isOpen(a) && isOpen(b); }));
}

TEST(ProcForkTest, ClearEnvKeepsOnlyPath) {
    EnvironmentGuard env;
    ASSERT_EQ(0, ::setenv("PATH", "/sbin:/bin", 1));
    ASSERT_EQ(0, ::setenv("ORVA_SECRET", "leak", 1));
    // Requires PATH as the single entry, with its value unchanged.
    auto onlyPath = [] {
        return environ != nullptr && environ[0] != nullptr &&
               std::strcmp(environ[0], "PATH=/sbin:/bin") == 0 && environ[1] == nullptr;
    };
    EXPECT_EQ(0, CheckInChild(OLIBC_PROC_CLEAR_ENV, onlyPath));
    // With no bits the child inherits the whole environment.
    EXPECT_EQ(0, CheckInChild(0, [] { return ::getenv("ORVA_SECRET") != nullptr; }));

    // Without PATH in the parent the child starts with an empty environment.
    ASSERT_EQ(0, ::unsetenv("PATH"));
    // An empty environment may show up either as a null environ or as a list that is empty from
    // its first entry.
    EXPECT_EQ(0, CheckInChild(OLIBC_PROC_CLEAR_ENV,
                              [] { return environ == nullptr || environ[0] == nullptr; }));
}

TEST(ProcForkTest, ResetPriorityGivesNiceZero) {
    // A helper process lowers its own priority, so the test process keeps its.
    pid_t helper = ::fork();
    ASSERT_GE(helper, 0);
    if (helper == 0) {
        // Exit code 2 marks a failed setup; any nonzero code fails the check below.
        if (::setpriority(PRIO_PROCESS, 0, 7) != 0) ::_exit(2);
        auto nice = [](int expected) {
            // getpriority can return -1 as a real nice value, so errno is cleared first and
            // checked afterwards to tell a value from a failure.
            errno = 0;
            return ::getpriority(PRIO_PROCESS, 0) == expected && errno == 0;
        };
        int reset = CheckInChild(OLIBC_PROC_RESET_PRIORITY, [&] { return nice(0); });
        int kept = CheckInChild(0, [&] { return nice(7); });
        ::_exit(reset == 0 && kept == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(helper, ::waitpid(helper, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
}

TEST(ProcForkTest, DetachReturnsOneAndLeavesAGrandchildInItsOwnSession) {
    TempDir dir;
    const std::string out = dir / "grandchild";
    const pid_t self = ::getpid();

    // In the caller the call returns 1 rather than a pid, and only the grandchild gets 0.
    pid_t rc = OLIBCProcFork(OLIBC_PROC_DETACH | OLIBC_PROC_NEW_SESSION);
    if (rc == 0) {
        // Grandchild: report who it is, then leave without running the
        // test's exit handlers.
        std::string facts = std::to_string(::getsid(0) == ::getpid()) + " " +
                            std::to_string(::getppid() != self) + "\n";
        // Writing a temporary file and renaming it into place within the same directory means
        // WaitForFile can never see a half-written file.
        std::string tmp = out + ".tmp";
        int fd = ::open(tmp.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        if (fd >= 0) {
            if (::write(fd, facts.data(), facts.size()) < 0) ::_exit(1);
            ::close(fd);
            ::rename(tmp.c_str(), out.c_str());
        }
        ::_exit(0);
    }
    EXPECT_EQ(1, rc);
    ASSERT_TRUE(WaitForFile(out));
    EXPECT_EQ("1 1\n", ReadAll(out));
    // The child between the test and the grandchild has already been collected, so the test has no
    // child of its own left.
    EXPECT_EQ(-1, ::waitpid(-1, nullptr, WNOHANG));
    EXPECT_EQ(ECHILD, errno);
}

TEST(ProcForkTest, BufferedOutputIsNotWrittenTwice) {
    TempDir dir;
    const std::string path = dir / "buffered";
    orva::UniqueFile fp(std::fopen(path.c_str(), "w"));
    ASSERT_TRUE(fp);
    // If the child wrote its inherited copy of this buffer, the file would contain the line twice.
    std::fputs("once\n", fp.get());  // still in the stream's buffer

    pid_t pid = OLIBCProcFork(0);
    if (pid == 0) {
        // Flushes every stream in the child. Finding a single copy afterwards shows that the
        // child's copy of the buffer was already empty.
        std::fflush(nullptr);  // writes whatever the child inherited
        ::_exit(0);
    }
    ASSERT_GT(pid, 0);
    ASSERT_EQ(pid, ::waitpid(pid, nullptr, 0));
    ASSERT_EQ(0, fp.close());
    EXPECT_EQ("once\n", ReadAll(path));
}

TEST(ProcForkTest, ForkCloseIOMovesStandardDescriptorsToDevNull) {
    struct stat nullStat {};
    ASSERT_EQ(0, ::stat("/dev/null", &nullStat));
    pid_t pid = OLIBCProcForkCloseIO();
    if (pid == 0) {
        for (int fd = 0; fd <= 2; ++fd) {
            struct stat st {};
            // Only the device number is compared; unlike isDevNull, the file type is not checked.
            if (::fstat(fd, &st) != 0 || st.st_rdev != nullStat.st_rdev) ::_exit(1);
        }
        ::_exit(0);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
}

// ---------------------------------------------------------------------------
// OLIBCPopen / OLIBCPopenArgv / OLIBCPclose

std::string ReadStream(FILE* fp) {
    // OLIBCProcFgets returns at most 255 bytes per call. Lines longer than that arrive in pieces,
    // and appending the pieces puts the text back together.
    std::string text;
    char buf[256];
    while (OLIBCProcFgets(buf, sizeof(buf), fp) != nullptr) text += buf;
    return text;
}

TEST(ProcPopenTest, ReadModesChooseWhichOutputReachesThePipe) {
    struct Case {
        const char* mode;
        const char* expected;
    };
    // The cases show that 'r' passes stdout, 'B' passes both streams and 'E' passes stderr alone.
    // When both B and E appear, the later letter wins: "rBE" gives err only, while "rEB" gives
    // both. The repeated r in "rre" is accepted.
    const Case cases[] = {
        {"r", "out\n"},       {"rB", "err\nout\n"}, {"Br", "err\nout\n"},
        {"rE", "err\n"},      {"rBE", "err\n"},     {"rEB", "err\nout\n"},
        {"rre", "out\n"},
    };
    for (const Case& c : cases) {
        // The standard error line comes first, so both land in a known order.
        FILE* fp = OLIBCPopen("/bin/sh", c.mode, "-c", "echo err >&2; sleep 0.05; echo out",
                              static_cast<const char*>(nullptr));
        ASSERT_NE(nullptr, fp) << c.mode;
        EXPECT_EQ(c.expected, ReadStream(fp)) << c.mode;
        EXPECT_EQ(0, OLIBCPclose(fp)) << c.mode;
    }
}

TEST(ProcPopenTest, ReadModeChildHasDevNullInput) {
    // The child's stdin is /dev/null, so a read-mode child never reads from the caller's standard
    // input.
    FILE* fp = OLIBCPopen("/usr/bin/readlink", "r", "/proc/self/fd/0",
                          static_cast<const char*>(nullptr));
    ASSERT_NE(nullptr, fp);
    EXPECT_EQ("/dev/null\n", ReadStream(fp));
    EXPECT_EQ(0, OLIBCPclose(fp));
}

TEST(ProcPopenTest, WriteModeFeedsTheChildsInput) {
    TempDir dir;
    const std::string out = dir / "fed";
    const std::string cmd = "cat > '" + out + "'; echo not-seen; echo not-seen >&2";
    FILE* fp = OLIBCPopen("/bin/sh", "w", "-c", cmd.c_str(), static_cast<const char*>(nullptr));
    ASSERT_NE(nullptr, fp);
    EXPECT_GE(std::fputs("line one\nline two\n", fp), 0);
    // Closing the stream flushes the buffered lines and ends cat's input; both have to happen for
    // out to hold both lines when the close returns 0.
    EXPECT_EQ(0, OLIBCPclose(fp));
    EXPECT_EQ("line one\nline two\n", ReadAll(out));
}

TEST(ProcPopenTest, PopenArgvPassesTheVectorAsGiven) {
    // No shell is involved: argv[0] is passed exactly as given, "two words" stays a single
    // argument, and -n suppresses echo's newline.
    char prog[] = "/bin/echo";
    char a[] = "-n";
    char b[] = "two words";
    char* argv[] = {prog, a, b, nullptr};
    FILE* fp = OLIBCPopenArgv("/bin/echo", "r", argv);
    ASSERT_NE(nullptr, fp);
    EXPECT_EQ("two words", ReadStream(fp));
    EXPECT_EQ(0, OLIBCPclose(fp));
}

TEST(ProcPopenTest, BadArgumentsAreRefused) {
    // Among the refused modes: both r and w, neither of them, B or E without r, a lone 'e', and
    // unknown characters including a trailing blank.
    for (const char* mode : {"rw", "wr", "", "x", "B", "E", "e", "rX", "r ", "wp?"}) {
        OLIBCErrSetEx(0, nullptr, 0);
        EXPECT_EQ(nullptr, OLIBCPopen("/bin/true", mode, static_cast<const char*>(nullptr)))
            << '"' << mode << '"';
        EXPECT_EQ(OLIBC_ERR_BAD_PARAMETERS, OLIBCErrGet()) << '"' << mode << '"';
    }
    char prog[] = "/bin/true";
    char* argv[] = {prog, nullptr};
    struct Case {
        const char* path;
        const char* mode;
        char* const* argv;
    };
    // A null path, mode or argv is each refused on its own.
    for (const Case& c : {Case{nullptr, "r", argv}, Case{"/bin/true", nullptr, argv},
                          Case{"/bin/true", "r", nullptr}}) {
        OLIBCErrSetEx(0, nullptr, 0);
        EXPECT_EQ(nullptr, OLIBCPopenArgv(c.path, c.mode, c.argv));
        EXPECT_EQ(OLIBC_ERR_BAD_PARAMETERS, OLIBCErrGet());
    }
    OLIBCErrSetEx(0, nullptr, 0);
    EXPECT_EQ(nullptr, OLIBCPopen(nullptr, "r", static_cast<const char*>(nullptr)));
    EXPECT_EQ(OLIBC_ERR_BAD_PARAMETERS, OLIBCErrGet());
    // No child was left behind by any of these.
    EXPECT_EQ(-1, ::waitpid(-1, nullptr, WNOHANG));
}

TEST(ProcPopenTest, PcloseReturnsRawWaitStatus) {
    struct Case {
        const char* script;
        int expected;
    };
    // The status is raw waitpid output with the exit code in the second byte, so "exit 3" gives 3
    // << 8 = 768.
    for (const Case& c : {Case{"exit 0", 0}, Case{"exit 3", 768}, Case{"exit 255", 255 << 8}}) {
        FILE* fp = OLIBCPopen("/bin/sh", "r", "-c", c.script, static_cast<const char*>(nullptr));
        ASSERT_NE(nullptr, fp);
        EXPECT_EQ(c.expected, OLIBCPclose(fp)) << c.script;
    }
    // A program that cannot be started ends its child with 127.
    FILE* fp = OLIBCPopen("/nonexistent/program", "r", static_cast<const char*>(nullptr));
    // The stream is still created when the program cannot be started; the child fails after the
    // fork, and its exit code 127 shows up only at the close.
    ASSERT_NE(nullptr, fp);
    EXPECT_EQ("", ReadStream(fp));
    EXPECT_EQ(127 << 8, OLIBCPclose(fp));

    fp = OLIBCPopen("/bin/sh", "r", "-c", "kill -TERM $$", static_cast<const char*>(nullptr));
    ASSERT_NE(nullptr, fp);
    int status = OLIBCPclose(fp);
    // A death by signal comes back as a signal status, not as an exit code.
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(SIGTERM, WTERMSIG(status));
}

TEST(ProcPopenTest, PcloseOfForeignStreamFailsAndLeavesItOpen) {
    OLIBCErrSetEx(0, nullptr, 0);
    // A null stream gives OLIBC_ERR_BAD_PARAMETERS, while a stream that OLIBCPopen never returned
    // gives OLIBC_ERR_PCLOSE.
    EXPECT_EQ(-1, OLIBCPclose(nullptr));
    EXPECT_EQ(OLIBC_ERR_BAD_PARAMETERS, OLIBCErrGet());

    TempDir dir;
    orva::UniqueFile foreign(std::fopen((dir / "foreign").c_str(), "w+"));
    ASSERT_TRUE(foreign);
    EXPECT_EQ(-1, OLIBCPclose(foreign.get()));
    EXPECT_EQ(OLIBC_ERR_PCLOSE, OLIBCErrGet());
    EXPECT_STREQ("proc_popen.cpp", OLIBCErrGetFile());
    // Still usable.
    EXPECT_GE(std::fputs("still open", foreign.get()), 0);
    EXPECT_EQ(0, foreign.close());
    EXPECT_EQ("still open", ReadAll(dir / "foreign"));
}

TEST(ProcPopenTest, PcloseOfStreamClosedTwiceFails) {
    FILE* fp = OLIBCPopen("/bin/true", "r", static_cast<const char*>(nullptr));
    ASSERT_NE(nullptr, fp);
    EXPECT_EQ(0, OLIBCPclose(fp));
    // The record is gone; a second close is refused, not a double free.
    OLIBCErrSetEx(0, nullptr, 0);
    EXPECT_EQ(-1, OLIBCPclose(fp));
    EXPECT_EQ(OLIBC_ERR_PCLOSE, OLIBCErrGet());
}

// "exit 5" would normally give 5 << 8 at the close.
TEST(ProcPopenTest, PcloseOfAlreadyReapedChildIsZero) {
    FILE* fp = OLIBCPopen("/bin/sh", "r", "-c", "exit 5", static_cast<const char*>(nullptr));
    ASSERT_NE(nullptr, fp);
    EXPECT_EQ("", ReadStream(fp));
    // Someone else collects the child first.
    int status = 0;
    // waitpid(-1) takes the only child, which is the popen child. OLIBCPclose then has no status
    // left to collect and returns 0, so the exit code 5 is lost.
    ASSERT_GT(::waitpid(-1, &status, 0), 0);
    EXPECT_EQ(0, OLIBCPclose(fp));
}

TEST(ProcPopenTest, ChildrenDoNotHoldEachOthersPipes) {
    // The writer's child must see end of input when the writer stream is
    // closed, even though a reader child was started while it was open.
    TempDir dir;
    const std::string out = dir / "fed";
    const std::string cmd = "cat > '" + out + "'";
    // The writer is opened first, so the reader's child is the one that could inherit the writer's
    // pipe.
    FILE* writer = OLIBCPopen("/bin/sh", "w", "-c", cmd.c_str(), static_cast<const char*>(nullptr));
    ASSERT_NE(nullptr, writer);
    FILE* reader = OLIBCPopen("/bin/sh", "r", "-c", "sleep 3; echo late",
                              static_cast<const char*>(nullptr));
    ASSERT_NE(nullptr, reader);

    std::fputs("data\n", writer);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, OLIBCPclose(writer));
    // Had the reader's child kept the writer's pipe, cat would have waited
    // for it to end.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
    EXPECT_EQ("data\n", ReadAll(out));
    // The reader still works after the writer is closed; "late" arrives once its three-second
    // sleep ends.
    EXPECT_EQ("late\n", ReadStream(reader));
    EXPECT_EQ(0, OLIBCPclose(reader));
}

TEST(ProcPopenTest, PipeThatCannotBeMadeFailsWithoutLeavingAnythingBehind) {
    // A helper process runs out of descriptors, so that its own limits
    // change and not the test's.
    pid_t helper = ::fork();
    ASSERT_GE(helper, 0);
    if (helper == 0) {
        struct rlimit limit {};
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(10);
        // Only the soft limit is lowered, to 64, so opening /dev/null fails quickly once the table
        // is full.
        limit.rlim_cur = 64;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(11);
        int last = -1;
        // Descriptors are handed out lowest-first, so after the loop every number up to last is in
        // use, and last is the only one freed below.
        for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) last = fd;
        if (last < 0) ::_exit(12);
        ::close(last);  // one descriptor free: not enough for a pipe

        OLIBCErrSetEx(0, nullptr, 0);
        if (OLIBCPopen("/bin/true", "r", static_cast<const char*>(nullptr)) != nullptr) ::_exit(1);
        if (OLIBCErrGet() != OLIBC_ERR_SYSCALL) ::_exit(2);
        // No child was started, and the free descriptor is still free.
        if (::waitpid(-1, nullptr, WNOHANG) != -1 || errno != ECHILD) ::_exit(3);
        // open returns the lowest free number; getting last back proves OLIBCPopen closed whatever
        // it opened before it failed.
        if (::open("/dev/null", O_RDONLY) != last) ::_exit(4);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(helper, ::waitpid(helper, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
}

TEST(ProcPopenTest, CallerEndKeepsCloseOnExecOnlyWithE) {
    // /bin/cat ends in both directions: in r mode its input is /dev/null, and in w mode it sees
    // end of input when OLIBCPclose closes the pipe.
    for (const char* mode : {"r", "re", "w", "we"}) {
        FILE* fp = OLIBCPopen("/bin/cat", mode, static_cast<const char*>(nullptr));
        ASSERT_NE(nullptr, fp) << mode;
        int flags = ::fcntl(::fileno(fp), F_GETFD);
        ASSERT_NE(-1, flags);
        // The caller's end carries FD_CLOEXEC exactly when the mode contains 'e'.
        EXPECT_EQ(std::strchr(mode, 'e') != nullptr, (flags & FD_CLOEXEC) != 0) << mode;
        EXPECT_EQ(0, OLIBCPclose(fp)) << mode;
    }
}

// ---------------------------------------------------------------------------
// OLIBCProcFgets / OLIBCProcWrite

constexpr int kSentinelErrno = EDOM;

TEST(ProcIoTest, FgetsRefusesBadArgumentsAndKeepsErrno) {
    char buf[8];
    orva::UniqueFile fp(std::fopen("/dev/null", "r"));
    ASSERT_TRUE(fp);
    struct Case {
        char* buf;
        int size;
        FILE* stream;
    };
    // Sizes 0 and -1, a null buffer and a null stream are each refused, and errno is left as it
    // was.
    for (const Case& c : {Case{buf, 0, fp.get()}, Case{buf, -1, fp.get()},
                          Case{nullptr, 8, fp.get()}, Case{buf, 8, nullptr}}) {
        OLIBCErrSetEx(0, nullptr, 0);
        errno = kSentinelErrno;
        EXPECT_EQ(nullptr, OLIBCProcFgets(c.buf, c.size, c.stream));
        EXPECT_EQ(OLIBC_ERR_BAD_PARAMETERS, OLIBCErrGet());
        EXPECT_EQ(kSentinelErrno, errno);
    }
}

TEST(ProcIoTest, FgetsReadsLinesAndKeepsErrno) {
    FILE* fp = OLIBCPopen("/bin/sh", "r", "-c", "printf 'first\\nsecond-and-long\\n'",
                          static_cast<const char*>(nullptr));
    ASSERT_NE(nullptr, fp);
    char buf[8];
    errno = kSentinelErrno;
    // With an 8-byte buffer each call returns at most 7 bytes plus the terminator.
    // "second-and-long\n" has 16 bytes, so it arrives as 7, 7 and then "g\n".
    ASSERT_NE(nullptr, OLIBCProcFgets(buf, sizeof(buf), fp));
    EXPECT_STREQ("first\n", buf);
    ASSERT_NE(nullptr, OLIBCProcFgets(buf, sizeof(buf), fp));
    EXPECT_STREQ("second-", buf);  // size - 1 bytes at most
    ASSERT_NE(nullptr, OLIBCProcFgets(buf, sizeof(buf), fp));
    EXPECT_STREQ("and-lon", buf);
    ASSERT_NE(nullptr, OLIBCProcFgets(buf, sizeof(buf), fp));
    EXPECT_STREQ("g\n", buf);
    EXPECT_EQ(nullptr, OLIBCProcFgets(buf, sizeof(buf), fp));  // end of input
    EXPECT_EQ(kSentinelErrno, errno);
    EXPECT_EQ(0, OLIBCPclose(fp));

    // A read error does not leak its errno either.
    orva::UniqueFile writeOnly(std::fopen("/dev/null", "w"));
    ASSERT_TRUE(writeOnly);
    errno = kSentinelErrno;
    // Reading a stream opened only for writing fails, and the failure still leaves errno
    // untouched.
    EXPECT_EQ(nullptr, OLIBCProcFgets(buf, sizeof(buf), writeOnly.get()));
    EXPECT_EQ(kSentinelErrno, errno);
}

TEST(ProcIoTest, WriteRefusesBadArgumentsAndKeepsErrno) {
    char data[] = "x";
    struct Case {
        int fd;
        const void* buf;
        uint64_t len;
    };
    // A length of 0 counts as a bad parameter rather than as an empty write.
    for (const Case& c : {Case{-1, data, 1}, Case{1, nullptr, 1}, Case{1, data, 0}}) {
        OLIBCErrSetEx(0, nullptr, 0);
        errno = kSentinelErrno;
        EXPECT_EQ(-1, OLIBCProcWrite(c.fd, c.buf, c.len));
        EXPECT_EQ(OLIBC_ERR_BAD_PARAMETERS, OLIBCErrGet());
        EXPECT_EQ(kSentinelErrno, errno);
    }
}

TEST(ProcIoTest, WriteReturnsBytesWrittenAndKeepsErrno) {
    int fds[2];
    ASSERT_EQ(0, ::pipe(fds));
    orva::UniqueFd rd(fds[0]), wr(fds[1]);
    errno = kSentinelErrno;
    EXPECT_EQ(5, OLIBCProcWrite(wr.get(), "hello", 5));
    EXPECT_EQ(kSentinelErrno, errno);
    char buf[8] = {};
    ASSERT_EQ(5, ::read(rd.get(), buf, sizeof(buf)));
    EXPECT_STREQ("hello", buf);

    // A failing write (descriptor not open) reports -1 without touching errno.
    const int closedFd = wr.get();
    // Closes the write end; nothing opens a descriptor in between, so closedFd stays unopened for
    // the next call.
    wr.reset();
    errno = kSentinelErrno;
    EXPECT_EQ(-1, OLIBCProcWrite(closedFd, "x", 1));
    EXPECT_EQ(kSentinelErrno, errno);
}

// A SIGUSR1 handler installed without SA_RESTART, so that a blocked read or
// write is interrupted once.
std::atomic<int> g_interrupts{0};

class InterruptOnce : public ::testing::Test {
protected:
    // The guard_ member is initialised before this body runs, so the old disposition is saved
    // before the handler is replaced. The captureless lambda converts to the plain function
    // pointer sa_handler needs, and a flags value of 0 leaves out SA_RESTART, so the blocked call
    // fails with EINTR.
    InterruptOnce() : guard_(SIGUSR1) {
        struct sigaction sa {};
        sa.sa_handler = [](int) { ++g_interrupts; };
        sa.sa_flags = 0;
        sigemptyset(&sa.sa_mask);
        ::sigaction(SIGUSR1, &sa, nullptr);
        // Reset for every test, so each one counts only its own interrupts.
        g_interrupts = 0;
    }

    SignalGuard guard_;
};

TEST_F(InterruptOnce, FgetsRetriesAnInterruptedRead) {
    int fds[2];
    ASSERT_EQ(0, ::pipe(fds));
    orva::UniqueFd wr(fds[1]);
    orva::UniqueFile rd(::fdopen(fds[0], "r"));
    ASSERT_TRUE(rd);

    // pthread_kill sends the signal to this particular thread, the one blocked in the read; a
    // signal sent to the whole process could be delivered to the helper instead.
    const pthread_t reader = ::pthread_self();
    std::thread helper([&] {
        ::usleep(200000);
        ::pthread_kill(reader, SIGUSR1);
        ::usleep(200000);
        if (::write(wr.get(), "late\n", 5) != 5) std::abort();
    });
    char buf[16];
    errno = kSentinelErrno;
    char* line = OLIBCProcFgets(buf, sizeof(buf), rd.get());
    helper.join();
    // Exactly one interrupt happened, and the call still returned the line written 200 ms after
    // it, so the EINTR was retried instead of being returned to the caller.
    EXPECT_EQ(1, g_interrupts.load());
    ASSERT_NE(nullptr, line);
    EXPECT_STREQ("late\n", buf);
    EXPECT_EQ(kSentinelErrno, errno);
}

TEST_F(InterruptOnce, WriteRetriesAnInterruptedWrite) {
    int fds[2];
    ASSERT_EQ(0, ::pipe(fds));
    orva::UniqueFd rd(fds[0]), wr(fds[1]);
    // Fill the pipe so that the next write blocks.
    ASSERT_EQ(0, ::fcntl(wr.get(), F_SETFL, O_NONBLOCK));
    char block[4096] = {};
    size_t filled = 0;
    for (ssize_t n; (n = ::write(wr.get(), block, sizeof(block))) > 0;) filled += n;
    ASSERT_EQ(0, ::fcntl(wr.get(), F_SETFL, 0));

    const pthread_t writer = ::pthread_self();
    std::thread helper([&] {
        ::usleep(200000);
        ::pthread_kill(writer, SIGUSR1);
        ::usleep(200000);
        // Draining exactly filled bytes frees room for the blocked write; the "z" byte itself is
        // left in the pipe.
        std::vector<char> drain(filled);
        size_t got = 0;
        while (got < filled) {
            ssize_t n = ::read(rd.get(), drain.data() + got, filled - got);
            if (n <= 0) std::abort();
            got += n;
        }
    });
    errno = kSentinelErrno;
    ssize_t written = OLIBCProcWrite(wr.get(), "z", 1);
    helper.join();
    EXPECT_EQ(1, g_interrupts.load());
    EXPECT_EQ(1, written);
    EXPECT_EQ(kSentinelErrno, errno);
}

// ---------------------------------------------------------------------------
// ResetCredentialsByExecutable

TEST(ProcCredentialsTest, ChildTakesTheProgramOwnersIdentity) {
    TempDir dir;
    // With 0755 the owner of the script, a different user, can still enter the directory and run
    // the script.
    ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0755));
    const std::string out = dir / "ids";
    const std::string script = dir / "show-ids";
    WriteAll(script, "#!/bin/sh\n/usr/bin/id -u > '" + out + "'; /usr/bin/id -g >> '" + out + "'\n",
             0755);
    // Owned by "nobody" (65534 on the systems this runs on), group not 1.
    ASSERT_EQ(0, ::chown(script.c_str(), 65534, 0));
    // Changing the owner to another user needs the privilege to change file ownership. The
    // directory is given to that user so the script, once running under the user's identity, can
    // write out.
    ASSERT_EQ(0, ::chown(dir.path().c_str(), 65534, 0));

    // The group printed is 65534 although the file's group is 0, so the group comes from the
    // owner's account, not from the file.
    EXPECT_EQ(0, OLIBCExecl(script.c_str(), OLIBC_PROC_EXEC_DEFAULT | OLIBC_PROC_OWNER_CREDENTIALS,
                            static_cast<const char*>(nullptr)));
    EXPECT_EQ("65534\n65534\n", ReadAll(out));

    // Without the bit the program runs as the caller.
    EXPECT_EQ(0, OLIBCExecl(script.c_str(), OLIBC_PROC_EXEC_DEFAULT,
                            static_cast<const char*>(nullptr)));
    // Without the bit the child keeps the caller's real user and group ids.
    EXPECT_EQ(std::to_string(::getuid()) + "\n" + std::to_string(::getgid()) + "\n", ReadAll(out));

    // Mode "p" does the same for a piped child.
    FILE* fp = OLIBCPopen("/usr/bin/id", "rp", "-u", static_cast<const char*>(nullptr));
    ASSERT_NE(nullptr, fp);
    EXPECT_EQ("0\n", ReadStream(fp));  // /usr/bin/id belongs to root
    EXPECT_EQ(0, OLIBCPclose(fp));
}

TEST(ProcCredentialsTest, FailuresStopTheProgram) {
    // A null path and a missing file each give false.
    EXPECT_FALSE(ResetCredentialsByExecutable(nullptr));
    EXPECT_FALSE(ResetCredentialsByExecutable("/nonexistent/program"));

    TempDir dir;
    const std::string script = dir / "orphan-owner";
    const std::string out = dir / "ran";
    WriteAll(script, "#!/bin/sh\ntouch '" + out + "'\n", 0755);
    // An owner the user database does not know.
    ASSERT_EQ(0, ::chown(script.c_str(), 54321, 0));
    // The exec path reports 255, the same code as a program that cannot be started.
    EXPECT_EQ(255, OLIBCExecl(script.c_str(), OLIBC_PROC_OWNER_CREDENTIALS,
                              static_cast<const char*>(nullptr)));
    FILE* fp = OLIBCPopen(script.c_str(), "rp", static_cast<const char*>(nullptr));
    ASSERT_NE(nullptr, fp);
    // The piped child ends with 127, again the same code as a program that cannot be started.
    EXPECT_EQ(127 << 8, OLIBCPclose(fp));
    EXPECT_FALSE(Exists(out));
}

}  // namespace
