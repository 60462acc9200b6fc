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
// A member's link is its own loopback, which carries every ssh connection to
// it. It can be slow (FleetMember::rate: a token bucket on that interface,
// frames of 1500 bytes) and cut: CutLink takes the interface down, so that
// established connections stall (their packets go nowhere, nothing resets
// them: they go on when the link is back before TCP gives up) and new ones
// hang; the link comes back by itself after the given time. Nothing outside
// the member's network namespace changes.
#pragma once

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
};

struct FleetOptions {
    std::string dir;  // host folder for keys, inventory and ansible.cfg (created)
    std::vector<FleetMember> members;
    int boot_mb = 16;
    int volume_mb = 64;
};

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

private:
    struct Member;
    FleetOptions options_;
    std::vector<std::unique_ptr<Member>> members_;
};

}  // namespace sandbox
