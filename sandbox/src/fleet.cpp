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

constexpr const char* kSshDir = "/run/gxm-sshd";
constexpr const char* kVolume = "/volume1";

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
    "HostKey /run/gxm-sshd/ssh_host_ed25519_key\n"
    "PidFile /run/gxm-sshd/sshd.pid\n"
    "AuthorizedKeysFile /run/gxm-sshd/authorized_keys\n"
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

}  // namespace

struct Fleet::Member {
    FleetMember spec;
    Appliance appliance;
    explicit Member(const FleetMember& m) : spec(m), appliance(Options{false, true, m.name}) {}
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

    for (const FleetMember& spec : options_.members)
        if (!spec.rate.empty()) internal::LinkRateBytes(spec.rate);  // throws on a rate tc would not take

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
        auto m = std::make_unique<Member>(spec);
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
        a.MakeDir("/run/sshd", 0755);
        a.MakeDir(kSshDir, 0700);
        a.WriteFile(std::string(kSshDir) + "/sshd_config", kSshdConfig, 0600);
        a.WriteFile(std::string(kSshDir) + "/ssh_host_ed25519_key", internal::HostRead(hostKey), 0600);
        a.WriteFile(std::string(kSshDir) + "/authorized_keys", clientPub, 0600);
        if (spec.reachable) {
            // sshd binds its socket before it goes into the background, so
            // it accepts connections once this returns.
            Result r = a.Run({"/usr/sbin/sshd", "-f", std::string(kSshDir) + "/sshd_config"});
            if (!r.exited || r.exit_code != 0)
                internal::Fail("sshd did not start in " + spec.name + ": " + r.err);
        }
        if (!spec.rate.empty()) internal::ShapeLink(a, spec.rate);

        const std::string proxy = "/usr/bin/nsenter --net=/proc/" + std::to_string(a.InitPid()) +
                                  "/ns/net /usr/bin/socat STDIO TCP:127.0.0.1:22";
        const std::string sshArgs = "-o ProxyCommand=\"" + proxy + "\" -o UserKnownHostsFile=" + KnownHosts() +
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

void Fleet::CutLink(const std::string& name, int seconds) {
    internal::CutLink(appliance(Index(name)), 0, seconds);
}

void Fleet::CutLinkAfterBytes(const std::string& name, uint64_t bytes, int seconds) {
    if (bytes == 0) internal::Fail("a cut after 0 bytes: CutLink cuts now");
    internal::CutLink(appliance(Index(name)), bytes, seconds);
}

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
