// A fleet of sandbox appliances, each with its own sshd on its own loopback,
// and the controller files (keys, known hosts, inventory, ansible.cfg) that
// reach them through their network namespaces.
#include "sandbox/fleet.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "internal.h"
#include "link.h"

namespace sandbox {

const std::vector<std::pair<std::string, std::string>> kFleetCurrentImages = {
    {"checksum.orva", "current checksum.orva\n"},
    {"grub_cksum.orva", "current grub_cksum.orva\n"},
    {"rd.gz", "current rd.gz\n"},
    {"zImage", "current zImage\n"},
};

namespace {

// sshd's files are the appliance's own (its root file system keeps them
// across reboots); every boot starts it.
constexpr const char* kSshDir = "/etc/gxm-sshd";
constexpr const char* kVolume = "/volume1";

// The virtual-machine cluster's files (GuestHost package).
constexpr const char* kCccInfo = "/usr/orva/etc/ccc/cccinfo.conf";
constexpr const char* kCccTool = "/var/packages/GuestHost/target/bin/orvaccctool";
constexpr const char* kCccPrepare = "/usr/orva/bin/orvacccupgradeprepare";
constexpr const char* kCccForce = "/tmp/.ccc.force.incompatible.upgrade";
constexpr const char* kToolState = "/run/orva-sandbox/tools";

// The failover pair's files (FailoverPair package).
constexpr const char* kPairTool = "/usr/orva/orvaha/sbin/orvaha";
constexpr const char* kPairCrm = "/bin/crm";
constexpr const char* kPairConf = "/usr/orva/orvaha/etc/confsync";
constexpr const char* kPairHandler = "/usr/orva/orvaha/etc/handle_ais.sh";
constexpr const char* kPairLink = "drbd0";
constexpr int kPairPort = 874;

// The pair's message handler, as the pair's software lays it into /tmp/ha
// at every boot. The updater's pre-hook inserts its branch before the
// STRUCT one.
constexpr const char* kPairHandlerText = R"sh(#!/bin/bash
# The failover pair's message handler: one branch per cluster message.
export PATH=/usr/local/bin:/usr/bin:/bin
HA_PREFIX=/usr/orva/orvaha
log() {
    echo "$1" >>/tmp/ha/handle_ais.log
}
case "$1" in
"SWITCHOVER")
    log "[SWITCHOVER]"
    ;;
"STRUCT  ")
    log "[STRUCT]"
    ;;
esac
)sh";

// The exit code of the cluster's preparation program that makes
// "updater -k pre" end with code (its result 2 gives 56, 3 gives 58, any
// other value above 1 gives 57).
int PrepareExit(int code) { return code == 56 ? 2 : code == 58 ? 3 : 4; }

// Runs host programs (argument vectors, no shell), up to parallel of them at
// a time, and throws unless every one ends with 0.
void RunHostAll(const std::vector<std::vector<std::string>>& commands, size_t parallel) {
    // The oldest is waited for first: only these children, none of the
    // harness's others (the appliances' first processes among them).
    std::vector<pid_t> running;
    bool failed = false;
    auto reap = [&] {
        int status = 0;
        while (::waitpid(running.front(), &status, 0) < 0 && errno == EINTR) {
        }
        running.erase(running.begin());
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) failed = true;
    };
    for (const auto& argv : commands) {
        while (running.size() >= parallel) reap();
        std::vector<char*> cargv;
        for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
        cargv.push_back(nullptr);
        ::fflush(nullptr);
        const pid_t pid = ::fork();
        if (pid < 0) {
            const int e = errno;
            while (!running.empty()) reap();
            errno = e;
            internal::FailErrno("fork");
        }
        if (pid == 0) {
            const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
            if (null >= 0) {
                ::dup2(null, 0);
                ::dup2(null, 1);
            }
            ::execv(cargv[0], cargv.data());
            ::_exit(127);
        }
        running.push_back(pid);
    }
    while (!running.empty()) reap();
    if (failed) internal::Fail(commands.front().front() + " failed");
}

// A new ed25519 key pair without a passphrase (a key at the name is
// replaced).
std::vector<std::string> KeygenCommand(const std::string& path, const std::string& comment) {
    ::unlink(path.c_str());
    ::unlink((path + ".pub").c_str());
    return {"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", comment, "-f", path};
}

// A new host file of the given mode (an existing one is replaced, a link at
// the name is not followed).
void WriteHostFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
    ::unlink(path.c_str());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) internal::FailErrno("create " + path);
    const bool ok = internal::WriteAll(fd, text);
    ::close(fd);
    if (!ok) internal::FailErrno("write " + path);
}

void MakeHostDir(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) < 0 && errno != EEXIST) internal::FailErrno("mkdir " + path);
}

std::string Chomp(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

// How the controller reaches a member's sshd: socat in the member's network
// namespace, to its loopback (the member's link shapes and cuts it there).
std::string ProxyCommand(const Appliance& a) {
    return "/usr/bin/nsenter --net=/proc/" + std::to_string(a.InitPid()) +
           "/ns/net /usr/bin/socat STDIO TCP:127.0.0.1:22";
}

// A value in single quotes for a YAML flow or block scalar.
std::string YamlQuoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "''";
        else out += c;
    }
    return out + "'";
}

const char* kSshdConfig =
    "ListenAddress 127.0.0.1:22\n"
    "HostKey /etc/gxm-sshd/ssh_host_ed25519_key\n"
    "PidFile /run/sshd.pid\n"
    "AuthorizedKeysFile /etc/gxm-sshd/authorized_keys\n"
    "PermitRootLogin prohibit-password\n"
    "PubkeyAuthentication yes\n"
    "PasswordAuthentication no\n"
    "KbdInteractiveAuthentication no\n"
    "UsePAM no\n"
    "StrictModes yes\n"
    "X11Forwarding no\n"
    "AllowTcpForwarding no\n"
    "PrintMotd no\n"
    "Subsystem sftp internal-sftp\n";

// Runs argv in the appliance now and at every boot.
void Startup(Appliance& a, const std::string& name, const std::vector<std::string>& argv) {
    a.AddStartup(argv);
    Result r = a.Run(argv);
    if (!r.exited || r.exit_code != 0) internal::Fail(argv[0] + " failed in " + name + ": " + r.err);
}

Options MemberOptions(const FleetMember& m, const FleetOptions& fleet) {
    Options o;
    o.hostname = m.name;
    o.boot_delay = fleet.boot_delay;
    o.damage_staged_payload = m.bad_payload;
    return o;
}

// A host of a virtual-machine cluster of three whose preparation for an
// incompatible upgrade (the cluster treats every update as one: its force
// marker, laid at every boot) ends with the exit code that makes the
// pre-hook end with code.
void MakeClusterHost(Appliance& a, const std::string& name, int code) {
    for (const char* fake : {"orvaccctool.pkg", "orvacccupgradeprepare.pkg", "orvacccguest.pkg"}) a.InstallFake(fake);
    a.WriteFile(kCccInfo, "runccc=yes\n");
    a.WriteFile(std::string(kToolState) + kCccTool + "/answer/--cluster-size", "3\n");
    a.SetTool(kCccPrepare, PrepareExit(code), "", "the cluster refuses the upgrade\n");
    Startup(a, name, {"/usr/bin/touch", kCccForce});
}

// The address of a pair node on its replication link: the n-th pair's /30,
// .1 for the active node, .2 for the passive one.
std::string PairAddress(int pair, bool active) {
    return "169.254.74." + std::to_string(pair * 4 + (active ? 1 : 2));
}

// A failover pair node: the pair's tools, its rsync daemon on its end of the
// replication link (every boot), its handler in /tmp/ha and its role
// markers (every boot).
void MakePairNode(Appliance& a, const FleetMember& m, int pair, const std::string& secret) {
    Profile profile = a.profile();
    profile.support_ha = true;
    profile.runha = true;
    a.SetProfile(profile);
    for (const char* fake : {"orvaha.pkg", "crm_node.pkg", "crm.pkg"}) a.InstallFake(fake);
    a.WriteFile("/var/packages/FailoverPair/INFO", "package=\"FailoverPair\"\nversion=\"2.1.0\"\n");
    const std::string answers = std::string(kToolState) + kPairTool + "/answer/";
    a.WriteFile(answers + "--remote-name", m.pair_partner + "\n");
    a.WriteFile(answers + "--remote-drbdip", PairAddress(pair, !m.pair_active) + "\n");
    a.WriteFile(answers + "--local-name", m.name + "\n");
    const std::string active = m.pair_active ? m.name : m.pair_partner;
    const std::string passive = m.pair_active ? m.pair_partner : m.name;
    a.WriteFile(std::string(kToolState) + kPairCrm + "/answer/status",
                "Online: [ " + active + " " + passive + " ]\n" + "Masters: [ " + active + " ]\nSlaves: [ " +
                    passive + " ]\n");
    const std::string conf = kPairConf;
    a.WriteFile(conf + "/rsync.pw", secret + "\n", 0600);
    a.WriteFile(conf + "/rsyncd.secrets", "root:" + secret + "\n", 0600);
    a.WriteFile(conf + "/rsyncd.conf",
                "use chroot = no\n"
                "pid file = /run/orvaha-rsyncd.pid\n"
                "log file = /var/log/orvaha-rsyncd.log\n"
                "[orvaha_root]\n"
                "    path = /\n"
                "    read only = no\n"
                "    uid = 0\n"
                "    gid = 0\n"
                "    auth users = root\n"
                "    secrets file = " + conf + "/rsyncd.secrets\n",
                0600);
    a.WriteFile(kPairHandler, kPairHandlerText, 0755);
    // The daemon listens before the boot goes on (its port in
    // /proc/net/tcp, state 0A), a few seconds at most.
    char port[8];
    std::snprintf(port, sizeof port, "%04X", kPairPort);
    const std::string script =
        "mkdir -p /tmp/ha && cp \"$1\" /tmp/ha/handle_ais.sh && touch /tmp/.ha.running && "
        "if [ \"$2\" = active ]; then touch /tmp/ha_role_active; fi && "
        "/usr/bin/rsync --daemon --config=\"$3\" --port=\"$4\" --address=\"$5\" && "
        "i=0; while ! grep -q \":$6 00000000:0000 0A\" /proc/net/tcp; do "
        "[ $i -lt 200 ] || exit 1; i=$((i + 1)); sleep 0.02; done";
    Startup(a, m.name,
            {"/bin/sh", "-c", script, "pair-start", kPairHandler, m.pair_active ? "active" : "passive",
             conf + "/rsyncd.conf", std::to_string(kPairPort), PairAddress(pair, m.pair_active), port});
}

// The replication link of a pair: a veth pair made in the active node's
// network namespace with its other end in the passive node's, addressed and
// up on both; nothing of it is in the host's network.
void LinkPair(Appliance& active, Appliance& passive, int pair) {
    RunHostAll({{"/usr/bin/nsenter", "--net=/proc/" + std::to_string(active.InitPid()) + "/ns/net", "/sbin/ip",
                 "link", "add", kPairLink, "type", "veth", "peer", "name", kPairLink, "netns",
                 std::to_string(passive.InitPid())}},
               1);
    for (Appliance* a : {&active, &passive}) {
        const std::string address = PairAddress(pair, a == &active) + "/30";
        for (const std::vector<std::string>& argv :
             {std::vector<std::string>{"/sbin/ip", "addr", "add", address, "dev", kPairLink},
              std::vector<std::string>{"/sbin/ip", "link", "set", kPairLink, "up"}}) {
            Result r = a->Run(argv);
            if (!r.exited || r.exit_code != 0) internal::Fail("the pair's replication link: " + r.err);
        }
    }
}

// Completes and checks the pairs: a member naming a partner makes the
// partner its pair's other node, in the other role.
void CompletePairs(std::vector<FleetMember>& members) {
    auto find = [&](const std::string& name) -> FleetMember* {
        for (auto& m : members)
            if (m.name == name) return &m;
        return nullptr;
    };
    for (auto& m : members) {
        if (m.pair_partner.empty()) continue;
        FleetMember* partner = find(m.pair_partner);
        if (!partner) internal::Fail(m.name + "'s pair partner " + m.pair_partner + " is not in the fleet");
        if (partner == &m) internal::Fail(m.name + " cannot be its own pair partner");
        if (partner->pair_partner.empty()) {
            partner->pair_partner = m.name;
            partner->pair_active = !m.pair_active;
        } else if (partner->pair_partner != m.name) {
            internal::Fail(m.pair_partner + " is in a pair with " + partner->pair_partner + ", not with " + m.name);
        } else if (partner->pair_active == m.pair_active) {
            internal::Fail(m.name + " and " + m.pair_partner + " cannot both be " +
                           (m.pair_active ? "active" : "passive"));
        }
    }
}

}  // namespace

bool IsClusterRefusal(int code) { return code == 56 || code == 57 || code == 58; }

struct Fleet::Member {
    FleetMember spec;
    Appliance appliance;
    Member(const FleetMember& m, const FleetOptions& fleet) : spec(m), appliance(MemberOptions(m, fleet)) {}
};

bool IsLinkRate(const std::string& rate) {
    try {
        internal::LinkRateBytes(rate);
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

std::vector<FleetMember> PlainMembers(int n) {
    std::vector<FleetMember> members(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) members[static_cast<size_t>(i)].name = "gxm" + std::to_string(i + 1);
    return members;
}

Fleet::Fleet(FleetOptions options) : options_(std::move(options)) {
    if (options_.dir.empty()) internal::Fail("a fleet needs a folder");
    MakeHostDir(options_.dir);
    for (size_t i = 0; i < options_.members.size(); ++i)
        if (options_.members[i].name.empty()) options_.members[i].name = "gxm" + std::to_string(i + 1);

    for (const FleetMember& spec : options_.members) {
        if (!spec.rate.empty()) internal::LinkRateBytes(spec.rate);  // throws on a rate tc would not take
        if (spec.cluster_refuses != 0 && !IsClusterRefusal(spec.cluster_refuses))
            internal::Fail(spec.name + ": a cluster refuses with 56, 57 or 58, not " +
                           std::to_string(spec.cluster_refuses));
    }
    CompletePairs(options_.members);

    // The client key and one host key per member, made on the host, several
    // at a time.
    std::vector<std::vector<std::string>> keygens = {KeygenCommand(ClientKey(), "gxm-fleet")};
    for (const FleetMember& spec : options_.members) {
        MakeHostDir(options_.dir + "/" + spec.name);
        keygens.push_back(KeygenCommand(options_.dir + "/" + spec.name + "/ssh_host_ed25519_key", spec.name));
    }
    RunHostAll(keygens, 8);
    const std::string clientPub = internal::HostRead(ClientKey() + ".pub");

    std::string knownHosts;
    std::string inventory = "all:\n  children:\n    appliances:\n      hosts:\n";
    for (const FleetMember& spec : options_.members) {
        auto m = std::make_unique<Member>(spec, options_);
        Appliance& a = m->appliance;

        // The installed system and the storage of a full update.
        Profile profile = spec.profile;
        if (spec.refuse_precheck) profile.runsystemdr = true;
        a.SetProfile(profile);
        a.AddBootPartitions(options_.boot_mb);
        // One mount for all images of the second boot partition.
        const std::string boot = internal::kScratchMount;
        a.MountBoot(2, boot);
        for (const auto& [name, content] : kFleetCurrentImages) a.WriteFile(boot + "/" + name, content);
        a.UnmountBoot(boot);
        if (spec.volume) a.AddVolume(kVolume, static_cast<uint64_t>(options_.volume_mb) << 20);
        // The system disk takes what the update checks and writes there; a
        // large volume is for a large patch, whose payload wants room too.
        a.AddBlockDevice("/dev/md0", options_.volume_mb > 64 ? options_.volume_mb / 2 : 16, "ext4");

        // Its host key, known to the controller.
        const std::string hostKey = options_.dir + "/" + spec.name + "/ssh_host_ed25519_key";
        const std::string hostPub = Chomp(internal::HostRead(hostKey + ".pub"));
        knownHosts += spec.name + " " + hostPub.substr(0, hostPub.rfind(' ')) + "\n";

        // root's home is the appliance's own, not the controller machine's:
        // its shell start-up files would run at every command over ssh.
        {
            Result r = a.Run({"/bin/mount", "-t", "tmpfs", "-o", "mode=0700,nosuid,nodev", "gxm-root-home", "/root"});
            if (!r.exited || r.exit_code != 0)
                internal::Fail("cannot give " + spec.name + " a root home of its own: " + r.err);
        }
        a.MakeDir(kSshDir, 0700);
        a.WriteFile(std::string(kSshDir) + "/sshd_config", kSshdConfig, 0600);
        a.WriteFile(std::string(kSshDir) + "/ssh_host_ed25519_key", internal::HostRead(hostKey), 0600);
        a.WriteFile(std::string(kSshDir) + "/authorized_keys", clientPub, 0600);
        if (spec.cluster_refuses != 0) MakeClusterHost(a, spec.name, spec.cluster_refuses);
        if (spec.reachable) {
            // sshd binds its socket before it goes into the background, so
            // it accepts connections once this returns.
            Startup(a, spec.name,
                    {"/bin/sh", "-c", "mkdir -p /run/sshd && exec /usr/sbin/sshd -f \"$1\"", "sshd-start",
                     std::string(kSshDir) + "/sshd_config"});
        }
        if (!spec.rate.empty()) internal::ShapeLink(a, spec.rate);

        const std::string sshArgs = "-o ProxyCommand=\"" + ProxyCommand(a) + "\" -o UserKnownHostsFile=" + KnownHosts() +
                                    " -o StrictHostKeyChecking=yes -o IdentitiesOnly=yes";
        inventory += "        " + spec.name + ":\n";
        inventory += "          ansible_host: " + spec.name + "\n";
        inventory += "          ansible_user: root\n";
        inventory += "          ansible_python_interpreter: /usr/bin/python3\n";
        inventory += "          ansible_ssh_private_key_file: " + YamlQuoted(ClientKey()) + "\n";
        inventory += "          ansible_ssh_common_args: " + YamlQuoted(sshArgs) + "\n";
        members_.push_back(std::move(m));
    }
    WriteHostFile(KnownHosts(), knownHosts);
    WriteHostFile(Inventory(), inventory);

    // The failover pairs, each once, in the order of their active nodes.
    int pairs = 0;
    for (size_t i = 0; i < members_.size(); ++i) {
        const FleetMember& spec = members_[i]->spec;
        if (spec.pair_partner.empty() || !spec.pair_active) continue;
        Appliance& passive = appliance(Index(spec.pair_partner));
        LinkPair(members_[i]->appliance, passive, pairs);
        // One secret for the pair's rsync, made on the host.
        const std::string secret = internal::HostRead("/proc/sys/kernel/random/uuid").substr(0, 36);
        MakePairNode(members_[i]->appliance, spec, pairs, secret);
        MakePairNode(passive, member(Index(spec.pair_partner)), pairs, secret);
        ++pairs;
    }

    const std::string& d = options_.dir;
    MakeHostDir(d + "/ansible-home");
    MakeHostDir(d + "/ansible-home/tmp");
    MakeHostDir(d + "/cp");
    WriteHostFile(AnsibleConfig(),
                  "[defaults]\n"
                  "inventory = " + Inventory() + "\n"
                  "home = " + d + "/ansible-home\n"
                  "local_tmp = " + d + "/ansible-home/tmp\n"
                  "remote_tmp = /tmp/.ansible-tmp\n"
                  "host_key_checking = True\n"
                  "interpreter_python = /usr/bin/python3\n"
                  "forks = 10\n"
                  "retry_files_enabled = False\n"
                  "callbacks_enabled = gxm.appliance.rollout_report\n"
                  "\n"
                  "[ssh_connection]\n"
                  "ssh_args = -F none -o ControlMaster=auto -o ControlPersist=60s\n"
                  "control_path_dir = " + d + "/cp\n"
                  "pipelining = True\n");
}

Fleet::~Fleet() {
    // A member's connections can only close over a link that is up: a
    // ProxyCommand (socat in the member's network namespace) whose sshd
    // ends behind a cut would wait for ever, and keep the namespace.
    for (auto& m : members_) {
        try {
            if (internal::LinkDown(m->appliance)) internal::LinkUp(m->appliance);
        } catch (const std::exception&) {
        }
    }
    // The private keys go with the fleet.
    for (const std::string& key : {ClientKey(), ClientKey() + ".pub"}) ::unlink(key.c_str());
    for (const auto& m : members_) {
        const std::string hostKey = options_.dir + "/" + m->spec.name + "/ssh_host_ed25519_key";
        ::unlink(hostKey.c_str());
        ::unlink((hostKey + ".pub").c_str());
    }
}

size_t Fleet::size() const { return members_.size(); }
Appliance& Fleet::appliance(size_t i) { return members_.at(i)->appliance; }
const FleetMember& Fleet::member(size_t i) const { return members_.at(i)->spec; }

size_t Fleet::Index(const std::string& name) const {
    for (size_t i = 0; i < members_.size(); ++i)
        if (members_[i]->spec.name == name) return i;
    internal::Fail("no fleet member " + name);
}

const std::string& Fleet::dir() const { return options_.dir; }
std::string Fleet::Inventory() const { return options_.dir + "/inventory.yml"; }
std::string Fleet::AnsibleConfig() const { return options_.dir + "/ansible.cfg"; }
std::string Fleet::KnownHosts() const { return options_.dir + "/known_hosts"; }
std::string Fleet::ClientKey() const { return options_.dir + "/id_ed25519"; }

std::vector<std::string> Fleet::SshCommand(const std::string& name, const std::string& command) {
    return {"/usr/bin/ssh", "-F", "none", "-i", ClientKey(), "-o", "IdentitiesOnly=yes",
            "-o", "UserKnownHostsFile=" + KnownHosts(), "-o", "StrictHostKeyChecking=yes",
            "-o", "BatchMode=yes", "-o", "ProxyCommand=" + ProxyCommand(appliance(Index(name))), "root@" + name,
            command};
}

void Fleet::CutLink(const std::string& name, int seconds) {
    internal::CutLink(appliance(Index(name)), 0, seconds);
}

void Fleet::CutLinkAfterBytes(const std::string& name, uint64_t bytes, int seconds) {
    if (bytes == 0) internal::Fail("a cut after 0 bytes: CutLink cuts now");
    internal::CutLink(appliance(Index(name)), bytes, seconds);
}

void Fleet::Reboot(const std::string& name) { appliance(Index(name)).Reboot(); }

bool Fleet::WaitUp(const std::string& name, int boots, std::chrono::milliseconds timeout) {
    return appliance(Index(name)).WaitUp(boots, timeout);
}

int Fleet::Boots(const std::string& name) { return appliance(Index(name)).Boots(); }
bool Fleet::Up(const std::string& name) { return appliance(Index(name)).Up(); }

void Fleet::LinkUp(const std::string& name) { internal::LinkUp(appliance(Index(name))); }
bool Fleet::LinkDown(const std::string& name) { return internal::LinkDown(appliance(Index(name))); }
uint64_t Fleet::LinkBytes(const std::string& name) { return internal::LinkBytes(appliance(Index(name))); }

std::vector<std::string> Fleet::AnsibleEnvironment(const std::string& collections_path) const {
    std::vector<std::string> env = {"ANSIBLE_CONFIG=" + AnsibleConfig(),
                                    "ANSIBLE_HOME=" + options_.dir + "/ansible-home",
                                    "ANSIBLE_LOCAL_TEMP=" + options_.dir + "/ansible-home/tmp",
                                    "HOME=" + options_.dir};
    if (!collections_path.empty()) env.push_back("ANSIBLE_COLLECTIONS_PATH=" + collections_path);
    return env;
}

}  // namespace sandbox
