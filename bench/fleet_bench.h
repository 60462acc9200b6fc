// What the fleet benchmarks share: host programs run with their output in a
// log, the sample patch they roll out, one appliance's update without
// Ansible (the yardstick of a rollout), and small readers of the reports
// and of the machine.
#pragma once

#include <fcntl.h>
#include <json-c/json.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "sandbox/appliance.h"
#include "sandbox/fleet.h"

namespace fleet_bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

inline std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void Spit(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path);
}

// Starts a host program (argv[0] a path) with exactly env, in cwd, its
// input /dev/null and its output in log; returns its pid.
inline pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& log,
                   const std::string& cwd) {
    std::vector<char*> a, e;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (out < 0 || in < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(126);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::execve(a[0], a.data(), e.data());
        ::_exit(127);
    }
    return pid;
}

// Its exit code, or 128 and the signal that ended it.
inline int Wait(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

inline int Run(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& log,
               const std::string& cwd) {
    return Wait(Spawn(argv, env, log, cwd));
}

// A patch built by mkpatch in dir/upd@te: boot images of images_bytes in
// all (3:4, zImage and rd.gz) and a payload of payload_bytes, both random
// data (the payload does not shrink in xz; the images are copied as they
// are).
inline std::string BuildPatch(const std::string& dir, size_t payload_bytes, size_t images_bytes) {
    fs::create_directories(dir + "/images");
    fs::create_directories(dir + "/rootfs/usr/share/bench");
    Spit(dir + "/VERSION.in",
         "unique=\"orvanas_x86_64_gxm4\"\nmajorversion=\"7\"\nminorversion=\"2\"\nbuildphase=\"3\"\n"
         "productversion=\"7.2.1\"\nbuildnumber=\"64571\"\n");
    std::mt19937_64 rng(7);
    auto random = [&](size_t n) {
        std::string data(n, '\0');
        for (size_t i = 0; i + 8 <= data.size(); i += 8) {
            const uint64_t v = rng();
            std::memcpy(&data[i], &v, 8);
        }
        return data;
    };
    Spit(dir + "/images/zImage", random(images_bytes * 3 / 7));
    Spit(dir + "/images/rd.gz", random(images_bytes - images_bytes * 3 / 7));
    Spit(dir + "/images/grub_cksum.orva", "grub checksums\n");
    Spit(dir + "/rootfs/usr/share/bench/data", random(payload_bytes));
    const std::string out = dir + "/upd@te";
    if (Run({MKPATCH_BINARY, "--version-file", dir + "/VERSION.in", "--images", dir + "/images", "--payload",
             dir + "/rootfs", "--updater", UPDATER_BINARY, "--out", out},
            {"PATH=/usr/bin:/bin"}, dir + "/mkpatch.log", dir) != 0)
        throw std::runtime_error("mkpatch failed: " + Slurp(dir + "/mkpatch.log"));
    return out;
}

// The environment of an Ansible command against the fleet, with this
// build's collection and plain output, and more entries.
inline std::vector<std::string> AnsibleEnv(const sandbox::Fleet& fleet, const std::vector<std::string>& more = {}) {
    std::vector<std::string> env = fleet.AnsibleEnvironment(GXM_COLLECTIONS_PATH);
    env.insert(env.end(), {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8", "LC_ALL=C.UTF-8", "ANSIBLE_NOCOLOR=1"});
    env.insert(env.end(), more.begin(), more.end());
    return env;
}

// One appliance's update without Ansible, as its own update runs it: the
// patch folder put in place by the sandbox, the precheck, the update. Its
// time in seconds; throws when either fails.
inline double SingleUpdate(sandbox::Appliance& a, const std::string& patch, const std::string& name) {
    a.Remove("/volume1/upd@te");
    a.MakeDir("/volume1/upd@te");
    for (const auto& e : fs::recursive_directory_iterator(patch)) {
        const std::string dest = "/volume1/upd@te/" + fs::relative(e.path(), patch).string();
        if (e.is_directory()) a.MakeDir(dest);
        else a.WriteFile(dest, Slurp(e.path().string()), static_cast<mode_t>(e.status().permissions()) & 0777);
    }
    sandbox::RunOptions ro;
    ro.cwd = "/volume1/upd@te";
    ro.timeout = std::chrono::minutes(20);
    const auto t0 = Clock::now();
    sandbox::Result pre = a.Run({"/volume1/upd@te/updater", "-p"}, ro);
    if (!pre.exited || pre.exit_code != 0) throw std::runtime_error("precheck of " + name + " failed: " + pre.err);
    sandbox::Result r = a.Run({"/volume1/upd@te/updater"}, ro);
    const double t = Since(t0);
    if (!r.exited || r.exit_code != 0) throw std::runtime_error("single update of " + name + " failed: " + r.err);
    return t;
}

// A number or a text of a report's object; -1 or empty when it is not there.
inline double Number(json_object* o, const char* key) {
    json_object* v = nullptr;
    if (!json_object_object_get_ex(o, key, &v) || v == nullptr) return -1;
    return json_object_get_double(v);
}

inline std::string Text(json_object* o, const char* key) {
    json_object* v = nullptr;
    if (!json_object_object_get_ex(o, key, &v) || v == nullptr) return {};
    return json_object_get_string(v);
}

// MemAvailable of /proc/meminfo, in MiB.
inline double AvailableMiB() {
    std::ifstream in("/proc/meminfo");
    std::string key, unit;
    double kib = 0;
    while (in >> key >> kib >> unit)
        if (key == "MemAvailable:") return kib / 1024;
    return 0;
}

inline double CpuSeconds(const struct rusage& r) {
    return r.ru_utime.tv_sec + r.ru_utime.tv_usec / 1e6 + r.ru_stime.tv_sec + r.ru_stime.tv_usec / 1e6;
}

inline double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace fleet_bench
