// The appliance itself: namespaces, root, /dev, processes and files.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include <gtest/gtest.h>

#include "sandbox/appliance.h"

namespace {

using sandbox::Appliance;

// The first output line is the shell's PID; the other three come from the hostname, /initrd and
// /proc checks in the order the script echoes them.
TEST(Appliance, RunsInItsOwnNamespacesOverTheHostRoot) {
    Appliance a;
    sandbox::Result r = a.Run({"/bin/sh", "-c", "echo $$; hostname; test -d /initrd && echo initrd; "
                                                "grep -c . /proc/mounts >/dev/null && echo proc"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The substring after the first newline drops the PID line, so only those three lines are
    // compared exactly.
    EXPECT_EQ(r.out.substr(r.out.find('\n') + 1), "orva-appliance\ninitrd\nproc\n");
    // std::stoi reads just the leading digits, so the lines after the PID do not disturb the
    // parse.
    int pid = std::stoi(r.out);
    EXPECT_GT(pid, 1);  // its own PID namespace: small numbers, init is 1
    EXPECT_LT(pid, 1000);
    // The appliance's root is the host's: the host's tools run in it.
    EXPECT_EQ(a.Run({"/usr/bin/xz", "--version"}).exit_code, 0);
}

TEST(Appliance, WritesStayInTheAppliance) {
    const char* probe = "/etc/orva-sandbox-probe";
    // If the host already had this file, its absence after the appliances are gone would prove
    // nothing, so the test stops here.
    ASSERT_NE(::access(probe, F_OK), 0);
    {
        Appliance a;
        // The `;` after the rm lets the chain go on whether or not it fails. The cat runs only if
        // mkdir and touch succeed, so "x" in the output also shows that /tmp and /var/log are
        // writable.
        sandbox::Result r = a.Run({"/bin/sh", "-c", "echo x > /etc/orva-sandbox-probe && rm /bin/true.x 2>/dev/null;"
                                                    "mkdir -p /tmp/t && touch /var/log/l && cat /etc/orva-sandbox-probe"});
        EXPECT_EQ(r.out, "x\n") << r.err;
        EXPECT_TRUE(a.Exists(probe));
        Appliance b;  // a second appliance does not see the first one's files
        EXPECT_FALSE(b.Exists(probe));
    }
    // Both appliances are destroyed at the closing brace, and the host's /etc still lacks the
    // probe.
    EXPECT_NE(::access(probe, F_OK), 0);
}

TEST(Appliance, NetworkInstallationHasNoInitrd) {
    sandbox::Options o;
    o.network_install = true;
    Appliance a(o);
    EXPECT_FALSE(a.Exists("/initrd"));
    // The absence is checked both from the harness side and from a process inside, where test -e
    // must exit non-zero.
    EXPECT_NE(a.Run({"/usr/bin/test", "-e", "/initrd"}).exit_code, 0);
}

TEST(Appliance, DevHasTheUsualNodes) {
    Appliance a;
    sandbox::Result r = a.Run({"/bin/sh", "-c",
                               "for d in null zero full random urandom tty; do test -c /dev/$d || echo no $d; done;"
                               "test -d /dev/shm || echo no shm; head -c 4 /dev/zero | od -An -tx1;"
                               "echo hi > /dev/null || echo null broken"});
    // Any missing node or failed write would add a "no ..." or "null broken" line, so this exact
    // output means every check passed.
    EXPECT_EQ(r.out, " 00 00 00 00\n") << r.err;
}

TEST(Appliance, LoopbackIsUp) {
    Appliance a;
    // The lambda's return value becomes Call's result: 2 when bind or listen fails, 3 when connect
    // fails. The zeroed port lets the kernel choose one, which getsockname reads back so connect
    // reaches the listener.
    int rc = a.Call([] {
        int l = ::socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || ::listen(l, 1) < 0) return 2;
        socklen_t len = sizeof addr;
        ::getsockname(l, reinterpret_cast<sockaddr*>(&addr), &len);
        int c = ::socket(AF_INET, SOCK_STREAM, 0);
        return ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : 3;
    });
    EXPECT_EQ(rc, 0);
}

TEST(Appliance, RunReportsOutputStatusAndSignals) {
    Appliance a;
    // A case killed by a signal expects exited false, exit_code -1 and the signal number.
    struct Case {
        std::vector<std::string> argv;
        sandbox::RunOptions opts;
        bool exited;
        int code;
        int sig;
        std::string out, err;
    };
    sandbox::RunOptions in;
    in.stdin_text = "fed text";
    sandbox::RunOptions cwd;
    cwd.cwd = "/etc";
    sandbox::RunOptions env;
    env.env = {"ORVA_X=42"};
    std::vector<Case> cases = {
        {{"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}, {}, true, 3, 0, "out\n", "err\n"},
        {{"/bin/cat"}, in, true, 0, 0, "fed text", ""},
        {{"pwd"}, cwd, true, 0, 0, "/etc\n", ""},
        {{"/bin/sh", "-c", "echo $ORVA_X"}, env, true, 0, 0, "42\n", ""},
        {{"/bin/sh", "-c", "kill -TERM $$"}, {}, false, -1, SIGTERM, "", ""},
        {{"/no/such/program"}, {}, true, 127, 0, "", "sandbox: exec /no/such/program: No such file or directory\n"},
    };
    // SCOPED_TRACE names the last argv element, so a failure shows which command it was.
    for (auto& c : cases) {
        sandbox::Result r = a.Run(c.argv, c.opts);
        SCOPED_TRACE(c.argv.back());
        EXPECT_EQ(r.exited, c.exited);
        EXPECT_EQ(r.exit_code, c.code);
        EXPECT_EQ(r.signal, c.sig);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST(Appliance, RunTimeoutKillsTheCommandAndItsChildren) {
    Appliance a;
    sandbox::RunOptions o;
    o.timeout = std::chrono::milliseconds(300);
    auto start = std::chrono::steady_clock::now();
    // The background sleep is the shell's child. Finishing well under 10 seconds shows the
    // 30-second sleeps were not awaited.
    sandbox::Result r = a.Run({"/bin/sh", "-c", "sleep 30 & sleep 30"}, o);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // `|| true` hides pgrep's non-zero exit on no match; empty output means no sleep survived
    // inside the appliance.
    EXPECT_EQ(a.Run({"/bin/sh", "-c", "pgrep -x sleep || true"}).out, "");
}

TEST(Appliance, CallRunsInsideAndReportsExitOrSignal) {
    Appliance a;
    a.WriteFile("/etc/marker", "m");
    // Returns 7 only if the file from WriteFile is visible to the lambda and the lambda is not PID
    // 1 of the namespace.
    EXPECT_EQ(a.Call([] { return ::access("/etc/marker", F_OK) == 0 && ::getpid() > 1 ? 7 : 1; }), 7);
    EXPECT_EQ(a.Call([] { return ::access("/etc/marker", F_OK) == 0 ? 1 : 0; }) , 1);
    // A lambda ended by a signal is reported as 128 plus the signal number.
    EXPECT_EQ(a.Call([]() -> int { ::raise(SIGTERM); return 0; }), 128 + SIGTERM);
}

TEST(Appliance, FilesAreReachedInsideTheApplianceRoot) {
    Appliance a;
    // Missing parent directories are created, and the 0600 mode is checked from inside through
    // stat's octal %a.
    a.WriteFile("/etc/deep/er/file", "content", 0600);
    EXPECT_EQ(a.ReadFile("/etc/deep/er/file"), "content");
    EXPECT_EQ(a.Run({"/usr/bin/stat", "-c", "%a", "/etc/deep/er/file"}).out, "600\n");
    a.AppendFile("/etc/deep/er/file", "+more");
    EXPECT_EQ(a.Run({"/bin/cat", "/etc/deep/er/file"}).out, "content+more");
    // An absolute link is resolved inside the appliance, never on the host.
    a.Symlink("/etc/deep", "/tmp/link");
    EXPECT_EQ(a.ReadFile("/tmp/link/er/file"), "content+more");
    a.Symlink("/etc/orva-host-escape", "/tmp/escape");
    a.WriteFile("/tmp/escape", "replaced");  // replaces the link itself
    // Neither the host nor the appliance gets the link's target, since the write did not follow
    // the link.
    EXPECT_EQ(::access("/etc/orva-host-escape", F_OK), -1);
    EXPECT_FALSE(a.Exists("/etc/orva-host-escape"));
    a.WriteKeyValues("/etc/kv", {{"a", "1"}, {"b", "x y"}});
    // Each pair becomes one key="value" line in the given order; the quotes keep the space in "x
    // y".
    EXPECT_EQ(a.ReadFile("/etc/kv"), "a=\"1\"\nb=\"x y\"\n");
    a.Remove("/etc/deep");
    EXPECT_FALSE(a.Exists("/etc/deep/er/file"));
    EXPECT_FALSE(a.Exists("/etc/deep"));
    a.MakeFifo("/tmp/fifo");
    EXPECT_EQ(a.Run({"/usr/bin/stat", "-c", "%F", "/tmp/fifo"}).out, "fifo\n");
    // A missing path throws std::runtime_error instead of returning empty text.
    EXPECT_THROW(a.ReadFile("/no/such"), std::runtime_error);
}

}  // namespace
