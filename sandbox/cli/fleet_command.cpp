// appliance-sandbox --fleet N: a fleet of sample appliances with sshd, for
// trying a rollout with Ansible; it stays up until interrupted.
#include "fleet_command.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "sandbox/fleet.h"

namespace cli {
namespace {

void FleetUsage(FILE* to) {
    std::fprintf(to,
        "usage: appliance-sandbox --fleet N [--fleet-dir DIR] [--inventory FILE]\n"
        "                         [--member NAME:WHAT ...]\n"
        "\n"
        "Starts N sample appliances gxm1..gxmN, each with sshd on its own loopback, writes\n"
        "the keys, known_hosts, inventory.yml and ansible.cfg into DIR and waits until\n"
        "interrupted (Ctrl-C); then the appliances are gone.\n"
        "\n"
        "  --fleet-dir DIR    folder for the controller files (default: a new folder in\n"
        "                     $TMPDIR or /tmp)\n"
        "  --inventory FILE   also write the inventory to FILE\n"
        "  --member NAME:WHAT make one member different:\n"
        "                       refuse-precheck  the compatibility precheck blocks\n"
        "                       no-volume        there is no /volume1\n"
        "                       other-model      the appliance is another model\n"
        "                       unreachable      no sshd runs\n");
}

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "appliance-sandbox: %s\n", what.c_str());
    std::exit(2);
}

int Count(const std::string& text) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || v < 1 || v > 64) Fail("--fleet: a number from 1 to 64: " + text);
    return static_cast<int>(v);
}

std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

bool WantsFleet(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "--fleet") return true;
    return false;
}

int RunFleet(int argc, char** argv) {
    int count = 0;
    std::string dir, inventory;
    std::vector<std::pair<std::string, std::string>> breaks;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) Fail(a + " needs a value");
            return argv[++i];
        };
        if (a == "--fleet") count = Count(value());
        else if (a == "--fleet-dir") dir = value();
        else if (a == "--inventory") inventory = value();
        else if (a == "--member") {
            const std::string v = value();
            const size_t colon = v.find(':');
            if (colon == std::string::npos) Fail("--member NAME:WHAT: " + v);
            breaks.emplace_back(v.substr(0, colon), v.substr(colon + 1));
        } else if (a == "-h" || a == "--help") {
            FleetUsage(stdout);
            return 0;
        } else {
            FleetUsage(stderr);
            return 2;
        }
    }
    if (::geteuid() != 0) Fail("needs root (namespaces, mounts, loop devices)");
    if (dir.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/gxm-fleet.XXXXXX";
        if (!::mkdtemp(templ.data())) Fail("cannot make a folder: " + std::string(std::strerror(errno)));
        dir = templ;
    } else {
        char buf[PATH_MAX];
        if (::mkdir(dir.c_str(), 0700) < 0 && errno != EEXIST) Fail(dir + ": " + std::strerror(errno));
        if (!::realpath(dir.c_str(), buf)) Fail(dir + ": " + std::strerror(errno));
        dir = buf;
    }

    sandbox::FleetOptions options;
    options.dir = dir;
    options.members = sandbox::PlainMembers(count);
    for (const auto& [name, what] : breaks) {
        sandbox::FleetMember* m = nullptr;
        for (auto& candidate : options.members)
            if (candidate.name == name) m = &candidate;
        if (!m) Fail("--member: no member " + name + " (gxm1 to gxm" + std::to_string(count) + ")");
        if (what == "refuse-precheck") m->refuse_precheck = true;
        else if (what == "no-volume") m->volume = false;
        else if (what == "other-model") m->profile.unique = "orvanas_x86_64_gxm8";
        else if (what == "unreachable") m->reachable = false;
        else Fail("--member: unknown: " + what + " (refuse-precheck, no-volume, other-model, unreachable)");
    }

    // Interrupts are taken in order, once the fleet is up.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGHUP);
    sigprocmask(SIG_BLOCK, &stop, nullptr);

    std::printf("starting %d appliances ...\n", count);
    std::fflush(stdout);
    sandbox::Fleet fleet(options);
    if (!inventory.empty()) {
        std::ofstream out(inventory, std::ios::trunc);
        out << ReadWhole(fleet.Inventory());
        if (!out) Fail("cannot write " + inventory);
    }
    std::printf("fleet up:\n");
    for (size_t i = 0; i < fleet.size(); ++i) {
        const auto& m = fleet.member(i);
        std::string notes;
        if (m.refuse_precheck) notes += " refuses the precheck";
        if (!m.volume) notes += " no /volume1";
        if (!m.reachable) notes += " unreachable";
        if (m.profile.unique != sandbox::Profile{}.unique) notes += " model " + m.profile.unique;
        std::printf("  %-8s init pid %d%s\n", m.name.c_str(), static_cast<int>(fleet.appliance(i).InitPid()),
                    notes.c_str());
    }
    std::printf("inventory:    %s\nansible.cfg:  %s\n", fleet.Inventory().c_str(), fleet.AnsibleConfig().c_str());
    if (!inventory.empty()) std::printf("              (copied to %s)\n", inventory.c_str());
    std::printf("\nuse it with:  export ANSIBLE_CONFIG=%s\n"
                "press Ctrl-C to stop the fleet\n",
                fleet.AnsibleConfig().c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stop, &sig);
    std::printf("\nstopping the fleet\n");
    return 0;
}

}  // namespace cli
