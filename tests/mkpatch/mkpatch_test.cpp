// The patch builder, run in the appliance: a patch it builds is what the
// updater accepts (its own check, the recovery check and a full update), any
// damage to it is caught by both checks, and bad input leaves no patch
// folder behind.
#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sandbox/appliance.h"

namespace {

constexpr const char* kInputs = "/srv/in";
constexpr const char* kPatch = "/volume1/upd@te";
constexpr const char* kRecoveryRoot = "/mnt";
constexpr const char* kRecoveryPatch = "/mnt/.orva/patch";

const std::string kZImage = std::string(3000, 'Z') + "zImage end";
const std::string kRdGz = std::string(5000, 'R') + "rd.gz end";
const std::string kGrub = "grub checksums\n";

// Every file of a built patch, in the order of its checksum lines.
const std::vector<std::string> kPatchFiles = {"zImage", "rd.gz", "grub_cksum.orva", "hda1.tgz", "updater",
                                              "VERSION"};

// The keys of the precheck's texts, and whether each is a format taking
// one string.
const std::vector<std::pair<std::string, bool>> kTextKeys = {
    {"hvs_incompatible_upgrade_suggest", false},
    {"not_enough_version", true},
    {"full_volume_desc", false},
    {"ldap_with_duo_desc", false},
    {"not_supported_pkg_for_duo", true},
    {"block_new_gxm_dr_desc", false},
    {"incompatible_desc", false},
    {"never_support_desc", false},
    {"update_to_suite3", false},
    {"update_to_suite3_and_replace_cloud", false},
    {"hvs_will_enter_incompatible_after_update_desc", false},
};

// The trusted comment a signature of the standard inputs' patch carries
// after its timestamp.
const std::string kPatchIdentity = "file:SHA256SUMS\tunique:orvanas_x86_64_gxm4\tbuildnumber:64571\tproductversion:7.2.1";

// The names of the sections of a 64-bit ELF program; empty when text is
// none.
std::vector<std::string> SectionNames(const std::string& text) {
    Elf64_Ehdr header;
    if (text.size() < sizeof(header)) return {};
    std::memcpy(&header, text.data(), sizeof(header));
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
        header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shstrndx >= header.e_shnum)
        return {};
    auto section = [&](size_t i, Elf64_Shdr* s) {
        const uint64_t at = header.e_shoff + i * sizeof(Elf64_Shdr);
        if (at > text.size() || text.size() - at < sizeof(Elf64_Shdr)) return false;
        std::memcpy(s, text.data() + at, sizeof(*s));
        return true;
    };
    Elf64_Shdr strings;
    if (!section(header.e_shstrndx, &strings) || strings.sh_offset > text.size() ||
        text.size() - strings.sh_offset < strings.sh_size)
        return {};
    std::vector<std::string> names;
    for (size_t i = 0; i < header.e_shnum; ++i) {
        Elf64_Shdr s;
        if (!section(i, &s) || s.sh_name >= strings.sh_size) return {};
        const char* name = text.data() + strings.sh_offset + s.sh_name;
        names.emplace_back(name, ::strnlen(name, strings.sh_size - s.sh_name));
    }
    return names;
}

// The sections of names that hold debug information.
std::vector<std::string> DebugSections(const std::vector<std::string>& names) {
    std::vector<std::string> debug;
    for (const auto& name : names)
        if (name.rfind(".debug_", 0) == 0) debug.push_back(name);
    return debug;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Holds every open of one file until it has answered it, through the
// kernel's permission events (fanotify): from the second open on, the
// file's content is replaced first. A program that reads the file twice
// sees the second content at its second reading; one that reads it once
// never does. The file stays a regular file on its own file system.
class ReplacedOnSecondOpen {
public:
    ReplacedOnSecondOpen(const std::string& hostPath, std::string later) : later_(std::move(later)) {
        fd_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDWR | O_LARGEFILE);
        if (fd_ < 0 || ::fanotify_mark(fd_, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, hostPath.c_str()) != 0) {
            ADD_FAILURE() << "fanotify on " << hostPath << ": " << std::strerror(errno);
            return;
        }
        watcher_ = std::jthread([this](std::stop_token stop) { Answer(stop); });
    }
    ~ReplacedOnSecondOpen() {
        if (watcher_.joinable()) {
            watcher_.request_stop();
            watcher_.join();
        }
        if (fd_ >= 0) ::close(fd_);  // any open still held goes on
    }
    int opens() const { return opens_; }

private:
    void Answer(const std::stop_token& stop) {
        alignas(fanotify_event_metadata) char buf[4096];
        while (!stop.stop_requested()) {
            struct pollfd p = {fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const ssize_t len = ::read(fd_, buf, sizeof(buf));
            if (len <= 0) continue;
            auto* event = reinterpret_cast<fanotify_event_metadata*>(buf);
            for (ssize_t left = len; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
                if (event->fd < 0) continue;
                if (++opens_ >= 2) {
                    EXPECT_EQ(::ftruncate(event->fd, 0), 0);
                    EXPECT_EQ(::pwrite(event->fd, later_.data(), later_.size(), 0),
                              static_cast<ssize_t>(later_.size()));
                }
                const struct fanotify_response allow = {event->fd, FAN_ALLOW};
                EXPECT_EQ(::write(fd_, &allow, sizeof(allow)), static_cast<ssize_t>(sizeof(allow)));
                ::close(event->fd);
            }
        }
    }

    std::string later_;
    int fd_ = -1;
    std::atomic<int> opens_{0};
    std::jthread watcher_;
};

// The manifest's lines with one more for name (whose content has the given
// SHA-256), sorted by name in byte order as mkpatch writes them.
std::string WithLine(const std::string& manifest, const std::string& hex, const std::string& name) {
    std::vector<std::string> lines;
    std::istringstream in(manifest);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    lines.push_back(hex + "  " + name);
    std::sort(lines.begin(), lines.end(),
              [](const std::string& l, const std::string& r) { return l.substr(66) < r.substr(66); });
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

class Mkpatch : public ::testing::Test {
protected:
    Mkpatch() {
        mkpatch_ = a.HostProgram(MKPATCH_BINARY);
        updater_ = a.HostProgram(UPDATER_BINARY);
        a.WriteKeyValues(std::string(kInputs) + "/VERSION",
                         {{"unique", a.profile().unique},
                          {"majorversion", "7"},
                          {"minorversion", "2"},
                          {"buildphase", "3"},
                          {"productversion", "7.2.1"},
                          {"buildnumber", "64571"}});
        a.WriteFile(std::string(kInputs) + "/images/zImage", kZImage);
        a.WriteFile(std::string(kInputs) + "/images/rd.gz", kRdGz);
        a.WriteFile(std::string(kInputs) + "/images/grub_cksum.orva", kGrub);
        a.WriteFile(std::string(kInputs) + "/payload/etc/orva-release", "gxm 7.2.1\n");
        a.WriteFile(std::string(kInputs) + "/payload/usr/bin/hello", "#!/bin/sh\necho hi\n", 0755);
        a.WriteFile(std::string(kInputs) + "/payload/usr/share/blob", std::string(40000, 'b'));
    }

    // Arguments of a build from the standard inputs into out.
    std::vector<std::string> BuildArgs(const std::string& out) {
        const std::string in = kInputs;
        return {mkpatch_,        "--version-file", in + "/VERSION", "--images", in + "/images",
                "--payload",     in + "/payload",  "--updater",     updater_,   "--out",
                out,             "--seed",         "7",             "--xz-level", "1"};
    }

    sandbox::Result Mk(std::vector<std::string> args, sandbox::RunOptions opts = {}) {
        args.insert(args.begin(), mkpatch_);
        return a.Run(args, opts);
    }
    sandbox::Result Check(const std::string& dir) { return Mk({"--check", dir}); }
    sandbox::Result Shell(const std::string& command) { return a.Run({"/bin/sh", "-ec", command}); }

    // A key pair made by minisign under /srv/keys: name.pub and name.key,
    // unencrypted, or encrypted with password. Returns the key id minisign
    // names in the public key's comment.
    std::string MakeKey(const std::string& name, const std::string& password = "") {
        a.MakeDir("/srv/keys");
        sandbox::RunOptions opts;
        std::vector<std::string> args = {"/usr/bin/minisign", "-G", "-p", "/srv/keys/" + name + ".pub",
                                         "-s", "/srv/keys/" + name + ".key"};
        if (password.empty())
            args.push_back("-W");
        else
            opts.stdin_text = password + "\n" + password + "\n";
        opts.timeout = std::chrono::seconds(120);
        sandbox::Result r = a.Run(args, opts);
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        const std::string pub = a.ReadFile("/srv/keys/" + name + ".pub");
        const std::string marker = "minisign public key ";
        const size_t at = pub.find(marker);
        EXPECT_NE(at, std::string::npos) << pub;
        if (at == std::string::npos) return "";
        // minisign prints the id without leading zeros: up to the line's end.
        const size_t start = at + marker.size();
        return pub.substr(start, pub.find('\n', start) - start);
    }
    sandbox::Result Recovery() { return a.Run({updater_, "-a", kRecoveryRoot}); }

    // SHA-256 of text, as sha256sum gives it.
    std::string Sha256(const std::string& text) {
        sandbox::RunOptions opts;
        opts.stdin_text = text;
        sandbox::Result r = a.Run({"/usr/bin/sha256sum"}, opts);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return r.out.substr(0, 64);
    }
    // Signs dir's SHA256SUMS with minisign and key a, naming the standard
    // inputs' patch.
    void SignWithMinisign(const std::string& dir) {
        sandbox::Result r = a.Run({"/usr/bin/minisign", "-S", "-s", "/srv/keys/a.key", "-m", dir + "/SHA256SUMS",
                                   "-t", "timestamp:1\t" + kPatchIdentity});
        ASSERT_EQ(r.exit_code, 0) << r.err;
    }
    // A fresh copy of from at to.
    void Copy(const std::string& from, const std::string& to) {
        a.Remove(to);
        ASSERT_EQ(a.Run({"/bin/cp", "-a", from, to}).exit_code, 0);
    }

    sandbox::Appliance a;
    std::string mkpatch_;
    std::string updater_;
};

// The payload is written in xz blocks of 16 MiB unless told otherwise, so
// that the updater decompresses it on every core; 0 makes one block.
TEST_F(Mkpatch, PayloadIsWrittenInBlocksOfTheChosenSize) {
    a.MakeDir("/volume1");
    a.WriteFile(std::string(kInputs) + "/payload/usr/share/big", std::string(17 << 20, 'b'));
    struct Case {
        std::vector<std::string> args;
        const char* blocks;  // the totals line of xz --robot --list starts so
    } const cases[] = {
        {{}, "totals\t1\t2\t"},
        {{"--xz-block-size", "4"}, "totals\t1\t5\t"},
        {{"--xz-block-size", "0"}, "totals\t1\t1\t"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const std::string out = std::string(kPatch) + std::to_string(++n);
        std::vector<std::string> args = BuildArgs(out);
        args.insert(args.end(), c.args.begin(), c.args.end());
        sandbox::Result r = a.Run(args);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        sandbox::Result list = a.Run({"/usr/bin/xz", "--robot", "--list", out + "/hda1.tgz"});
        EXPECT_NE(list.out.find(std::string("\n") + c.blocks), std::string::npos) << list.out;
        EXPECT_EQ(Check(out).exit_code, 0);
    }
}

TEST_F(Mkpatch, BuiltPatchHoldsEveryFileAndPassesBothChecks) {
    a.MakeDir("/volume1");
    sandbox::Result r = a.Run(BuildArgs(kPatch));
    ASSERT_EQ(r.exit_code, 0) << r.err;

    // VERSION: the identity as given and the payload's extract size, which
    // is the size of the tar the appliance unpacks, in KB rounded up.
    sandbox::Result tarSize =
        a.Run({"/bin/sh", "-c", std::string("xz -cd ") + kPatch + "/hda1.tgz | wc -c"});
    ASSERT_EQ(tarSize.exit_code, 0) << tarSize.err;
    const long long kb = (std::stoll(tarSize.out) + 1023) / 1024;
    EXPECT_GT(kb, 40);
    EXPECT_EQ(a.ReadFile(std::string(kPatch) + "/VERSION"),
              "unique=\"orvanas_x86_64_gxm4\"\nmajorversion=\"7\"\nminorversion=\"2\"\nbuildphase=\"3\"\n"
              "productversion=\"7.2.1\"\nbuildnumber=\"64571\"\nextractsize=\"" +
                  std::to_string(kb) +
                  "\"\npackageextractsize=\"0\"\nindexdbextractsize=\"0\"\norvahdpackimgextractsize=\"0\"\n");
    sandbox::Result list = a.Run({"/bin/tar", "-tJvf", std::string(kPatch) + "/hda1.tgz"});
    EXPECT_NE(list.out.find("./usr/bin/hello"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("-rwxr-xr-x 0/0"), std::string::npos) << list.out;
    EXPECT_EQ(a.ReadFile(std::string(kPatch) + "/zImage"), kZImage);
    // The updater is what binutils' strip makes of the given one without
    // its debug information.
    sandbox::Result stripped = a.Run({"/usr/bin/strip", "--strip-debug", "-o", "/srv/stripped", updater_});
    ASSERT_EQ(stripped.exit_code, 0) << stripped.err;
    EXPECT_TRUE(a.ReadFile(std::string(kPatch) + "/updater") == a.ReadFile("/srv/stripped"))
        << "the updater is not the given one stripped";

    // checksum.orva: a line per file in order, each what the harness computes
    // on its own for that sample offset, and the trailer with the totals.
    const auto lines = Lines(a.ReadFile(std::string(kPatch) + "/checksum.orva"));
    ASSERT_EQ(lines.size(), kPatchFiles.size() + 1);
    long long size = 0, position = 0, sum = 0;
    for (size_t i = 0; i < kPatchFiles.size(); ++i) {
        SCOPED_TRACE(kPatchFiles[i]);
        std::istringstream fields(lines[i]);
        std::string crc, name;
        long long fileSize = 0, key = 0, sample = 0;
        fields >> crc >> fileSize >> name >> key >> sample;
        EXPECT_EQ(name, kPatchFiles[i]);
        sandbox::ChecksumLine expected =
            a.MakeChecksumLine(std::string(kPatch) + "/" + name, key - fileSize);
        EXPECT_EQ(lines[i] + "\n", expected.Format());
        size += fileSize;
        position += key;
        sum += sample;
    }
    EXPECT_EQ(lines.back(), "#Orvacksum " + std::to_string(size) + " " + std::to_string(position) + " " +
                                std::to_string(sum));

    sandbox::Result check = Check(kPatch);
    EXPECT_EQ(check.exit_code, 0) << check.err;
    EXPECT_EQ(check.out, std::string(kPatch) + ": sound (6 files verified)\n");

    a.MakeDir("/mnt/.orva");
    ASSERT_EQ(a.Run({"/bin/cp", "-a", kPatch, kRecoveryPatch}).exit_code, 0);
    sandbox::Result recovery = Recovery();
    EXPECT_EQ(recovery.exit_code, 0) << recovery.err;
}

TEST_F(Mkpatch, BuiltPatchUpdatesTheAppliance) {
    a.AddBootPartitions();
    for (const char* name : {"zImage", "rd.gz", "grub_cksum.orva", "checksum.orva"})
        a.WriteBootFile(2, name, std::string("old ") + name + "\n");
    a.AddVolume("/volume1", 64ull << 20);
    a.AddBlockDevice("/dev/md0", 16, "ext4");
    sandbox::Result built = a.Run(BuildArgs(kPatch));
    ASSERT_EQ(built.exit_code, 0) << built.err;

    sandbox::RunOptions opts;
    opts.timeout = std::chrono::seconds(120);
    sandbox::Result r = a.Run({std::string(kPatch) + "/updater"}, opts);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(a.ReadBootFile(2, "zImage"), kZImage);
    EXPECT_EQ(a.ReadBootFile(2, "rd.gz"), kRdGz);
    EXPECT_EQ(a.ReadBootFile(2, "grub_cksum.orva"), kGrub);
    // The partition's checksum file is the patch's lines of the installed
    // images, and the staged payload unpacks to what was given.
    const auto patchLines = Lines(a.ReadFile(std::string(kPatch) + "/checksum.orva"));
    EXPECT_EQ(a.ReadBootFile(2, "checksum.orva"), patchLines[0] + "\n" + patchLines[1] + "\n" + patchLines[2] + "\n");
    EXPECT_TRUE(a.Exists("/volume1/OrvaUpgrade.tar"));
    sandbox::Result staged = a.Run({"/bin/tar", "-xOf", "/volume1/OrvaUpgrade.tar", "./etc/orva-release"});
    EXPECT_EQ(staged.out, "gxm 7.2.1\n") << staged.err;
    EXPECT_NE(a.ReadFile("/tmp/update.progress").find("R:"), std::string::npos);
}

// The patch carries the updater without its debug information, which
// makes the precheck's copy to an appliance a fraction of the given
// program; the symbols stay for readable backtraces. The smaller program
// runs, has the updater's mode and is what both checks and the signature
// cover. --keep-debug puts the given updater in as it is, and signing a
// built patch again leaves its updater as it was.
TEST_F(Mkpatch, UpdaterIsCarriedWithoutDebugInformationUnlessKept) {
    MakeKey("a");
    const std::string given = a.ReadFile(updater_);
    const std::vector<std::string> givenSections = SectionNames(given);
    ASSERT_FALSE(DebugSections(givenSections).empty()) << "the updater under test was built without -g";
    ASSERT_NE(std::find(givenSections.begin(), givenSections.end(), ".symtab"), givenSections.end());
    a.MakeDir("/srv/out");
    struct Case {
        std::string out;
        std::vector<std::string> args;  // added to the standard arguments
        bool stripped;
    };
    const std::vector<Case> cases = {
        {"/srv/out/default", {}, true},
        {"/srv/out/signed", {"--sign", "/srv/keys/a.key"}, true},
        {"/srv/out/kept", {"--keep-debug"}, false},
        {"/srv/out/kept-signed", {"--keep-debug", "--sign", "/srv/keys/a.key"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        std::vector<std::string> args = BuildArgs(c.out);
        args.insert(args.end(), c.args.begin(), c.args.end());
        sandbox::Result built = a.Run(args);
        ASSERT_EQ(built.exit_code, 0) << built.err;
        EXPECT_EQ(built.err, "");
        const std::string carried = a.ReadFile(c.out + "/updater");
        const std::vector<std::string> sections = SectionNames(carried);
        if (c.stripped) {
            EXPECT_EQ(DebugSections(sections), std::vector<std::string>{});
            EXPECT_NE(std::find(sections.begin(), sections.end(), ".symtab"), sections.end());
            EXPECT_LT(carried.size(), given.size() / 4 * 3);
        } else {
            EXPECT_TRUE(carried == given) << "the updater differs from the given one";
        }
        struct stat st {};
        ASSERT_EQ(::stat(a.HostPath(c.out + "/updater").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u);

        sandbox::Result help = a.Run({c.out + "/updater", "-h"});
        EXPECT_EQ(help.exit_code, 0) << help.err;
        EXPECT_NE(help.out.find("updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]\n"), std::string::npos)
            << help.out;

        sandbox::Result signedAgain = Mk({"--sign", "/srv/keys/a.key", "--patch", c.out});
        ASSERT_EQ(signedAgain.exit_code, 0) << signedAgain.err;
        EXPECT_TRUE(a.ReadFile(c.out + "/updater") == carried) << "signing changed the updater";
        sandbox::Result check = Mk({"--check", c.out, "--public-key", "/srv/keys/a.pub"});
        EXPECT_EQ(check.exit_code, 0) << check.err;
        // The recovery check runs the patch's own updater over the copy.
        a.Remove(kRecoveryPatch);
        a.MakeDir("/mnt/.orva");
        ASSERT_EQ(a.Run({"/bin/cp", "-a", c.out, kRecoveryPatch}).exit_code, 0);
        sandbox::Result recovery = a.Run({std::string(kRecoveryPatch) + "/updater", "-a", kRecoveryRoot});
        EXPECT_EQ(recovery.exit_code, 0) << recovery.err;
    }
}

TEST_F(Mkpatch, AnyDamageFailsTheCheckAndTheRecoveryCheck) {
    const std::string pristine = "/srv/pristine";
    sandbox::Result built = a.Run(BuildArgs(pristine));
    ASSERT_EQ(built.exit_code, 0) << built.err;
    a.MakeDir("/mnt/.orva");

    // Changes the byte in the middle of a file of the copy.
    auto flip = [&](const std::string& file) {
        return [this, file] {
            const std::string path = std::string(kRecoveryPatch) + "/" + file;
            std::string bytes = a.ReadFile(path);
            bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 1);
            a.WriteFile(path, bytes, file == "updater" ? 0755 : 0644);
        };
    };
    // Runs a shell command in the copy's folder.
    auto shell = [this](const std::string& command) {
        return [this, command] {
            sandbox::RunOptions inPatch;
            inPatch.cwd = kRecoveryPatch;
            sandbox::Result r = a.Run({"/bin/sh", "-ec", command}, inPatch);
            ASSERT_EQ(r.exit_code, 0) << r.err;
        };
    };
    struct Case {
        std::string what;
        std::function<void()> damage;
        std::string named;  // what the check's message names
    };
    std::vector<Case> cases;
    for (const std::string& file : kPatchFiles) cases.push_back({"byte of " + file, flip(file), "(" + file + ")"});
    cases.push_back({"byte of checksum.orva", flip("checksum.orva"), "checksum.orva line"});
    cases.push_back({"missing rd.gz", shell("rm rd.gz"), "(rd.gz): the file is missing"});
    cases.push_back({"missing VERSION", shell("rm VERSION"), "(VERSION): the file is missing"});
    cases.push_back({"missing checksum.orva", shell("rm checksum.orva"), "cannot be opened"});
    // A line cut after its name: the sample fields are gone.
    cases.push_back({"truncated line", shell("sed -i '2s/^\\([^ ]* [^ ]* [^ ]*\\).*/\\1/' checksum.orva"),
                     "line 2: malformed line"});
    cases.push_back({"truncated trailer", shell("sed -i '$s/ [0-9]*$//' checksum.orva"), "malformed trailer"});
    cases.push_back({"file cut short", shell("truncate -s -1 zImage"), "(zImage): the size differs"});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        a.Remove(kRecoveryPatch);
        ASSERT_EQ(a.Run({"/bin/cp", "-a", pristine, kRecoveryPatch}).exit_code, 0);
        c.damage();
        ASSERT_EQ(a.Run({"/usr/bin/diff", "-rq", pristine, kRecoveryPatch}).exit_code, 1) << "no damage done";

        sandbox::Result check = Check(kRecoveryPatch);
        EXPECT_EQ(check.exit_code, 1) << check.out;
        EXPECT_NE(check.err.find(c.named), std::string::npos) << check.err;
        EXPECT_EQ(Recovery().exit_code, 255);
    }
    // The untouched copy passes both.
    a.Remove(kRecoveryPatch);
    ASSERT_EQ(a.Run({"/bin/cp", "-a", pristine, kRecoveryPatch}).exit_code, 0);
    EXPECT_EQ(Check(kRecoveryPatch).exit_code, 0);
    EXPECT_EQ(Recovery().exit_code, 0);
}

TEST_F(Mkpatch, BadInputIsRefusedAndLeavesNoPatchFolder) {
    const std::string in = kInputs;
    a.WriteFile("/srv/bad/notatar", std::string(2000, 'x'));
    ASSERT_EQ(a.Run({"/bin/sh", "-c", "tar -czf /srv/bad/payload.tar.gz -C /srv/in/payload ."}).exit_code, 0);
    ASSERT_EQ(a.Run({"/bin/sh", "-c", "tar -cf /srv/bad/payload.tar -C /srv/in/payload ."}).exit_code, 0);
    a.WriteFile("/srv/bad/images-extra/zImage", "z");
    a.WriteFile("/srv/bad/images-extra/rd.gz", "r");
    a.WriteFile("/srv/bad/images-extra/grub_cksum.orva", "g");
    a.WriteFile("/srv/bad/images-extra/hda1.tgz", "h");
    a.WriteFile("/srv/bad/images-short/zImage", "z");
    a.WriteFile("/srv/bad/images-short/rd.gz", "r");
    a.WriteKeyValues("/srv/bad/VERSION-major", {{"unique", "u"}, {"majorversion", "10000"}, {"minorversion", "2"},
                                                {"buildphase", "3"}, {"buildnumber", "1"}});
    a.WriteKeyValues("/srv/bad/VERSION-unique", {{"unique", std::string(129, 'u')}, {"majorversion", "7"},
                                                 {"minorversion", "2"}, {"buildphase", "3"}, {"buildnumber", "1"}});
    a.WriteKeyValues("/srv/bad/VERSION-nobuild", {{"unique", "u"}, {"majorversion", "7"}, {"minorversion", "2"},
                                                  {"buildphase", "3"}});
    a.WriteKeyValues("/srv/bad/VERSION-old", {{"unique", "u"}, {"majorversion", "0"}, {"minorversion", "99"},
                                              {"buildphase", "3"}, {"buildnumber", "1"}});
    // An xz that fails once the boot images are already in the scratch
    // folder.
    a.WriteFile("/srv/failbin/xz", "#!/bin/sh\necho 'xz: no space left' >&2\nexit 1\n", 0755);
    // A PATH with tar and xz but no strip.
    a.MakeDir("/srv/nostrip");
    a.Symlink("/usr/bin/tar", "/srv/nostrip/tar");
    a.Symlink("/usr/bin/xz", "/srv/nostrip/xz");
    // An updater that is a script, not a program strip can take.
    a.WriteFile("/srv/bad/updater.sh", "#!/bin/sh\necho updated\n", 0755);
    a.MakeDir("/srv/out/existing");
    a.WriteFile("/srv/out/existing/keep", "mine");

    struct Case {
        std::string what;
        std::string option;  // replaced in the standard arguments
        std::string value;
        std::string message;
        std::string path = "/usr/bin:/bin";
        bool whole = false;  // the message is all mkpatch says
    };
    const std::vector<Case> cases = {
        {"no version file", "--version-file", "/srv/none", "version file /srv/none: No such file"},
        {"major too long", "--version-file", "/srv/bad/VERSION-major", "\"majorversion\" is longer than 4"},
        {"unique too long", "--version-file", "/srv/bad/VERSION-unique", "\"unique\" is longer than 128"},
        {"no build number", "--version-file", "/srv/bad/VERSION-nobuild", "\"buildnumber\" is missing"},
        {"version below 1.0", "--version-file", "/srv/bad/VERSION-old", "below 1.0"},
        {"no images folder", "--images", "/srv/none", "images folder /srv/none"},
        {"image missing", "--images", "/srv/bad/images-short", "\"grub_cksum.orva\" is missing"},
        {"unexpected image", "--images", "/srv/bad/images-extra", "unexpected file \"hda1.tgz\""},
        {"payload missing", "--payload", "/srv/none", "payload /srv/none"},
        {"payload not a tar", "--payload", "/srv/bad/notatar", "neither a folder nor an uncompressed tar"},
        {"payload compressed", "--payload", "/srv/bad/payload.tar.gz", "neither a folder nor an uncompressed tar"},
        {"no updater", "--updater", "/srv/none", "updater /srv/none"},
        {"updater a folder", "--updater", "/srv/in", "not a regular file"},
        {"out exists", "--out", "/srv/out/existing", "exists already"},
        {"out parent missing", "--out", "/srv/none/patch", "is not a folder"},
        {"xz fails", "--out", "/srv/out/patch", "xz ended with exit code 1", "/srv/failbin:/usr/bin:/bin"},
        {"no strip", "--out", "/srv/out/patch",
         "mkpatch: updater " + updater_ + ": cannot strip its debug information: cannot run strip: No such file or "
         "directory; install binutils, or pass --keep-debug to put the updater in as it is\n",
         "/srv/nostrip", true},
        {"updater not a program", "--updater", "/srv/bad/updater.sh",
         "mkpatch: updater /srv/bad/updater.sh: cannot strip its debug information: it is not an ELF program "
         "(strip: file format not recognized); give the updater program, or pass --keep-debug to put the file in "
         "as it is\n",
         "/usr/bin:/bin", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = BuildArgs("/srv/out/patch");
        for (size_t i = 0; i + 1 < args.size(); ++i)
            if (args[i] == c.option) args[i + 1] = c.value;
        // The sandbox sets its own PATH; env puts the case's in its place.
        args.insert(args.begin(), {"/usr/bin/env", "PATH=" + c.path});
        sandbox::Result r = a.Run(args);
        EXPECT_EQ(r.exit_code, 1) << r.out;
        if (c.whole)
            EXPECT_EQ(r.err, c.message);
        else
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // Nothing was left: no patch folder, no scratch folder, the existing
        // folder as it was.
        EXPECT_EQ(a.Run({"/bin/ls", "-A", "/srv/out"}).out, "existing\n");
        EXPECT_EQ(a.ReadFile("/srv/out/existing/keep"), "mine");
    }

    // A plain tar is a payload as good as a folder.
    std::vector<std::string> args = BuildArgs("/srv/out/from-tar");
    for (size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "--payload") args[i + 1] = "/srv/bad/payload.tar";
    sandbox::Result fromTar = a.Run(args);
    EXPECT_EQ(fromTar.exit_code, 0) << fromTar.err;
    EXPECT_EQ(Check("/srv/out/from-tar").exit_code, 0);

    // Usage errors.
    for (const std::vector<std::string>& usage :
         std::vector<std::vector<std::string>>{{}, {"--images"}, {"--bogus"}, {"--xz-level", "10"}, {"stray"},
                                               {"--sign", "/srv/none.key", "--patch", "/srv/out", "--keep-debug"}}) {
        sandbox::Result r = Mk(usage);
        EXPECT_EQ(r.exit_code, 2) << r.err;
        EXPECT_NE(r.err.find("usage: mkpatch"), std::string::npos) << r.err;
    }
}

TEST_F(Mkpatch, InterruptedBuildLeavesNothing) {
    // An xz that hangs until it is killed, after saying it started.
    a.WriteFile("/srv/slowbin/xz", "#!/bin/sh\n: > /tmp/xz-started\nexec sleep 60\n", 0755);
    a.MakeDir("/srv/out");
    std::string command = "PATH=/srv/slowbin:/usr/bin:/bin";
    for (const std::string& arg : BuildArgs("/srv/out/patch")) command += " '" + arg + "'";
    command += " & pid=$!; while [ ! -e /tmp/xz-started ]; do sleep 0.05; done; "
               "kill -TERM $pid; wait $pid; echo \"exit $?\"";
    sandbox::Result r = a.Run({"/bin/sh", "-c", command});
    EXPECT_EQ(r.out, "exit 1\n") << r.err;
    EXPECT_NE(r.err.find(": interrupted\n"), std::string::npos) << r.err;
    EXPECT_EQ(a.Run({"/bin/ls", "-A", "/srv/out"}).out, "");
    // The hanging xz went with the build.
    EXPECT_EQ(a.Run({"/bin/sh", "-c", "cat /proc/[0-9]*/comm 2>/dev/null | grep -cx sleep"}).out, "0\n");
}

// A signed patch: SHA256SUMS lists every file, texts included, as
// sha256sum writes it; Debian's minisign accepts the signature and shows
// the patch's identity; mkpatch accepts minisign's own signatures (both
// kinds) with that comment; the recovery check still passes.
TEST_F(Mkpatch, SignedPatchAgreesWithMinisignBothWays) {
    const std::string id = MakeKey("a");
    const std::string patch = "/srv/out/patch";
    a.MakeDir("/srv/out");
    std::vector<std::string> args = BuildArgs(patch);
    args.insert(args.end(), {"--sign", "/srv/keys/a.key"});
    sandbox::Result built = a.Run(args);
    ASSERT_EQ(built.exit_code, 0) << built.err;

    const std::vector<std::string> covered = {"VERSION", "checksum.orva", "grub_cksum.orva", "hda1.tgz",
                                              "rd.gz",   "texts/enu/strings", "updater", "zImage"};
    std::string names;
    for (const auto& name : covered) names += " " + name;
    sandbox::Result sums = Shell("cd " + patch + " && sha256sum" + names);
    ASSERT_EQ(sums.exit_code, 0) << sums.err;
    EXPECT_EQ(a.ReadFile(patch + "/SHA256SUMS"), sums.out);

    sandbox::Result verified = a.Run({"/usr/bin/minisign", "-V", "-p", "/srv/keys/a.pub", "-m", patch + "/SHA256SUMS"});
    EXPECT_EQ(verified.exit_code, 0) << verified.out << verified.err;
    EXPECT_NE(verified.out.find("Trusted comment: timestamp:"), std::string::npos) << verified.out;
    EXPECT_NE(verified.out.find("\t" + kPatchIdentity + "\n"), std::string::npos) << verified.out;

    sandbox::Result check = Mk({"--check", patch, "--public-key", "/srv/keys/a.pub"});
    EXPECT_EQ(check.exit_code, 0) << check.err;
    EXPECT_EQ(check.out, patch + ": sound (8 files verified, signed by key " + id + ")\n");

    // minisign's signatures, prehashed (its default) and legacy.
    for (const std::string form : {"", "-l"}) {
        SCOPED_TRACE("minisign -S " + form);
        std::vector<std::string> sign = {"/usr/bin/minisign", "-S", "-s", "/srv/keys/a.key", "-m",
                                         patch + "/SHA256SUMS", "-t", "timestamp:1\t" + kPatchIdentity};
        if (!form.empty()) sign.push_back(form);
        sandbox::Result r = a.Run(sign);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        check = Mk({"--check", patch, "--public-key", "/srv/keys/a.pub"});
        EXPECT_EQ(check.exit_code, 0) << check.err;
        EXPECT_EQ(check.out, patch + ": sound (8 files verified, signed by key " + id + ")\n");
    }

    a.MakeDir("/mnt/.orva");
    ASSERT_EQ(a.Run({"/bin/cp", "-a", patch, kRecoveryPatch}).exit_code, 0);
    EXPECT_EQ(Recovery().exit_code, 0);
}

// Every way a signed patch can be planted or damaged fails the check with
// one line saying what is wrong.
TEST_F(Mkpatch, TamperedSignedPatchFailsWithOneLine) {
    MakeKey("a");
    const std::string otherId = MakeKey("b");
    const std::string pristine = "/srv/pristine";
    std::vector<std::string> args = BuildArgs(pristine);
    args.insert(args.end(), {"--sign", "/srv/keys/a.key"});
    sandbox::Result built = a.Run(args);
    ASSERT_EQ(built.exit_code, 0) << built.err;

    const std::string p = "/srv/copy";
    const std::string signWith = "minisign -S -s /srv/keys/a.key -m SHA256SUMS -t ";
    struct Case {
        std::string what;
        std::string damage;  // shell command run in the copy
        std::string line;    // the check's whole message
        std::string key = "/srv/keys/a.pub";
    };
    const std::vector<Case> cases = {
        {"unsigned", "rm SHA256SUMS.minisig", p + " is not signed (no SHA256SUMS.minisig)"},
        {"no manifest", "rm SHA256SUMS", p + " is not signed (no SHA256SUMS)"},
        {"signed by another key", "minisign -S -s /srv/keys/b.key -m SHA256SUMS",
         p + " is signed by another key (key id " + otherId + "), not by any key given"},
        {"checked with another key only", "true",
         p + " is signed by another key (key id ", "/srv/keys/b.pub"},
        {"file changed one byte", "printf 'Y' | dd of=zImage bs=1 seek=100 conv=notrunc 2>/dev/null",
         p + "/zImage changed: its SHA-256 differs from SHA256SUMS"},
        {"text changed", "echo 'x=y' >> texts/enu/strings",
         p + "/texts/enu/strings changed: its SHA-256 differs from SHA256SUMS"},
        {"file added", "echo planted > extra.bin", p + "/extra.bin is not in SHA256SUMS"},
        {"file added in texts", "mkdir texts/fra && echo x > texts/fra/strings",
         p + "/texts/fra/strings is not in SHA256SUMS"},
        {"file removed", "rm hda1.tgz", p + "/hda1.tgz is in SHA256SUMS but missing"},
        {"manifest edited", "sed -i '1s/^[0-9a-e]/f/;t;1s/^f/0/' SHA256SUMS",
         p + ": the signature does not match SHA256SUMS"},
        {"trusted comment edited", "sed -i '3s/64571/64572/' SHA256SUMS.minisig",
         p + ": the signature's trusted comment was altered (its global signature does not match)"},
        {"signature garbled", "sed -i '2s/^..../AAAA/' SHA256SUMS.minisig",
         p + "/SHA256SUMS.minisig has an unsupported signature algorithm"},
        {"trusted comment of another patch",
         signWith + "\"$(printf 'timestamp:1\\tfile:SHA256SUMS\\tunique:orvanas_x86_64_gxm4\\t"
                    "buildnumber:64570\\tproductversion:7.2.1')\"",
         p + ": the signature is for another patch (buildnumber 64570, VERSION says 64571)"},
        {"trusted comment naming no patch", signWith + "'timestamp:1'",
         p + ": the signature's trusted comment names no patch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        a.Remove(p);
        ASSERT_EQ(a.Run({"/bin/cp", "-a", pristine, p}).exit_code, 0);
        sandbox::RunOptions inCopy;
        inCopy.cwd = p;
        sandbox::Result damaged = a.Run({"/bin/sh", "-ec", c.damage}, inCopy);
        ASSERT_EQ(damaged.exit_code, 0) << damaged.err;

        sandbox::Result check = Mk({"--check", p, "--public-key", c.key});
        EXPECT_EQ(check.exit_code, 1) << check.out;
        EXPECT_EQ(check.out, "");
        EXPECT_EQ(check.err.rfind("mkpatch: " + c.line, 0), 0u) << check.err;
        EXPECT_EQ(std::count(check.err.begin(), check.err.end(), '\n'), 1) << check.err;
    }
    // Both keys given: the one that signed is found.
    sandbox::Result both =
        Mk({"--check", pristine, "--public-key", "/srv/keys/b.pub", "--public-key", "/srv/keys/a.pub"});
    EXPECT_EQ(both.exit_code, 0) << both.err;
    // Without keys the manifest still catches a changed file.
    a.Remove(p);
    ASSERT_EQ(a.Run({"/bin/cp", "-a", pristine, p}).exit_code, 0);
    ASSERT_EQ(Shell("echo planted >> " + p + "/texts/enu/strings").exit_code, 0);
    sandbox::Result unkeyed = Check(p);
    EXPECT_EQ(unkeyed.exit_code, 1);
    EXPECT_EQ(unkeyed.err, "mkpatch: " + p + "/texts/enu/strings changed: its SHA-256 differs from SHA256SUMS\n");
}

// An encrypted key signs with its password from a file; a wrong password
// or none (no terminal here) leaves the patch as it was. Signing an
// existing patch replaces an older signature.
TEST_F(Mkpatch, EncryptedKeySignsAnExistingPatchWithItsPasswordOnly) {
    const std::string id = MakeKey("enc", "correct horse");
    const std::string plainId = MakeKey("a");
    const std::string patch = "/srv/out/patch";
    a.MakeDir("/srv/out");
    sandbox::Result built = a.Run(BuildArgs(patch));
    ASSERT_EQ(built.exit_code, 0) << built.err;
    EXPECT_FALSE(a.Exists(patch + "/SHA256SUMS"));
    a.WriteFile("/srv/keys/right", "correct horse\nsecond line\n", 0600);
    a.WriteFile("/srv/keys/wrong", "correct hose\n", 0600);

    sandbox::RunOptions slow;
    slow.timeout = std::chrono::seconds(180);
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } const refused[] = {
        {{"--sign", "/srv/keys/enc.key", "--password-file", "/srv/keys/wrong", "--patch", patch},
         "mkpatch: wrong password for the secret key /srv/keys/enc.key\n"},
        {{"--sign", "/srv/keys/enc.key", "--patch", patch},
         "mkpatch: the secret key /srv/keys/enc.key is encrypted: give --password-file"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        sandbox::Result r = Mk(c.args, slow);
        EXPECT_EQ(r.exit_code, 1) << r.out;
        EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
        EXPECT_FALSE(a.Exists(patch + "/SHA256SUMS"));
        EXPECT_FALSE(a.Exists(patch + "/SHA256SUMS.minisig"));
    }

    // Signed with the plain key, then again with the encrypted one.
    sandbox::Result first = Mk({"--sign", "/srv/keys/a.key", "--patch", patch});
    ASSERT_EQ(first.exit_code, 0) << first.err;
    EXPECT_EQ(first.out, patch + ": signed by key " + plainId + "\n");
    sandbox::Result signedAgain =
        Mk({"--sign", "/srv/keys/enc.key", "--password-file", "/srv/keys/right", "--patch", patch}, slow);
    ASSERT_EQ(signedAgain.exit_code, 0) << signedAgain.err;
    EXPECT_EQ(signedAgain.out, patch + ": signed by key " + id + "\n");
    sandbox::Result check = Mk({"--check", patch, "--public-key", "/srv/keys/enc.pub"});
    EXPECT_EQ(check.exit_code, 0) << check.err;
    EXPECT_EQ(check.out, patch + ": sound (8 files verified, signed by key " + id + ")\n");
    EXPECT_EQ(Mk({"--check", patch, "--public-key", "/srv/keys/a.pub"}).exit_code, 1);
    EXPECT_EQ(a.Run({"/usr/bin/minisign", "-V", "-p", "/srv/keys/enc.pub", "-m", patch + "/SHA256SUMS"}).exit_code,
              0);
    // No scratch files were left beside them.
    EXPECT_EQ(a.Run({"/bin/ls", "-A", patch}).out,
              "SHA256SUMS\nSHA256SUMS.minisig\nVERSION\nchecksum.orva\ngrub_cksum.orva\nhda1.tgz\nrd.gz\ntexts\n"
              "updater\nzImage\n");
}

// Every patch carries the English precheck texts (outside checksum.orva);
// --texts adds languages and replaces English; a set with a key missing, too
// long, or a format that does not take exactly one %s is refused, naming the
// file and the key, and leaves no patch.
TEST_F(Mkpatch, PrecheckTextsAreWrittenAndBadSetsRefused) {
    a.MakeDir("/srv/out");
    const std::string patch = "/srv/out/patch";
    sandbox::Result built = a.Run(BuildArgs(patch));
    ASSERT_EQ(built.exit_code, 0) << built.err;
    // key="value" lines, one per key.
    std::map<std::string, std::string> english;
    for (const std::string& line : Lines(a.ReadFile(patch + "/texts/enu/strings"))) {
        const size_t eq = line.find("=\"");
        ASSERT_NE(eq, std::string::npos) << line;
        ASSERT_EQ(line.back(), '"') << line;
        english[line.substr(0, eq)] = line.substr(eq + 2, line.size() - eq - 3);
    }
    EXPECT_EQ(english.size(), kTextKeys.size());
    for (const auto& [key, format] : kTextKeys) {
        SCOPED_TRACE(key);
        ASSERT_EQ(english.count(key), 1u);
        const std::string& value = english[key];
        EXPECT_GT(value.size(), 20u);
        EXPECT_EQ(value.find("<br>"), std::string::npos);
        EXPECT_EQ(std::count(value.begin(), value.end(), '%'), format ? 1 : 0) << value;
        if (format) {
            EXPECT_NE(value.find("%s"), std::string::npos) << value;
        }
    }
    EXPECT_EQ(a.ReadFile(patch + "/checksum.orva").find("texts"), std::string::npos);

    // A whole set with a marker in every text.
    auto set = [](const std::string& marker) {
        std::string text = "# a translated set\n";
        for (const auto& [key, format] : kTextKeys)
            text += key + "=\"" + marker + " " + key + (format ? " %s (100%%)" : "") + "\"\n";
        return text;
    };
    a.WriteFile("/srv/texts/fra/strings", set("fr"));
    a.WriteFile("/srv/texts/enu/strings", set("en"));
    std::vector<std::string> args = BuildArgs("/srv/out/translated");
    args.insert(args.end(), {"--texts", "/srv/texts"});
    sandbox::Result translated = a.Run(args);
    ASSERT_EQ(translated.exit_code, 0) << translated.err;
    EXPECT_EQ(a.ReadFile("/srv/out/translated/texts/fra/strings"), set("fr"));
    EXPECT_EQ(a.ReadFile("/srv/out/translated/texts/enu/strings"), set("en"));
    EXPECT_EQ(Check("/srv/out/translated").exit_code, 0);

    auto without = [&](const std::string& key) {
        std::string text;
        for (const std::string& line : Lines(set("de"))) if (line.rfind(key + "=", 0) != 0) text += line + "\n";
        return text;
    };
    auto with = [&](const std::string& key, const std::string& value) {
        return without(key) + key + "=\"" + value + "\"\n";
    };
    struct Case {
        std::string what;
        std::string folder;  // under the texts folder
        std::string text;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"key missing", "deu", without("incompatible_desc"), "texts /srv/bad-texts/deu/strings: \"incompatible_desc\" is missing"},
        {"no %s", "deu", with("not_enough_version", "zu alt"),
         "texts /srv/bad-texts/deu/strings: \"not_enough_version\" must be a format with exactly one %s"},
        {"two %s", "deu", with("not_supported_pkg_for_duo", "%s und %s"),
         "texts /srv/bad-texts/deu/strings: \"not_supported_pkg_for_duo\" must be a format with exactly one %s"},
        {"%d", "deu", with("not_enough_version", "%d"),
         "texts /srv/bad-texts/deu/strings: \"not_enough_version\" must be a format with exactly one %s"},
        {"%n after %s", "deu", with("not_enough_version", "%s%n"),
         "texts /srv/bad-texts/deu/strings: \"not_enough_version\" must be a format with exactly one %s"},
        {"too long", "deu", with("full_volume_desc", std::string(512, 'x')),
         "texts /srv/bad-texts/deu/strings: \"full_volume_desc\" cannot be read or is longer than 511 bytes"},
        {"language in capitals", "DE", set("de"), "texts folder /srv/bad-texts: \"DE\" is not a language folder"},
        {"language too short", "d", set("de"), "texts folder /srv/bad-texts: \"d\" is not a language folder"},
        {"language too long", "deutschch", set("de"), "texts folder /srv/bad-texts: \"deutschch\" is not a language folder"},
        {"no strings file", "deu/other", set("de"), "texts /srv/bad-texts/deu/strings"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        a.Remove("/srv/bad-texts");
        a.WriteFile("/srv/bad-texts/" + c.folder + (c.folder.find('/') == std::string::npos ? "/strings" : ""), c.text);
        std::vector<std::string> bad = BuildArgs("/srv/out/bad");
        bad.insert(bad.end(), {"--texts", "/srv/bad-texts"});
        sandbox::Result r = a.Run(bad);
        EXPECT_EQ(r.exit_code, 1) << r.out;
        EXPECT_EQ(r.err.rfind("mkpatch: " + c.message, 0), 0u) << r.err;
        EXPECT_EQ(a.Run({"/bin/ls", "-A", "/srv/out"}).out, "patch\ntranslated\n");
    }

    // A set added to a built patch by hand is checked when the patch is
    // signed again: refused while bad, signed once mended.
    MakeKey("a");
    a.WriteFile(patch + "/texts/deu/strings", with("not_enough_version", "%s %s"));
    sandbox::Result refused = Mk({"--sign", "/srv/keys/a.key", "--patch", patch});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err, "mkpatch: texts " + patch + "/texts/deu/strings: \"not_enough_version\" must be a format "
                           "with exactly one %s (and %% for a percent sign)\n");
    EXPECT_FALSE(a.Exists(patch + "/SHA256SUMS"));
    a.WriteFile(patch + "/texts/deu/strings", set("de"));
    sandbox::Result signedAgain = Mk({"--sign", "/srv/keys/a.key", "--patch", patch});
    EXPECT_EQ(signedAgain.exit_code, 0) << signedAgain.err;
    EXPECT_EQ(Mk({"--check", patch, "--public-key", "/srv/keys/a.pub"}).exit_code, 0);
}

// --check reads SHA256SUMS once and holds the signature and the files to
// that one reading: a manifest that lists a planted file, put in place
// after the signed one was read, is never taken.
TEST_F(Mkpatch, ManifestIsReadOnceForTheSignatureAndTheFiles) {
    MakeKey("a");
    const std::string patch = "/srv/patch";
    std::vector<std::string> args = BuildArgs(patch);
    args.insert(args.end(), {"--sign", "/srv/keys/a.key"});
    sandbox::Result built = a.Run(args);
    ASSERT_EQ(built.exit_code, 0) << built.err;
    const std::string planted = "#!/bin/sh\necho planted\n";
    a.WriteFile(patch + "/extra.sh", planted, 0755);
    const std::string signedManifest = a.ReadFile(patch + "/SHA256SUMS");
    const std::string other = WithLine(signedManifest, Sha256(planted), "extra.sh");

    // The other manifest lists the folder as it is: it fails only for its
    // signature.
    a.WriteFile(patch + "/SHA256SUMS", other);
    EXPECT_EQ(Check(patch).exit_code, 0);
    EXPECT_EQ(Mk({"--check", patch, "--public-key", "/srv/keys/a.pub"}).err,
              "mkpatch: " + patch + ": the signature does not match SHA256SUMS\n");
    a.WriteFile(patch + "/SHA256SUMS", signedManifest);

    // The signed manifest is what the first opening reads; any later one
    // reads the other.
    {
        ReplacedOnSecondOpen swap(a.HostPath(patch + "/SHA256SUMS"), other);
        sandbox::Result check = Mk({"--check", patch, "--public-key", "/srv/keys/a.pub"});
        EXPECT_GE(swap.opens(), 1);
        EXPECT_EQ(check.exit_code, 1) << check.out;
        EXPECT_EQ(check.err, "mkpatch: " + patch + "/extra.sh is not in SHA256SUMS\n");
    }
}

// --sign signs only what a patch holds (the names mkpatch builds a patch
// with): any other file, a folder that holds none of them or a name no
// manifest can carry is refused in one line naming it, and nothing is
// signed.
TEST_F(Mkpatch, SignRefusesWhatAPatchDoesNotHold) {
    MakeKey("a");
    const std::string pristine = "/srv/pristine";
    sandbox::Result built = a.Run(BuildArgs(pristine));
    ASSERT_EQ(built.exit_code, 0) << built.err;
    const std::string p = "/srv/copy";
    const std::string holds = " (a patch holds zImage, rd.gz, vender, grub_cksum.orva, hda1.tgz, updater, VERSION, "
                              "checksum.orva, texts/<language>/strings, SHA256SUMS and SHA256SUMS.minisig)";
    const std::string file = p + " holds a file that is not part of a patch: ";
    const std::string unfit = p + ": a file's name is not fit for a manifest: ";
    struct Case {
        std::string what;
        std::string file;    // made in the copy, when not empty
        std::string folder;  // made in the copy, when not empty
        std::string line;    // the whole message
    };
    const std::vector<Case> cases = {
        {"an extra executable", "extra.sh", "", file + "extra.sh" + holds},
        {"a file in a folder of its own", "bin/tool", "", file + "bin/tool" + holds},
        {"a file beside the texts", "texts/enu/notes", "", file + "texts/enu/notes" + holds},
        {"a text outside a language folder", "texts/strings", "", file + "texts/strings" + holds},
        {"a language folder in capitals", "texts/DE/strings", "", file + "texts/DE/strings" + holds},
        {"a payload mkpatch does not make", "indexdb.txz", "", file + "indexdb.txz" + holds},
        {"an empty folder", "", "empty", p + " holds a folder that is not part of a patch: empty" + holds},
        {"an empty language folder", "", "texts/fra",
         p + " holds a folder that is not part of a patch: texts/fra" + holds},
        {"a name that is not UTF-8", "caf\xe9", "", unfit + "\"caf\\xE9\""},
        {"an overlong UTF-8 form", "a\xc0\xaf" "b", "", unfit + "\"a\\xC0\\xAFb\""},
        {"a newline in a name", "two\nlines", "", unfit + "\"two\\x0Alines\""},
        {"a tab in a name", "tab\there", "", unfit + "\"tab\\x09here\""},
        {"a backslash in a name", "back\\slash", "", unfit + "\"back\\x5Cslash\""},
        {"a C1 control in a name", "c1\xc2\x85", "", unfit + "\"c1\\xC2\\x85\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Copy(pristine, p);
        if (!c.file.empty()) a.WriteFile(p + "/" + c.file, "#!/bin/sh\necho planted\n", 0755);
        if (!c.folder.empty()) a.MakeDir(p + "/" + c.folder);
        sandbox::Result r = Mk({"--sign", "/srv/keys/a.key", "--patch", p});
        EXPECT_EQ(r.exit_code, 1) << r.out;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "mkpatch: " + c.line + "\n");
        EXPECT_FALSE(a.Exists(p + "/SHA256SUMS"));
        EXPECT_FALSE(a.Exists(p + "/SHA256SUMS.minisig"));
    }
    // The patch as built signs, and so does one with a second language.
    Copy(pristine, p);
    a.WriteFile(p + "/texts/fra/strings", a.ReadFile(p + "/texts/enu/strings"));
    sandbox::Result r = Mk({"--sign", "/srv/keys/a.key", "--patch", p});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(Mk({"--check", p, "--public-key", "/srv/keys/a.pub"}).exit_code, 0);
}

// --check refuses in one line a manifest line whose name no patch can hold
// (not UTF-8, absolute, "..", empty or "." parts, control characters,
// backslash), even when signed and the file is there; a file on disk with
// such a name; and a folder that holds no file the manifest lists.
TEST_F(Mkpatch, CheckRefusesNamesAndFoldersNoPatchHolds) {
    MakeKey("a");
    const std::string pristine = "/srv/pristine";
    std::vector<std::string> args = BuildArgs(pristine);
    args.insert(args.end(), {"--sign", "/srv/keys/a.key"});
    sandbox::Result built = a.Run(args);
    ASSERT_EQ(built.exit_code, 0) << built.err;
    const std::string p = "/srv/copy";
    const std::string content = "planted\n";
    const std::string unfit = p + ": a file's name is not fit for a manifest: ";
    const std::string folder = p + " holds a folder that is not part of the patch: ";
    struct Case {
        std::string what;
        std::string listed;  // a name added to the manifest, which is signed again
        bool made;           // a file of that name is made too
        std::string onDisk;  // a file made without a manifest line
        std::string folder;  // a folder made
        std::string fault;   // the message: after "SHA256SUMS line N: " for a listed name
    };
    const std::vector<Case> cases = {
        {"listed name not UTF-8", "caf\xe9", true, "", "", "the name is not UTF-8: \"caf\\xE9\""},
        {"listed overlong form", "a\xc0\xaf" "b", true, "", "", "the name is not UTF-8: \"a\\xC0\\xAFb\""},
        {"listed surrogate", "s\xed\xa0\x80", true, "", "", "the name is not UTF-8: \"s\\xED\\xA0\\x80\""},
        {"listed C1 control", "c1\xc2\x85", true, "", "",
         "the name is not a safe relative path: \"c1\\xC2\\x85\""},
        {"listed absolute name", "/etc/hostname", false, "", "",
         "the name is not a safe relative path: \"/etc/hostname\""},
        {"listed name up and out", "../pristine/zImage", false, "", "",
         "the name is not a safe relative path: \"../pristine/zImage\""},
        {"listed empty part", "texts//enu/strings", false, "", "",
         "the name is not a safe relative path: \"texts//enu/strings\""},
        {"listed dot part", "./VERSION", false, "", "", "the name is not a safe relative path: \"./VERSION\""},
        {"listed carriage return", "cr\rname", true, "", "", "the name is not a safe relative path: \"cr\\x0Dname\""},
        {"listed backslash", "back\\slash", true, "", "", "the name is not a safe relative path: \"back\\x5Cslash\""},
        {"newline in a name on disk", "", false, "new\nline", "", unfit + "\"new\\x0Aline\""},
        {"name on disk not UTF-8", "", false, "caf\xe9", "", unfit + "\"caf\\xE9\""},
        {"empty folder", "", false, "", "empty", folder + "empty"},
        {"empty language folder", "", false, "", "texts/fra", folder + "texts/fra"},
        {"folders of empty folders", "", false, "", "deep/er/est", folder + "deep"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Copy(pristine, p);
        if (!c.listed.empty()) {
            if (c.made) a.WriteFile(p + "/" + c.listed, content);
            a.WriteFile(p + "/SHA256SUMS", WithLine(a.ReadFile(p + "/SHA256SUMS"), Sha256(content), c.listed));
            SignWithMinisign(p);
        }
        if (!c.onDisk.empty()) a.WriteFile(p + "/" + c.onDisk, content);
        if (!c.folder.empty()) a.MakeDir(p + "/" + c.folder);
        for (bool keyed : {true, false}) {
            SCOPED_TRACE(keyed ? "with the key" : "without keys");
            std::vector<std::string> check = {"--check", p};
            if (keyed) check.insert(check.end(), {"--public-key", "/srv/keys/a.pub"});
            sandbox::Result r = Mk(check);
            EXPECT_EQ(r.exit_code, 1) << r.out;
            EXPECT_EQ(r.out, "");
            if (c.listed.empty()) {
                EXPECT_EQ(r.err, "mkpatch: " + c.fault + "\n");
            } else {
                const std::string start = "mkpatch: " + p + "/SHA256SUMS line ";
                const std::string end = ": " + c.fault + "\n";
                EXPECT_EQ(r.err.rfind(start, 0), 0u) << r.err;
                EXPECT_TRUE(r.err.size() > start.size() + end.size() &&
                            r.err.compare(r.err.size() - end.size(), end.size(), end) == 0)
                    << r.err;
                EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            }
        }
    }
    // The patch as built, whose texts folder holds a listed file, passes.
    Copy(pristine, p);
    sandbox::Result sound = Mk({"--check", p, "--public-key", "/srv/keys/a.pub"});
    EXPECT_EQ(sound.exit_code, 0) << sound.err;
}

}  // namespace
