// Installing the build: "cmake --install" into a staging folder (and CPack's
// Debian package), run in the appliance so that nothing lands on the host.
// The manual pages render without warnings and describe every option the
// programs offer; the installed programs run.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "sandbox/appliance.h"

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
    sandbox::Appliance a;
    sandbox::Result install = a.Run({"/usr/bin/cmake", "--install", UPDATER_BUILD_DIR, "--prefix", kStage});
    ASSERT_EQ(install.exit_code, 0) << install.out << install.err;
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
    sandbox::Appliance a;
    sandbox::Result pack = a.Run({"/usr/bin/cpack", "-G", "DEB", "--config",
                                  std::string(UPDATER_BUILD_DIR) + "/CPackConfig.cmake", "-B", "/srv/pkg"},
                                 sandbox::RunOptions{.timeout = std::chrono::seconds(240)});
    ASSERT_EQ(pack.exit_code, 0) << pack.out << pack.err;
    sandbox::Result found = a.Run({"/bin/sh", "-c", "ls /srv/pkg/*.deb"});
    ASSERT_EQ(found.exit_code, 0) << found.err;
    const std::string deb = found.out.substr(0, found.out.find('\n'));

    sandbox::Result depends = a.Run({"/usr/bin/dpkg-deb", "-f", deb, "Depends"});
    ASSERT_EQ(depends.exit_code, 0) << depends.err;
    for (const char* package : {"libjson-c5", "libsodium23", "xz-utils", "tar"})
        EXPECT_NE(depends.out.find(package), std::string::npos) << package << " in " << depends.out;

    sandbox::Result contents = a.Run({"/usr/bin/dpkg-deb", "-c", deb});
    ASSERT_EQ(contents.exit_code, 0) << contents.err;
    for (const char* file : {"./usr/sbin/updater", "./usr/bin/mkpatch", "./usr/bin/appliance-sandbox",
                             "./usr/share/man/man8/updater.8", "./usr/share/man/man1/mkpatch.1",
                             "./usr/share/man/man1/appliance-sandbox.1",
                             "./usr/share/appliance-sandbox/fakes/fake-lib.sh"})
        EXPECT_NE(contents.out.find(std::string(file) + "\n"), std::string::npos) << file;
}

}  // namespace
