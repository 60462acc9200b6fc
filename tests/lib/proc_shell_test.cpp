// Shell command lines and the children of the program: the shell's wait
// status comes back as std::system gives it, and what a command starts ends
// with the program when the program dies, but not when it ends normally.
// Runs in the appliance sandbox, so a process that outlives its test is
// gone with the appliance's PID namespace.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "olibc_proc.h"
#include "sandbox/appliance.h"

namespace {

// Pids of the appliance's processes whose command line (words joined by
// blanks) starts with marker.
std::vector<pid_t> ProcessesWith(const std::string& marker) {
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return found;
    while (dirent* e = ::readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        if (pid <= 0 || pid == ::getpid()) continue;
        std::ifstream in("/proc/" + std::string(e->d_name) + "/cmdline");
        std::stringstream text;
        text << in.rdbuf();
        std::string cmdline = text.str();
        for (char& c : cmdline)
            if (c == '\0') c = ' ';
        if (cmdline.rfind(marker, 0) == 0) found.push_back(pid);
    }
    ::closedir(proc);
    return found;
}

// Waits up to about five seconds for the number of processes with marker to
// become want.
bool WaitForCount(const std::string& marker, size_t want) {
    for (int i = 0; i < 500; ++i) {
        if (ProcessesWith(marker).size() == want) return true;
        ::usleep(10000);
    }
    return false;
}

// A stand-in for the program: a child that runs body and is then killed (or
// ends normally). Returns its raw wait status.
int RunProgram(void (*body)(), bool killWhenStarted, const std::string& marker) {
    const pid_t program = ::fork();
    if (program < 0) return -1;
    if (program == 0) {
        body();
        ::_exit(0);
    }
    if (killWhenStarted) {
        if (!WaitForCount(marker, 1)) return -2;
        ::kill(program, SIGKILL);
    }
    int status = 0;
    ::waitpid(program, &status, 0);
    return status;
}

TEST(ShellRun, WaitStatusOfTheShellAsTheSystemCallGivesIt) {
    sandbox::Appliance a;
    struct Case {
        const char* command;
        int status;
    } const cases[] = {
        {"exit 0", 0},
        {"exit 3", 3 << 8},
        {"/bin/false", 1 << 8},
        {"echo written > /tmp/out && test -s /tmp/out", 0},
        {"/no/such/program", 127 << 8},
        {"kill -9 $$", SIGKILL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const int want = c.status;
        const char* command = c.command;
        EXPECT_EQ(a.Call([&] { return OLIBCShellRun(command) == want ? 0 : 1; }), 0);
    }
    EXPECT_EQ(a.ReadFile("/tmp/out"), "written\n");
    EXPECT_EQ(a.Call([] { return OLIBCShellRun(nullptr) == -1 ? 0 : 1; }), 0);
    // With SIGCHLD ignored by the program the status still comes back.
    EXPECT_EQ(a.Call([] {
                  ::signal(SIGCHLD, SIG_IGN);
                  return OLIBCShellRun("/bin/sh -c 'exit 4'; exit $?") == (4 << 8) ? 0 : 1;
              }),
              0);
}

// dash forks for a command with a redirection: the command is the shell's
// child, which a death signal of the shell alone would not reach.
TEST(ShellRun, CommandsEndWhenTheProgramDies) {
    sandbox::Appliance a;
    const int rc = a.Call([] {
        const int status = RunProgram(
            [] { OLIBCShellRun("/bin/sleep 601 > /tmp/sleep.out; /bin/sleep 602"); }, true,
            "/bin/sleep 601");
        if (status == -2) return 10;  // the command never started
        if (!WIFSIGNALED(status)) return 11;
        if (!WaitForCount("/bin/sleep 60", 0)) return 12;
        if (!WaitForCount("sh -c /bin/sleep", 0)) return 13;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

TEST(ShellRun, ChildrenOfTheProgramEndWhenItDies) {
    sandbox::Appliance a;
    struct Case {
        const char* name;
        void (*body)();
        const char* marker;
    } const cases[] = {
        {"a program waited for",
         [] { OLIBCExecl("/bin/sleep", OLIBC_PROC_EXEC_DEFAULT, "603", static_cast<char*>(nullptr)); },
         "/bin/sleep 603"},
        {"a piped program",
         [] {
             FILE* f = OLIBCPopen("/bin/sleep", "r", "604", static_cast<char*>(nullptr));
             if (f != nullptr) OLIBCPclose(f);
         },
         "/bin/sleep 604"},
        {"a command line run without the shell",
         [] { OLIBCShellRun("/bin/sleep 608 > /tmp/sleep608.out"); },
         "/bin/sleep 608"},
        {"a forked child",
         [] {
             const pid_t pid = OLIBCProcForkCloseIO();
             if (pid == 0) ::execl("/bin/sleep", "sleep", "605", static_cast<char*>(nullptr));
             if (pid > 0) ::waitpid(pid, nullptr, 0);
         },
         "sleep 605"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto body = c.body;
        const std::string marker = c.marker;
        EXPECT_EQ(a.Call([&] {
                      const int status = RunProgram(body, true, marker);
                      if (status == -2) return 10;
                      return WaitForCount(marker, 0) ? 0 : 11;
                  }),
                  0);
    }
}

// What a command leaves running on purpose stays when the program ends
// normally, and so does a detached program.
TEST(ShellRun, NormalEndLeavesWhatWasMeantToStay) {
    sandbox::Appliance a;
    const int rc = a.Call([] {
        const int status = RunProgram(
            [] {
                if (OLIBCShellRun("/bin/sleep 606 > /dev/null 2>&1 &") != 0) ::_exit(3);
                OLIBCExecl("/bin/sleep", OLIBC_PROC_EXEC_DEFAULT | OLIBC_PROC_DETACH, "607",
                           static_cast<char*>(nullptr));
            },
            false, "");
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 10;
        ::usleep(300000);
        const bool stayed = ProcessesWith("/bin/sleep 606").size() == 1 &&
                            ProcessesWith("/bin/sleep 607").size() == 1;
        for (const char* m : {"/bin/sleep 606", "/bin/sleep 607"})
            for (pid_t pid : ProcessesWith(m)) ::kill(pid, SIGKILL);
        return stayed ? 0 : 11;
    });
    EXPECT_EQ(rc, 0);
}

}  // namespace
