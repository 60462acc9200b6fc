// appliance-sandbox --fleet N: a fleet of sample appliances with sshd, for
// trying a rollout with Ansible; it stays up until interrupted.
#include "fleet_command.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "sandbox/fleet.h"

namespace cli {
namespace {

// to is stdout for -h or --help, when RunFleet returns 0. For an unknown argument it is stderr,
// and RunFleet returns 2.
void FleetUsage(FILE* to) {
    std::fprintf(to,
        "usage: appliance-sandbox --fleet N [--fleet-dir DIR] [--inventory FILE] [--volume-mb N]\n"
        "                         [--boot-delay SECONDS] [--member NAME:WHAT ...]\n"
        "\n"
        "Starts N sample appliances gxm1..gxmN, each with sshd on its own loopback, writes\n"
        "the keys, known_hosts, inventory.yml and ansible.cfg into DIR and waits until\n"
        "interrupted (Ctrl-C); then the appliances are gone.\n"
        "\n"
        "  --fleet-dir DIR    folder for the controller files (default: a new folder in\n"
        "                     $TMPDIR or /tmp)\n"
        "  --inventory FILE   also write the inventory to FILE\n"
        "  --volume-mb N      size of each member's /volume1 in MB (default 64; a patch\n"
        "                     and the payload it stages must fit)\n"
        "  --boot-delay S     after a reboot, seconds until sshd answers again (default 2)\n"
        "  --member NAME:WHAT make one member different:\n"
        "                       refuse-precheck  the compatibility precheck blocks\n"
        "                       no-volume        there is no /volume1\n"
        "                       other-model      the appliance is another model\n"
        "                       unreachable      no sshd runs\n"
        "                       rate=RATE        its link runs at RATE as tc takes it\n"
        "                                        (2mbit, 512kbit), both directions shared\n"
        "                       cut-after=BYTES:SECONDS\n"
        "                                        its link goes down once BYTES more bytes\n"
        "                                        have passed it, for SECONDS (0: until \"up\")\n"
        "                       cluster-refuses=CODE\n"
        "                                        a host of a VM cluster whose upgrade\n"
        "                                        preparation refuses: updater -k pre ends\n"
        "                                        with CODE (56, 57 or 58)\n"
        "                       pair=PARTNER:ROLE\n"
        "                                        a failover pair node (ROLE active or\n"
        "                                        passive) with the member PARTNER, which\n"
        "                                        takes the other role\n"
        "                       bad-payload      the staged payload goes bad before the\n"
        "                                        boot: it fails its record, the old system\n"
        "                                        stays\n"
        "\n"
        "Members reboot with reboot, shutdown -r or systemctl reboot (Ansible's reboot\n"
        "works); the fleet prints when a member goes down and when it is up again.\n"
        "\n"
        "A member's link is cut and brought back by writing to DIR/NAME/link:\n"
        "  cut SECONDS                 down now, back after SECONDS (0: until \"up\")\n"
        "  cut-after BYTES SECONDS     down once BYTES more bytes have passed\n"
        "  up                          up now, no cut pending\n"
        "for example: echo 'cut 20' > DIR/gxm2/link. Established connections stall\n"
        "while the link is down and go on when it is back.\n");
}

// Ends the process with status 2, the same status as an unknown argument.
[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "appliance-sandbox: %s\n", what.c_str());
    std::exit(2);
}

int Count(const std::string& text) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 10);
    // The end check refuses "3x" and "", errno refuses overflow, and the range is 1 to 64: "65" is
    // refused.
    if (text.empty() || *end != '\0' || errno != 0 || v < 1 || v > 64) Fail("--fleet: a number from 1 to 64: " + text);
    return static_cast<int>(v);
}

// What a line of a member's link control file (or --member NAME:cut-after=)
// asks for.
struct LinkCommand {
    // Which of the three commands; a default LinkCommand is kUp.
    enum Kind { kCut, kCutAfter, kUp } kind = kUp;
    // Used only by kCutAfter.
    uint64_t bytes = 0;
    // Length of the cut; 0 means until an "up" command, as Seconds shows.
    int seconds = 0;
};

bool ParseNumber(const std::string& text, uint64_t max, uint64_t* out) {
    // Digits only, and at most 19 of them. 19 digits stay below 10^19, which is under 2^64 (about
    // 1.8 * 10^19), so stoull cannot overflow before the max check.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 19) return false;
    *out = std::stoull(text);
    return *out <= max;
}

// "cut SECONDS", "cut-after BYTES SECONDS" or "up"; false on anything else.
bool ParseLinkCommand(const std::string& line, LinkCommand* out) {
    std::istringstream in(line);
    std::vector<std::string> words;
    // Splitting on whitespace tolerates extra spaces, tabs and a trailing "\r".
    for (std::string w; in >> w;) words.push_back(w);
    uint64_t seconds = 0;
    // Seconds are bounded by one day, 86400, which also keeps the cast to int exact.
    constexpr uint64_t kDay = 86400;
    if (words.size() == 1 && words[0] == "up") {
        *out = {LinkCommand::kUp, 0, 0};
        return true;
    }
    if (words.size() == 2 && words[0] == "cut" && ParseNumber(words[1], kDay, &seconds)) {
        *out = {LinkCommand::kCut, 0, static_cast<int>(seconds)};
        return true;
    }
    uint64_t bytes = 0;
    // Bytes must be from 1 to UINT64_MAX / 2. "cut-after 1048576 30" cuts after 1 MiB more for 30
    // s; "cut-after 0 30" is refused.
    if (words.size() == 3 && words[0] == "cut-after" && ParseNumber(words[1], UINT64_MAX / 2, &bytes) && bytes > 0 &&
        ParseNumber(words[2], kDay, &seconds)) {
        *out = {LinkCommand::kCutAfter, bytes, static_cast<int>(seconds)};
        return true;
    }
    return false;
}

// 0 gives "until \"up\"" and 20 gives "for 20 s".
std::string Seconds(int seconds) { return seconds == 0 ? "until \"up\"" : "for " + std::to_string(seconds) + " s"; }

// Carries out a link command and says what it did.
void DoLinkCommand(sandbox::Fleet& fleet, const std::string& name, const LinkCommand& c) {
    if (c.kind == LinkCommand::kUp) {
        fleet.LinkUp(name);
        std::printf("%s: link up now, no cut pending\n", name.c_str());
    } else if (c.kind == LinkCommand::kCut) {
        fleet.CutLink(name, c.seconds);
        std::printf("%s: link cut %s\n", name.c_str(), Seconds(c.seconds).c_str());
    } else {
        fleet.CutLinkAfterBytes(name, c.bytes, c.seconds);
        std::printf("%s: link cut %s after %llu more bytes\n", name.c_str(), Seconds(c.seconds).c_str(),
                    static_cast<unsigned long long>(c.bytes));
    }
    // Flushed at once, so the message shows even when stdout is a pipe or a file.
    std::fflush(stdout);
}

// Takes what was written to a control file (root's own regular file; a
// link, a FIFO or another owner's file is left alone) and empties it.
std::string TakeControl(const std::string& path) {
    // O_NOFOLLOW makes a link fail the open; O_NONBLOCK keeps a FIFO from holding the open. Either
    // way the result is "".
    const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text;
    struct stat st {};
    // Reads only a root-owned, non-empty regular file. MakeControl creates the files as root,
    // since RunFleet insists on root.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && st.st_size > 0) {
        char buf[4096];
        // A single read takes up to 4096 bytes. The file is then emptied, so the same commands are
        // not carried out again on the next poll.
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) text.assign(buf, static_cast<size_t>(n));
        // If emptying fails, the text is dropped too, so nothing is acted upon that would stay in
        // the file.
        if (::ftruncate(fd, 0) < 0) text.clear();
    }
    ::close(fd);
    return text;
}

// A new empty control file (whatever was at the name is replaced).
void MakeControl(const std::string& path) {
    ::unlink(path.c_str());
    // The unlink above clears the name for O_EXCL. If something appears there again in between,
    // creation fails rather than opening it. Mode 0600 restricts the file to root.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) Fail("cannot make " + path + ": " + std::strerror(errno));
    ::close(fd);
}

// Carries out the commands written to every member's control file, and
// says when a member's link went down or came back.
class LinkWatch {
public:
    // Every member gets an empty control file when the watcher is built. down_ starts all false,
    // so a member whose link is already down is announced on the first poll.
    explicit LinkWatch(sandbox::Fleet& fleet) : fleet_(fleet), down_(fleet.size(), false) {
        for (size_t i = 0; i < fleet.size(); ++i) MakeControl(Control(i));
    }
    // The control file is <fleet dir>/<member name>/link.
    std::string Control(size_t i) const { return fleet_.dir() + "/" + fleet_.member(i).name + "/link"; }

    void Poll() {
        for (size_t i = 0; i < fleet_.size(); ++i) {
            const std::string& name = fleet_.member(i).name;
            std::istringstream lines(TakeControl(Control(i)));
            for (std::string line; std::getline(lines, line);) {
                // Blank lines, including a lone "\r", are skipped without a complaint.
                if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
                LinkCommand c;
                if (!ParseLinkCommand(line, &c)) {
                    std::fprintf(stderr, "%s: link: not a command: %s (cut SECONDS, cut-after BYTES SECONDS, up)\n",
                                 name.c_str(), line.c_str());
                    continue;
                }
                // A command the fleet refuses is reported, and the following lines and members are
                // still handled.
                try {
                    DoLinkCommand(fleet_, name, c);
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "%s: link: %s\n", name.c_str(), e.what());
                }
            }
            bool down = false;
            try {
                // When LinkDown throws, the member keeps its last announced state until a later
                // poll can read it.
                down = fleet_.LinkDown(name);
            } catch (const std::exception&) {
                continue;
            }
            if (down != down_[i]) {
                std::printf("%s: link %s\n", name.c_str(), down ? "down" : "up");
                std::fflush(stdout);
                down_[i] = down;
            }
        }
    }

private:
    sandbox::Fleet& fleet_;
    // The last link state announced for each member, by index.
    std::vector<bool> down_;
};

// Says when a member goes down for a reboot and when it is up again.
class BootWatch {
public:
    // Each member is taken to be up on its first boot, so a member in that state prints nothing on
    // the first poll.
    explicit BootWatch(sandbox::Fleet& fleet) : fleet_(fleet), boots_(fleet.size(), 1), up_(fleet.size(), true) {}

    void Poll() {
        for (size_t i = 0; i < fleet_.size(); ++i) {
            const std::string& name = fleet_.member(i).name;
            int boots = 0;
            bool up = false;
            try {
                boots = fleet_.Boots(name);
                up = fleet_.Up(name);
            } catch (const std::exception&) {
                continue;
            }
            // A boot shorter than a poll is told all the same.
            if (up_[i] && (!up || boots != boots_[i])) std::printf("%s: rebooting\n", name.c_str());
            if (up && (boots != boots_[i] || !up_[i]))
                std::printf("%s: up again (boot %d, boot id %s)\n", name.c_str(), boots,
                            fleet_.appliance(i).BootId().c_str());
            // Flushes only when this member's state changed since the last poll.
            if (up != up_[i] || boots != boots_[i]) std::fflush(stdout);
            up_[i] = up;
            boots_[i] = boots;
        }
    }

private:
    sandbox::Fleet& fleet_;
    std::vector<int> boots_;
    std::vector<bool> up_;
};

// Reads the whole file; a file that cannot be opened gives an empty text.
std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

bool WantsFleet(int argc, char** argv) {
    // Every argument is looked at, so --fleet may stand anywhere on the line.
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "--fleet") return true;
    return false;
}

int RunFleet(int argc, char** argv) {
    int count = 0;
    std::string dir, inventory;
    int volume_mb = 64;
    double boot_delay = 2;
    std::vector<std::pair<std::string, std::string>> breaks;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the next argument as the value and moves i past it; an option at the very end
        // fails.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) Fail(a + " needs a value");
            return argv[++i];
        };
        // A repeated option keeps its last value. --fleet must be given a value, so count ends up
        // from 1 to 64.
        if (a == "--fleet") count = Count(value());
        else if (a == "--fleet-dir") dir = value();
        else if (a == "--inventory") inventory = value();
        else if (a == "--volume-mb") {
            const std::string v = value();
            char* end = nullptr;
            errno = 0;
            const long mb = std::strtol(v.c_str(), &end, 10);
            if (v.empty() || *end != '\0' || errno != 0 || mb < 16 || mb > 65536)
                Fail("--volume-mb: a number from 16 to 65536: " + v);
            volume_mb = static_cast<int>(mb);
        }
        else if (a == "--boot-delay") {
            const std::string v = value();
            char* end = nullptr;
            errno = 0;
            boot_delay = std::strtod(v.c_str(), &end);
            // Written as !(x >= 0 && x <= 600) so that "nan", which strtod accepts, fails as well.
            if (v.empty() || *end != '\0' || errno != 0 || !(boot_delay >= 0 && boot_delay <= 600))
                Fail("--boot-delay: seconds from 0 to 600: " + v);
        }
        else if (a == "--member") {
            const std::string v = value();
            const size_t colon = v.find(':');
            if (colon == std::string::npos) Fail("--member NAME:WHAT: " + v);
            // Split at the first colon only. The WHAT part may hold more colons, as in
            // cut-after=BYTES:SECONDS or pair=PARTNER:ROLE.
            breaks.emplace_back(v.substr(0, colon), v.substr(colon + 1));
        } else if (a == "-h" || a == "--help") {
            FleetUsage(stdout);
            return 0;
        } else {
            FleetUsage(stderr);
            return 2;
        }
    }
    // Checked after the options are parsed, so --help works without root.
    if (::geteuid() != 0) Fail("needs root (namespaces, mounts, loop devices)");
    if (dir.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        // An empty TMPDIR counts as unset. mkdtemp replaces the XXXXXX in place and creates the
        // folder with mode 0700.
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/gxm-fleet.XXXXXX";
        if (!::mkdtemp(templ.data())) Fail("cannot make a folder: " + std::string(std::strerror(errno)));
        dir = templ;
    } else {
        char buf[PATH_MAX];
        // An existing folder is reused. realpath makes the name absolute, so the paths printed and
        // handed to the fleet do not depend on the working directory.
        if (::mkdir(dir.c_str(), 0700) < 0 && errno != EEXIST) Fail(dir + ": " + std::strerror(errno));
        if (!::realpath(dir.c_str(), buf)) Fail(dir + ": " + std::strerror(errno));
        dir = buf;
    }

    sandbox::FleetOptions options;
    std::vector<std::pair<std::string, LinkCommand>> cuts;
    options.dir = dir;
    options.members = sandbox::PlainMembers(count);
    options.volume_mb = volume_mb;
    // Rounded to whole milliseconds: 2 gives 2000, 1.2345 gives 1234.5 + 0.5 = 1235, and 0.0004
    // gives 0.
    options.boot_delay = std::chrono::milliseconds(static_cast<long long>(boot_delay * 1000 + 0.5));
    // Changes are applied in the order given. Several --member options for one name add up, and a
    // later one wins for the same setting.
    for (const auto& [name, what] : breaks) {
        sandbox::FleetMember* m = nullptr;
        for (auto& candidate : options.members)
            if (candidate.name == name) m = &candidate;
        if (!m) Fail("--member: no member " + name + " (gxm1 to gxm" + std::to_string(count) + ")");
        if (what == "refuse-precheck") m->refuse_precheck = true;
        else if (what == "no-volume") m->volume = false;
        else if (what == "other-model") m->profile.unique = "orvanas_x86_64_gxm8";
        else if (what == "unreachable") m->reachable = false;
        else if (what.rfind("rate=", 0) == 0) {
            m->rate = what.substr(5);
            if (!sandbox::IsLinkRate(m->rate)) Fail("--member " + name + ":rate=RATE as tc takes it (2mbit, 512kbit): " + what);
        }
        else if (what.rfind("cluster-refuses=", 0) == 0) {
            // 16 is the length of "cluster-refuses="; likewise "rate=" and "pair=" are 5 and
            // "cut-after=" is 10.
            const std::string code = what.substr(16);
            if (code != "56" && code != "57" && code != "58")
                Fail("--member " + name + ":cluster-refuses=CODE takes 56, 57 or 58: " + what);
            m->cluster_refuses = std::stoi(code);
        }
        else if (what.rfind("pair=", 0) == 0) {
            const std::string v = what.substr(5);
            // The role is taken after the last colon, and colon == 0 refuses an empty partner.
            // "pair=gxm2:active" makes this member active with gxm2.
            const size_t colon = v.rfind(':');
            const std::string role = colon == std::string::npos ? "" : v.substr(colon + 1);
            if (colon == std::string::npos || colon == 0 || (role != "active" && role != "passive"))
                Fail("--member " + name + ":pair=PARTNER:active or :passive: " + what);
            m->pair_partner = v.substr(0, colon);
            m->pair_active = role == "active";
            bool known = false;
            // The partner must be one of the fleet's members and not this member itself.
            for (const auto& candidate : options.members) known = known || candidate.name == m->pair_partner;
            if (!known || m->pair_partner == name)
                Fail("--member " + name + ":pair=PARTNER: PARTNER is another member (gxm1 to gxm" +
                     std::to_string(count) + "): " + what);
        }
        else if (what == "bad-payload") m->bad_payload = true;
        else if (what.rfind("cut-after=", 0) == 0) {
            std::string v = what.substr(10);
            const size_t colon = v.find(':');
            // Turns the first colon into a space so that ParseLinkCommand can check the same text:
            // "1000000:30" becomes "cut-after 1000000 30".
            if (colon != std::string::npos) v[colon] = ' ';
            LinkCommand c;
            if (colon == std::string::npos || !ParseLinkCommand("cut-after " + v, &c))
                Fail("--member " + name + ":cut-after=BYTES:SECONDS: " + what);
            // Cuts are only remembered here, since the fleet does not exist yet. They are carried
            // out once the fleet is up.
            cuts.emplace_back(name, c);
        } else
            Fail("--member: unknown: " + what +
                 " (refuse-precheck, no-volume, other-model, unreachable, rate=RATE, cut-after=BYTES:SECONDS, "
                 "cluster-refuses=CODE, pair=PARTNER:ROLE, bad-payload)");
    }

    // Interrupts are taken in order, once the fleet is up.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGHUP);
    // Blocked before the fleet is built, so a Ctrl-C during startup stays pending until
    // sigtimedwait below takes it, instead of ending the process. Threads started later inherit
    // this mask.
    sigprocmask(SIG_BLOCK, &stop, nullptr);

    std::printf("starting %d appliances ...\n", count);
    std::fflush(stdout);
    sandbox::Fleet fleet(options);
    if (!inventory.empty()) {
        std::ofstream out(inventory, std::ios::trunc);
        // A copy of the fleet's own inventory file; a failed write stops the run.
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
        // A model other than the default Profile's unique is shown as a note.
        if (m.profile.unique != sandbox::Profile{}.unique) notes += " model " + m.profile.unique;
        if (!m.rate.empty()) notes += " link " + m.rate;
        if (m.cluster_refuses != 0) notes += " cluster refuses (" + std::to_string(m.cluster_refuses) + ")";
        if (!m.pair_partner.empty())
            notes += std::string(" pair ") + (m.pair_active ? "active" : "passive") + " with " + m.pair_partner;
        if (m.bad_payload) notes += " bad payload";
        std::printf("  %-8s init pid %d%s\n", m.name.c_str(), static_cast<int>(fleet.appliance(i).InitPid()),
                    notes.c_str());
    }
    std::printf("inventory:    %s\nansible.cfg:  %s\n", fleet.Inventory().c_str(), fleet.AnsibleConfig().c_str());
    if (!inventory.empty()) std::printf("              (copied to %s)\n", inventory.c_str());
    // Built only now because the control files go into the members' folders.
    LinkWatch links(fleet);
    BootWatch boots(fleet);
    std::printf("links:        %s/NAME/link (write \"cut SECONDS\", \"cut-after BYTES SECONDS\" or \"up\")\n",
                fleet.dir().c_str());
    std::printf("reboots:      reboot, shutdown -r or systemctl reboot in a member; sshd answers again\n"
                "              %.1f s later; what the boot did: /var/log/gxm-boot.log in the member\n",
                boot_delay);
    // The cut-after cuts from --member take effect here, after the watchers exist.
    for (const auto& [name, c] : cuts) DoLinkCommand(fleet, name, c);
    std::printf("\nuse it with:  export ANSIBLE_CONFIG=%s\n"
                "press Ctrl-C to stop the fleet\n",
                fleet.AnsibleConfig().c_str());
    std::fflush(stdout);
    const struct timespec tick = {0, 200 * 1000 * 1000};
    // sigtimedwait waits up to 200 ms. On a timeout it returns -1, so both watchers poll about
    // five times a second. It returns the signal number once SIGINT, SIGTERM or SIGHUP arrives,
    // which ends the loop.
    while (sigtimedwait(&stop, nullptr, &tick) < 0) {
        links.Poll();
        boots.Poll();
    }
    std::printf("\nstopping the fleet\n");
    // The watchers were built after fleet, so they are destroyed before it when RunFleet returns.
    return 0;
}

}  // namespace cli
