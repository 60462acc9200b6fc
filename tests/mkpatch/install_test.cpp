// Installing the build: "cmake --install" into a staging folder, and CPack's
// Debian packages. Both run on this side, into this test's private /tmp,
// where they see the build folder wherever the checkout is (an appliance
// has a /tmp of its own and would not see a checkout under /tmp). The
// staging folder is then copied into an appliance, where the installed
// programs run and the manual pages render without warnings and describe
// every option the programs offer. The packages are checked by lintian and
// installed, run and purged with dpkg inside an appliance, whose package
// database is its copy of the host's.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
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
    {"sbin/updater", "-h", "updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]\n", "share/man/man8/updater.8.gz"},
    {"bin/mkpatch", "--help", "usage: mkpatch --version-file FILE", "share/man/man1/mkpatch.1.gz"},
    {"bin/appliance-sandbox", "--help", "usage: appliance-sandbox --updater PATH", "share/man/man1/appliance-sandbox.1.gz"},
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
    sandbox::Result unpacked = a.Run({"/bin/zcat", std::string(kStage) + "/share/man/man8/updater.8.gz"});
    ASSERT_EQ(unpacked.exit_code, 0) << unpacked.err;
    const std::string& updaterPage = unpacked.out;
    for (const char* file : {"/tmp/update.progress", "/var/log/orvaupdate.log", "checksum.orva"})
        EXPECT_NE(updaterPage.find(file), std::string::npos) << file;
}


// The packages CPack makes of the build: the programs' package and the
// -dbgsym package that holds their debug information by build id.
struct Packages {
    std::string deb;
    std::string ddeb;
};

// Runs CPack into folder; false, with the reason in *error, when it fails or
// does not leave exactly one package of each kind.
bool MakePackages(const std::string& folder, Packages* out, std::string* error) {
    if (RunHere("/usr/bin/cpack -G DEB --config " + Quoted(std::string(UPDATER_BUILD_DIR) + "/CPackConfig.cmake") +
                    " -B " + Quoted(folder),
                error) != 0)
        return false;
    int debs = 0, ddebs = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().string();
        if (name.ends_with(".deb")) ++debs, out->deb = name;
        if (name.ends_with(".ddeb")) ++ddebs, out->ddeb = name;
    }
    if (debs == 1 && ddebs == 1) return true;
    *error += "\n" + std::to_string(debs) + " .deb and " + std::to_string(ddebs) + " .ddeb in " + folder;
    return false;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A package's entries ("/usr/sbin/updater"), as dpkg-deb -c lists them.
struct Entry {
    std::string path;
    bool directory = false;
};

std::vector<Entry> Contents(const std::string& deb, std::string* error) {
    std::string listing;
    if (RunHere("/usr/bin/dpkg-deb -c " + Quoted(deb), &listing) != 0) {
        *error = listing;
        return {};
    }
    std::vector<Entry> entries;
    for (const std::string& line : Lines(listing)) {
        // "drwxr-xr-x root/root 0 2026-01-01 00:00 ./usr/share/" or
        // "lrwxrwxrwx root/root 0 2026-01-01 00:00 ./usr/share/doc/a -> b"
        std::istringstream in(line);
        std::string mode, owner, size, date, time, path;
        in >> mode >> owner >> size >> date >> time >> path;
        if (path.size() < 2 || path.substr(0, 2) != "./") continue;
        path.erase(0, 1);
        if (path.size() > 1 && path.back() == '/') path.pop_back();
        if (path != "/") entries.push_back({path, mode[0] == 'd'});
    }
    return entries;
}

bool HasEntry(const std::vector<Entry>& entries, const std::string& path) {
    for (const Entry& e : entries)
        if (e.path == path) return true;
    return false;
}

// One file of a package, unpacked with dpkg-deb and tar.
std::string FileOf(const std::string& deb, const std::string& path, bool gzipped) {
    std::string text;
    RunHere("/usr/bin/dpkg-deb --fsys-tarfile " + Quoted(deb) + " | /bin/tar -xOf - " + Quoted("." + path) +
                (gzipped ? " | /bin/zcat" : ""),
            &text);
    return text;
}

// The relations of a Depends field ("libc6 (>= 2.34)"), alternatives apart.
std::vector<std::string> Relations(const std::string& field) {
    std::vector<std::string> relations;
    static const std::regex separator(R"(\s*[,|]\s*)");
    const std::string text = std::regex_replace(field, std::regex(R"(^\s+|\s+$)"), "");
    for (std::sregex_token_iterator it(text.begin(), text.end(), separator, -1), end; it != end; ++it)
        if (it->length() > 0) relations.push_back(it->str());
    return relations;
}

const char* const kPackagePrograms[] = {"/usr/sbin/updater", "/usr/bin/mkpatch", "/usr/bin/appliance-sandbox"};

TEST(Install, DebianPackageHoldsTheProgramsTheirDocumentationAndItsDependencies) {
    orva::test::TempDir tmp;
    Packages packages;
    std::string out;
    // A playbook run with the build's collection leaves Python byte code next
    // to its plugins, as every test of the rollout does; none of it belongs
    // in the package.
    ASSERT_EQ(RunHere("/usr/bin/python3 -m compileall -q " +
                          Quoted(std::string(GXM_COLLECTIONS_PATH) + "/ansible_collections/gxm/appliance/plugins"),
                      &out),
              0)
        << out;
    ASSERT_TRUE(MakePackages(tmp / "pkg", &packages, &out)) << out;
    const std::vector<Entry> contents = Contents(packages.deb, &out);
    ASSERT_FALSE(contents.empty()) << out;
    for (const Entry& e : contents)
        EXPECT_TRUE(e.path.find("__pycache__") == std::string::npos && !e.path.ends_with(".pyc")) << e.path;

    const std::string collection = "/usr/share/ansible/collections/ansible_collections/gxm/appliance";
    std::vector<std::string> expected(std::begin(kPackagePrograms), std::end(kPackagePrograms));
    for (const char* file : {"/usr/share/man/man8/updater.8.gz", "/usr/share/man/man1/mkpatch.1.gz",
                             "/usr/share/man/man1/appliance-sandbox.1.gz", "/usr/share/doc/gxm-updater/copyright",
                             "/usr/share/doc/gxm-updater/changelog.gz", "/usr/share/appliance-sandbox/fakes/fake-lib.sh"})
        expected.push_back(file);
    for (const char* file : {"/MANIFEST.json", "/plugins/modules/update.py", "/playbooks/rollout.yml"})
        expected.push_back(collection + file);
    for (const std::string& file : expected) EXPECT_TRUE(HasEntry(contents, file)) << file;
    // Pages and changelog only compressed.
    for (const char* file : {"/usr/share/man/man8/updater.8", "/usr/share/doc/gxm-updater/changelog"})
        EXPECT_FALSE(HasEntry(contents, file)) << file;

    // The libraries the programs link, found by dpkg-shlibdeps, and the tools
    // they run.
    std::string depends;
    ASSERT_EQ(RunHere("/usr/bin/dpkg-deb -f " + Quoted(packages.deb) + " Depends", &depends), 0) << depends;
    for (const char* package : {"libc6 (>= ", "libjson-c5", "libsodium23", "libfuse3-3", "xz-utils", "rsync"})
        EXPECT_NE(depends.find(package), std::string::npos) << package << " in " << depends;
    // An essential package is named only with the version needed.
    for (const std::string& relation : Relations(depends)) {
        const std::string name = relation.substr(0, relation.find_first_of(" ("));
        std::string essential;
        RunHere("/usr/bin/dpkg-query -W -f='${Essential}' " + Quoted(name), &essential);
        if (essential == "yes")
            EXPECT_NE(relation.find('('), std::string::npos) << name << " without a version in " << depends;
    }
    // The collection is used by ansible-core, which the rest does not need.
    std::string recommends;
    ASSERT_EQ(RunHere("/usr/bin/dpkg-deb -f " + Quoted(packages.deb) + " Recommends", &recommends), 0) << recommends;
    EXPECT_NE(recommends.find("ansible-core"), std::string::npos) << recommends;
    EXPECT_EQ(depends.find("ansible"), std::string::npos) << depends;

    // The extended description says what each part is for.
    std::string description;
    ASSERT_EQ(RunHere("/usr/bin/dpkg-deb -f " + Quoted(packages.deb) + " Description", &description), 0);
    const std::string extended = description.substr(description.find('\n') + 1);
    for (const char* part : {" updater applies", " mkpatch builds", " appliance-sandbox plays", "gxm.appliance"})
        EXPECT_NE(extended.find(part), std::string::npos) << part << " in\n" << description;

    // The changelog's newest entry is this package's version; the copyright
    // file is machine-readable and gives the collection its own licence.
    std::string version;
    ASSERT_EQ(RunHere("/usr/bin/dpkg-deb -f " + Quoted(packages.deb) + " Version", &version), 0);
    version = version.substr(0, version.find('\n'));
    const std::string changelog = FileOf(packages.deb, "/usr/share/doc/gxm-updater/changelog.gz", true);
    EXPECT_EQ(changelog.substr(0, changelog.find('\n')).find("gxm-updater (" + version + ") "), 0u) << changelog;
    const std::string copyright = FileOf(packages.deb, "/usr/share/doc/gxm-updater/copyright", false);
    EXPECT_EQ(copyright.find("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"), 0u)
        << copyright;
    EXPECT_NE(copyright.find("Files: ansible/gxm/appliance/*\nCopyright: "), std::string::npos) << copyright;
    EXPECT_NE(copyright.find("License: GPL-3.0+\n"), std::string::npos) << copyright;
}

// lintian, with its default settings as a user runs it, on both packages:
// no error and no warning.
TEST(Install, DebianPackagesPassLintian) {
    orva::test::TempDir tmp;
    Packages packages;
    std::string out;
    ASSERT_TRUE(MakePackages(tmp / "pkg", &packages, &out)) << out;
    sandbox::Appliance a;
    a.MakeDir("/opt/pkg");
    ASSERT_EQ(RunHere("/bin/cp " + Quoted(packages.deb) + " " + Quoted(packages.ddeb) + " " +
                          Quoted(a.HostPath("/opt/pkg")),
                      &out),
              0)
        << out;
    for (const std::string& host : {packages.deb, packages.ddeb}) {
        const std::string deb = "/opt/pkg/" + std::filesystem::path(host).filename().string();
        SCOPED_TRACE(deb);
        sandbox::RunOptions options;
        options.timeout = std::chrono::minutes(5);
        options.env = {"HOME=/tmp/lintian-home", "TMPDIR=/tmp"};
        sandbox::Result r = a.Run({"/usr/bin/lintian", deb}, options);
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        std::vector<std::string> findings;
        for (const std::string& line : Lines(r.out + r.err))
            if (line.starts_with("E: ") || line.starts_with("W: ")) findings.push_back(line);
        std::string all;
        for (const std::string& line : findings) all += line + "\n";
        EXPECT_TRUE(findings.empty()) << all;
    }
}

// The build id a program's notes name ("Build ID: 4f2a..."), empty if none.
std::string BuildId(sandbox::Appliance& a, const std::string& file) {
    sandbox::Result r = a.Run({"/usr/bin/readelf", "-n", file});
    std::smatch m;
    return std::regex_search(r.out, m, std::regex("Build ID: ([0-9a-f]+)")) ? m[1].str() : std::string();
}

std::string Sections(sandbox::Appliance& a, const std::string& file) {
    return a.Run({"/usr/bin/readelf", "-S", "--wide", file}).out;
}

std::string ReadHostFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(Install, DebianPackageInstallsRunsAndPurgesInTheSandboxOnly) {
    orva::test::TempDir tmp;
    Packages packages;
    std::string out;
    ASSERT_TRUE(MakePackages(tmp / "pkg", &packages, &out)) << out;
    std::vector<Entry> contents = Contents(packages.deb, &out);
    ASSERT_FALSE(contents.empty()) << out;
    const std::vector<Entry> debugContents = Contents(packages.ddeb, &out);
    ASSERT_FALSE(debugContents.empty()) << out;
    contents.insert(contents.end(), debugContents.begin(), debugContents.end());

    // What the host has before: its package database and the packages' paths.
    const std::string hostStatus = ReadHostFile("/var/lib/dpkg/status");
    ASSERT_FALSE(hostStatus.empty());
    std::map<std::string, bool> onHost;
    for (const Entry& e : contents) onHost[e.path] = std::filesystem::exists(std::filesystem::symlink_status(e.path));

    sandbox::Appliance a;
    a.MakeDir("/opt/pkg");
    ASSERT_EQ(RunHere("/bin/cp " + Quoted(packages.deb) + " " + Quoted(packages.ddeb) + " " +
                          Quoted(a.HostPath("/opt/pkg")),
                      &out),
              0)
        << out;
    const std::string deb = "/opt/pkg/" + std::filesystem::path(packages.deb).filename().string();
    const std::string ddeb = "/opt/pkg/" + std::filesystem::path(packages.ddeb).filename().string();
    std::map<std::string, bool> before;
    for (const Entry& e : contents) before[e.path] = a.Exists(e.path);

    sandbox::RunOptions dpkg;
    dpkg.timeout = std::chrono::minutes(5);
    dpkg.env = {"DEBIAN_FRONTEND=noninteractive"};
    sandbox::Result installed = a.Run({"/usr/bin/dpkg", "-i", deb, ddeb}, dpkg);
    ASSERT_EQ(installed.exit_code, 0) << installed.out << installed.err;
    EXPECT_EQ(a.Run({"/usr/bin/dpkg-query", "-W", "-f=${Status}", "gxm-updater"}).out, "install ok installed");
    for (const Entry& e : contents) EXPECT_TRUE(a.Exists(e.path)) << e.path;

    sandbox::Result help = a.Run({"/usr/sbin/updater", "-h"});
    EXPECT_EQ(help.exit_code, 0) << help.err;
    EXPECT_NE(help.out.find(kPrograms[0].usage), std::string::npos) << help.out;
    help = a.Run({"/usr/bin/mkpatch", "--help"});
    EXPECT_EQ(help.exit_code, 0) << help.err;
    EXPECT_NE(help.out.find(kPrograms[1].usage), std::string::npos) << help.out;
    // ansible-core finds the collection where Debian's ansible looks for
    // collections by itself.
    sandbox::Result doc = a.Run({"/usr/bin/env", "-u", "ANSIBLE_COLLECTIONS_PATH", "-u", "ANSIBLE_COLLECTIONS_PATHS",
                                 "-u", "ANSIBLE_CONFIG", "HOME=/tmp/ansible-home", "PYTHONDONTWRITEBYTECODE=1",
                                 "/usr/bin/ansible-doc", "gxm.appliance.update"},
                                dpkg);
    EXPECT_EQ(doc.exit_code, 0) << doc.out << doc.err;
    EXPECT_NE(doc.out.find("/usr/share/ansible/collections/ansible_collections/gxm/appliance/plugins/modules/update.py"),
              std::string::npos)
        << doc.out << doc.err;

    // Stripped programs; their debug information in the -dbgsym package,
    // where a debugger looks for it by the program's build id.
    for (const char* program : kPackagePrograms) {
        SCOPED_TRACE(program);
        const std::string sections = Sections(a, program);
        EXPECT_NE(sections.find(".text"), std::string::npos) << sections;
        EXPECT_EQ(sections.find(".debug_info"), std::string::npos);
        EXPECT_EQ(sections.find(".symtab"), std::string::npos);
        const std::string id = BuildId(a, program);
        ASSERT_GT(id.size(), 2u);
        const std::string debug = "/usr/lib/debug/.build-id/" + id.substr(0, 2) + "/" + id.substr(2) + ".debug";
        ASSERT_TRUE(a.Exists(debug)) << debug;
        EXPECT_EQ(BuildId(a, debug), id);
        EXPECT_NE(Sections(a, debug).find(".debug_info"), std::string::npos) << debug;
    }

    sandbox::Result purged = a.Run({"/usr/bin/dpkg", "--purge", "gxm-updater-dbgsym", "gxm-updater"}, dpkg);
    ASSERT_EQ(purged.exit_code, 0) << purged.out << purged.err;
    sandbox::Result status = a.Run({"/usr/bin/dpkg-query", "-W", "-f=${Status}", "gxm-updater"});
    EXPECT_EQ(status.out.find("installed"), std::string::npos) << status.out;
    // Nothing of it is left: no file, no folder it brought.
    for (const Entry& e : contents)
        if (!e.directory || !before[e.path]) EXPECT_FALSE(a.Exists(e.path)) << e.path << " left";
    for (const char* info : {"/var/lib/dpkg/info/gxm-updater.list", "/var/lib/dpkg/info/gxm-updater.md5sums",
                             "/var/lib/dpkg/info/gxm-updater-dbgsym.list"})
        EXPECT_FALSE(a.Exists(info)) << info;

    // dpkg wrote only to the appliance's copy of the host's root.
    EXPECT_EQ(ReadHostFile("/var/lib/dpkg/status"), hostStatus);
    for (const Entry& e : contents)
        EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(e.path)), onHost[e.path]) << e.path;
}

}  // namespace
