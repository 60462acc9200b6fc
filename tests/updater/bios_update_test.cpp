// The BIOS update behind -b: prerequisites, "/dev/mem", the module, the ESP
// mount under the boot lock and the flash tool's exit codes. The tool, insmod
// and rmmod are fakes; the ESP is the first boot partition (ext2).
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "olibc_error.h"
#include "orva_boot.h"
#include "sandbox/appliance.h"
#include "support/boot_state.h"

namespace {

using orva::test::SemValue;

using Argv = std::vector<std::string>;
using Calls = std::vector<Argv>;

// The patch directory handed to the updater with -b. The flash command names the tool as
// "./H2OFFT-Lx64", so the tool is copied here and the direct call further down changes into this
// directory first.
constexpr const char* kPatch = "/tmp/patch";
constexpr const char* kTool = "/tmp/patch/H2OFFT-Lx64";
// MakeFlashable copies the logging fake from this path into the patch directory, and its calls are
// read back under this path, so ToolCalls(kToolCalls) counts flashes. A script written over kTool
// logs nothing.
constexpr const char* kToolCalls = "/usr/lib/orva-sandbox/flash/H2OFFT-Lx64";  // the fake's log
constexpr const char* kModule = "/lib/modules/phy_alloc_0815_x64.ko";
// Prefix of the failure record, which ends in " failed! " and the tool's exit code. The same words
// are the argv that each logged flash call must show.
constexpr const char* kFlashCommand = "./H2OFFT-Lx64 bios.ROM -BIOS -ALL -N";


// Keeps only error-severity records from the named source file, in log order, so the exact list
// comparisons ignore other severities and other files.
std::vector<std::string> Messages(sandbox::Appliance& a, const std::string& file) {
    std::vector<std::string> out;
    for (auto& r : a.Syslog())
        if (r.file == file && r.severity == LOG_ERR) out.push_back(r.message);
    return out;
}

// An appliance with boot partitions and a patch that can be flashed.
void MakeFlashable(sandbox::Appliance& a) {
    // The boot partitions supply the first partition, which the update mounts at /boot/efi. The
    // "ESP not mountable" case replaces /dev/orvaboot1 so that this mount fails.
    a.AddBootPartitions(8);
    a.MakeDir(kPatch);
    a.WriteFile("/tmp/patch/bios.ROM", std::string(4096, 'B'));
    a.WriteFile("/tmp/patch/platform.ini", "[Platform]\n");
    sandbox::Result r = a.Run({"/bin/cp", kToolCalls, kTool});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    a.MakeDir("/lib/modules");
    // Only the file's presence matters: removing it gives the missing-file record, and insmod is
    // called with this path.
    a.WriteFile(kModule, "module");
}

TEST(BiosUpdate, RunModeBOnEveryPath) {
    // Each case starts from a fresh flashable appliance. The tool exiting 4 still ends with exit 0
    // and no record, while exit 1 gives 21. A script that kills itself reports 137, which is 128
    // plus signal 9, and logs no flash call because it replaced the logging fake.
    struct Case {
        const char* name;
        std::function<void(sandbox::Appliance&)> setup;
        int exitCode;
        std::vector<std::string> records;  // of orva_bios_update.cpp
        bool devMem;                       // "/dev/mem" exists afterwards
        const char* flagWrites;            // the ESP mount's lock
        size_t insmods;
        size_t flashes;  // calls of the fake tool
    } cases[] = {
        {"flashed", [](sandbox::Appliance&) {}, 0, {}, true, "10", 1, 1},
        {"existing /dev/mem",
         [](sandbox::Appliance& a) { a.MakeNode("/dev/mem", S_IFCHR | 0640, makedev(1, 1)); }, 0,
         {}, true, "10", 1, 1},
        {"tool exits 4", [](sandbox::Appliance& a) { a.SetTool(kToolCalls, 4); }, 0, {}, true,
         "10", 1, 1},
        {"tool exits 1", [](sandbox::Appliance& a) { a.SetTool(kToolCalls, 1); }, 21,
         {std::string(kFlashCommand) + " failed! 1"}, true, "10", 1, 1},
        {"tool killed",
         [](sandbox::Appliance& a) { a.WriteFile(kTool, "#!/bin/sh\nkill -9 $$\n", 0755); }, 21,
         {std::string(kFlashCommand) + " failed! 137"}, true, "10", 1, 0},
        {"no image", [](sandbox::Appliance& a) { a.Unlink("/tmp/patch/bios.ROM"); }, 0,
         {"No image provided, skip BIOS updating. System updating sequence continue...\n"}, false,
         "", 0, 0},
        {"no platform.ini", [](sandbox::Appliance& a) { a.Unlink("/tmp/patch/platform.ini"); }, 21,
         {"Bios upgrade needed file not exist, skip BIOS updating"}, false, "", 0, 0},
        {"no tool", [](sandbox::Appliance& a) { a.Unlink(kTool); }, 21,
         {"Bios upgrade needed file not exist, skip BIOS updating"}, false, "", 0, 0},
        {"no module", [](sandbox::Appliance& a) { a.Unlink(kModule); }, 21,
         {"Bios upgrade needed file not exist, skip BIOS updating"}, false, "", 0, 0},
        {"no hardware version",
         [](sandbox::Appliance& a) { a.RemoveKernelEntry("orva_hw_version"); }, 21,
         {"Failed to get model"}, false, "", 0, 0},
        // Left loaded by a run that died before it unloaded it.
        {"module left loaded",
         [](sandbox::Appliance& a) { ASSERT_EQ(a.Run({"/sbin/insmod", kModule}).exit_code, 0); }, 0, {},
         true, "10", 2, 1},
        {"insmod fails", [](sandbox::Appliance& a) { a.SetTool("/sbin/insmod", 1); }, 21,
         {"insert module failed!"}, true, "", 1, 0},
        {"ESP not mountable",
         [](sandbox::Appliance& a) { a.AddBlockDevice("/dev/orvaboot1", 4, ""); }, 21,
         {"fail to mount ESP"}, true, "10", 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sandbox::Appliance a;
        MakeFlashable(a);
        c.setup(a);

        // Runs the real updater binary from the host inside the appliance, in BIOS mode, on the
        // patch directory.
        sandbox::Result r = a.Run({a.HostProgram(UPDATER_BINARY), "-b", kPatch});
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.exit_code, c.exitCode) << r.out << r.err;
        EXPECT_EQ(Messages(a, "orva_bios_update.cpp"), c.records);
        std::vector<std::string> entry = Messages(a, "updater.cpp");
        // The entry point adds its own "fail to upgrade BIOS" record exactly when the run exits
        // with 21.
        EXPECT_EQ(std::count(entry.begin(), entry.end(), "fail to upgrade BIOS"),
                  c.exitCode == 21 ? 1 : 0);

        // Calls(n, argv) is n copies of one argv. "module left loaded" expects 2 insmods because
        // its setup's own insmod is logged as well.
        EXPECT_EQ(a.ToolCalls("/sbin/insmod"), Calls(c.insmods, Argv{"/sbin/insmod", kModule}));
        EXPECT_EQ(a.ToolCalls(kToolCalls),
                  Calls(c.flashes, Argv{"./H2OFFT-Lx64", "bios.ROM", "-BIOS", "-ALL", "-N"}));
        // Unloaded on every path, loaded or not; before it is loaded as well.
        EXPECT_EQ(a.ToolCalls("/sbin/rmmod"), Calls(c.devMem ? 2 : 1, Argv{"/sbin/rmmod", "phy_alloc"}));
        EXPECT_FALSE(a.Exists("/run/orva-sandbox/modules/phy_alloc_0815_x64"));

        // Where the run got that far, /dev/mem is character node 1:1 with mode 640. A node made
        // beforehand with 0640 must come through unchanged.
        if (c.devMem)
            EXPECT_EQ(a.Run({"/usr/bin/stat", "-c", "%F %t:%T %a", "/dev/mem"}).out,
                      "character special file 1:1 640\n");
        else
            EXPECT_FALSE(a.Exists("/dev/mem"));

        // The ESP is never left mounted nor the lock taken.
        EXPECT_EQ(a.InstallFlagWrites(), c.flagWrites);
        // grep -c prints 0 when no /proc/mounts line names /boot/efi.
        EXPECT_EQ(a.Run({"/bin/grep", "-c", " /boot/efi ", "/proc/mounts"}).out, "0\n");
        // Call's result comes back as an exit status, so only the low byte is compared. It is 1
        // when the run took the lock around the ESP mount and gave it back, and 0xFF when it never
        // got that far.
        EXPECT_EQ(a.Call([] { return SemValue() & 0xFF; }),
                  *c.flagWrites ? 1 : 0xFF);
        EXPECT_FALSE(a.Exists("/tmp/update.progress"));
    }
}

// Calls the library directly so the error state can be read, which the updater's exit code does
// not show. The results 1, 2 and 3 tell which step went wrong.
TEST(BiosUpdate, FailedFlashRecordsTheExecErrorCode) {
    sandbox::Appliance a;
    MakeFlashable(a);
    a.SetTool(kToolCalls, 2);
    EXPECT_EQ(0, a.Call([] {
        if (::chdir(kPatch) != 0) return 1;
        if (ORVABiosUpdate() != -1) return 2;
        return OLIBCErrGet() == OLIBC_ERR_EXEC_FAILED ? 0 : 3;
    }));
    EXPECT_EQ(Messages(a, "orva_bios_update.cpp"),
              std::vector<std::string>{std::string(kFlashCommand) + " failed! 2"});
}

}  // namespace
