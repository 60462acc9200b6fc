// Installing the build: "cmake --install" into a staging folder (and CPack's
// Debian package). Both run on this side, into this test's private /tmp,
// where they see the build folder wherever the checkout is (an appliance
// has a /tmp of its own and would not see a checkout under /tmp); the
// staging folder is then copied into an appliance, where the installed
// programs run and the manual pages render without warnings and describe
// every option the programs offer.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "sandbox/appliance.h"
#include "support/temp_dir.h"

namespace {

constexpr const char* kStage = "/opt/stage";

struct Program {
    std::string path;  // installed, relative to the prefix
    std::string help;  // its help option
    std::string usage; // a line of its usage text
    std::string page;  // its manual page, relative to the prefix
};

const std::vector<Program> kPrograms = {
    {"sbin/updater", "-h", "updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]\n", "share/man/man8/updater.8"},
    {"bin/mkpatch", "--help", "usage: mkpatch --version-file FILE", "share/man/man1/mkpatch.1"},
    {"bin/appliance-sandbox", "--help", "usage: appliance-sandbox --updater PATH", "share/man/man1/appliance-sandbox.1"},
};

std::string Quoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Runs a command line of the build's tools here (their writes go to this
// test's private /tmp); its output and errors go to *out. The exit status,
// -1 when it could not run.
int RunHere(const std::string& command, std::string* out) {
    out->clear();
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return -1;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), pipe)) > 0) out->append(buf, n);
    const int status = ::pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The options a help text names: "--word" and "-x".
std::set<std::string> OptionsIn(const std::string& text) {
    std::set<std::string> options;
    static const std::regex option(R"((^|[\s\[|])(--[a-z][a-z-]*|-[a-z])\b)");
    for (std::sregex_iterator it(text.begin(), text.end(), option), end; it != end; ++it)
        options.insert((*it)[2].str());
    return options;
}

// A page as man shows it on an 80-column terminal; warnings in *warnings.
std::string Render(sandbox::Appliance& a, const std::string& page, std::string* warnings, int* exitCode) {
    sandbox::Result r = a.Run({"/usr/bin/env", "MANWIDTH=80", "LANG=C.UTF-8", "/usr/bin/man", "-l", "--warnings", page});
    *warnings = r.err;
    *exitCode = r.exit_code;
    // Hyphens may be set as Unicode minus or hyphen signs.
    std::string text = std::regex_replace(r.out, std::regex("\xE2\x88\x92|\xE2\x80\x90"), "-");
    // Words broken at the line end are joined again.
    return std::regex_replace(text, std::regex("-\n\\s*"), "-");
}

TEST(Install, ProgramsRunAndTheirManualPagesRenderAndCoverTheirOptions) {
    orva::test::TempDir tmp;
    const std::string stage = tmp / "stage";
    std::string out;
    ASSERT_EQ(RunHere("/usr/bin/cmake --install " + Quoted(UPDATER_BUILD_DIR) + " --prefix " + Quoted(stage),
                      &out),
              0)
        << out;
    sandbox::Appliance a;
    a.MakeDir(kStage);
    ASSERT_EQ(RunHere("/bin/cp -a " + Quoted(stage + "/.") + " " + Quoted(a.HostPath(kStage)), &out), 0) << out;
    EXPECT_TRUE(a.Exists(std::string(kStage) + "/share/appliance-sandbox/fakes/cksum.sh"));

    for (const Program& p : kPrograms) {
        SCOPED_TRACE(p.path);
        const std::string program = std::string(kStage) + "/" + p.path;
        sandbox::Result help = a.Run({program, p.help});
        EXPECT_EQ(help.exit_code, 0) << help.err;
        EXPECT_NE(help.out.find(p.usage), std::string::npos) << help.out;

        std::string warnings;
        int exitCode = -1;
        const std::string page = Render(a, std::string(kStage) + "/" + p.page, &warnings, &exitCode);
        EXPECT_EQ(exitCode, 0);
        EXPECT_EQ(warnings, "");
        const std::string name = p.path.substr(p.path.rfind('/') + 1);
        EXPECT_NE(page.find("NAME\n       " + name + " - "), std::string::npos) << page;
        for (const char* section : {"SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS"})
            EXPECT_NE(page.find(std::string("\n") + section + "\n"), std::string::npos) << section;

        // Every option the program's help names is on its page.
        std::set<std::string> options = OptionsIn(help.out);
        if (name == "updater") {
            // The usage leaves some out; the option string has them all.
            for (char c : std::string("hgxspvirdafbkl")) options.insert(std::string("-") + c);
        }
        EXPECT_GE(options.size(), 5u);
        for (const std::string& option : options)
            EXPECT_NE(page.find(option), std::string::npos) << option << " is not on the page";
    }
    const std::string updaterPage = a.ReadFile(std::string(kStage) + "/share/man/man8/updater.8");
    for (const char* file : {"/tmp/update.progress", "/var/log/orvaupdate.log", "checksum.orva"})
        EXPECT_NE(updaterPage.find(file), std::string::npos) << file;
}

TEST(Install, DebianPackageHoldsTheProgramsAndNamesTheRuntimeLibraries) {
    orva::test::TempDir tmp;
    std::string out;
    ASSERT_EQ(RunHere("/usr/bin/cpack -G DEB --config " + Quoted(std::string(UPDATER_BUILD_DIR) + "/CPackConfig.cmake") +
                          " -B " + Quoted(tmp / "pkg"),
                      &out),
              0)
        << out;
    ASSERT_EQ(RunHere("ls " + Quoted(tmp / "pkg") + "/*.deb", &out), 0) << out;
    const std::string deb = out.substr(0, out.find('\n'));

    std::string depends;
    ASSERT_EQ(RunHere("/usr/bin/dpkg-deb -f " + Quoted(deb) + " Depends", &depends), 0) << depends;
    for (const char* package : {"libjson-c5", "libsodium23", "xz-utils", "tar"})
        EXPECT_NE(depends.find(package), std::string::npos) << package << " in " << depends;

    std::string contents;
    ASSERT_EQ(RunHere("/usr/bin/dpkg-deb -c " + Quoted(deb), &contents), 0) << contents;
    for (const char* file : {"./usr/sbin/updater", "./usr/bin/mkpatch", "./usr/bin/appliance-sandbox",
                             "./usr/share/man/man8/updater.8", "./usr/share/man/man1/mkpatch.1",
                             "./usr/share/man/man1/appliance-sandbox.1",
                             "./usr/share/appliance-sandbox/fakes/fake-lib.sh",
                             "./usr/share/ansible/collections/ansible_collections/gxm/appliance/MANIFEST.json",
                             "./usr/share/ansible/collections/ansible_collections/gxm/appliance/plugins/modules/update.py",
                             "./usr/share/ansible/collections/ansible_collections/gxm/appliance/playbooks/rollout.yml"})
        EXPECT_NE(contents.find(std::string(file) + "\n"), std::string::npos) << file;

    // The rollout collection is used by ansible-core, which the rest does
    // not need.
    std::string recommends;
    ASSERT_EQ(RunHere("/usr/bin/dpkg-deb -f " + Quoted(deb) + " Recommends", &recommends), 0) << recommends;
    EXPECT_NE(recommends.find("ansible-core"), std::string::npos) << recommends;
    EXPECT_EQ(depends.find("ansible"), std::string::npos) << depends;
}

}  // namespace
