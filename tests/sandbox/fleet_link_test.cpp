// The links of fleet members: a rate limit slows ssh through the
// ProxyCommand, a cut stalls an established ssh connection that goes on when
// the link is back, a cut after a byte count comes near that count, timers
// bring the link back and are replaced or dropped, and nothing of it reaches
// the host's network; a command over ssh starts in the member's own root home.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sandbox/fleet.h"
#include "support/host_run.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using orva::test::HostOutput;
using orva::test::RunHost;

double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// What the host's network looks like: its qdiscs and its interfaces.
std::string HostNetwork() {
    return RunHost({"/sbin/tc", "qdisc", "show"}).out + RunHost({"/sbin/ip", "-o", "link", "show"}).out;
}

// An ssh session to a fleet member through the inventory's ProxyCommand,
// running command there, with its standard input and output at hand.
class Ssh {
public:
    Ssh(sandbox::Fleet& fleet, const std::string& name, const std::string& command) {
        const std::vector<std::string> argv = fleet.SshCommand(name, command);
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) < 0 || ::pipe2(out, O_CLOEXEC) < 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            std::vector<char*> cargv;
            for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
            cargv.push_back(nullptr);
            ::execv(cargv[0], cargv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        in_ = in[1];
        out_ = out[0];
    }
    ~Ssh() {
        CloseInput();
        if (out_ >= 0) ::close(out_);
        if (pid_ > 0 && !ended_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    void Send(const std::string& text) { ASSERT_EQ(::write(in_, text.data(), text.size()), ssize_t(text.size())); }
    void CloseInput() {
        if (in_ >= 0) ::close(in_);
        in_ = -1;
    }
    // Reads what arrives within seconds, until at least want bytes are in
    // (or the end); returns how many arrived.
    size_t Read(size_t want, double seconds) {
        const auto start = Clock::now();
        size_t got = 0;
        char buf[65536];
        while (got < want && !eof_) {
            const double left = seconds - Since(start);
            if (left <= 0) break;
            struct pollfd p = {out_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) continue;
            const ssize_t n = ::read(out_, buf, sizeof buf);
            if (n == 0) eof_ = true;
            if (n <= 0) continue;
            if (first_byte_ == Clock::time_point{}) first_byte_ = Clock::now();
            got += static_cast<size_t>(n);
            if (text_.size() < 4096) text_.append(buf, std::min<size_t>(static_cast<size_t>(n), 4096 - text_.size()));
        }
        return got;
    }
    // Reads until a line holding marker has arrived (within seconds).
    bool ReadUntil(const std::string& marker, double seconds) {
        const auto start = Clock::now();
        while (text_.find(marker) == std::string::npos && !eof_ && Since(start) < seconds)
            Read(1, seconds - Since(start));
        return text_.find(marker) != std::string::npos;
    }
    // Exit status of ssh (waits for it).
    int Wait() {
        ended_ = true;
        int status = 0;
        ::waitpid(pid_, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // True once ssh has ended within seconds.
    bool EndsWithin(double seconds) {
        const auto start = Clock::now();
        while (Since(start) < seconds) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return ended_ = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    Clock::time_point first_byte() const { return first_byte_; }
    const std::string& text() const { return text_; }  // the first 4 KiB

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    bool eof_ = false, ended_ = false;
    Clock::time_point first_byte_{};
    std::string text_;
};

sandbox::FleetOptions Options(const std::string& dir, std::vector<sandbox::FleetMember> members) {
    sandbox::FleetOptions o;
    o.dir = dir;
    o.members = std::move(members);
    o.boot_mb = 8;
    o.volume_mb = 16;
    return o;
}

sandbox::FleetMember Member(const std::string& name, const std::string& rate = {}) {
    sandbox::FleetMember m;
    m.name = name;
    m.rate = rate;
    return m;
}

bool WaitLink(sandbox::Fleet& fleet, const std::string& name, bool down, double seconds) {
    const auto start = Clock::now();
    while (fleet.LinkDown(name) != down && Since(start) < seconds)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return fleet.LinkDown(name) == down;
}

// The processes named gxm-link in a member (its link timers).
int Timers(sandbox::Fleet& fleet, const std::string& name) {
    // Not one that was killed and is not reaped yet.
    sandbox::Result r =
        fleet.appliance(fleet.Index(name)).Run({"pgrep", "-c", "-x", "-r", "R,S,D,T,t,I", "gxm-link"});
    return std::atoi(r.out.c_str());
}

constexpr size_t kMiB = 1 << 20;

TEST(FleetLink, RateSlowsSshThroughTheProxyInBothDirectionsAndTheHostIsUntouched) {
    orva::test::TempDir dir;
    const std::string hostBefore = HostNetwork();
    {
        sandbox::Fleet fleet(Options(dir / "fleet", {Member("fast"), Member("slow", "2mbit")}));
        sandbox::Result q = fleet.appliance(1).Run({"tc", "qdisc", "show", "dev", "lo"});
        EXPECT_NE(q.out.find("tbf"), std::string::npos) << q.out;
        EXPECT_NE(q.out.find("rate 2Mbit"), std::string::npos) << q.out;

        // 1 MiB from the member: at 2 mbit (250 kB/s on the wire) it takes
        // about 4.4 s from its first byte; at least 2 s shows the limit.
        double seconds[2];
        for (size_t i = 0; i < 2; ++i) {
            Ssh ssh(fleet, fleet.member(i).name, "head -c 1048576 /dev/zero");
            ASSERT_EQ(ssh.Read(kMiB, 120), kMiB) << fleet.member(i).name;
            seconds[i] = Since(ssh.first_byte());
            EXPECT_EQ(ssh.Wait(), 0);
        }
        RecordProperty("download_fast_s", std::to_string(seconds[0]));
        RecordProperty("download_2mbit_s", std::to_string(seconds[1]));
        EXPECT_GE(seconds[1], 2.0) << "1 MiB at 2mbit; the unshaped member took " << seconds[0] << " s";

        // 1 MiB to the member, from when it is ready to take it until it
        // says it has it all.
        Ssh up(fleet, "slow", "echo ready; head -c 1048576 > /dev/null; echo done");
        ASSERT_TRUE(up.ReadUntil("ready\n", 60)) << up.text();
        const auto sent = Clock::now();
        up.Send(std::string(kMiB, 'u'));
        ASSERT_TRUE(up.ReadUntil("done\n", 120)) << up.text();
        const double upload = Since(sent);
        EXPECT_EQ(up.Wait(), 0);
        RecordProperty("upload_2mbit_s", std::to_string(upload));
        EXPECT_GE(upload, 2.0);

        // A cut changes nothing outside either.
        fleet.CutLink("slow", 0);
        EXPECT_EQ(HostNetwork(), hostBefore);
    }
    EXPECT_EQ(HostNetwork(), hostBefore);
}

TEST(FleetLink, CutStallsAnEstablishedConnectionThatGoesOnWhenTheLinkIsBack) {
    orva::test::TempDir dir;
    sandbox::Fleet fleet(Options(dir / "fleet", {Member("gxm1")}));
    Ssh ssh(fleet, "gxm1", "echo before; read x; echo after-$x");
    ASSERT_TRUE(ssh.ReadUntil("before\n", 60)) << ssh.text();
    EXPECT_FALSE(fleet.LinkDown("gxm1"));

    constexpr int kCut = 6;
    const auto cut = Clock::now();
    fleet.CutLink("gxm1", kCut);
    EXPECT_TRUE(fleet.LinkDown("gxm1"));
    ssh.Send("1\n");
    // Nothing gets through while the link is down, and the connection is
    // not reset.
    EXPECT_EQ(ssh.Read(1, 3), 0u) << ssh.text();
    // A new connection does not get through either.
    {
        HostOutput fresh = RunHost({"/usr/bin/timeout", "2", "/usr/bin/nsenter",
                                    "--net=/proc/" + std::to_string(fleet.appliance(0).InitPid()) + "/ns/net",
                                    "/usr/bin/socat", "-u", "TCP:127.0.0.1:22,connect-timeout=1", "STDOUT"});
        EXPECT_NE(fresh.status, 0) << fresh.out;
        EXPECT_EQ(fresh.out.find("SSH-"), std::string::npos) << fresh.out;
    }
    EXPECT_TRUE(fleet.LinkDown("gxm1"));

    // The link comes back by itself and the same connection goes on.
    ASSERT_TRUE(ssh.ReadUntil("after-1\n", 60)) << ssh.text();
    const double stalled = Since(cut);
    RecordProperty("stalled_s", std::to_string(stalled));
    EXPECT_GE(stalled, kCut - 0.5);
    EXPECT_FALSE(fleet.LinkDown("gxm1"));
    EXPECT_EQ(ssh.Wait(), 0) << ssh.text();
    EXPECT_EQ(Timers(fleet, "gxm1"), 0);
}

TEST(FleetLink, CutAfterBytesComesNearTheCountAndHoldsUntilLinkUp) {
    orva::test::TempDir dir;
    sandbox::Fleet fleet(Options(dir / "fleet", {Member("gxm1", "2mbit")}));
    Ssh ssh(fleet, "gxm1", "echo ready; read x; head -c 1048576 /dev/zero");
    ASSERT_TRUE(ssh.ReadUntil("ready\n", 60)) << ssh.text();

    constexpr uint64_t kBytes = 300000;
    const uint64_t start = fleet.LinkBytes("gxm1");
    fleet.CutLinkAfterBytes("gxm1", kBytes, 0);
    EXPECT_FALSE(fleet.LinkDown("gxm1"));
    EXPECT_EQ(Timers(fleet, "gxm1"), 1);
    ssh.Send("go\n");
    size_t got = ssh.Read(kMiB, 0.5);
    ASSERT_TRUE(WaitLink(fleet, "gxm1", true, 30)) << fleet.LinkBytes("gxm1") - start << " bytes";
    const uint64_t passed = fleet.LinkBytes("gxm1") - start;
    RecordProperty("passed_bytes", std::to_string(passed));
    // Polled every millisecond at 250 bytes per millisecond: a few frames
    // more, some more when the poller is kept waiting on a busy machine.
    EXPECT_GE(passed, kBytes);
    EXPECT_LE(passed, kBytes + 65536);

    // It stays down (no time given): the transfer stalls...
    got += ssh.Read(kMiB, 1);
    const size_t atCut = got + ssh.Read(kMiB, 2);
    EXPECT_EQ(atCut, got) << "bytes arrived while the link was down";
    EXPECT_TRUE(fleet.LinkDown("gxm1"));
    EXPECT_LT(atCut, kMiB);
    // ...and completes once the link is up.
    fleet.LinkUp("gxm1");
    EXPECT_FALSE(fleet.LinkDown("gxm1"));
    EXPECT_EQ(atCut + ssh.Read(kMiB - atCut + 1, 90), kMiB);
    EXPECT_EQ(ssh.Wait(), 0);
}

TEST(FleetLink, TimersBringTheLinkBackAndAreReplacedOrDropped) {
    orva::test::TempDir dir;
    sandbox::Fleet fleet(Options(dir / "fleet", {Member("gxm1"), Member("gxm2")}));

    // A later cut replaces a longer one: the link is back after 1 s, not 60.
    fleet.CutLink("gxm1", 60);
    fleet.CutLink("gxm1", 1);
    EXPECT_TRUE(fleet.LinkDown("gxm1"));
    EXPECT_EQ(Timers(fleet, "gxm1"), 1);
    EXPECT_TRUE(WaitLink(fleet, "gxm1", false, 15));
    EXPECT_FALSE(fleet.LinkDown("gxm2")) << "a cut of one member leaves the others";

    // LinkUp ends a cut without a time, and drops a pending cut after bytes.
    fleet.CutLink("gxm2", 0);
    EXPECT_TRUE(fleet.LinkDown("gxm2"));
    EXPECT_EQ(Timers(fleet, "gxm2"), 0);
    fleet.LinkUp("gxm2");
    EXPECT_FALSE(fleet.LinkDown("gxm2"));
    fleet.CutLinkAfterBytes("gxm2", 1000, 5);
    fleet.LinkUp("gxm2");
    EXPECT_EQ(Timers(fleet, "gxm2"), 0);
    Ssh ssh(fleet, "gxm2", "head -c 100000 /dev/zero");
    EXPECT_EQ(ssh.Read(100000, 60), 100000u);
    EXPECT_FALSE(fleet.LinkDown("gxm2"));

    EXPECT_THROW(fleet.CutLink("gxm3", 1), std::runtime_error);
    EXPECT_THROW(fleet.CutLink("gxm1", -1), std::runtime_error);
    EXPECT_THROW(fleet.CutLinkAfterBytes("gxm1", 0, 1), std::runtime_error);
}

TEST(FleetLink, ConnectionsEndWithTheFleetAlsoBehindACutAndTheKeysGo) {
    orva::test::TempDir dir;
    auto fleet = std::make_unique<sandbox::Fleet>(Options(dir / "fleet", {Member("gxm1"), Member("gxm2", "1mbit")}));
    std::vector<std::unique_ptr<Ssh>> sessions;
    for (const char* name : {"gxm1", "gxm2"}) {
        sessions.push_back(std::make_unique<Ssh>(*fleet, name, "echo ready; exec sleep 600"));
        ASSERT_TRUE(sessions.back()->ReadUntil("ready\n", 60)) << name;
        fleet->CutLink(name, 0);
    }
    const std::vector<std::string> keys = {fleet->ClientKey(), fleet->dir() + "/gxm1/ssh_host_ed25519_key",
                                           fleet->dir() + "/gxm2/ssh_host_ed25519_key"};
    for (const std::string& key : keys) EXPECT_TRUE(orva::test::PathExists(key)) << key;
    fleet.reset();
    // Their sshd ended, and the ProxyCommand learnt it over the link.
    for (auto& ssh : sessions) EXPECT_TRUE(ssh->EndsWithin(30));
    for (const std::string& key : keys) {
        EXPECT_FALSE(orva::test::PathExists(key)) << key;
        EXPECT_FALSE(orva::test::PathExists(key + ".pub")) << key;
    }
}

// A command over ssh starts from the member's own root home: none of the
// controller machine's shell start-up files (which bash runs for ssh
// commands) is there.
TEST(FleetLink, CommandsOverSshStartInTheMembersOwnEmptyRootHome) {
    orva::test::TempDir dir;
    sandbox::Fleet fleet(Options(dir / "fleet", {Member("gxm1")}));
    Ssh ssh(fleet, "gxm1", "echo \"home=$HOME\"; ls -A /root; stat -c '%u %a' /root; echo end");
    ASSERT_TRUE(ssh.ReadUntil("end\n", 60)) << ssh.text();
    EXPECT_NE(ssh.text().find("home=/root\n0 700\nend\n"), std::string::npos) << ssh.text();
}

TEST(FleetLink, RatesThatTcWouldNotTakeAreRefusedBeforeAnythingStarts) {
    orva::test::TempDir dir;
    for (const char* rate : {"2mbit", "512kbit", "1MBps", "100KiBps", "1.5mbit", "64bit", "8tbit", "2000000"})
        EXPECT_TRUE(sandbox::IsLinkRate(rate)) << rate;
    for (const char* rate : {"fast", "2 mbit", "2mbits", "-2mbit", "0kbit", "mbit", "2mbit;reboot", "1e30bit", "63bit",
                             "nan", "inf"}) {
        EXPECT_FALSE(sandbox::IsLinkRate(rate)) << rate;
        EXPECT_THROW(sandbox::Fleet(Options(dir / "fleet", {Member("gxm1", rate)})), std::runtime_error) << rate;
        EXPECT_FALSE(orva::test::PathExists(dir / "fleet/id_ed25519")) << rate;
    }
}

}  // namespace
