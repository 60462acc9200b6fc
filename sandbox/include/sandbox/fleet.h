// A fleet of sandbox appliances that Ansible can reach.
//
// Every member is an Appliance ready for a full update (boot partitions with
// the current images on the second one, the data volume "/volume1", a system
// disk, the settings files of its profile) with a real sshd (Debian's
// openssh-server) listening on the appliance's own loopback, 127.0.0.1:22, in
// its own network namespace. Nothing is added to the host's network: ssh
// reaches a member through a ProxyCommand that enters the member's network
// namespace and connects there ("nsenter --net=/proc/<init>/ns/net socat
// STDIO TCP:127.0.0.1:22").
//
// The fleet writes into its host folder: the client key ("id_ed25519"), one
// host key per member, "known_hosts" with those keys, "inventory.yml" (group
// "appliances") and an "ansible.cfg" that keeps every controller file (local
// temporary files, ssh control sockets, known hosts) inside the folder.
// Everything inside the members ends with the Fleet object, and so do the
// keys.
//
// Members reboot (see Appliance): "shutdown -r 0" over ssh (what Ansible's
// reboot runs) returns, the member's processes end and its ssh connections
// drop, and after the boot delay (FleetOptions::boot_delay) its sshd
// answers again with a new boot id. The inventory stays valid: the
// member's namespaces are kept.
//
// Some members answer the updater's hooks as real appliances of a kind
// would (FleetMember): a host of a virtual-machine cluster whose upgrade
// preparation refuses, the two nodes of a failover pair joined by their
// replication link, a member whose staged payload goes bad before its boot.
//
// A member's link is its own loopback, which carries every ssh connection to
// it. It can be slow (FleetMember::rate: a token bucket on that interface,
// frames of 1500 bytes) and cut: CutLink takes the interface down, so that
// established connections stall (their packets go nowhere, nothing resets
// them: they go on when the link is back before TCP gives up) and new ones
// hang; the link comes back by itself after the given time. Nothing outside
// the member's network namespace changes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sandbox/appliance.h"

namespace sandbox {

struct FleetMember {
    std::string name;  // inventory and host name; "gxm<N>" when empty
    Profile profile;   // settings and version files
    bool volume = true;            // false: no "/volume1"
    bool reachable = true;         // false: no sshd runs (the host is unreachable)
    bool refuse_precheck = false;  // system disaster recovery runs: the precheck blocks
    // The link's rate as tc takes it ("2mbit", "512kbit", "1MBps"), shared
    // by both directions; empty: as fast as the loopback.
    std::string rate;
    // A host of a virtual-machine cluster of three (the GuestHost package's
    // tools as fakes) whose upgrade preparation refuses so that
    // "updater -k pre" (and the update) ends with this code: 56, 57 or 58.
    // 0: no cluster.
    int cluster_refuses = 0;
    // A node of a failover pair with the member of this name, active or
    // passive (its partner takes the other role when it has none given).
    // The two are joined by a replication link of their own (a veth pair
    // "drbd0", 169.254.74.0/30 for the first pair, the next /30 for the
    // next), each runs the pair's rsync daemon (module "orvaha_root") on its
    // end, and the pair's tools (fakes) describe a healthy pair: the pre-hook
    // of the active node copies its message handler to the partner and
    // sends it the message.
    std::string pair_partner;
    bool pair_active = false;
    // The boot damages the payload staged on the volume before it checks
    // it: the check fails and the member stays on its old system.
    bool bad_payload = false;
};

struct FleetOptions {
    std::string dir;  // host folder for keys, inventory and ansible.cfg (created)
    std::vector<FleetMember> members;
    int boot_mb = 16;
    int volume_mb = 64;
    // After a reboot, how long until a member's sshd answers again (more
    // when a payload is installed).
    std::chrono::milliseconds boot_delay{2000};
};

// The exit codes FleetMember::cluster_refuses takes.
bool IsClusterRefusal(int code);

// True when rate is a FleetMember::rate the fleet takes (tc's units: bit,
// kbit, mbit, gbit, bps (bytes), kbps, ..., and kibit, mibit, ... kibps, ...;
// from 64bit to 8tbit).
bool IsLinkRate(const std::string& rate);

// n ordinary members named gxm1 to gxm<n>.
std::vector<FleetMember> PlainMembers(int n);

// Images on the second boot partition of every member before an update.
extern const std::vector<std::pair<std::string, std::string>> kFleetCurrentImages;

class Fleet {
public:
    explicit Fleet(FleetOptions options);
    ~Fleet();
    Fleet(const Fleet&) = delete;
    Fleet& operator=(const Fleet&) = delete;

    size_t size() const;
    Appliance& appliance(size_t i);
    const FleetMember& member(size_t i) const;
    // Index of the member with this name; throws when there is none.
    size_t Index(const std::string& name) const;

    const std::string& dir() const;
    std::string Inventory() const;     // <dir>/inventory.yml
    std::string AnsibleConfig() const; // <dir>/ansible.cfg
    std::string KnownHosts() const;    // <dir>/known_hosts
    std::string ClientKey() const;     // <dir>/id_ed25519

    // "NAME=value" entries for running ansible-playbook against the fleet:
    // ANSIBLE_CONFIG, ANSIBLE_HOME, HOME (ssh's own files) and, when given,
    // ANSIBLE_COLLECTIONS_PATH.
    std::vector<std::string> AnsibleEnvironment(const std::string& collections_path = {}) const;

    // ssh's argument vector for running command on a member (by name) as
    // the inventory reaches it: the same ProxyCommand, client key and known
    // hosts, no ssh configuration file, never a question.
    std::vector<std::string> SshCommand(const std::string& name, const std::string& command);

    // The link of a member (by name). Each call returns at once: a small
    // process inside the member does the waiting, and ends with the fleet.
    // A cut or LinkUp replaces a cut still pending.
    //
    // Down now, back up after seconds (0: down until LinkUp).
    void CutLink(const std::string& name, int seconds);
    // Down once bytes more bytes have passed the member's interface (see
    // LinkBytes; it is polled every millisecond), back up seconds later (0:
    // down until LinkUp).
    void CutLinkAfterBytes(const std::string& name, uint64_t bytes, int seconds);
    // Up now, and no cut pending.
    void LinkUp(const std::string& name);
    // The link is down now.
    bool LinkDown(const std::string& name);
    // Bytes that have passed the member's interface so far, both directions
    // and the packet headers counted (its transmit counter).
    uint64_t LinkBytes(const std::string& name);

    // Reboots. Reboot reboots a member (by name) from the harness and
    // returns once it is up again; WaitUp waits until a member rebooted by
    // other means (ssh, Ansible) has booted at least boots times and is up
    // (false when timeout passes first); Boots counts a member's boots (1
    // after the start); Up is false while a reboot is under way.
    void Reboot(const std::string& name);
    bool WaitUp(const std::string& name, int boots, std::chrono::milliseconds timeout);
    int Boots(const std::string& name);
    bool Up(const std::string& name);

private:
    struct Member;
    FleetOptions options_;
    std::vector<std::unique_ptr<Member>> members_;
};

}  // namespace sandbox
