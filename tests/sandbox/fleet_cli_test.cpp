// appliance-sandbox --fleet: the fleet comes up with its controller files,
// ssh (through Ansible's ping) reaches the members in their own network
// namespaces and not the unreachable one, and an interrupt takes the fleet
// down: the members' first processes are gone. A member's link takes a rate
// from the command line, and cuts from its control file.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace {

using orva::test::PathExists;
using orva::test::ReadFile;

// Starts appliance-sandbox with the arguments, its output (both streams)
// in log; returns its pid.
pid_t StartCommand(const std::string& log, const std::vector<std::string>& args) {
    // execv wants char* const[]; the pointers into args stay valid because the exec happens before
    // this function returns.
    std::vector<char*> argv = {const_cast<char*>(APPLIANCE_SANDBOX_BINARY)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    // execv needs the list to end with a null pointer.
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The log is truncated, then standard error is made the same descriptor, so both streams
        // land in it in order.
        std::freopen(log.c_str(), "w", stdout);
        ::dup2(::fileno(stdout), 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    // -1 when fork fails.
    return pid;
}

// What a host command prints on its standard output.
std::string Output(const std::string& command) {
    std::string out;
    // If popen fails the result is empty; otherwise output is read until the command closes it.
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

TEST(FleetCli, MembersAnswerOverSshUntilInterrupted) {
    orva::test::TempDir dir;
    const std::string fleetDir = dir / "fleet";
    const std::string log = dir / "fleet.log";
    const pid_t pid = StartCommand(log, {"--fleet", "2", "--fleet-dir", fleetDir, "--inventory", dir / "copy.yml",
                                         "--member", "gxm2:unreachable", "--volume-mb", "200"});
    ASSERT_GE(pid, 0);
    // Start-up gets 120 s to print its press Ctrl-C line; the log is reread every 200 ms.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (ReadFile(log).find("press Ctrl-C") == std::string::npos && std::chrono::steady_clock::now() < end) {
        // A sandbox that exited early fails the test at once with its log, rather than waiting out
        // the deadline.
        if (::waitpid(pid, nullptr, WNOHANG) == pid) FAIL() << ReadFile(log);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const std::string shown = ReadFile(log);
    // Checked again because the loop also ends on the deadline.
    ASSERT_NE(shown.find("press Ctrl-C"), std::string::npos) << shown;
    EXPECT_NE(shown.find("gxm2     init pid"), std::string::npos) << shown;
    EXPECT_NE(shown.find("unreachable"), std::string::npos) << shown;
    for (const char* f : {"inventory.yml", "ansible.cfg", "known_hosts", "id_ed25519"})
        EXPECT_TRUE(PathExists(fleetDir + "/" + f)) << f;
    // --inventory writes a copy of the fleet's inventory to the given path.
    EXPECT_EQ(ReadFile(dir / "copy.yml"), ReadFile(fleetDir + "/inventory.yml"));

    // One ping each, with every controller file in the fleet's folder.
    const std::string out = dir / "ping.log";
    // env -i leaves ansible only PATH, LANG and the fleet's own HOME, config and ANSIBLE_HOME, so
    // nothing from the user running the test is read or written.
    const std::string cmd = "cd " + fleetDir + " && env -i PATH=/usr/bin:/bin LANG=C.UTF-8 HOME=" + fleetDir +
                            " ANSIBLE_CONFIG=" + fleetDir + "/ansible.cfg ANSIBLE_HOME=" + fleetDir +
                            "/ansible-home /usr/bin/ansible all -m ansible.builtin.ping > " + out + " 2>&1";
    const int rc = std::system(cmd.c_str());
    const std::string ping = ReadFile(out);
    // ansible exits non-zero when any host is unreachable.
    EXPECT_NE(rc, 0) << ping;  // gxm2 is unreachable
    EXPECT_NE(ping.find("gxm1 | SUCCESS"), std::string::npos) << ping;
    EXPECT_NE(ping.find("gxm2 | UNREACHABLE"), std::string::npos) << ping;

    // The init pids of the members, then the interrupt.
    std::vector<pid_t> inits;
    std::istringstream lines(shown);
    for (std::string line; std::getline(lines, line);) {
        const size_t at = line.find("init pid ");
        // 9 is the length of "init pid "; stoi stops at the first character that is not a digit.
        if (at != std::string::npos) inits.push_back(std::stoi(line.substr(at + 9)));
    }
    ASSERT_EQ(inits.size(), 2u) << shown;
    // Each /volume1 has the size asked for (its file system a little less).
    const std::string df = dir / "df.txt";
    // nsenter -m runs df in the first member's mount namespace, where its /volume1 is.
    std::system(("/usr/bin/nsenter -t " + std::to_string(inits[0]) + " -m /bin/df -B1M --output=size /volume1 > " +
                 df + " 2>&1").c_str());
    const std::string size = ReadFile(df);
    // The figure is on the line after the heading ("1M-blocks").
    const size_t line = size.find("1M-blocks\n");
    ASSERT_NE(line, std::string::npos) << size;
    const size_t digits = size.find_first_of("0123456789", line + 10);
    ASSERT_NE(digits, std::string::npos) << size;
    const int mb = std::stoi(size.substr(digits));
    // With --volume-mb 200, a size above 150 and at most 200 MiB is accepted.
    EXPECT_GT(mb, 150) << size;
    EXPECT_LE(mb, 200) << size;
    // SIGINT, as Ctrl-C would send; the sandbox must exit 0 after taking the fleet down.
    ASSERT_EQ(::kill(pid, SIGINT), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << ReadFile(log);
    // With its init gone, a member's /proc/<pid>/ns directory no longer exists.
    for (pid_t init : inits) EXPECT_FALSE(PathExists("/proc/" + std::to_string(init) + "/ns")) << init;
}

// Counts of text in the file.
size_t Count(const std::string& file, const std::string& text) {
    const std::string s = ReadFile(file);
    size_t n = 0;
    // The search resumes one character after each match, so overlapping matches are each counted.
    for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + 1)) ++n;
    return n;
}

// Waits until text has shown up times in the log of the running command.
bool WaitFor(const std::string& log, const std::string& text, size_t times, pid_t pid, int seconds = 60) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // The whole log is reread every 100 ms; the loop gives up early if the command has exited.
    while (Count(log, text) < times && std::chrono::steady_clock::now() < end) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Counted once more, so a match that lands at the deadline still counts.
    return Count(log, text) >= times;
}

void Write(const std::string& path, const std::string& text) {
    // trunc replaces whatever the control file held; the fleet empties the file once it has taken
    // a command.
    std::ofstream out(path, std::ios::trunc);
    out << text;
}

// The loopback of the member whose first process is init, as ip shows it.
std::string Loopback(pid_t init) {
    // nsenter --net enters only the member's network namespace through its init's /proc entry;
    // errors go into the result so failures show them.
    const std::string net = "/usr/bin/nsenter --net=/proc/" + std::to_string(init) + "/ns/net ";
    return Output(net + "/sbin/ip -o link show dev lo 2>&1; " + net + "/sbin/tc qdisc show dev lo 2>&1");
}

TEST(FleetCli, LinkRateFromTheCommandLineAndCutsFromTheControlFile) {
    orva::test::TempDir dir;
    const std::string fleetDir = dir / "fleet";
    const std::string log = dir / "fleet.log";
    // gxm2 gets a rate; gxm1's cut waits for a billion more bytes, more than this test moves, so
    // gxm1 stays up throughout.
    const pid_t pid = StartCommand(log, {"--fleet", "2", "--fleet-dir", fleetDir, "--member", "gxm2:rate=512kbit",
                                         "--member", "gxm1:cut-after=1000000000:7"});
    ASSERT_GE(pid, 0);
    ASSERT_TRUE(WaitFor(log, "press Ctrl-C", 1, pid, 120)) << ReadFile(log);
    const std::string shown = ReadFile(log);
    EXPECT_NE(shown.find("gxm2     init pid"), std::string::npos) << shown;
    EXPECT_NE(shown.find("link 512kbit"), std::string::npos) << shown;
    EXPECT_NE(shown.find("gxm1: link cut for 7 s after 1000000000 more bytes"), std::string::npos) << shown;
    std::vector<pid_t> inits;
    std::istringstream lines(shown);
    for (std::string line; std::getline(lines, line);) {
        const size_t at = line.find("init pid ");
        if (at != std::string::npos) inits.push_back(std::stoi(line.substr(at + 9)));
    }
    ASSERT_EQ(inits.size(), 2u) << shown;
    // inits follows the order of the init pid lines, gxm1 then gxm2; tc prints the rate as
    // 512Kbit.
    EXPECT_NE(Loopback(inits[1]).find("rate 512Kbit"), std::string::npos) << Loopback(inits[1]);
    // gxm1 was given no rate, so no tbf qdisc is on its loopback.
    EXPECT_EQ(Loopback(inits[0]).find("tbf"), std::string::npos) << Loopback(inits[0]);

    // Down until "up", then up; a cut with a time comes back by itself.
    const std::string control = fleetDir + "/gxm2/link";
    ASSERT_TRUE(PathExists(control));
    // cut 0 takes the link down with no time: it stays down until an up command.
    Write(control, "cut 0\n");
    ASSERT_TRUE(WaitFor(log, "gxm2: link down\n", 1, pid)) << ReadFile(log);
    EXPECT_EQ(ReadFile(control), "") << "the command is taken";
    // ip -o prints ,UP among the flags only while the link is up.
    EXPECT_EQ(Loopback(inits[1]).find(",UP"), std::string::npos) << Loopback(inits[1]);
    EXPECT_NE(Loopback(inits[0]).find(",UP"), std::string::npos) << "gxm1 is not cut";
    Write(control, "up\n");
    ASSERT_TRUE(WaitFor(log, "gxm2: link up\n", 1, pid)) << ReadFile(log);
    EXPECT_NE(Loopback(inits[1]).find(",UP"), std::string::npos) << Loopback(inits[1]);
    // cut 1 goes down and comes back by itself after 1 s, giving the second link up and link down
    // lines.
    Write(control, "cut 1\n");
    ASSERT_TRUE(WaitFor(log, "gxm2: link up\n", 2, pid)) << ReadFile(log);
    EXPECT_EQ(Count(log, "gxm2: link down\n"), 2u) << ReadFile(log);
    EXPECT_NE(ReadFile(log).find("gxm2: link cut for 1 s"), std::string::npos) << ReadFile(log);

    // Something else is refused and changes nothing.
    Write(control, "cut soon\n");
    ASSERT_TRUE(WaitFor(log, "not a command: cut soon", 1, pid)) << ReadFile(log);
    EXPECT_EQ(Count(log, "gxm2: link down\n"), 2u) << ReadFile(log);
    // The only gxm1 link line is the one printed at start-up, so its byte cut never fired.
    EXPECT_EQ(Count(log, "gxm1: link"), 1u) << ReadFile(log);

    ASSERT_EQ(::kill(pid, SIGINT), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << ReadFile(log);
}

// Loop devices whose backing file carries tag, as losetup lists them.
size_t LoopDevices(const std::string& tag) {
    // Both streams of losetup -a are read; each occurrence of the tag is counted.
    const std::string list = Output("/sbin/losetup -a 2>&1");
    size_t n = 0;
    for (size_t at = list.find(tag); at != std::string::npos; at = list.find(tag, at + 1)) ++n;
    return n;
}

TEST(FleetCli, FiftyMembersStartAnswerAndLeaveNothingBehind) {
    orva::test::TempDir dir;
    const std::string fleetDir = dir / "fleet";
    const std::string log = dir / "fleet.log";
    // Only the member count and folder are given, so every member uses the defaults.
    const pid_t pid = StartCommand(log, {"--fleet", "50", "--fleet-dir", fleetDir});
    ASSERT_GE(pid, 0);
    const auto start = std::chrono::steady_clock::now();
    // Fifty members get 280 s to start.
    ASSERT_TRUE(WaitFor(log, "press Ctrl-C", 1, pid, 280)) << ReadFile(log);
    // Start and teardown times are kept as test properties in the gtest report.
    RecordProperty("start_s", std::to_string(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()));
    std::vector<pid_t> inits;
    std::istringstream lines(ReadFile(log));
    for (std::string line; std::getline(lines, line);) {
        const size_t at = line.find("init pid ");
        if (at != std::string::npos) inits.push_back(std::stoi(line.substr(at + 9)));
    }
    ASSERT_EQ(inits.size(), 50u) << ReadFile(log);
    // Every member has its disks (two boot partitions, /volume1, the system
    // disk) and its sshd; the first and the last answer.
    const std::string tag = "orvasb" + std::to_string(pid) + "n";
    // Four loop devices per member: 50 × 4 = 200.
    EXPECT_EQ(LoopDevices(tag), 200u);
    for (pid_t init : {inits.front(), inits.back()}) {
        const std::string banner = dir / "banner.txt";
        // timeout bounds the whole probe at 20 s; socat -T 1 ends after one idle second, and the
        // first 8 bytes are the start of the version line sshd sends first.
        const std::string cmd = "/usr/bin/timeout 20 /usr/bin/nsenter --net=/proc/" + std::to_string(init) +
                                "/ns/net /usr/bin/socat -T 1 -u TCP:127.0.0.1:22 STDOUT 2>&1 | head -c 8 > " + banner;
        std::system(cmd.c_str());
        EXPECT_EQ(ReadFile(banner), "SSH-2.0-") << init;
    }

    const auto stop = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(pid, SIGINT), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    RecordProperty("teardown_s", std::to_string(std::chrono::duration<double>(std::chrono::steady_clock::now() - stop).count()));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << ReadFile(log);
    for (pid_t init : inits) EXPECT_FALSE(PathExists("/proc/" + std::to_string(init) + "/ns")) << init;
    // Teardown detaches the loop devices and deletes the client key and the host key of gxm50.
    EXPECT_EQ(LoopDevices(tag), 0u);
    EXPECT_FALSE(PathExists(fleetDir + "/id_ed25519"));
    EXPECT_FALSE(PathExists(fleetDir + "/gxm50/ssh_host_ed25519_key"));
}

// Member kinds from the command line, a reboot of a member that the fleet
// reports, and the options that cannot be refused before anything starts.
TEST(FleetCli, MemberKindsAndReboots) {
    // Each bad option is paired with the text the sandbox must print before exiting with status 2.
    struct Bad {
        std::vector<std::string> args;
        const char* said;
    } bad[] = {
        {{"--member", "gxm1:cluster-refuses=55"}, "cluster-refuses=CODE takes 56, 57 or 58"},
        {{"--member", "gxm1:cluster-refuses="}, "cluster-refuses=CODE takes 56, 57 or 58"},
        {{"--member", "gxm1:pair=gxm2:leader"}, "pair=PARTNER:active or :passive"},
        {{"--member", "gxm1:pair=gxm2"}, "pair=PARTNER:active or :passive"},
        {{"--member", "gxm1:pair=gxm7:active"}, "PARTNER is another member"},
        {{"--member", "gxm1:pair=gxm1:active"}, "PARTNER is another member"},
        {{"--member", "gxm1:bad-payloads"}, "--member: unknown: bad-payloads"},
        {{"--boot-delay", "-1"}, "--boot-delay: seconds from 0 to 600"},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.said);
        orva::test::TempDir dir;
        // A fresh folder per case, so one case cannot see another's files.
        std::vector<std::string> args = {"--fleet", "2", "--fleet-dir", dir / "fleet"};
        args.insert(args.end(), b.args.begin(), b.args.end());
        const pid_t pid = StartCommand(dir / "log", args);
        int status = 0;
        // A blocking wait: each case must end by itself, refused before the fleet starts.
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
        EXPECT_NE(ReadFile(dir / "log").find(b.said), std::string::npos) << ReadFile(dir / "log");
    }

    orva::test::TempDir dir;
    const std::string log = dir / "fleet.log";
    // gxm3 is named twice and gets both settings; gxm1's pair with gxm2 also makes gxm2 the
    // passive side.
    const pid_t pid = StartCommand(log, {"--fleet", "3", "--fleet-dir", dir / "fleet", "--boot-delay", "0.5",
                                         "--member", "gxm1:pair=gxm2:active", "--member", "gxm3:bad-payload",
                                         "--member", "gxm3:cluster-refuses=57"});
    ASSERT_GE(pid, 0);
    ASSERT_TRUE(WaitFor(log, "press Ctrl-C", 1, pid, 120)) << ReadFile(log);
    const std::string shown = ReadFile(log);
    // The boot-delay note spans two lines of the log, the second indented.
    for (const char* note : {"pair active with gxm2", "pair passive with gxm1", "cluster refuses (57) bad payload",
                             "sshd answers again\n              0.5 s later"})
        EXPECT_NE(shown.find(note), std::string::npos) << note << "\n" << shown;
    // gxm3 reboots from inside; the fleet says it went down and came back.
    std::vector<pid_t> inits;
    std::istringstream lines(shown);
    for (std::string line; std::getline(lines, line);) {
        const size_t at = line.find("init pid ");
        if (at != std::string::npos) inits.push_back(std::stoi(line.substr(at + 9)));
    }
    ASSERT_EQ(inits.size(), 3u) << shown;
    // nsenter -a enters all of gxm3's namespaces, so shutdown -r now reboots that member alone.
    const std::string reboot = "/usr/bin/nsenter -t " + std::to_string(inits[2]) + " -a /usr/sbin/shutdown -r now";
    EXPECT_EQ(std::system(reboot.c_str()), 0);
    EXPECT_TRUE(WaitFor(log, "gxm3: rebooting", 1, pid)) << ReadFile(log);
    // After the reboot the member reports boot 2.
    EXPECT_TRUE(WaitFor(log, "gxm3: up again (boot 2, boot id ", 1, pid)) << ReadFile(log);
    // A reboot of gxm3 leaves the other members running.
    EXPECT_EQ(ReadFile(log).find("gxm1: rebooting"), std::string::npos);
    ASSERT_EQ(::kill(pid, SIGINT), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
