// appliance-sandbox: runs the updater in a sample appliance with a sample
// patch and shows what it did: progress records as they change, its output,
// the system log and the update log.
//
//   appliance-sandbox --updater build/x/updater [--network-install]
//                     [--boot-mb N] [--volume-mb N] [--timeout S] -- [updater options]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "sandbox/appliance.h"

namespace {

void Usage(FILE* to) {
    std::fprintf(to,
                 "usage: appliance-sandbox --updater PATH [--network-install] [--boot-mb N]\n"
                 "                         [--volume-mb N] [--timeout SECONDS] -- [updater options]\n"
                 "Builds a sample appliance (boot partitions with current images, /volume1, a system\n"
                 "disk, settings files, fake tools)\n"
                 "and a sample patch in /volume1/upd@te holding PATH as its updater, runs it there\n"
                 "and shows the progress records, the system log and the update log.\n");
}

void Section(const char* title) { std::printf("\n== %s ==\n", title); }

std::string Severity(int s) {
    static const char* const names[] = {"emerg", "alert", "crit", "err", "warning", "notice", "info", "debug"};
    return (s >= 0 && s < 8) ? names[s] : std::to_string(s);
}

}  // namespace

int main(int argc, char** argv) {
    std::string updater;
    sandbox::Options options;
    int boot_mb = 16, volume_mb = 256, timeout_s = 600;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                Usage(stderr);
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--") {
            args.assign(argv + i + 1, argv + argc);
            break;
        } else if (a == "--updater") {
            updater = value();
        } else if (a == "--network-install") {
            options.network_install = true;
        } else if (a == "--boot-mb") {
            boot_mb = std::atoi(value().c_str());
        } else if (a == "--volume-mb") {
            volume_mb = std::atoi(value().c_str());
        } else if (a == "--timeout") {
            timeout_s = std::atoi(value().c_str());
        } else if (a == "-h" || a == "--help") {
            Usage(stdout);
            return 0;
        } else {
            Usage(stderr);
            return 2;
        }
    }
    if (updater.empty()) {
        Usage(stderr);
        return 2;
    }
    if (::geteuid() != 0) {
        std::fprintf(stderr, "appliance-sandbox: needs root (namespaces, mounts, loop devices)\n");
        return 2;
    }
    char resolved[4096];
    if (!::realpath(updater.c_str(), resolved)) {
        std::fprintf(stderr, "appliance-sandbox: %s: %s\n", updater.c_str(), std::strerror(errno));
        return 2;
    }

    try {
        sandbox::Appliance a(options);
        // The second boot partition holds the images of the installed
        // system, which the update backs up before it writes the new ones.
        a.AddBootPartitions(boot_mb);
        for (const char* name : {"zImage", "rd.gz", "grub_cksum.orva", "checksum.orva"})
            a.WriteBootFile(2, name, std::string("current ") + name + "\n");
        a.AddVolume("/volume1", static_cast<uint64_t>(volume_mb) << 20);
        // The system disk, where the patch's system files are kept for
        // system migration.
        a.AddBlockDevice("/dev/md0", 16, "ext4");
        sandbox::PatchSpec spec;
        spec.updater_from_host = resolved;
        // Checksum lines for every file of the patch: the boot images and
        // the payload, and the program and VERSION kept for migration.
        spec.checksum_names = {"zImage", "rd.gz", "grub_cksum.orva", "hda1.tgz", "updater", "VERSION"};
        std::string dir = a.BuildPatch(spec);
        std::printf("appliance: %s installation, boot partitions %d MB (current images on the second),\n"
                    "           /volume1 %d MB, system disk /dev/md0 16 MB, patch %s\n",
                    options.network_install ? "network" : "installed-system", boot_mb, volume_mb, dir.c_str());

        std::vector<std::string> cmd = {dir + "/updater"};
        cmd.insert(cmd.end(), args.begin(), args.end());
        std::string shown = "$";
        for (const auto& c : cmd) shown += " " + c;
        Section(("run: " + shown).c_str());
        std::fflush(stdout);

        std::string last;
        sandbox::RunOptions run;
        run.cwd = dir;
        run.timeout = std::chrono::seconds(timeout_s);
        run.poll = [&] {
            if (!a.Exists("/tmp/update.progress")) return;
            std::string now;
            try {
                now = a.ReadFile("/tmp/update.progress");
            } catch (const std::exception&) {
                return;
            }
            if (now != last) {
                std::string shown = now;
                while (!shown.empty() && shown.back() == '\n') shown.pop_back();
                std::printf("progress: %s\n", shown.c_str());
                std::fflush(stdout);
                last = now;
            }
        };
        sandbox::Result r = a.Run(cmd, run);

        Section("result");
        if (r.timed_out) std::printf("timed out after %d s\n", timeout_s);
        if (r.exited)
            std::printf("exit code %d\n", r.exit_code);
        else
            std::printf("killed by signal %d (%s)\n", r.signal, strsignal(r.signal));
        if (!r.out.empty()) {
            Section("standard output");
            std::fputs(r.out.c_str(), stdout);
        }
        if (!r.err.empty()) {
            Section("standard error");
            std::fputs(r.err.c_str(), stdout);
        }
        for (const char* f : {"/tmp/update.progress", "/tmp/update.message"}) {
            if (!a.Exists(f)) continue;
            Section(f);
            std::string text = a.ReadFile(f);
            std::printf("%s%s", text.c_str(), (!text.empty() && text.back() == '\n') ? "" : "\n");
        }
        Section("second boot partition");
        try {
            for (const auto& name : a.ListBootFiles(2))
                std::printf("%-16s %zu bytes\n", name.c_str(), a.ReadBootFile(2, name).size());
        } catch (const std::exception& e) {
            std::printf("(not readable: %s)\n", e.what());
        }
        Section("system log");
        for (const auto& rec : a.Syslog())
            std::printf("%-7s %s[%d]: %s%s", Severity(rec.severity).c_str(), rec.tag.c_str(), rec.pid,
                        rec.text.c_str(), (!rec.text.empty() && rec.text.back() == '\n') ? "" : "\n");
        Section("/var/log/orvaupdate.log");
        if (a.Exists("/var/log/orvaupdate.log"))
            std::fputs(a.ReadFile("/var/log/orvaupdate.log").c_str(), stdout);
        else
            std::printf("(none)\n");
        std::fflush(stdout);
        return r.exited ? r.exit_code : 128 + r.signal;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "appliance-sandbox: %s\n", e.what());
        return 3;
    }
}
