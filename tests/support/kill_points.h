// Killing the updater with SIGKILL at one step of a run, inside the
// appliance sandbox: at the n-th program that it starts (a wrapper in place
// of each tool kills the updater when its turn comes), at its n-th progress
// record (the recorder kills it), or once xz has written some bytes of the
// decompressed payload. Also what the suites look at between a killed run
// and the next, and the workers that share the points of a suite out.
//
// A worker stops at the first point that a run never reaches (the run then
// ends by itself), so the number of steps is written down nowhere and
// follows the program as it changes.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "sandbox/appliance.h"
#include "support/update_checks.h"
#include "support/workers.h"
#include "updater/progress_recorder.h"

namespace kill_points {

using orva::test::Inspect;
using orva::test::Names;
using orva::test::Read;

constexpr const char* kCrashDir = "/run/crash";
constexpr const char* kPidFile = "/run/crash/pid";
constexpr const char* kReal = "/usr/lib/orva-sandbox/real/";

// The programs that the updater starts. Each start by the updater itself (or
// by a child of its own, such as the keeper of a shell command or a hook's
// process) is a kill point; what a shell command starts in turn runs inside
// that step. Scripts among the fake tools start through "/bin/sh", so they
// count as well.
inline const std::vector<std::string>& Wrapped() {
    static const std::vector<std::string> tools = {"/bin/sh",    "/bin/cp",   "/bin/rm",    "/bin/mkdir",
                                                   "/bin/mv",    "/bin/grep", "/bin/sync",  "/bin/umount",
                                                   "/bin/mount", "/usr/bin/xz"};
    return tools;
}

// A tool's wrapper: while "/run/crash/at" exists it counts a start by the
// updater and, at that number, kills the updater; then it becomes the real
// tool.
inline std::string Wrapper(const std::string& name) {
    return std::string("#!") + kReal + "sh\n" +
           "if [ -e /run/crash/at ] && [ \"$(cat /proc/$PPID/comm)\" = updater ]; then\n"
           "    exec 8>>/run/crash/lock\n"
           "    flock 8\n"
           "    n=$(( $(cat /run/crash/count 2>/dev/null || echo 0) + 1 ))\n"
           "    echo $n > /run/crash/count\n"
           "    [ \"$n\" -eq \"$(cat /run/crash/at)\" ] && kill -KILL \"$(cat /run/crash/pid)\"\n"
           "    exec 8>&-\n"
           "fi\n" +
           "exec " + kReal + name + " \"$@\"\n";
}

// An xz that kills the updater once it has written bytes of its output and
// then goes on writing, slowly: should it outlive the updater, it writes
// into the next run's output. A real xz is one process, which the death of
// the process that started it ends; the processes that play it here end
// with the first of them in the same way (setpriv --pdeathsig), and start
// no process once the updater is killed (one started then could miss its
// parent's death).
inline std::string KillingXz(long bytes) {
    const std::string dies = "/usr/bin/setpriv --pdeathsig KILL ";
    return std::string("#!") + kReal + "sh\n" + dies + kReal + "xz \"$@\" | " + dies + kReal +
           "sh -c 'head -c " + std::to_string(bytes) +
           "; read pid < /run/crash/pid; kill -KILL \"$pid\"; exec /usr/bin/python3 -c \"import shutil, sys, "
           "time; time.sleep(10); shutil.copyfileobj(sys.stdin.buffer, sys.stdout.buffer)\"'\n";
}

// Copies the real tools aside (without starting a program) and puts the
// wrappers in their place.
inline void InstallWrappers(sandbox::Appliance& a) {
    a.MakeDir(kReal);
    for (const std::string& path : Wrapped())
        a.WriteFile(kReal + path.substr(path.rfind('/') + 1), a.ReadFile(path), 0755);
    for (const std::string& path : Wrapped()) a.InstallScript(path, Wrapper(path.substr(path.rfind('/') + 1)));
    a.MakeDir(kCrashDir);
}

enum class Kind { kProgramStart, kProgressRecord, kInsideDecompression };

struct Point {
    Kind kind;
    int n;  // the n-th program start or record; the bytes written by xz
    std::string Name() const {
        const char* kinds[] = {"program start", "progress record", "decompressed bytes"};
        return std::string(kinds[static_cast<int>(kind)]) + " " + std::to_string(n);
    }
};

// What one kill point found wrong; empty when all was well. reached is
// false when the run was never killed (the point lies beyond its end).
struct Outcome {
    bool reached = true;
    std::vector<std::string> problems;
};

// Starts the updater at exe with args (in "/") as the update machinery does,
// its pid noted for the killers first, standard output and error into
// "/tmp/updater.out". Its exit code, or 128 + the signal.
inline int Exec(const std::string& exe, const std::vector<std::string>& args) {
    const pid_t child = ::fork();
    if (child < 0) return 205;
    if (child == 0) {
        std::ofstream(kPidFile) << ::getpid() << "\n";
        const int out = ::open("/tmp/updater.out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        if (::chdir("/") != 0) ::_exit(206);
        std::vector<char*> argv = {const_cast<char*>(exe.c_str())};
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        ::execv(exe.c_str(), argv.data());
        ::_exit(207);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return 208;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs the updater once in the appliance, with the kill point armed when
// there is one (the run is then expected to die). Returns the exit code, or
// 128 + the signal.
inline int RunKilledAt(sandbox::Appliance& a, const Point* kill, const std::string& exe,
                       const std::vector<std::string>& args) {
    a.Remove(kCrashDir);
    a.MakeDir(kCrashDir);
    progress_test::RecordHook hook;
    if (kill != nullptr && kill->kind == Kind::kProgramStart) a.WriteFile("/run/crash/at", std::to_string(kill->n));
    if (kill != nullptr && kill->kind == Kind::kInsideDecompression)
        a.InstallScript("/usr/bin/xz", KillingXz(kill->n));
    if (kill != nullptr && kill->kind == Kind::kProgressRecord) {
        hook = [n = kill->n, seen = 0](char, int) mutable {
            if (++seen != n) return;
            std::ifstream in(kPidFile);
            pid_t pid = 0;
            if (in >> pid && pid > 1) ::kill(pid, SIGKILL);
        };
    }
    const int rc = a.Call([&] { return progress_test::WithRecorder([&] { return Exec(exe, args); }, hook); });
    a.Unlink("/run/crash/at");
    if (kill != nullptr && kill->kind == Kind::kInsideDecompression) a.InstallScript("/usr/bin/xz", Wrapper("xz"));
    return rc;
}

// Processes of the appliance other than init, this one and its own
// children (the progress recorder), as "pid cmdline" lines. Inside the
// appliance.
inline std::string OtherProcesses() {
    std::string out;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return "no /proc";
    while (dirent* e = ::readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        if (pid <= 1 || pid == ::getpid()) continue;
        std::ifstream status("/proc/" + std::string(e->d_name) + "/status");
        std::string line;
        pid_t parent = -1;
        bool zombie = false;
        while (std::getline(status, line)) {
            if (line.starts_with("PPid:")) parent = std::atoi(line.c_str() + 5);
            if (line.starts_with("State:") && line.find('Z') != std::string::npos) zombie = true;
        }
        if (parent == ::getpid() || parent < 0 || zombie) continue;
        std::ifstream cmd("/proc/" + std::string(e->d_name) + "/cmdline");
        std::stringstream text;
        text << cmd.rdbuf();
        std::string cmdline = text.str();
        for (char& c : cmdline)
            if (c == '\0') c = ' ';
        out += std::to_string(pid) + " " + cmdline + "\n";
    }
    ::closedir(proc);
    return out;
}

// Inside the appliance: what still runs after the updater died, waited for
// up to one second; empty when nothing does.
inline std::string LeftRunning() {
    std::string left;
    for (int i = 0; i < 100; ++i) {
        left = OtherProcesses();
        if (left.empty()) break;
        ::usleep(10000);
    }
    return left;
}

// The files of a patch folder, built once per process (per key) and written
// into each further appliance as they are.
inline std::string CopyOfPatch(sandbox::Appliance& a, const std::string& key,
                               const std::function<std::string()>& build) {
    struct PatchCopy {
        std::string dir;
        std::vector<std::tuple<std::string, std::string, mode_t>> files;  // name, content, mode
    };
    static std::map<std::string, PatchCopy> copies;
    auto found = copies.find(key);
    if (found == copies.end()) {
        PatchCopy copy;
        copy.dir = build();
        sandbox::Result ls = a.Run({"/bin/ls", "-A", copy.dir});
        std::istringstream names(ls.out);
        std::string name;
        while (names >> name) {
            struct stat st {};
            ::stat(a.HostPath(copy.dir + "/" + name).c_str(), &st);
            copy.files.emplace_back(name, a.ReadFile(copy.dir + "/" + name), st.st_mode & 07777);
        }
        copies[key] = copy;
        return copy.dir;
    }
    a.MakeDir(found->second.dir);
    for (const auto& [name, content, mode] : found->second.files)
        a.WriteFile(found->second.dir + "/" + name, content, mode);
    return found->second.dir;
}

// Workers, each in a process of its own, take the points first, first +
// stride, ... (the points of one worker, from first on, by the stride of
// all workers) until one that the run does not reach. Each reports its
// points and problems as lines on a pipe. Returns the problems of all, and
// the number of points that were reached through covered.
inline std::vector<std::string> RunWorkers(const std::function<Point(int)>& pointAt,
                                           const std::function<Outcome(const Point&)>& check, int first,
                                           int stride, int workers, int limit, int* covered) {
    static const std::string kReached = "\x1freached";
    const std::vector<std::string> records = orva::test::InWorkers(workers, [&](int w, const orva::test::Emit& emit) {
        for (int n = first + w * stride; n <= limit; n += workers * stride) {
            const Point point = pointAt(n);
            Outcome o;
            try {
                o = check(point);
            } catch (const std::exception& e) {
                o.problems.push_back(std::string("sandbox: ") + e.what());
            }
            if (!o.reached) break;
            emit(kReached);
            for (const std::string& p : o.problems) emit(point.Name() + ": " + p);
        }
    });
    std::vector<std::string> problems;
    *covered = 0;
    for (const std::string& r : records) {
        if (r == kReached)
            ++*covered;
        else
            problems.push_back(r);
    }
    return problems;
}

// Between a killed run and the next, inside the appliance: nothing the dead
// run started runs on; a backup of the boot images on volume, where there
// is one, holds the old images whole; the recovery copy, where there is
// one, verifies. Its problems, one per entry.
inline std::vector<std::string> KilledRunProblems(const std::string& volume) {
    std::vector<std::string> p;
    const std::string left = LeftRunning();
    if (!left.empty()) p.push_back("still running after the updater died:\n" + left);
    const std::string backup = volume + "/orvab@ckup";
    if (::access(backup.c_str(), F_OK) == 0) {
        std::map<std::string, std::string> found;
        for (const std::string& name : Names(backup)) found[name] = Read(backup + "/" + name);
        if (found != orva::test::kOldImages) p.push_back("the backup is not the old images whole");
    }
    if (std::string r = orva::test::RecoveryCopyProblem(); !r.empty()) p.push_back(r);
    return p;
}

// Far above the number of steps of a run; a point beyond it would mean the
// run never ends by itself.
constexpr int kLimit = 400;

}  // namespace kill_points
