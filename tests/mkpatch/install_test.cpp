// Installing the build: "cmake --install" into a staging folder, and CPack's
// Debian packages. Both run on this side, into this test's private /tmp,
// where they see the build folder wherever the checkout is (an appliance
// has a /tmp of its own and would not see a checkout under /tmp). The
// staging folder is then copied into an appliance, where the installed
// programs run and the manual pages render without warnings and describe
// every option the programs offer. The packages are checked by lintian and
// installed, run and purged with dpkg inside an appliance, whose package
// database is its copy of the host's. A release build of the checkout made
// as a user makes it from a tarball ("git archive", unpacked with umask
// 002) is installed and packaged too: its programs carry Debian's hardening,
// its files the modes of the install rules, and lintian finds nothing in
// its packages but what the overrides name.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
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

bool FindPackages(const std::string& folder, Packages* out, std::string* error);

// Runs CPack on the build in build into folder; false, with the reason in
// *error, when it fails or does not leave exactly one package of each kind.
bool MakePackages(const std::string& folder, Packages* out, std::string* error,
                  const std::string& build = UPDATER_BUILD_DIR) {
    if (RunHere("/usr/bin/cpack -G DEB --config " + Quoted(build + "/CPackConfig.cmake") + " -B " + Quoted(folder),
                error) != 0)
        return false;
    return FindPackages(folder, out, error);
}

// The packages in folder; false unless there is exactly one of each kind.
bool FindPackages(const std::string& folder, Packages* out, std::string* error) {
    int debs = 0, ddebs = 0;
    std::error_code missing;
    for (const auto& entry : std::filesystem::directory_iterator(folder, missing)) {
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
    std::string mode;  // "drwxr-xr-x", "-rw-r--r--", "lrwxrwxrwx"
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
        if (path != "/") entries.push_back({path, mode[0] == 'd', mode});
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
    for (const char* package :
         {"libc6 (>= ", "libjson-c5", "libsodium23", "libfuse3-3", "xz-utils", "rsync", "binutils"})
        EXPECT_NE(depends.find(package), std::string::npos) << package << " in " << depends;
    // An essential package is named only with the version needed.
    for (const std::string& relation : Relations(depends)) {
        const std::string name = relation.substr(0, relation.find_first_of(" ("));
        std::string essential;
        RunHere("/usr/bin/dpkg-query -W -f='${Essential}' " + Quoted(name), &essential);
        if (essential == "yes") {
            EXPECT_NE(relation.find('('), std::string::npos) << name << " without a version in " << depends;
        }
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

// lintian, with its default settings as a user runs it, on both packages
// of this (test) build: no error and no warning, even with the package's
// overrides left aside (they are made for the release build, whose
// optimiser lays out texts differently; the release packages' test below
// holds them to account).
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
        sandbox::Result r = a.Run({"/usr/bin/lintian", "--no-override", deb}, options);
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
    // The collection's licence and README are links to the system's copy of
    // the GPL and into the package's documentation; the collection is still
    // whole by its own manifest.
    const std::string collection = "/usr/share/ansible/collections/ansible_collections/gxm/appliance";
    EXPECT_EQ(a.Run({"/usr/bin/readlink", "-e", collection + "/COPYING"}).out, "/usr/share/common-licenses/GPL-3\n");
    EXPECT_EQ(a.Run({"/usr/bin/readlink", "-e", collection + "/README.md"}).out,
              "/usr/share/doc/gxm-updater/gxm.appliance/README.md\n");
    sandbox::Result verify = a.Run({"/usr/bin/env", "-u", "ANSIBLE_COLLECTIONS_PATH", "-u", "ANSIBLE_COLLECTIONS_PATHS",
                                    "-u", "ANSIBLE_CONFIG", "HOME=/tmp/ansible-home", "PYTHONDONTWRITEBYTECODE=1",
                                    "/usr/bin/ansible-galaxy", "collection", "verify", "--offline", "gxm.appliance"},
                                   dpkg);
    EXPECT_EQ(verify.exit_code, 0) << verify.out << verify.err;
    EXPECT_NE(verify.out.find("Successfully verified that checksums for 'gxm.appliance"), std::string::npos)
        << verify.out << verify.err;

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
    for (const Entry& e : contents) {
        if (!e.directory || !before[e.path]) {
            EXPECT_FALSE(a.Exists(e.path)) << e.path << " left";
        }
    }
    for (const char* info : {"/var/lib/dpkg/info/gxm-updater.list", "/var/lib/dpkg/info/gxm-updater.md5sums",
                             "/var/lib/dpkg/info/gxm-updater-dbgsym.list"})
        EXPECT_FALSE(a.Exists(info)) << info;

    // dpkg wrote only to the appliance's copy of the host's root.
    EXPECT_EQ(ReadHostFile("/var/lib/dpkg/status"), hostStatus);
    for (const Entry& e : contents)
        EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(e.path)), onHost[e.path]) << e.path;
}

// The release build: what a user builds from a tarball of the checkout.

// The source folder this build was configured from.
std::string SourceDir() {
    std::ifstream cache(std::string(UPDATER_BUILD_DIR) + "/CMakeCache.txt");
    const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
    for (std::string line; std::getline(cache, line);)
        if (line.starts_with(key)) return line.substr(key.size());
    return "";
}

std::string Trimmed(const std::string& text) {
    return std::regex_replace(text, std::regex(R"(^\s+|\s+$)"), "");
}

// A release build of the checkout as it is now, made as a user makes one
// from a tarball of it: the checkout's files (committed or not, untracked
// ones too, ignored ones not) go through "git archive" and are unpacked
// with umask 002, which leaves them group-writable (0664 and 0775) as such a
// tarball does; the tree is configured as the README's release build, built
// and packaged with umask 002. Made once into the build folder and kept
// while the checkout's files stay the same; a case that needs it while
// another makes it waits for that one. When the files change, the unpacked
// tree takes only the changed files (the others keep their times), so that
// the build is made again only where they count.
struct ReleaseBuild {
    std::string source;  // the unpacked tree
    std::string build;   // its build folder
    Packages packages;
};

bool MakeReleaseBuild(const std::string& scratch, ReleaseBuild* out, std::string* error) {
    const std::string checkout = SourceDir();
    if (checkout.empty()) {
        *error = "no CMAKE_HOME_DIRECTORY in " + std::string(UPDATER_BUILD_DIR) + "/CMakeCache.txt";
        return false;
    }
    const std::string folder = std::string(UPDATER_BUILD_DIR) + "/install-release";
    out->source = folder + "/src";
    out->build = folder + "/build";
    const std::string pkg = folder + "/pkg";
    const std::string stamp = folder + "/tree";

    struct Lock {
        int fd;
        ~Lock() {
            if (fd >= 0) ::close(fd);
        }
    } lock{::open((folder + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)};
    if (lock.fd < 0 || ::flock(lock.fd, LOCK_EX) != 0) {
        *error = "cannot lock " + folder + ".lock: " + std::strerror(errno);
        return false;
    }

    // The checkout's files as a git tree, through an index of this case's
    // own: the checkout's index and refs stay as they are.
    const std::string git =
        "/usr/bin/env GIT_INDEX_FILE=" + Quoted(scratch + "/index") + " /usr/bin/git -C " + Quoted(checkout);
    std::string tree;
    if (RunHere(git + " add -A", error) != 0 || RunHere(git + " write-tree", &tree) != 0) {
        *error += tree;
        return false;
    }
    tree = Trimmed(tree);
    if (ReadHostFile(stamp) != tree + "\n" || !FindPackages(pkg, &out->packages, error)) {
        error->clear();
        const std::string archive = scratch + "/source.tar";
        const std::string unpacked = scratch + "/source";
        const std::vector<std::pair<std::string, std::string>> steps = {
            {"git archive", "/usr/bin/git -C " + Quoted(checkout) + " archive -o " + Quoted(archive) + " " + tree},
            {"unpack", "/bin/mkdir -p " + Quoted(unpacked) + " " + Quoted(out->source) +
                           " && umask 002 && /bin/tar -x --no-same-permissions -f " + Quoted(archive) + " -C " +
                           Quoted(unpacked)},
            // Contents and modes; times only of the files that changed.
            {"update", "/bin/rm -rf " + Quoted(pkg) + " " + Quoted(stamp) + " && /usr/bin/rsync -rlpc --delete " +
                           Quoted(unpacked + "/") + " " + Quoted(out->source + "/")},
            {"configure", "/usr/bin/cmake -S " + Quoted(out->source) + " -B " + Quoted(out->build) +
                              " -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPDATER_TESTS=OFF"},
            {"build", "/usr/bin/cmake --build " + Quoted(out->build) + " -j2"},
            {"package", "umask 002 && /usr/bin/cpack -G DEB --config " + Quoted(out->build + "/CPackConfig.cmake") +
                            " -B " + Quoted(pkg)},
        };
        for (const auto& [name, command] : steps) {
            std::string output;
            if (RunHere(command, &output) != 0) {
                *error = name + ": " + command + "\n" + output;
                return false;
            }
        }
        if (!FindPackages(pkg, &out->packages, error)) return false;
        std::ofstream(stamp) << tree << "\n";
    }
    return true;
}

// A file's or folder's permission bits from its "ls -l" mode ("drwxr-xr-x").
unsigned ModeBits(const std::string& mode) {
    unsigned bits = 0;
    for (size_t i = 1; i < 10 && i < mode.size(); ++i) bits = bits << 1 | (mode[i] != '-' ? 1u : 0u);
    return bits;
}

std::string Octal(unsigned bits) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", bits);
    return text;
}

// The entries of an installed tree at root, as a package lists them:
// paths from root on, modes in "ls -l" form.
std::vector<Entry> TreeEntries(const std::string& root) {
    std::vector<Entry> entries;
    for (const auto& item : std::filesystem::recursive_directory_iterator(root)) {
        struct stat st {};
        if (::lstat(item.path().c_str(), &st) != 0) continue;
        std::string mode = S_ISDIR(st.st_mode) ? "d" : S_ISLNK(st.st_mode) ? "l" : S_ISREG(st.st_mode) ? "-" : "?";
        for (int bit = 8; bit >= 0; --bit) mode += (st.st_mode >> bit & 1) ? "rwx"[(8 - bit) % 3] : '-';
        entries.push_back({item.path().string().substr(root.size()), S_ISDIR(st.st_mode), mode});
    }
    return entries;
}

// What differs from the modes the install rules give: folders 0755; the
// programs and each fake tool whose source file is executable 0755; every
// other file 0644; links as they are. prefix is where the programs'
// bin/ and sbin/ are in the entries' paths ("/usr" in a package).
std::vector<std::string> WrongModes(const std::vector<Entry>& entries, const std::string& prefix,
                                    const std::string& source) {
    const std::string fakes = prefix + "/share/appliance-sandbox/fakes/";
    std::vector<std::string> wrong;
    for (const Entry& e : entries) {
        if (e.mode[0] == 'l') continue;
        bool executable = e.directory || e.path.starts_with(prefix + "/bin/") || e.path.starts_with(prefix + "/sbin/");
        if (e.path.starts_with(fakes)) {
            struct stat st {};
            const std::string tool = source + "/sandbox/fakes/" + e.path.substr(fakes.size());
            executable = ::stat(tool.c_str(), &st) == 0 && (st.st_mode & S_IXUSR) != 0;
        }
        const unsigned expected = executable ? 0755 : 0644;
        if (e.mode[0] != (e.directory ? 'd' : '-') || ModeBits(e.mode) != expected)
            wrong.push_back(e.path + " is " + e.mode + ", not " + Octal(expected));
    }
    return wrong;
}

TEST(Install, ReleaseBuildFromAnArchiveInstallsAndPackagesWithTheModesOfTheInstallRules) {
    orva::test::TempDir tmp;
    ReleaseBuild release;
    std::string out;
    ASSERT_TRUE(MakeReleaseBuild(tmp.path(), &release, &out)) << out;
    // The unpacked source is group-writable, as in a tarball unpacked with
    // umask 002: the modes below come from the install rules, not from it.
    struct stat st {};
    ASSERT_EQ(::stat((release.source + "/sandbox/fakes/cksum.sh").c_str(), &st), 0);
    ASSERT_EQ(st.st_mode & 07777, 0775u);
    ASSERT_EQ(::stat((release.source + "/sandbox/fakes/fake-lib.sh").c_str(), &st), 0);
    ASSERT_EQ(st.st_mode & 07777, 0664u);
    ASSERT_EQ(::stat((release.source + "/sandbox/fakes").c_str(), &st), 0);
    ASSERT_EQ(st.st_mode & 07777, 0775u);

    const std::string stage = tmp / "stage";
    ASSERT_EQ(RunHere("umask 022 && /usr/bin/cmake --install " + Quoted(release.build) + " --prefix " + Quoted(stage),
                      &out),
              0)
        << out;
    const std::vector<Entry> installed = TreeEntries(stage);
    const std::vector<Entry> packaged = Contents(release.packages.deb, &out);
    const std::vector<Entry> debug = Contents(release.packages.ddeb, &out);
    const struct {
        const char* name;
        const std::vector<Entry>& entries;
        std::string prefix;
        std::string sample;  // an entry it has
    } trees[] = {
        {"cmake --install", installed, "", "/share/appliance-sandbox/fakes/cksum.sh"},
        {"package", packaged, "/usr", "/usr/share/appliance-sandbox/fakes/cksum.sh"},
        {"debug package", debug, "/usr", "/usr/lib/debug/.build-id"},
    };
    for (const auto& t : trees) {
        SCOPED_TRACE(t.name);
        EXPECT_TRUE(HasEntry(t.entries, t.sample)) << t.sample;
        std::string all;
        for (const std::string& line : WrongModes(t.entries, t.prefix, release.source)) all += line + "\n";
        EXPECT_EQ(all, "");
    }
}

// What readelf shows of a program: its header, dynamic section, program
// headers, sections and dynamic symbols.
struct Elf {
    std::string header, dynamic, segments, sections;
    std::set<std::string> imports;  // undefined dynamic symbols, without versions
};

Elf ReadElf(const std::string& file) {
    Elf elf;
    RunHere("/usr/bin/readelf -h " + Quoted(file), &elf.header);
    RunHere("/usr/bin/readelf -d " + Quoted(file), &elf.dynamic);
    RunHere("/usr/bin/readelf -l -W " + Quoted(file), &elf.segments);
    RunHere("/usr/bin/readelf -S -W " + Quoted(file), &elf.sections);
    std::string symbols;
    RunHere("/usr/bin/readelf --dyn-syms -W " + Quoted(file), &symbols);
    static const std::regex undefined(R"(\sUND\s+([A-Za-z_][A-Za-z0-9_]*))");
    for (std::sregex_iterator it(symbols.begin(), symbols.end(), undefined), end; it != end; ++it)
        elf.imports.insert((*it)[1].str());
    return elf;
}

// The libc functions the C library has checked variants of ("memcpy" for
// "__memcpy_chk"): the calls that fortification can check.
std::set<std::string> FortifiableFunctions(const std::string& program) {
    std::string ldd;
    RunHere("/usr/bin/ldd " + Quoted(program), &ldd);
    std::smatch libc;
    if (!std::regex_search(ldd, libc, std::regex(R"(libc\.so\.6 => (\S+))"))) return {};
    std::string symbols;
    RunHere("/usr/bin/readelf --dyn-syms -W " + Quoted(libc[1].str()), &symbols);
    std::set<std::string> functions;
    static const std::regex checked(R"(\s__([A-Za-z0-9_]+)_chk(@|\s|$))");
    for (std::sregex_iterator it(symbols.begin(), symbols.end(), checked), end; it != end; ++it)
        functions.insert((*it)[1].str());
    return functions;
}

// The packaged programs are built as Debian builds a program that root
// runs (what hardening-check reports): position-independent, full RELRO
// (read-only after relocation, bound at start), with the stack protector
// and fortified libc calls, and without the compiler's notes.
TEST(Install, ReleasePackagesProgramsAreHardened) {
    orva::test::TempDir tmp;
    ReleaseBuild release;
    std::string out;
    ASSERT_TRUE(MakeReleaseBuild(tmp.path(), &release, &out)) << out;
    const std::string root = tmp / "root";
    ASSERT_EQ(RunHere("/usr/bin/dpkg-deb -x " + Quoted(release.packages.deb) + " " + Quoted(root), &out), 0) << out;

    for (const char* path : kPackagePrograms) {
        SCOPED_TRACE(path);
        const std::string program = root + path;
        const Elf elf = ReadElf(program);
        ASSERT_NE(elf.header.find("ELF Header"), std::string::npos) << elf.header;
        const std::set<std::string> fortifiable = FortifiableFunctions(program);
        ASSERT_FALSE(fortifiable.empty()) << "no checked functions found in the C library";
        bool checkedCalls = false, fortifiableCalls = false;
        for (const std::string& name : elf.imports) {
            std::smatch m;
            if (std::regex_match(name, m, std::regex("__(.+)_chk")) && fortifiable.count(m[1].str())) checkedCalls = true;
            if (fortifiable.count(name)) fortifiableCalls = true;
        }
        const struct {
            const char* feature;
            bool present;
        } features[] = {
            {"PIE", std::regex_search(elf.header, std::regex(R"(Type:\s+DYN\b)")) &&
                        std::regex_search(elf.dynamic, std::regex(R"(\(FLAGS_1\)\s+Flags:.*\bPIE\b)"))},
            {"RELRO", elf.segments.find("GNU_RELRO") != std::string::npos},
            {"BIND_NOW", std::regex_search(elf.dynamic, std::regex(R"(\(FLAGS\)\s+BIND_NOW|\(FLAGS_1\)\s+Flags:.*\bNOW\b)"))},
            {"stack protector", elf.imports.count("__stack_chk_fail") == 1},
            {"fortified calls", checkedCalls || !fortifiableCalls},
            {"no .comment section", elf.sections.find(" .comment ") == std::string::npos},
        };
        for (const auto& f : features) EXPECT_TRUE(f.present) << f.feature;
    }
}

// The tags lintian reports for the appliance's own texts, which the
// programs print word for word, misspellings included, and for two things
// it misreads: a line of the awk program the fake sfdisk hands to awk (read
// as shell) and a piece of a message the compiler stores in parts. The
// package's overrides name exactly these, and lintian finds nothing else.
const std::set<std::string> kOverridden = {
    "gxm-updater: spelling-error-in-binary avaible available [usr/sbin/updater]",
    "gxm-updater: spelling-error-in-binary faild failed [usr/sbin/updater]",
    "gxm-updater: spelling-error-in-binary resizeable resizable [usr/sbin/updater]",
    "gxm-updater: bash-term-in-posix-shell 'function system_type(' [usr/share/appliance-sandbox/fakes/sfdisk.sh:*]",
    "gxm-updater: spelling-error-in-binary installe installer [usr/bin/appliance-sandbox]",
};

// lintian at its most thorough (-I --pedantic) on both release packages at
// once, as one source's packages: no tag but the overridden ones, each of
// which is still needed.
TEST(Install, ReleasePackagesPassLintianWithOnlyTheAppliancesOwnTextsOverridden) {
    orva::test::TempDir tmp;
    ReleaseBuild release;
    std::string out;
    ASSERT_TRUE(MakeReleaseBuild(tmp.path(), &release, &out)) << out;

    std::set<std::string> overrides;
    for (const std::string& line :
         Lines(FileOf(release.packages.deb, "/usr/share/lintian/overrides/gxm-updater", false)))
        if (!line.empty() && line[0] != '#') overrides.insert(line);
    EXPECT_EQ(overrides, kOverridden);

    sandbox::Appliance a;
    a.MakeDir("/opt/pkg");
    ASSERT_EQ(RunHere("/bin/cp " + Quoted(release.packages.deb) + " " + Quoted(release.packages.ddeb) + " " +
                          Quoted(a.HostPath("/opt/pkg")),
                      &out),
              0)
        << out;
    sandbox::RunOptions options;
    options.timeout = std::chrono::minutes(5);
    options.env = {"HOME=/tmp/lintian-home", "TMPDIR=/tmp"};
    sandbox::Result r = a.Run({"/usr/bin/lintian", "-I", "--pedantic", "--show-overrides",
                               "/opt/pkg/" + std::filesystem::path(release.packages.deb).filename().string(),
                               "/opt/pkg/" + std::filesystem::path(release.packages.ddeb).filename().string()},
                              options);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    std::set<std::string> overridden;
    std::string others;
    for (const std::string& line : Lines(r.out + r.err)) {
        // Tags; not the overrides' comments (notes, "N: ") nor lintian's
        // own messages.
        if (!std::regex_search(line, std::regex("^[A-Z]: ")) || line.starts_with("N: ")) continue;
        if (line.starts_with("O: ")) {
            // The line of a script is named as the override names it.
            overridden.insert(std::regex_replace(line.substr(3), std::regex(R"(:\d+\]$)"), ":*]"));
        } else {
            others += line + "\n";
        }
    }
    EXPECT_EQ(others, "");
    EXPECT_EQ(overridden, kOverridden);
}

}  // namespace
