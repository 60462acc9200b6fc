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
// Everything inside the members ends with the Fleet object.
#pragma once

#include <cstddef>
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
};

struct FleetOptions {
    std::string dir;  // host folder for keys, inventory and ansible.cfg (created)
    std::vector<FleetMember> members;
    int boot_mb = 16;
    int volume_mb = 64;
};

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

private:
    struct Member;
    FleetOptions options_;
    std::vector<std::unique_ptr<Member>> members_;
};

}  // namespace sandbox
