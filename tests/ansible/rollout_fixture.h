// Rollout tests: a sandbox fleet, a patch folder built by the real mkpatch,
// and the real ansible-playbook running the collection gxm.appliance of this
// build against the fleet, with every controller file in the test's own
// temporary folder.
#pragma once

#include <fcntl.h>
#include <json-c/json.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sandbox/appliance.h"
#include "sandbox/fleet.h"
#include "support/temp_dir.h"

namespace rollout_test {

using orva::test::ReadFile;
using orva::test::TempDir;
using orva::test::WriteFile;

constexpr const char* kPlaybook = "/usr/bin/ansible-playbook";
constexpr const char* kVolume = "/volume1";

// The English text mkpatch writes for the precheck's refusal while system
// disaster recovery runs.
constexpr const char* kRefusalText = "System disaster recovery is running on this system. Stop it before you update.";

// One host's line of the rollout report.
struct HostReport {
    std::string result;  // ok, failed, unreachable, not_started
    std::string state;
    std::string version_before, version_after;
    std::string reason;
    bool changed = false;
    bool is_signed = false;
    int rc = -1000;  // -1000: none
    double duration = 0;
    double copy_seconds = -1;  // -1: no copy
    long long copy_bytes = -1;
};

struct Play {
    int exit_code = -1;
    std::string output;
    std::map<std::string, HostReport> hosts;
    bool have_report = false;
    std::string report_text;  // the JSON report as written
    double seconds = 0;
};

// Starts a host program in a process group of its own, with its output in
// a file; returns its pid (-1 when it could not be started).
inline pid_t SpawnLogged(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         const std::string& log, const std::string& cwd) {
    std::vector<char*> cargv, cenv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::setpgid(0, 0);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out < 0 || in < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
}

// Waits for a program SpawnLogged started; its exit code (128 + signal when
// killed), or -2 when it ran longer than the timeout (it is killed then).
inline int WaitLogged(pid_t pid, std::chrono::seconds timeout) {
    if (pid < 0) return -1;
    const auto end = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    for (;;) {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (std::chrono::steady_clock::now() > end) {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -2;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A host program with its output in a file; killed after the timeout.
inline int RunLogged(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     const std::string& log, const std::string& cwd, std::chrono::seconds timeout) {
    return WaitLogged(SpawnLogged(argv, env, log, cwd), timeout);
}

inline std::string JsonText(json_object* o, const char* key) {
    json_object* v = nullptr;
    if (!json_object_object_get_ex(o, key, &v) || v == nullptr) return {};
    return json_object_get_string(v);
}

inline std::map<std::string, HostReport> ParseReport(const std::string& text, bool* ok) {
    std::map<std::string, HostReport> hosts;
    *ok = false;
    json_object* root = json_tokener_parse(text.c_str());
    if (root == nullptr) return hosts;
    json_object* list = nullptr;
    if (json_object_object_get_ex(root, "hosts", &list) && json_object_is_type(list, json_type_array)) {
        *ok = true;
        for (size_t i = 0; i < json_object_array_length(list); ++i) {
            json_object* h = json_object_array_get_idx(list, i);
            HostReport r;
            r.result = JsonText(h, "result");
            r.state = JsonText(h, "state");
            r.version_before = JsonText(h, "version_before");
            r.version_after = JsonText(h, "version_after");
            r.reason = JsonText(h, "reason");
            json_object* v = nullptr;
            if (json_object_object_get_ex(h, "changed", &v)) r.changed = json_object_get_boolean(v);
            if (json_object_object_get_ex(h, "signed", &v)) r.is_signed = json_object_get_boolean(v);
            if (json_object_object_get_ex(h, "rc", &v) && v != nullptr) r.rc = json_object_get_int(v);
            if (json_object_object_get_ex(h, "duration", &v)) r.duration = json_object_get_double(v);
            if (json_object_object_get_ex(h, "copy_seconds", &v) && v != nullptr)
                r.copy_seconds = json_object_get_double(v);
            if (json_object_object_get_ex(h, "copy_bytes", &v) && v != nullptr) r.copy_bytes = json_object_get_int64(v);
            hosts[JsonText(h, "host")] = r;
        }
    }
    json_object_put(root);
    return hosts;
}

// The patch: boot images, a small payload, the updater of this build, and
// the precheck's texts.
struct PatchInputs {
    std::string unique = "orvanas_x86_64_gxm4";
    int buildnumber = 64571;
    std::string sign_key;  // a minisign secret key file: the patch is signed with it
    std::string payload_marker = "gxm 7.2.1-";  // the start of the payload's /etc/orva-release
};

class RolloutTest : public ::testing::Test {
protected:
    // A fleet of the given members (their folder is in the test's folder).
    void StartFleet(std::vector<sandbox::FleetMember> members) {
        sandbox::FleetOptions o;
        o.dir = dir_ / "fleet";
        o.members = std::move(members);
        fleet_ = std::make_unique<sandbox::Fleet>(o);
    }

    // Bytes of the files of a patch folder on the host.
    static long long PatchBytes(const std::string& patch) {
        long long total = 0;
        for (const auto& e : std::filesystem::recursive_directory_iterator(patch))
            if (e.is_regular_file()) total += static_cast<long long>(e.file_size());
        return total;
    }

    // Builds a patch folder with mkpatch; returns its host path.
    std::string BuildPatch(const std::string& name, const PatchInputs& in = {}) {
        const std::string work = dir_ / ("work-" + name);
        ::mkdir(work.c_str(), 0755);
        ::mkdir((work + "/images").c_str(), 0755);
        ::mkdir((work + "/rootfs").c_str(), 0755);
        ::mkdir((work + "/rootfs/etc").c_str(), 0755);
        EXPECT_TRUE(WriteFile(work + "/VERSION.in",
                              "unique=\"" + in.unique + "\"\nmajorversion=\"7\"\nminorversion=\"2\"\n"
                              "buildphase=\"3\"\nproductversion=\"7.2.1\"\nbuildnumber=\"" +
                                  std::to_string(in.buildnumber) + "\"\n"));
        EXPECT_TRUE(WriteFile(work + "/images/zImage", std::string(3000, 'Z') + "new kernel\n"));
        EXPECT_TRUE(WriteFile(work + "/images/rd.gz", std::string(5000, 'R') + "new ramdisk\n"));
        EXPECT_TRUE(WriteFile(work + "/images/grub_cksum.orva", "new grub checksums\n"));
        EXPECT_TRUE(WriteFile(work + "/rootfs/etc/orva-release",
                              in.payload_marker + std::to_string(in.buildnumber) + "\n"));
        const std::string out = work + "/upd@te";
        std::vector<std::string> argv = {MKPATCH_BINARY, "--version-file", work + "/VERSION.in", "--images",
                                         work + "/images", "--payload", work + "/rootfs", "--updater", UPDATER_BINARY,
                                         "--out", out};
        if (!in.sign_key.empty()) {
            argv.push_back("--sign");
            argv.push_back(in.sign_key);
        }
        const int rc = RunLogged(argv, {"PATH=/usr/bin:/bin"}, work + "/mkpatch.log", work, std::chrono::seconds(120));
        EXPECT_EQ(rc, 0) << ReadFile(work + "/mkpatch.log");
        return out;
    }

    // A key pair made by Debian's minisign, unencrypted: <dir>/<name>.pub and
    // <dir>/<name>.key; returns the public key's path.
    std::string MakeKey(const std::string& name) {
        const std::string base = dir_ / name;
        const int rc = RunLogged({"/usr/bin/minisign", "-G", "-W", "-p", base + ".pub", "-s", base + ".key"},
                                 {"PATH=/usr/bin:/bin", "HOME=" + dir_.path()}, base + ".log", dir_.path(),
                                 std::chrono::seconds(60));
        EXPECT_EQ(rc, 0) << ReadFile(base + ".log");
        return base + ".pub";
    }

    // A run of the rollout playbook that goes on in the background.
    struct RunningPlay {
        pid_t pid = -1;
        std::string report, log;
        std::chrono::steady_clock::time_point started;
    };

    // Starts the rollout playbook of the collection with the given extra
    // variables (JSON), and ansible-playbook's further arguments.
    RunningPlay StartRollout(const std::string& patch, const std::string& extra_json, bool check = false,
                             const std::vector<std::string>& more = {}) {
        RunningPlay r;
        r.report = dir_ / ("report" + std::to_string(++plays_) + ".json");
        r.log = dir_ / ("play" + std::to_string(plays_) + ".log");
        std::vector<std::string> env = fleet_->AnsibleEnvironment(GXM_COLLECTIONS_PATH);
        env.push_back("PATH=/usr/sbin:/usr/bin:/sbin:/bin");
        env.push_back("LANG=C.UTF-8");
        env.push_back("LC_ALL=C.UTF-8");
        env.push_back("ANSIBLE_NOCOLOR=1");
        env.push_back("ANSIBLE_FORCE_COLOR=0");
        env.push_back("GXM_ROLLOUT_REPORT=" + r.report);
        std::vector<std::string> argv = {kPlaybook, "gxm.appliance.rollout", "-e", "gxm_patch=" + patch};
        // Most tests roll unsigned patches out; one that checks the default
        // sets allow_unsigned_ to false.
        if (allow_unsigned_) {
            argv.push_back("-e");
            argv.push_back(R"({"gxm_allow_unsigned": true})");
        }
        argv.push_back("-e");
        argv.push_back(extra_json);
        if (check) argv.push_back("--check");
        argv.insert(argv.end(), more.begin(), more.end());
        r.started = std::chrono::steady_clock::now();
        r.pid = SpawnLogged(argv, env, r.log, fleet_->dir());
        return r;
    }

    // Waits for it (killed after the timeout) and reads its report.
    Play FinishRollout(RunningPlay& r, std::chrono::seconds timeout = std::chrono::seconds(280)) {
        Play p;
        p.exit_code = WaitLogged(r.pid, timeout);
        r.pid = -1;
        p.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - r.started).count();
        p.output = ReadFile(r.log);
        if (orva::test::PathExists(r.report)) {
            p.report_text = ReadFile(r.report);
            p.hosts = ParseReport(p.report_text, &p.have_report);
        }
        return p;
    }

    // Kills it and everything of its process group at once (SIGKILL), as a
    // controller that dies.
    void KillRollout(RunningPlay& r) {
        if (r.pid < 0) return;
        ::kill(-r.pid, SIGKILL);
        int status = 0;
        ::waitpid(r.pid, &status, 0);
        r.pid = -1;
    }

    // Runs the rollout playbook of the collection with the given extra
    // variables (JSON) and reads the report.
    Play Rollout(const std::string& patch, const std::string& extra_json, bool check = false,
                 const std::vector<std::string>& more = {}) {
        RunningPlay r = StartRollout(patch, extra_json, check, more);
        return FinishRollout(r);
    }

    sandbox::Appliance& A(const std::string& name) { return fleet_->appliance(fleet_->Index(name)); }

    // Files of the patch folder on the host.
    std::string PatchFile(const std::string& patch, const std::string& name) { return ReadFile(patch + "/" + name); }

    // The line of name in the patch's checksum file.
    std::string ChecksumLine(const std::string& patch, const std::string& name) {
        const std::string text = PatchFile(patch, "checksum.orva");
        size_t pos = 0;
        while (pos < text.size()) {
            size_t nl = text.find('\n', pos);
            if (nl == std::string::npos) nl = text.size();
            const std::string line = text.substr(pos, nl - pos);
            if (line.find(" " + name + " ") != std::string::npos) return line;
            pos = nl + 1;
        }
        return {};
    }

    // "crc size name" as the appliance's own cksum prints it in folder.
    static std::string Cksum(sandbox::Appliance& a, const std::string& folder, const std::string& name) {
        sandbox::Result r = a.Run({"/usr/bin/cksum", "-o", "3", name}, {.cwd = folder});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        std::string out = r.out;
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }

    // The appliance took the patch: the second boot partition holds its
    // images with their lines in its checksum file, each verified with the
    // appliance's cksum, and the volume holds the payload with a matching
    // record; the update finished ("R:0").
    void ExpectUpdated(const std::string& name, const std::string& patch) {
        SCOPED_TRACE("appliance " + name);
        sandbox::Appliance& a = A(name);
        const std::string partitionSums = a.ReadBootFile(2, "checksum.orva");
        const std::vector<std::string> images = {"zImage", "rd.gz", "grub_cksum.orva"};
        for (const auto& image : images) {
            EXPECT_EQ(a.ReadBootFile(2, image), PatchFile(patch, image)) << image;
            ASSERT_FALSE(ChecksumLine(patch, image).empty()) << image;
            EXPECT_NE(partitionSums.find(ChecksumLine(patch, image) + "\n"), std::string::npos)
                << image << " in " << partitionSums;
        }
        a.MakeDir("/run/check-boot");
        a.MountBoot(2, "/run/check-boot");
        for (const auto& image : images) {
            const std::string sum = Cksum(a, "/run/check-boot", image);
            EXPECT_EQ(ChecksumLine(patch, image).substr(0, sum.size() + 1), sum + " ") << image;
        }
        a.UnmountBoot("/run/check-boot");
        ASSERT_TRUE(a.Exists("/volume1/OrvaUpgrade.tar"));
        const std::string record = a.ReadFile("/volume1/checksum.orva");
        const std::string sum = Cksum(a, kVolume, "OrvaUpgrade.tar");
        EXPECT_EQ(record.substr(0, sum.size() + 1), sum + " ") << record;
        sandbox::Result tar = a.Run({"/bin/tar", "-xOf", "/volume1/OrvaUpgrade.tar", "./etc/orva-release"});
        EXPECT_EQ(tar.out, PatchReleaseText(patch)) << tar.err;
        // The patch folder on the volume is root's alone.
        sandbox::Result modes = a.Run({"/usr/bin/find", "/volume1/upd@te", "(", "!", "-user", "0", "-o", "-perm",
                                       "/7022", ")", "-printf", "%p %U %m\n"});
        EXPECT_EQ(modes.exit_code, 0) << modes.err;
        EXPECT_EQ(modes.out, "");
        EXPECT_EQ(a.ReadFile("/tmp/update.progress").substr(0, 4), "R:0:");
        EXPECT_FALSE(a.Exists("/volume1/orvab@ckup"));
        ExpectNoTemporaryFolder(a);
    }

    // The payload's release line the patch at path was built with.
    std::string PatchReleaseText(const std::string& patch) {
        const std::string work = patch.substr(0, patch.rfind('/'));
        return ReadFile(work + "/rootfs/etc/orva-release");
    }

    // Nothing of an update: the current images, nothing on the volume but
    // what a fresh volume holds, no progress record.
    void ExpectUntouched(const std::string& name) {
        SCOPED_TRACE("appliance " + name);
        sandbox::Appliance& a = A(name);
        std::vector<std::string> names;
        for (const auto& [image, content] : sandbox::kFleetCurrentImages) {
            names.push_back(image);
            EXPECT_EQ(a.ReadBootFile(2, image), content) << image;
        }
        EXPECT_EQ(a.ListBootFiles(2), names);
        if (a.Exists(kVolume)) {
            EXPECT_EQ(VolumeEntries(a), std::vector<std::string>{"lost+found"});
        }
        EXPECT_FALSE(a.Exists("/tmp/update.progress"));
        EXPECT_FALSE(a.Exists("/run/gxm-update/run.json"));  // no update was started
    }

    static std::vector<std::string> VolumeEntries(sandbox::Appliance& a) {
        sandbox::Result r = a.Run({"/bin/ls", "-A", kVolume});
        std::vector<std::string> out;
        size_t pos = 0;
        while (pos < r.out.size()) {
            size_t nl = r.out.find('\n', pos);
            if (nl == std::string::npos) nl = r.out.size();
            if (nl > pos) out.push_back(r.out.substr(pos, nl - pos));
            pos = nl + 1;
        }
        return out;
    }

    static void ExpectNoTemporaryFolder(sandbox::Appliance& a) {
        for (const auto& e : VolumeEntries(a)) EXPECT_NE(e.rfind(".upd@te", 0), 0u) << e;
    }

    TempDir dir_;
    std::unique_ptr<sandbox::Fleet> fleet_;
    int plays_ = 0;
    bool allow_unsigned_ = true;
};

// How often what stands in text.
inline size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
}

// The appliance's xz takes its time before it starts: an update stays in
// its payload staging for that long.
inline void SlowXz(sandbox::Appliance& a, int seconds) {
    a.MakeDir("/usr/lib/gxm-test");
    ASSERT_EQ(a.Run({"/bin/cp", "-p", "/usr/bin/xz", "/usr/lib/gxm-test/xz"}).exit_code, 0);
    a.InstallScript("/usr/bin/xz", "#!/bin/sh\nsleep " + std::to_string(seconds) + "\nexec /usr/lib/gxm-test/xz \"$@\"\n");
}

inline std::string Show(const Play& p) { return "exit " + std::to_string(p.exit_code) + "\n" + p.output; }

}  // namespace rollout_test
