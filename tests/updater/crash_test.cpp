// A full update killed with SIGKILL at every step, then run again at once
// from the same patch folder, as an operator would: the second run must
// complete as a first run would. The steps are every program the update
// starts (a wrapper in place of each tool kills the updater when its turn
// comes), every progress record it writes (the recorder kills it), and
// points inside the decompression of the payload.
//
// Between the two runs: nothing the killed run started is still running,
// and a backup of the boot images, where there is one, is whole.
//
// Each kill point gets an appliance of its own. The points are shared out
// among worker processes, so the five-second settle time of every run is
// waited for side by side; a worker stops at the first point that the run
// never reaches (the run then ends by itself), so the number of steps is not
// written down anywhere and follows the update as it changes.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <tuple>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "orva_boot.h"
#include "progress_recorder.h"
#include "sandbox/appliance.h"
#include "support/boot_state.h"

namespace {

constexpr const char* kUpdater = UPDATER_BINARY;
constexpr const char* kVolume = "/volume1";
constexpr const char* kCrashDir = "/run/crash";
constexpr const char* kPidFile = "/run/crash/pid";
constexpr const char* kReal = "/usr/lib/orva-sandbox/real/";

// The images on the second boot partition before the update.
const std::map<std::string, std::string> kOldImages = {
    {"checksum.orva", "old checksum\n"},
    {"grub_cksum.orva", "old grub\n"},
    {"rd.gz", "old rd.gz\n"},
    {"zImage", "old zImage\n"},
};

// The programs that the updater starts. Each start by the updater itself (or
// by a child of its own, such as the keeper of a shell command) is a kill
// point; what a shell command starts in turn runs inside that step. Scripts
// among the fake tools start through "/bin/sh", so they count as well.
const char* const kWrapped[] = {"/bin/sh",    "/bin/cp",   "/bin/rm",     "/bin/mkdir",
                                "/bin/mv",    "/bin/grep", "/bin/sync",   "/bin/umount",
                                "/bin/mount", "/usr/bin/xz"};

// A tool's wrapper: while "/run/crash/at" exists it counts a start by the
// updater and, at that number, kills the updater; then it becomes the real
// tool.
std::string Wrapper(const std::string& name) {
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
std::string KillingXz(long bytes) {
    const std::string dies = "/usr/bin/setpriv --pdeathsig KILL ";
    return std::string("#!") + kReal + "sh\n" + dies + kReal + "xz \"$@\" | " + dies + kReal +
           "sh -c 'head -c " + std::to_string(bytes) +
           "; read pid < /run/crash/pid; kill -KILL \"$pid\"; exec /usr/bin/python3 -c \"import shutil, sys, "
           "time; time.sleep(10); shutil.copyfileobj(sys.stdin.buffer, sys.stdout.buffer)\"'\n";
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

// The files of the sample patch, built once per process and written into
// each further appliance as they are.
struct PatchCopy {
    std::string dir;
    std::vector<std::tuple<std::string, std::string, mode_t>> files;  // name, content, mode
};

class Scene {
public:
    Scene() {
        a.AddBootPartitions();
        for (const auto& [name, content] : kOldImages) a.WriteBootFile(2, name, content);
        a.AddVolume(kVolume, 64ull << 20);
        a.AddBlockDevice("/dev/md0", 16, "ext4");
        // Large enough that the decompression takes a while.
        patch_.updater_from_host = kUpdater;
        patch_.payload.push_back({"usr/share/big.bin", std::string(3 << 20, 'b')});
        patch_.extractsize = 4096;
        patch_.checksum_names = {"zImage", "rd.gz", "grub_cksum.orva", "hda1.tgz", "updater", "VERSION"};
        static PatchCopy copy;
        if (copy.files.empty()) {
            copy.dir = a.BuildPatch(patch_);
            sandbox::Result ls = a.Run({"/bin/ls", "-A", copy.dir});
            std::istringstream names(ls.out);
            std::string name;
            while (names >> name) {
                struct stat st {};
                ::stat(a.HostPath(copy.dir + "/" + name).c_str(), &st);
                copy.files.emplace_back(name, a.ReadFile(copy.dir + "/" + name), st.st_mode & 07777);
            }
        } else {
            a.MakeDir(copy.dir);
            for (const auto& [name, content, mode] : copy.files) a.WriteFile(copy.dir + "/" + name, content, mode);
        }
        dir_ = copy.dir;
        static long long tarSize = -1;
        if (tarSize < 0) {
            sandbox::Result r = a.Run({"/bin/sh", "-c", "xz -cd '" + copy.dir + "/hda1.tgz' | wc -c"});
            tarSize = std::atoll(r.out.c_str());
        }
        stagedTarSize_ = tarSize;
        // The real tools are copied aside without starting a program.
        a.MakeDir(kReal);
        for (const char* tool : kWrapped) {
            const std::string path = tool;
            const std::string name = path.substr(path.rfind('/') + 1);
            a.WriteFile(kReal + name, a.ReadFile(path), 0755);
        }
        for (const char* tool : kWrapped) {
            const std::string path = tool;
            a.InstallScript(path, Wrapper(path.substr(path.rfind('/') + 1)));
        }
        a.MakeDir(kCrashDir);
    }

    // Runs the update; with the kill point armed it is expected to die.
    // Returns the exit code, or 128 + the signal.
    int Update(const Point* kill) {
        a.Remove(kCrashDir);
        a.MakeDir(kCrashDir);
        progress_test::RecordHook hook;
        if (kill != nullptr && kill->kind == Kind::kProgramStart)
            a.WriteFile("/run/crash/at", std::to_string(kill->n));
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
        const std::string exe = dir_ + "/updater";
        const int rc = a.Call([&] {
            return progress_test::WithRecorder([&] { return Exec(exe); }, hook);
        });
        a.Unlink("/run/crash/at");
        if (kill != nullptr && kill->kind == Kind::kInsideDecompression)
            a.InstallScript("/usr/bin/xz", Wrapper("xz"));
        return rc;
    }

    // Between the runs: nothing the dead run started runs on (the appliance
    // has no process but its init and the caller, waited for up to one
    // seconds); a backup of the boot images, where there is one, holds the
    // old images whole; the recovery copy, where there is one, verifies.
    std::vector<std::string> KilledRunProblems() {
        return Inspect([] {
            std::vector<std::string> p;
            std::string left;
            for (int i = 0; i < 100; ++i) {
                left = OtherProcesses();
                if (left.empty()) break;
                ::usleep(10000);
            }
            if (!left.empty()) p.push_back("still running after the updater died:\n" + left);
            const std::string backup = std::string(kVolume) + "/orvab@ckup";
            if (::access(backup.c_str(), F_OK) == 0) {
                std::map<std::string, std::string> found;
                for (const std::string& name : Names(backup)) found[name] = Read(backup + "/" + name);
                if (found != kOldImages) p.push_back("the backup is not the old images whole");
            }
            if (std::string r = RecoveryCopyProblem(); !r.empty()) p.push_back(r);
            return p;
        });
    }

    // What a completed update leaves: the final record, the new images
    // verified on the second boot partition, the payload staged with a
    // record that matches it, no backup folder, nothing mounted, the boot
    // lock free, a recovery copy that verifies.
    std::vector<std::string> CompletedProblems() {
        std::vector<std::string> p;
        const progress_test::Records records = progress_test::ReadRecords(a);
        if (records.empty() || records.back() != std::make_pair('R', 0))
            p.push_back("last record is not R 0: " + progress_test::Show(records));
        const std::map<std::string, std::string> images = {
            {"zImage", patch_.zimage}, {"rd.gz", patch_.rd_gz}, {"grub_cksum.orva", patch_.grub_cksum}};
        const long long tarSize = stagedTarSize_;
        for (std::string& problem : Inspect([&] {
                 std::vector<std::string> q;
                 for (const char* mp : {"/tmp/bootmnt", "/tmpRoot", "/boot/efi"})
                     if (orva::test::IsMounted(mp)) q.push_back(std::string("left mounted: ") + mp);
                 if (orva::test::SemValue() != 1) q.push_back("boot lock not free");
                 if (ORVABootMountPartition2() != 0) {
                     q.push_back("boot partition cannot be mounted");
                 } else {
                     if (ORVABootVerifyPatch("/tmp/bootmnt") != 0) q.push_back("boot partition does not verify");
                     for (const auto& [name, content] : images)
                         if (Read("/tmp/bootmnt/" + name) != content) q.push_back("boot image differs: " + name);
                     ORVABootUnmount();
                 }
                 if (ORVABootChecksumVerify(kVolume) != ORVA_CKSUM_OK)
                     q.push_back("the staged payload does not match its record");
                 std::istringstream record(Read(std::string(kVolume) + "/checksum.orva"));
                 std::string crc, size, name;
                 record >> crc >> size >> name;
                 struct stat st {};
                 const std::string tar = std::string(kVolume) + "/OrvaUpgrade.tar";
                 if (name != "OrvaUpgrade.tar" || ::stat(tar.c_str(), &st) != 0 || st.st_size != tarSize ||
                     ::access((tar + ".gz").c_str(), F_OK) == 0)
                     q.push_back("not the one decompressed payload: " + name);
                 if (::access((std::string(kVolume) + "/orvab@ckup").c_str(), F_OK) == 0)
                     q.push_back("backup folder left");
                 if (std::string r = RecoveryCopyProblem(); !r.empty()) q.push_back(r);
                 return q;
             }))
            p.push_back(std::move(problem));
        return p;
    }

    sandbox::Appliance a;

private:
    // Runs fn inside the appliance; its problems, one per line.
    std::vector<std::string> Inspect(const std::function<std::vector<std::string>()>& fn) {
        a.Unlink("/tmp/inspect");
        const int rc = a.Call([&] {
            std::ofstream out("/tmp/inspect");
            for (const std::string& p : fn()) out << p << "\x1e";
            return 0;
        });
        std::vector<std::string> problems;
        if (rc != 0) problems.push_back("inspection failed with " + std::to_string(rc));
        std::string text = a.Exists("/tmp/inspect") ? a.ReadFile("/tmp/inspect") : "";
        for (size_t at = 0, end; (end = text.find('\x1e', at)) != std::string::npos; at = end + 1)
            problems.push_back(text.substr(at, end - at));
        return problems;
    }

    static std::string Read(const std::string& path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    static std::vector<std::string> Names(const std::string& dir) {
        std::vector<std::string> names;
        if (DIR* d = ::opendir(dir.c_str())) {
            while (dirent* e = ::readdir(d))
                if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
            ::closedir(d);
        }
        return names;
    }

    // The recovery copy on the system disk, where there is one, verifies.
    static std::string RecoveryCopyProblem() {
        ::mkdir("/mnt/sysdisk", 0755);
        if (::mount("/dev/md0", "/mnt/sysdisk", "ext4", 0, nullptr) != 0) return "system disk not mountable";
        std::string problem;
        if (::access("/mnt/sysdisk/.orva/patch", F_OK) == 0 && ORVABootVerifyPatch("/mnt/sysdisk/.orva/patch") != 0)
            problem = "the recovery copy does not verify";
        ::umount2("/mnt/sysdisk", 0);
        return problem;
    }

    // Starts the updater as the update machinery does, its pid noted for the
    // killers first. Its exit code, or 128 + the signal.
    static int Exec(const std::string& exe) {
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
            ::execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
            ::_exit(207);
        }
        int status = 0;
        if (::waitpid(child, &status, 0) != child) return 208;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // Processes of the appliance other than init, this one and its own
    // children (the progress recorder), as "pid cmdline" lines.
    static std::string OtherProcesses() {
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

    sandbox::PatchSpec patch_;
    std::string dir_;
    long long stagedTarSize_ = 0;
};

// One kill point: the killed run, the checks between the runs, the second
// run and what it must leave.
Outcome Check(const Point& point) {
    Outcome o;
    Scene s;
    const int killed = s.Update(&point);
    if (killed != 128 + SIGKILL) {
        o.reached = false;
        if (killed != 0) o.problems.push_back("run not killed ended with " + std::to_string(killed));
        return o;
    }
    for (std::string& p : s.KilledRunProblems()) o.problems.push_back(std::move(p));

    const int again = s.Update(nullptr);
    if (again != 0)
        o.problems.push_back("the second run ended with " + std::to_string(again) + ": " +
                             s.a.ReadFile("/tmp/updater.out"));
    for (std::string& p : s.CompletedProblems()) o.problems.push_back(std::move(p));
    return o;
}

// Workers, each in a process of its own, take the points first, first +
// step, ... (the points of one worker, from first on, by the stride of all
// workers) until one that the run does not reach. Each reports its points
// and problems as lines on a pipe. Returns the problems of all, and the
// number of points that were reached through covered.
std::vector<std::string> RunWorkers(const std::function<Point(int)>& pointAt, int first, int stride,
                                    int workers, int limit, int* covered) {
    std::vector<std::pair<pid_t, int>> running;
    for (int w = 0; w < workers; ++w) {
        int fds[2];
        if (::pipe(fds) != 0) return {"pipe failed"};
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            FILE* out = ::fdopen(fds[1], "w");
            for (int n = first + w * stride; n <= limit; n += workers * stride) {
                const Point point = pointAt(n);
                Outcome o;
                try {
                    o = Check(point);
                } catch (const std::exception& e) {
                    o.problems.push_back(std::string("sandbox: ") + e.what());
                }
                if (!o.reached) break;
                std::fprintf(out, "reached\n");
                for (const std::string& p : o.problems) std::fprintf(out, "%s: %s\n", point.Name().c_str(), p.c_str());
                std::fflush(out);
            }
            std::fclose(out);
            ::_exit(0);
        }
        ::close(fds[1]);
        running.emplace_back(pid, fds[0]);
    }
    std::vector<std::string> problems;
    *covered = 0;
    for (auto [pid, fd] : running) {
        FILE* in = ::fdopen(fd, "r");
        char line[8192];
        std::string problem;
        while (std::fgets(line, sizeof(line), in) != nullptr) {
            if (std::string(line) == "reached\n") {
                ++*covered;
                continue;
            }
            problems.push_back(line);
        }
        std::fclose(in);
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) problems.push_back("a worker died");
    }
    return problems;
}

// Far above the number of steps of an update; a point beyond it would mean
// the run never ends by itself.
constexpr int kLimit = 400;

void ExpectAllKillPointsRecover(Kind kind, int first, int stride, int workers, int minCovered) {
    int covered = 0;
    const std::vector<std::string> problems = RunWorkers(
        [kind](int n) { return Point{kind, n}; }, first, stride, workers, kLimit, &covered);
    for (const std::string& p : problems) ADD_FAILURE() << p;
    // The runs were really killed at many steps.
    EXPECT_GE(covered, minCovered);
    std::printf("kill points covered: %d\n", covered);
}

// Every program start and every progress record. Each kind is shared out
// among shards (by the remainder of the point's number), tests of their own
// that run side by side, each with a few workers.
constexpr int kProgramShards = 6;
constexpr int kRecordShards = 2;

class ProgramStarts : public testing::TestWithParam<int> {};
TEST_P(ProgramStarts, KilledAtEachStart) {
    ExpectAllKillPointsRecover(Kind::kProgramStart, GetParam() + 1, kProgramShards, 3, 6);
}
INSTANTIATE_TEST_SUITE_P(Crash, ProgramStarts, testing::Range(0, kProgramShards));

class ProgressRecords : public testing::TestWithParam<int> {};
TEST_P(ProgressRecords, KilledAtEachRecord) {
    ExpectAllKillPointsRecover(Kind::kProgressRecord, GetParam() + 1, kRecordShards, 3, 6);
}
INSTANTIATE_TEST_SUITE_P(Crash, ProgressRecords, testing::Range(0, kRecordShards));

// Inside the decompression: after its first bytes, a part and nearly all of
// the output (a little over 3 MiB in all), side by side.
TEST(Crash, KilledInsideTheDecompression) {
    static const int kBytes[] = {4096, 1 << 20, (3 << 20) - 4096};
    int covered = 0;
    const std::vector<std::string> problems = RunWorkers(
        [](int n) { return Point{Kind::kInsideDecompression, kBytes[n - 1]}; }, 1, 1, 3, 3, &covered);
    for (const std::string& p : problems) ADD_FAILURE() << p;
    EXPECT_EQ(covered, 3);
}

}  // namespace
