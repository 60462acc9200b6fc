// fleet_rollout_bench: what a rollout with Ansible costs beside the updates.
//
// Builds a patch with mkpatch (the updater of this build, a payload of
// --payload-mb MiB of random data) and two sandbox fleets of --appliances
// appliances with sshd. On the first, the real ansible-playbook runs the
// collection's rollout in batches of --batch and its wall time is taken. On
// the second, each appliance is updated on its own, one after the other: the
// patch folder is put in place by the sandbox and the updater runs directly,
// its precheck and then the update, as the appliance's own update does; the
// sum of those runs is the figure the rollout is compared with.
// From the rollout report it prints, per appliance, the task's time, the
// updater's own time on the appliance (its precheck and the update, as the
// appliance timed them), and Ansible's cost around it: the copy of the patch
// folder, the lag of the polling, and the rest (connection, inspection,
// checks); and the time of one "ansible -m ping"
// (a connection and one module run). It also copies the patch folder as one
// tar with a plain "ssh appliance 'cat > file'" through the same
// ProxyCommand, as the yardstick of the rollout's copy, once on its own and
// once while the batch's other members take the same copy at the same time
// (as the rollout's copies in a batch share the machine); bounds the rollout
// by the sum, over its batches, of the slowest single update of the batch
// plus the batch's slowest copy (and plus that yardstick copy); and prints the controller's CPU time
// (ansible-playbook and everything it waited for) and the memory the fleet
// takes (the drop of MemAvailable when it starts, and at the peak of the
// rollout).
//
//   fleet_rollout_bench [--appliances N] [--batch N] [--payload-mb N]
//                       [--poll-interval S]
#include <fcntl.h>
#include <json-c/json.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <random>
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
    int appliances = 5;
    int batch = 2;
    int payload_mb = 4;
    double poll_interval = 2;
};

int Main(const Settings& s) {
    char tmpl[] = "/tmp/fleet-bench.XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    const std::string dir = tmpl;
    struct Cleanup {
        std::string dir;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    } cleanup{dir};

    std::printf("building the patch (payload %d MiB of random data) ...\n", s.payload_mb);
    std::fflush(stdout);
    const std::string patch = BuildPatch(dir + "/work", static_cast<size_t>(s.payload_mb) << 20, 7u << 20);

    // 1. The rollout in batches.
    double rolloutWall = 0, controllerCpu = 0, plainCopy = 0, plainCopyInBatch = 0, fleetStart = 0, fleetMiB = 0, peakMiB = 0;
    // How many copies a batch takes at once.
    const int copiesAtOnce = std::min(s.batch, s.appliances);
    std::string reportText;
    {
        sandbox::FleetOptions o;
        o.dir = dir + "/fleet-a";
        o.members = sandbox::PlainMembers(s.appliances);
        o.volume_mb = std::max(64, 4 * s.payload_mb + 64);
        std::printf("starting %d appliances for the rollout ...\n", s.appliances);
        std::fflush(stdout);
        const double before = AvailableMiB();
        const auto startT0 = Clock::now();
        sandbox::Fleet fleet(o);
        fleetStart = Since(startT0);
        fleetMiB = before - AvailableMiB();
        std::atomic<bool> running{true};
        double lowest = AvailableMiB();
        std::thread sampler([&] {
            while (running) {
                lowest = std::min(lowest, AvailableMiB());
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
        });
        struct rusage r0 {};
        ::getrusage(RUSAGE_CHILDREN, &r0);
        const std::string report = dir + "/report.json";
        char extra[256];
        std::snprintf(extra, sizeof extra, "{\"gxm_serial\": [%d], \"gxm_poll_interval\": %g, \"gxm_allow_unsigned\": true}", s.batch,
                      s.poll_interval);
        const auto t0 = Clock::now();
        const int rc = Run({"/usr/bin/ansible-playbook", "gxm.appliance.rollout", "-e", "gxm_patch=" + patch, "-e",
                            extra},
                           AnsibleEnv(fleet, {"GXM_ROLLOUT_REPORT=" + report}), dir + "/rollout.log", fleet.dir());
        rolloutWall = Since(t0);
        struct rusage r1 {};
        ::getrusage(RUSAGE_CHILDREN, &r1);
        controllerCpu = CpuSeconds(r1) - CpuSeconds(r0);
        running = false;
        sampler.join();
        peakMiB = before - lowest;
        if (rc != 0) throw std::runtime_error("the rollout failed:\n" + Slurp(dir + "/rollout.log"));
        reportText = Slurp(report);

        // The yardstick of the copy: the patch folder as one tar through a
        // plain ssh to the first appliance, same ProxyCommand, same key.
        if (Run({"/bin/tar", "-C", patch, "-cf", dir + "/patch.tar", "."}, {"PATH=/usr/bin:/bin"},
                dir + "/tar.log", dir) != 0)
            throw std::runtime_error("tar failed: " + Slurp(dir + "/tar.log"));
        // One copy to member i, its time in seconds.
        auto plainCopyTo = [&](int i) {
            const std::string log = dir + "/plain-ssh-" + std::to_string(i) + ".log";
            const auto c0 = Clock::now();
            std::vector<std::string> argv = {"/bin/sh", "-c", "f=$1; shift; exec \"$@\" < \"$f\"", "plain-ssh",
                                             dir + "/patch.tar"};
            for (std::string& arg : fleet.SshCommand(fleet.member(i).name, "cat > /volume1/plain-copy.tar"))
                argv.push_back(std::move(arg));
            if (Run(argv, {"PATH=/usr/bin:/bin"}, log, dir) != 0)
                throw std::runtime_error("plain ssh copy failed: " + Slurp(log));
            return Since(c0);
        };
        plainCopy = plainCopyTo(0);
        fleet.appliance(0).Unlink("/volume1/plain-copy.tar");
        // The same copy while the batch's other members take theirs at the
        // same time, as the rollout's copies in a batch run: on one machine
        // they share its processors with the first one's.
        if (copiesAtOnce > 1) {
            std::vector<double> times(static_cast<size_t>(copiesAtOnce));
            std::vector<std::exception_ptr> errors(static_cast<size_t>(copiesAtOnce));
            std::vector<std::thread> copiers;
            for (int i = 0; i < copiesAtOnce; ++i)
                copiers.emplace_back([&, i] {
                    try {
                        times[static_cast<size_t>(i)] = plainCopyTo(i);
                    } catch (...) {
                        errors[static_cast<size_t>(i)] = std::current_exception();
                    }
                });
            for (auto& t : copiers) t.join();
            for (auto& e : errors)
                if (e) std::rethrow_exception(e);
            for (int i = 0; i < copiesAtOnce; ++i) fleet.appliance(i).Unlink("/volume1/plain-copy.tar");
            plainCopyInBatch = times[0];
        }
    }

    // 2. The same updates one by one, without Ansible; and one ping.
    double sumSingles = 0, pingSeconds = 0;
    std::vector<double> singles;
    {
        sandbox::FleetOptions o;
        o.dir = dir + "/fleet-b";
        o.members = sandbox::PlainMembers(s.appliances);
        o.volume_mb = std::max(64, 4 * s.payload_mb + 64);
        std::printf("starting %d appliances for the single updates ...\n", s.appliances);
        std::fflush(stdout);
        sandbox::Fleet fleet(o);
        for (size_t i = 0; i < fleet.size(); ++i) {
            const double t = SingleUpdate(fleet.appliance(i), patch, fleet.member(i).name);
            singles.push_back(t);
            sumSingles += t;
        }
        const auto t0 = Clock::now();
        const int rc = Run({"/usr/bin/ansible", "gxm1", "-m", "ansible.builtin.ping"}, AnsibleEnv(fleet),
                           dir + "/ping.log", fleet.dir());
        pingSeconds = Since(t0);
        if (rc != 0) throw std::runtime_error("ping failed: " + Slurp(dir + "/ping.log"));
    }

    json_object* root = json_tokener_parse(reportText.c_str());
    json_object* hosts = nullptr;
    if (!root || !json_object_object_get_ex(root, "hosts", &hosts)) throw std::runtime_error("no report");
    std::printf("\n%-6s %9s %9s %9s %9s %9s %6s %9s\n", "host", "task s", "updater", "ansible", "copy", "poll lag",
                "polls", "rest");
    std::vector<double> costs, copies, lags, rests;
    for (size_t i = 0; i < json_object_array_length(hosts); ++i) {
        json_object* h = json_object_array_get_idx(hosts, i);
        const double precheck = std::max(0.0, Number(h, "precheck_seconds"));
        const double elapsed = Number(h, "elapsed"), updater = Number(h, "updater_seconds") + precheck;
        const double copy = Number(h, "copy_seconds"), duration = Number(h, "duration");
        const double polls = Number(h, "polls");
        const double cost = elapsed - updater, lag = duration - (updater - precheck), rest = cost - copy - lag;
        costs.push_back(cost);
        copies.push_back(copy);
        lags.push_back(lag);
        rests.push_back(rest);
        std::printf("%-6s %9.2f %9.2f %9.2f %9.2f %9.2f %6.0f %9.2f  %s\n", Text(h, "host").c_str(), elapsed, updater,
                    cost, copy, lag, polls, rest, Text(h, "state").c_str());
    }
    const std::string firstHost = Text(json_object_array_get_idx(hosts, 0), "host");
    json_object_put(root);
    std::printf("\nsingle updates (precheck and update, one appliance after the other):");
    for (double t : singles) std::printf(" %.2f", t);
    // The bound: each batch as long as its slowest single update and its
    // slowest copy.
    double bound = 0, slowestSum = 0;
    for (size_t b = 0; b < singles.size(); b += static_cast<size_t>(s.batch)) {
        double slowest = 0, copy = 0;
        for (size_t i = b; i < std::min(singles.size(), b + static_cast<size_t>(s.batch)); ++i) {
            slowest = std::max(slowest, singles[i]);
            if (i < copies.size()) copy = std::max(copy, copies[i]);
        }
        slowestSum += slowest;
        bound += slowest + copy;
    }
    std::printf("\n\nrollout of %d appliances in batches of %d: %.2f s wall (ansible-playbook, start to end)\n",
                s.appliances, s.batch, rolloutWall);
    std::printf("sum of the %d single updates:               %.2f s   (rollout / sum = %.2f)\n", s.appliances,
                sumSingles, rolloutWall / sumSingles);
    std::printf("Ansible's cost per appliance (median): %.2f s = copy %.2f + poll lag %.2f + rest %.2f"
                " (connection, inspection, checks)\n",
                Median(costs), Median(copies), Median(lags), Median(rests));
    std::vector<double> own;
    for (size_t i = 0; i < costs.size(); ++i) own.push_back(costs[i] - copies[i]);
    std::printf("Ansible's own cost per appliance without the copy (task - updater - copy, median): %.2f s\n",
                Median(own));
    std::printf("batches' slowest single updates %.2f s + their slowest copies = %.2f s   (rollout / that = %.2f)\n",
                slowestSum, bound, rolloutWall / bound);
    // The same with the yardstick's copy for each batch: a bound that does
    // not move with what runs beside the rollout's own copies.
    const double batches = static_cast<double>((singles.size() + static_cast<size_t>(s.batch) - 1) /
                                               static_cast<size_t>(s.batch));
    const double plainBound = slowestSum + batches * plainCopy;
    std::printf("batches' slowest single updates %.2f s + a plain ssh copy each (below) = %.2f s   (rollout / that ="
                " %.2f)\n",
                slowestSum, plainBound, rolloutWall / plainBound);
    std::printf("copy of %s: the rollout's copy %.2f s, plain ssh 'cat > file' of the folder's tar %.2f s"
                " (ratio %.2f)\n",
                firstHost.c_str(), copies.empty() ? 0.0 : copies[0], plainCopy,
                copies.empty() ? 0.0 : copies[0] / plainCopy);
    if (plainCopyInBatch > 0)
        std::printf("the same plain copy while %d plain copies run at once, as the batch's copies do: %.2f s"
                    " (ratio %.2f)\n",
                    copiesAtOnce, plainCopyInBatch,
                    copies.empty() ? 0.0 : copies[0] / plainCopyInBatch);
    std::printf("controller CPU time (ansible-playbook and what it waited for): %.2f s\n", controllerCpu);
    std::printf("fleet: started in %.1f s, %.0f MiB when up, %.0f MiB at the rollout's peak (MemAvailable drop)\n",
                fleetStart, fleetMiB, peakMiB);
    std::printf("one 'ansible -m ping' (start-up, connection, one module): %.2f s\n", pingSeconds);
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) == 3) std::printf("load average: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    return 0;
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
        if (a == "--appliances") s.appliances = std::atoi(value().c_str());
        else if (a == "--batch") s.batch = std::atoi(value().c_str());
        else if (a == "--payload-mb") s.payload_mb = std::atoi(value().c_str());
        else if (a == "--poll-interval") s.poll_interval = std::atof(value().c_str());
        else {
            std::fprintf(stderr,
                         "usage: fleet_rollout_bench [--appliances N] [--batch N] [--payload-mb N] "
                         "[--poll-interval S]\n");
            return 2;
        }
    }
    if (s.appliances < 1 || s.batch < 1 || s.payload_mb < 1) {
        std::fprintf(stderr, "fleet_rollout_bench: numbers of at least 1\n");
        return 2;
    }
    try {
        return Main(s);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fleet_rollout_bench: %s\n", e.what());
        return 1;
    }
}
