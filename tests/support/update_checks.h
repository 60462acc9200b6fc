// Checks the update suites (kills, power cuts) make inside the appliance
// after a run: small file readers, the recovery copy on the system disk, and
// a way to run a list of checks in the appliance and get their findings.
#pragma once

#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "orva_boot.h"
#include "orva_checksum.h"
#include "sandbox/appliance.h"
#include "support/boot_state.h"

namespace orva::test {

// The images on the second boot partition of the suites' appliances before
// the update.
inline const std::map<std::string, std::string> kOldImages = {
    {"checksum.orva", "old checksum\n"},
    {"grub_cksum.orva", "old grub\n"},
    {"rd.gz", "old rd.gz\n"},
    {"zImage", "old zImage\n"},
};

inline std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Names in dir, without "." and "..".
inline std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
        ::closedir(d);
    }
    return names;
}

// The recovery copy on the system disk ("/dev/md0"), where there is one,
// verifies. Empty when all is well, or when the appliance has no system
// disk. Runs inside the appliance.
inline std::string RecoveryCopyProblem() {
    if (::access("/dev/md0", F_OK) != 0) return "";
    ::mkdir("/mnt/sysdisk", 0755);
    if (::mount("/dev/md0", "/mnt/sysdisk", "ext4", 0, nullptr) != 0) return "system disk not mountable";
    std::string problem;
    if (::access("/mnt/sysdisk/.orva/patch", F_OK) == 0 && ORVABootVerifyPatch("/mnt/sysdisk/.orva/patch") != 0) {
        problem = "the recovery copy does not verify:";
        for (const std::string& name : Names("/mnt/sysdisk/.orva/patch"))
            problem += " " + name + "(" + std::to_string(Read("/mnt/sysdisk/.orva/patch/" + name).size()) + ")";
        problem += "; its checksum file: " + Read("/mnt/sysdisk/.orva/patch/checksum.orva");
    }
    ::umount2("/mnt/sysdisk", 0);
    return problem;
}

// What a completed full update leaves, looked at inside the appliance:
// nothing mounted at the boot mount points, the boot lock free, the new
// images on the second boot partition, which verifies against its checksum
// file (unless the run does not verify), the payload staged on the volume as
// the one decompressed tar with a record that matches it (or, for a run that
// stages nothing, no payload), no backup folder, a recovery copy that
// verifies. Its problems, one per entry.
struct CompletedRun {
    bool verified = true;
    bool staged = true;
};
inline std::vector<std::string> CompletedUpdateProblems(const std::string& volume,
                                                        const std::map<std::string, std::string>& images,
                                                        CompletedRun run = {}) {
    std::vector<std::string> q;
    for (const char* mp : {"/tmp/bootmnt", "/tmpRoot", "/boot/efi"})
        if (IsMounted(mp)) q.push_back(std::string("left mounted: ") + mp);
    if (SemValue() != 1) q.push_back("boot lock not free");
    if (ORVABootMountPartition2() != 0) {
        q.push_back("boot partition cannot be mounted");
    } else {
        if (run.verified && ORVABootVerifyPatch("/tmp/bootmnt") != 0) q.push_back("boot partition does not verify");
        for (const auto& [name, content] : images)
            if (Read("/tmp/bootmnt/" + name) != content) q.push_back("boot image differs: " + name);
        ORVABootUnmount();
    }
    const std::string tar = volume + "/OrvaUpgrade.tar";
    if (run.staged) {
        if (ORVABootChecksumVerify(volume.c_str()) != ORVA_CKSUM_OK)
            q.push_back("the staged payload does not match its record");
        if (::access(tar.c_str(), F_OK) != 0 || ::access((tar + ".gz").c_str(), F_OK) == 0)
            q.push_back("not the one decompressed payload");
    } else if (::access(tar.c_str(), F_OK) == 0 || ::access((tar + ".gz").c_str(), F_OK) == 0) {
        q.push_back("a payload staged");
    }
    if (::access((volume + "/orvab@ckup").c_str(), F_OK) == 0) q.push_back("backup folder left");
    if (std::string r = RecoveryCopyProblem(); !r.empty()) q.push_back(r);
    return q;
}

// Runs fn inside the appliance; its problems, one per entry.
inline std::vector<std::string> Inspect(sandbox::Appliance& a,
                                        const std::function<std::vector<std::string>()>& fn) {
    a.Unlink("/tmp/inspect");
    const int rc = a.Call([&] {
        std::ofstream out("/tmp/inspect");
        for (const std::string& p : fn()) out << p << "\x1e";
        return 0;
    });
    std::vector<std::string> problems;
    if (rc != 0) problems.push_back("inspection failed with " + std::to_string(rc));
    std::string text = a.Exists("/tmp/inspect") ? a.ReadFile("/tmp/inspect") : "";
    for (size_t at = 0, end; (end = text.find('\x1e', at)) != std::string::npos; at = end + 1)
        problems.push_back(text.substr(at, end - at));
    return problems;
}

}  // namespace orva::test
