// appliance-sandbox --fleet: the fleet comes up with its controller files,
// ssh (through Ansible's ping) reaches the members in their own network
// namespaces and not the unreachable one, and an interrupt takes the fleet
// down: the members' first processes are gone.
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

TEST(FleetCli, MembersAnswerOverSshUntilInterrupted) {
    orva::test::TempDir dir;
    const std::string fleetDir = dir / "fleet";
    const std::string log = dir / "fleet.log";
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::freopen(log.c_str(), "w", stdout);
        ::dup2(::fileno(stdout), 2);
        ::execl(APPLIANCE_SANDBOX_BINARY, APPLIANCE_SANDBOX_BINARY, "--fleet", "2", "--fleet-dir", fleetDir.c_str(),
                "--inventory", (dir / "copy.yml").c_str(), "--member", "gxm2:unreachable", nullptr);
        ::_exit(127);
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (ReadFile(log).find("press Ctrl-C") == std::string::npos && std::chrono::steady_clock::now() < end) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) FAIL() << ReadFile(log);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const std::string shown = ReadFile(log);
    ASSERT_NE(shown.find("press Ctrl-C"), std::string::npos) << shown;
    EXPECT_NE(shown.find("gxm2     init pid"), std::string::npos) << shown;
    EXPECT_NE(shown.find("unreachable"), std::string::npos) << shown;
    for (const char* f : {"inventory.yml", "ansible.cfg", "known_hosts", "id_ed25519"})
        EXPECT_TRUE(PathExists(fleetDir + "/" + f)) << f;
    EXPECT_EQ(ReadFile(dir / "copy.yml"), ReadFile(fleetDir + "/inventory.yml"));

    // One ping each, with every controller file in the fleet's folder.
    const std::string out = dir / "ping.log";
    const std::string cmd = "cd " + fleetDir + " && env -i PATH=/usr/bin:/bin LANG=C.UTF-8 HOME=" + fleetDir +
                            " ANSIBLE_CONFIG=" + fleetDir + "/ansible.cfg ANSIBLE_HOME=" + fleetDir +
                            "/ansible-home /usr/bin/ansible all -m ansible.builtin.ping > " + out + " 2>&1";
    const int rc = std::system(cmd.c_str());
    const std::string ping = ReadFile(out);
    EXPECT_NE(rc, 0) << ping;  // gxm2 is unreachable
    EXPECT_NE(ping.find("gxm1 | SUCCESS"), std::string::npos) << ping;
    EXPECT_NE(ping.find("gxm2 | UNREACHABLE"), std::string::npos) << ping;

    // The init pids of the members, then the interrupt.
    std::vector<pid_t> inits;
    std::istringstream lines(shown);
    for (std::string line; std::getline(lines, line);) {
        const size_t at = line.find("init pid ");
        if (at != std::string::npos) inits.push_back(std::stoi(line.substr(at + 9)));
    }
    ASSERT_EQ(inits.size(), 2u) << shown;
    ASSERT_EQ(::kill(pid, SIGINT), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << ReadFile(log);
    for (pid_t init : inits) EXPECT_FALSE(PathExists("/proc/" + std::to_string(init) + "/ns")) << init;
}

}  // namespace
