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
#include <sstream>
#include <string>
#include <vector>

#include "orva_boot.h"
#include "sandbox/appliance.h"

namespace orva::test {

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
