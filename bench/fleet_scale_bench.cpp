// fleet_scale_bench: the rollout under ansible-runner, measured from a small
// fleet to as large a one as this machine holds.
//
// For every size of --sizes it starts a sandbox fleet of that many
// appliances and rolls a patch out to it in batches of --batch with the
// collection's tools/rollout_runner.py (ansible-runner jobs, as an AWX
// execution node runs them): one job, and at the largest size also
// --slices jobs side by side on a fresh fleet. The patch is small by default
// (--payload-kb, --images-kb), so that the updates cost little and the
// controller's own cost shows; a larger one shows how the updates' own work
// shares the machine.
//
// Per rollout it prints: the wall time; the controller's CPU time (the tool,
// ansible-runner, ansible-playbook with its workers, the ssh clients and the
// sandbox's ProxyCommand relays: everything the tool waited for, and the ssh
// masters and relays that ControlPersist keeps after their client ended) in all and
// per appliance; the controller's peak memory (the sum over its processes,
// sampled every --sample-ms: proportional set size, which shares the pages
// the forked workers have in common, and resident set size beside it) and
// how many processes it had at most; the fleet's memory (the drop of
// MemAvailable when it is up, and at the rollout's peak); the loop devices
// and processes of the machine when the fleet is up; and the rollout against
// the bound of its batches: for each batch, the slowest single update plus
// the batch's slowest copy (from the report). The single updates are
// measured once, on a fleet of --singles appliances of their own, one after
// the other without Ansible (the patch put in place, the precheck, the
// update), and the slowest of them stands for each batch's slowest; with
// slices, the bound is the slowest slice's. The CPU breakdown by process
// kind comes from the same samples (a process's CPU time when last seen;
// short-lived ones are missed, the difference to the total is shown).
//
// With --hold N,... it only starts fleets of those sizes and stops them
// again: how many appliances the machine holds, and what they take.
//
//   fleet_scale_bench [--sizes 25,50,100,200] [--batch 10] [--slices 2]
//                     [--payload-kb 1024] [--images-kb 256] [--singles 10]
//                     [--sample-ms 1000] [--poll-interval 2]
#include <dirent.h>
#include <fcntl.h>
#include <json-c/json.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sandbox/appliance.h"
#include "sandbox/fleet.h"
#include "fleet_bench.h"

namespace {

using namespace fleet_bench;

struct Settings {
    std::vector<int> sizes = {25, 50, 100, 200};
    int batch = 10;
    int slices = 2;
    int payload_kb = 1024;
    int images_kb = 256;
    int singles = 10;
    int sample_ms = 1000;
    double poll_interval = 2;
    std::vector<int> hold;  // --hold: only start fleets of these sizes and stop them
};

long long FolderBytes(const std::string& dir) {
    long long total = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) total += static_cast<long long>(e.file_size());
    return total;
}

// Loop devices with a backing file, and processes, on the whole machine.
int LoopDevices() {
    int n = 0;
    for (const auto& e : fs::directory_iterator("/sys/block")) {
        const std::string name = e.path().filename();
        if (name.rfind("loop", 0) == 0 && fs::exists(e.path() / "loop" / "backing_file")) ++n;
    }
    return n;
}

// --- the controller's processes, sampled ----------------------------------------

struct Proc {
    pid_t pid = 0, ppid = 0;
    std::string comm;
    double cpu = 0;   // utime + stime, seconds
    double ccpu = 0;  // cutime + cstime: its children that ended and that it reaped
    unsigned long long start = 0;
};

bool ReadProc(pid_t pid, Proc* p) {
    const std::string text = Slurp("/proc/" + std::to_string(pid) + "/stat");
    const size_t open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) return false;
    p->pid = pid;
    p->comm = text.substr(open + 1, close - open - 1);
    std::istringstream rest(text.substr(close + 2));
    std::vector<std::string> f;
    std::string word;
    while (rest >> word) f.push_back(word);
    // Fields from the state (3): ppid 4, utime 14, stime 15, starttime 22.
    if (f.size() < 20) return false;
    p->ppid = std::atoi(f[1].c_str());
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    p->cpu = (std::atof(f[11].c_str()) + std::atof(f[12].c_str())) / tick;
    p->ccpu = (std::atof(f[13].c_str()) + std::atof(f[14].c_str())) / tick;
    p->start = std::strtoull(f[19].c_str(), nullptr, 10);
    return true;
}

std::map<pid_t, Proc> AllProcs() {
    std::map<pid_t, Proc> all;
    if (DIR* d = ::opendir("/proc")) {
        while (dirent* e = ::readdir(d)) {
            const pid_t pid = std::atoi(e->d_name);
            Proc p;
            if (pid > 0 && ReadProc(pid, &p)) all[pid] = p;
        }
        ::closedir(d);
    }
    return all;
}

// CPU seconds spent inside the appliances so far: every process of each
// appliance with what it reaped. A process that ended inside an appliance
// was reaped there (by its parent, or by the appliance's first process), so
// its time is in its reaper's children's time: nothing is counted twice and
// nothing that ended is lost.
double FleetCpu(sandbox::Fleet& fleet) {
    const std::map<pid_t, Proc> all = AllProcs();
    std::map<pid_t, std::vector<pid_t>> children;
    for (const auto& [pid, p] : all) children[p.ppid].push_back(pid);
    double total = 0;
    for (size_t i = 0; i < fleet.size(); ++i) {
        std::vector<pid_t> todo = {fleet.appliance(i).InitPid()};
        while (!todo.empty()) {
            const pid_t pid = todo.back();
            todo.pop_back();
            auto it = all.find(pid);
            if (it == all.end()) continue;
            total += it->second.cpu + it->second.ccpu;
            for (pid_t c : children[pid]) todo.push_back(c);
        }
    }
    return total;
}

// Busy CPU seconds of the whole machine so far (all but idle and I/O wait).
double MachineBusy() {
    std::ifstream in("/proc/stat");
    std::string cpu;
    double v[10] = {0};
    in >> cpu;
    for (double& x : v) in >> x;
    double total = 0;
    for (double x : v) total += x;
    // guest and guest_nice (the last two) are in user and nice already.
    total -= v[8] + v[9];
    return (total - v[3] - v[4]) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double SelfCpu() {
    struct rusage r {};
    ::getrusage(RUSAGE_SELF, &r);
    return r.ru_utime.tv_sec + r.ru_utime.tv_usec / 1e6 + r.ru_stime.tv_sec + r.ru_stime.tv_usec / 1e6;
}

// A field of /proc/<pid>/smaps_rollup (Pss:, Rss:) in KiB.
double RollupKiB(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::atof(line.c_str() + key.size());
    return 0;
}

// What kind of controller process: the tool and ansible-runner (one Python
// process), ansible-playbook's main process, its forked workers, ssh
// clients, the sandbox's ProxyCommand relays, the rest.
std::string Kind(const Proc& p, const std::map<pid_t, Proc>& all, pid_t root) {
    if (p.pid == root) return "tool+runner";
    if (p.comm.rfind("ansible-playboo", 0) == 0) {
        auto parent = all.find(p.ppid);
        if (parent != all.end() && parent->second.comm.rfind("ansible-playboo", 0) == 0) return "workers";
        return "playbook";
    }
    if (p.comm == "ssh") return "ssh";
    if (p.comm == "socat" || p.comm == "nsenter") return "proxy";
    return "other";
}

// Now, in the clock ticks since boot that /proc/<pid>/stat gives a
// process's start in.
unsigned long long NowTicks() {
    std::ifstream in("/proc/uptime");
    double up = 0;
    in >> up;
    return static_cast<unsigned long long>(up * static_cast<double>(::sysconf(_SC_CLK_TCK)));
}

std::string Link(const std::string& path) {
    char buf[256];
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The controller's processes that left its tree: an ssh master that
// ControlPersist keeps in the background (its ControlPath is in the fleet's
// folder) and the ProxyCommand relays (socat in a member's network
// namespace) are handed to the machine's first process when the ssh client
// that started them ends. They are the controller's all the same.
struct Orphans {
    std::string fleet_dir;
    std::set<std::string> netns;  // the members' network namespaces
    unsigned long long since = 0;  // started at or after (clock ticks since boot)

    // "ssh master", "proxy", or empty: not the controller's.
    std::string KindOf(const Proc& p) const {
        if (p.ppid != 1 || p.start < since) return {};
        if (p.comm == "ssh" && Slurp("/proc/" + std::to_string(p.pid) + "/cmdline").find(fleet_dir) != std::string::npos)
            return "ssh master";
        if (p.comm == "socat" && netns.count(Link("/proc/" + std::to_string(p.pid) + "/ns/net"))) return "proxy";
        return {};
    }
};

class Sampler {
public:
    Sampler(pid_t root, int ms, Orphans orphans)
        : root_(root), ms_(ms), orphans_(std::move(orphans)), thread_([this] { Loop(); }) {}
    ~Sampler() { Stop(); }
    void Stop() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }
    double peak_pss_mib = 0, peak_rss_mib = 0;
    int peak_procs = 0;
    std::map<std::string, double> cpu_by_kind;  // seconds, as last seen
    double lowest_available_mib = 1e18;
    // The fleet's processes (the bench's other descendants), sampled every
    // tenth time: their peak PSS and how many there were then.
    double fleet_pss_mib = 0;
    int fleet_procs = 0;
    // CPU seconds of the orphans (see Orphans), as last seen, with what they
    // reaped.
    double orphan_cpu = 0;
    // At the peak of the PSS sum: each kind's PSS (MiB) and processes.
    std::map<std::string, std::pair<double, int>> pss_by_kind;

private:
    void Loop() {
        std::map<std::pair<pid_t, unsigned long long>, std::pair<std::string, double>> seen;
        while (running_) {
            std::map<pid_t, Proc> all = AllProcs();
            std::map<pid_t, std::vector<pid_t>> children;
            for (const auto& [pid, p] : all) children[p.ppid].push_back(pid);
            auto descendants = [&](pid_t from, pid_t skip) {
                std::vector<pid_t> tree, todo = {from};
                while (!todo.empty()) {
                    const pid_t pid = todo.back();
                    todo.pop_back();
                    if (pid == skip || !all.count(pid)) continue;
                    tree.push_back(pid);
                    for (pid_t c : children[pid]) todo.push_back(c);
                }
                return tree;
            };
            std::vector<pid_t> tree = descendants(root_, 0);
            std::map<pid_t, std::string> orphanKind;
            for (const auto& [pid, p] : all) {
                const std::string kind = orphans_.KindOf(p);
                if (!kind.empty()) {
                    orphanKind[pid] = kind;
                    tree.push_back(pid);
                }
            }
            if (samples_++ % 10 == 0) {
                double fleet = 0;
                int n = 0;
                for (pid_t pid : descendants(::getpid(), root_)) {
                    if (pid == ::getpid()) continue;
                    fleet += RollupKiB(pid, "Pss:");
                    ++n;
                }
                if (fleet / 1024 > fleet_pss_mib) {
                    fleet_pss_mib = fleet / 1024;
                    fleet_procs = n;
                }
            }
            double pss = 0, rss = 0;
            std::map<std::string, std::pair<double, int>> byKind;  // kind -> PSS MiB, processes
            for (pid_t pid : tree) {
                const double one = RollupKiB(pid, "Pss:") / 1024;
                pss += one * 1024;
                rss += RollupKiB(pid, "Rss:");
                const Proc& p = all[pid];
                auto orphan = orphanKind.find(pid);
                const std::string kind = orphan != orphanKind.end() ? orphan->second : Kind(p, all, root_);
                seen[{pid, p.start}] = {kind, orphan != orphanKind.end() ? p.cpu + p.ccpu : p.cpu};
                byKind[kind].first += one;
                ++byKind[kind].second;
            }
            if (pss / 1024 > peak_pss_mib) pss_by_kind = byKind;
            peak_pss_mib = std::max(peak_pss_mib, pss / 1024);
            peak_rss_mib = std::max(peak_rss_mib, rss / 1024);
            peak_procs = std::max(peak_procs, static_cast<int>(tree.size()));
            lowest_available_mib = std::min(lowest_available_mib, AvailableMiB());
            for (int i = 0; i < ms_ / 50 && running_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        for (const auto& [key, value] : seen) {
            cpu_by_kind[value.first] += value.second;
            if (value.first == "ssh master" || value.first == "proxy") orphan_cpu += value.second;
        }
    }
    pid_t root_;
    int ms_;
    Orphans orphans_;
    long samples_ = 0;
    std::atomic<bool> running_{true};
    std::thread thread_;
};

// --- one rollout -------------------------------------------------------------------

struct Outcome {
    int size = 0, slices = 1;
    double fleet_up_s = 0, fleet_mib = 0, fleet_peak_mib = 0, fleet_pss = 0;
    int fleet_procs = 0;
    int loops = 0, processes = 0;
    double wall = 0, cpu = 0, pss = 0, rss = 0;
    int procs = 0;
    std::map<std::string, double> by_kind;
    std::map<std::string, std::pair<double, int>> pss_by_kind;
    double bound = 0;
    double ansible_median = 0, copy_median = 0, updater_median = 0;
    double fleet_cpu = 0, machine_busy = 0, bench_cpu = 0;
    int ok = 0, hosts = 0;
};

int MachineProcesses() {
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc"))
        if (std::isdigit(static_cast<unsigned char>(e.path().filename().string()[0]))) ++n;
    return n;
}

std::string Tool() {
    return std::string(GXM_COLLECTIONS_PATH) + "/ansible_collections/gxm/appliance/tools/rollout_runner.py";
}

Outcome Rollout(const Settings& s, const std::string& dir, const std::string& patch, int size, int slices,
                double slowest_single) {
    Outcome o;
    o.size = size;
    o.slices = slices;
    const std::string work = dir + "/rollout-" + std::to_string(size) + "x" + std::to_string(slices);
    fs::create_directories(work);
    sandbox::FleetOptions fo;
    fo.dir = work + "/fleet";
    fo.members = sandbox::PlainMembers(size);
    std::printf("  starting %d appliances ...\n", size);
    std::fflush(stdout);
    const double before = AvailableMiB();
    const auto up0 = Clock::now();
    sandbox::Fleet fleet(fo);
    o.fleet_up_s = Since(up0);
    o.fleet_mib = before - AvailableMiB();
    o.loops = LoopDevices();
    o.processes = MachineProcesses();

    const std::string pdd = work + "/pdd";
    char vars[256];
    std::snprintf(vars, sizeof vars,
                  "{\"gxm_allow_unsigned\": true, \"gxm_serial\": [%d], \"gxm_poll_interval\": %g}", s.batch,
                  s.poll_interval);
    if (Run({"/usr/bin/python3", Tool(), "prepare", pdd, "--inventory", fleet.Inventory(), "--patch", patch,
             "--vars", vars, "--config", fleet.AnsibleConfig(), "--collections", GXM_COLLECTIONS_PATH},
            AnsibleEnv(fleet), work + "/prepare.log", work) != 0)
        throw std::runtime_error("prepare failed: " + Slurp(work + "/prepare.log"));

    std::printf("  rolling out to %d in batches of %d, %d slice%s ...\n", size, s.batch, slices, slices == 1 ? "" : "s");
    std::fflush(stdout);
    struct rusage r0 {};
    ::getrusage(RUSAGE_CHILDREN, &r0);
    const double fleet0 = FleetCpu(fleet), busy0 = MachineBusy(), self0 = SelfCpu();
    const auto t0 = Clock::now();
    const pid_t pid = Spawn({"/usr/bin/python3", Tool(), "run", pdd, "--slices", std::to_string(slices), "--ident",
                             "bench"},
                            AnsibleEnv(fleet), work + "/run.log", work);
    Orphans orphans;
    orphans.fleet_dir = fleet.dir();
    orphans.since = NowTicks() - 1;
    for (size_t i = 0; i < fleet.size(); ++i)
        orphans.netns.insert(Link("/proc/" + std::to_string(fleet.appliance(i).InitPid()) + "/ns/net"));
    Sampler sampler(pid, s.sample_ms, orphans);
    const int rc = Wait(pid);
    o.wall = Since(t0);
    struct rusage r1 {};
    ::getrusage(RUSAGE_CHILDREN, &r1);
    sampler.Stop();
    o.machine_busy = MachineBusy() - busy0;
    o.fleet_cpu = FleetCpu(fleet) - fleet0;
    o.bench_cpu = SelfCpu() - self0;
    // What the tool waited for, and the ssh masters and relays that left
    // its tree (as last seen: they outlive it by ControlPersist's minute).
    o.cpu = CpuSeconds(r1) - CpuSeconds(r0) + sampler.orphan_cpu;
    o.pss = sampler.peak_pss_mib;
    o.rss = sampler.peak_rss_mib;
    o.procs = sampler.peak_procs;
    o.by_kind = sampler.cpu_by_kind;
    o.pss_by_kind = sampler.pss_by_kind;
    o.fleet_peak_mib = before - sampler.lowest_available_mib;
    o.fleet_pss = sampler.fleet_pss_mib;
    o.fleet_procs = sampler.fleet_procs;
    if (rc != 0) throw std::runtime_error("the rollout failed (" + std::to_string(rc) + "):\n" + Slurp(work + "/run.log"));

    // The report: per slice, each batch's slowest copy; Ansible's own cost.
    json_object* root = json_object_from_file((pdd + "/artifacts/merged/gxm-rollout-report.json").c_str());
    json_object* hosts = nullptr;
    if (!root || !json_object_object_get_ex(root, "hosts", &hosts)) throw std::runtime_error("no merged report");
    std::map<std::pair<int, int>, double> slowestCopy;  // (run, batch) -> seconds
    std::vector<double> own, copies, updaters;
    for (size_t i = 0; i < json_object_array_length(hosts); ++i) {
        json_object* h = json_object_array_get_idx(hosts, i);
        ++o.hosts;
        if (Text(h, "result") == "ok") ++o.ok;
        const double copy = std::max(0.0, Number(h, "copy_seconds"));
        const double updater = Number(h, "updater_seconds") + std::max(0.0, Number(h, "precheck_seconds"));
        const int run = static_cast<int>(Number(h, "run")), batch = static_cast<int>(Number(h, "batch"));
        double& slowest = slowestCopy[{run, batch}];
        slowest = std::max(slowest, copy);
        own.push_back(Number(h, "elapsed") - updater - copy);
        copies.push_back(copy);
        updaters.push_back(updater);
    }
    json_object_put(root);
    std::map<int, double> perRun;
    for (const auto& [key, copy] : slowestCopy) perRun[key.first] += slowest_single + copy;
    for (const auto& [run, bound] : perRun) o.bound = std::max(o.bound, bound);
    o.ansible_median = Median(own);
    o.copy_median = Median(copies);
    o.updater_median = Median(updaters);
    std::printf("  done: %.1f s wall, %d of %d ok\n", o.wall, o.ok, o.hosts);
    std::fflush(stdout);
    return o;
}

// Single updates without Ansible, one after the other; their times, and
// in cpu the CPU seconds each took inside its appliance.
std::vector<double> Singles(const std::string& dir, const std::string& patch, int n, std::vector<double>* cpu) {
    sandbox::FleetOptions fo;
    fo.dir = dir + "/singles";
    fo.members = sandbox::PlainMembers(n);
    sandbox::Fleet fleet(fo);
    std::vector<double> out;
    for (size_t i = 0; i < fleet.size(); ++i) {
        // The sandbox runs the commands from a process of this one that
        // enters the appliance and waits for it.
        struct rusage r0 {};
        ::getrusage(RUSAGE_CHILDREN, &r0);
        out.push_back(SingleUpdate(fleet.appliance(i), patch, fleet.member(i).name));
        struct rusage r1 {};
        ::getrusage(RUSAGE_CHILDREN, &r1);
        cpu->push_back(CpuSeconds(r1) - CpuSeconds(r0));
    }
    return out;
}

// Starts a fleet of each size, says what it takes when up (time, memory,
// processes, loop devices, the fleet's PSS) and how long it takes to stop;
// no rollout.
int Hold(const std::vector<int>& sizes) {
    char tmpl[] = "/tmp/fleet-hold.XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    const std::string dir = tmpl;
    std::printf("%6s %8s %10s %9s %9s %7s %7s %8s\n", "appl", "up s", "avail MiB", "PSS MiB", "PSS/appl", "procs",
                "loops", "stop s");
    for (int n : sizes) {
        sandbox::FleetOptions fo;
        fo.dir = dir + "/fleet-" + std::to_string(n);
        fo.members = sandbox::PlainMembers(n);
        const double before = AvailableMiB();
        const int procs0 = MachineProcesses(), loops0 = LoopDevices();
        const auto t0 = Clock::now();
        auto fleet = std::make_unique<sandbox::Fleet>(fo);
        const double up = Since(t0);
        double pss = 0;
        std::vector<pid_t> inits;
        for (size_t i = 0; i < fleet->size(); ++i) inits.push_back(fleet->appliance(i).InitPid());
        const std::map<pid_t, Proc> all = AllProcs();
        std::map<pid_t, std::vector<pid_t>> children;
        for (const auto& [pid, p] : all) children[p.ppid].push_back(pid);
        std::vector<pid_t> todo = inits;
        while (!todo.empty()) {
            const pid_t pid = todo.back();
            todo.pop_back();
            pss += RollupKiB(pid, "Pss:") / 1024;
            for (pid_t c : children[pid]) todo.push_back(c);
        }
        const double avail = before - AvailableMiB();
        const int procs = MachineProcesses() - procs0, loops = LoopDevices() - loops0;
        const auto s0 = Clock::now();
        fleet.reset();
        std::printf("%6d %8.1f %10.0f %9.0f %9.1f %7d %7d %8.1f\n", n, up, avail, pss, pss / n, procs, loops,
                    Since(s0));
        std::fflush(stdout);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}

int Main(const Settings& s) {
    char tmpl[] = "/tmp/fleet-scale.XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    const std::string dir = tmpl;
    struct Cleanup {
        std::string dir;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    } cleanup{dir};
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) == 3) std::printf("load average at the start: %.2f %.2f %.2f\n", load[0], load[1], load[2]);

    const std::string patch = BuildPatch(dir + "/work", static_cast<size_t>(s.payload_kb) << 10, static_cast<size_t>(s.images_kb) << 10);
    const long long patchBytes = FolderBytes(patch);
    std::printf("patch folder: %lld bytes (payload %d KiB of random data, boot images %d KiB)\n", patchBytes,
                s.payload_kb, s.images_kb);
    std::printf("single updates on %d appliances of their own, one after the other ...\n", s.singles);
    std::fflush(stdout);
    std::vector<double> singleCpu;
    const std::vector<double> singles = Singles(dir, patch, s.singles, &singleCpu);
    const double slowest = *std::max_element(singles.begin(), singles.end());
    const double updaterCpu = Median(singleCpu);
    std::printf("single updates (precheck and update):");
    for (double t : singles) std::printf(" %.2f", t);
    std::printf("\nslowest %.2f s, median %.2f s: each batch's slowest single update in the bound\n", slowest,
                Median(singles));
    std::printf("their CPU time inside the appliance (the updater and what it runs):");
    for (double t : singleCpu) std::printf(" %.2f", t);
    std::printf("\n");

    std::vector<Outcome> out;
    for (size_t i = 0; i < s.sizes.size(); ++i) {
        std::printf("%d appliances, one job:\n", s.sizes[i]);
        out.push_back(Rollout(s, dir, patch, s.sizes[i], 1, slowest));
        if (i + 1 == s.sizes.size() && s.slices > 1) {
            std::printf("%d appliances, %d slices:\n", s.sizes[i], s.slices);
            out.push_back(Rollout(s, dir, patch, s.sizes[i], s.slices, slowest));
        }
    }

    std::printf("\nrollouts under ansible-runner (rollout_runner.py), batches of %d, patch %lld bytes\n", s.batch,
                patchBytes);
    std::printf("%5s %3s %8s %8s %6s %6s %9s %9s %8s %8s %6s %8s\n", "appl", "slices", "wall s", "bound s", "ratio",
                "ok", "ctl CPU s", "CPU/appl", "ctl PSS", "ctl RSS", "procs", "ansible");
    for (const Outcome& o : out)
        std::printf("%5d %6d %8.1f %8.1f %6.2f %6d %9.1f %9.3f %8.0f %8.0f %6d %8.2f\n", o.size, o.slices, o.wall,
                    o.bound, o.wall / o.bound, o.ok, o.cpu, o.cpu / o.size, o.pss, o.rss, o.procs, o.ansible_median);
    std::printf("(bound: the batches' slowest single updates plus their slowest copies; ctl: the controller's "
                "processes, CPU seconds, peak PSS and RSS sums in MiB, at most procs of them; ansible: median of "
                "task time - updater - copy per appliance, seconds)\n");
    std::printf("\nthe fleet\n%5s %6s %7s %9s %9s %9s %9s %7s %7s\n", "appl", "slices", "up s", "avail up",
                "avail pk", "PSS pk", "PSS/appl", "procs", "loops");
    for (const Outcome& o : out)
        std::printf("%5d %6d %7.1f %9.0f %9.0f %9.0f %9.1f %7d %7d\n", o.size, o.slices, o.fleet_up_s, o.fleet_mib,
                    o.fleet_peak_mib, o.fleet_pss, o.fleet_pss / o.size, o.processes, o.loops);
    std::printf("(avail up/pk: the drop of MemAvailable in MiB when the fleet is up and at the rollout's peak, "
                "files in tmpfs and page cache included, and anything else on the machine; PSS pk: the fleet's "
                "processes' peak PSS sum in MiB; procs, loops: the machine's processes and loop devices with the "
                "fleet up)\n");
    std::printf("\nCPU seconds during the rollout, per appliance: the controller, the appliance's side (all its "
                "processes) and of that the update itself (a single update's median, %.2f s); the machine\n",
                updaterCpu);
    std::printf("%5s %6s %9s %9s %9s %9s %10s %10s %9s %9s\n", "appl", "slices", "ctl", "appliance", "update",
                "ansible@a", "rollout", "machine", "others", "capacity");
    for (const Outcome& o : out) {
        const double n = o.size, cores = static_cast<double>(std::thread::hardware_concurrency());
        std::printf("%5d %6d %9.3f %9.3f %9.3f %9.3f %10.1f %10.1f %9.1f %9.1f\n", o.size, o.slices, o.cpu / n,
                    o.fleet_cpu / n, updaterCpu, o.fleet_cpu / n - updaterCpu, o.cpu + o.fleet_cpu, o.machine_busy,
                    o.machine_busy - o.cpu - o.fleet_cpu - o.bench_cpu, cores * o.wall);
    }
    std::printf("(ansible@a: the appliance's side minus the update: sshd, the module's Python, the copy's unpacking; "
                "rollout: controller and appliances in all; machine: every busy CPU second of the machine; others: "
                "the machine minus the rollout and this bench's own sampling; capacity: cores x wall time)\n");
    std::printf("\ncontroller CPU by process kind, seconds (as last sampled; 'unseen' = total - sampled):\n");
    const std::vector<std::string> kinds = {"tool+runner", "playbook", "workers", "ssh", "ssh master", "proxy",
                                            "other"};
    std::printf("%5s %3s", "appl", "sl");
    for (const auto& k : kinds) std::printf(" %11s", k.c_str());
    std::printf(" %11s\n", "unseen");
    for (const Outcome& o : out) {
        std::printf("%5d %3d", o.size, o.slices);
        double sampled = 0;
        for (const auto& k : kinds) {
            const double v = o.by_kind.count(k) ? o.by_kind.at(k) : 0.0;
            sampled += v;
            std::printf(" %11.1f", v);
        }
        std::printf(" %11.1f\n", o.cpu - sampled);
    }
    std::printf("\ncontroller PSS at its peak by process kind, MiB (processes):\n%5s %3s", "appl", "sl");
    for (const auto& k : kinds) std::printf(" %11s", k.c_str());
    std::printf("\n");
    for (const Outcome& o : out) {
        std::printf("%5d %3d", o.size, o.slices);
        for (const auto& k : kinds) {
            auto it = o.pss_by_kind.find(k);
            char cell[32];
            std::snprintf(cell, sizeof cell, "%.0f (%d)", it == o.pss_by_kind.end() ? 0.0 : it->second.first,
                          it == o.pss_by_kind.end() ? 0 : it->second.second);
            std::printf(" %11s", cell);
        }
        std::printf("\n");
    }
    std::printf("\nper appliance, medians: updater (precheck + update) / copy / Ansible's own\n");
    for (const Outcome& o : out)
        std::printf("%5d %3d  %.2f / %.2f / %.2f s\n", o.size, o.slices, o.updater_median, o.copy_median,
                    o.ansible_median);
    const Outcome* first = &out.front();
    const Outcome* last = nullptr;
    for (const Outcome& o : out)
        if (o.slices == 1) last = &o;
    if (last && last != first)
        std::printf("\ncontroller CPU per appliance, %d -> %d: %.3f -> %.3f s (x%.2f); peak PSS %.0f -> %.0f MiB "
                    "(x%.2f)\n",
                    first->size, last->size, first->cpu / first->size, last->cpu / last->size,
                    (last->cpu / last->size) / (first->cpu / first->size), first->pss, last->pss, last->pss / first->pss);
    if (getloadavg(load, 3) == 3) std::printf("load average at the end: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    return 0;
}

std::vector<int> Sizes(const std::string& text) {
    std::vector<int> out;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) out.push_back(std::atoi(item.c_str()));
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    Settings s;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--sizes") s.sizes = Sizes(value());
        else if (a == "--hold") s.hold = Sizes(value());
        else if (a == "--batch") s.batch = std::atoi(value().c_str());
        else if (a == "--slices") s.slices = std::atoi(value().c_str());
        else if (a == "--payload-kb") s.payload_kb = std::atoi(value().c_str());
        else if (a == "--images-kb") s.images_kb = std::atoi(value().c_str());
        else if (a == "--singles") s.singles = std::atoi(value().c_str());
        else if (a == "--sample-ms") s.sample_ms = std::atoi(value().c_str());
        else if (a == "--poll-interval") s.poll_interval = std::atof(value().c_str());
        else {
            std::fprintf(stderr,
                         "usage: fleet_scale_bench [--sizes 25,50,100,200] [--batch N] [--slices K] [--payload-kb N] "
                         "[--images-kb N] [--singles N] [--sample-ms MS] [--poll-interval S]\n"
                         "       fleet_scale_bench --hold 400,800   (fleets only: what they take, no rollout)\n");
            return 2;
        }
    }
    bool good = !s.sizes.empty() && s.batch >= 1 && s.slices >= 1 && s.payload_kb >= 1 && s.images_kb >= 8 &&
                s.singles >= 1 && s.sample_ms >= 50;
    for (int n : s.sizes) good = good && n >= 1;
    if (!good) {
        std::fprintf(stderr, "fleet_scale_bench: sizes, batch, slices, singles of at least 1, images of 8 KiB, "
                             "samples every 50 ms or more\n");
        return 2;
    }
    try {
        if (!s.hold.empty()) return Hold(s.hold);
        return Main(s);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fleet_scale_bench: %s\n", e.what());
        return 1;
    }
}
