/*
 * Tests the key=value helpers: reading one value into a caller buffer, testing a line's key,
 * comparing a value regardless of letter case, and rewriting or appending one key. A read returns
 * the value length plus one for the terminator, 0 for an absent key and -1 for a refusal. Rewrites
 * are checked for byte-exact copies of every other line, kept owner and mode, and a new inode;
 * failure cases run in a child with its own mounts or credentials and return a description of what
 * went wrong, which the parent compares with "".
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "olibc_error.h"
#include "olibc_file.h"
#include "support/private_mounts.h"
#include "support/temp_dir.h"

namespace {

using orva::test::ListDir;
using orva::test::ReadFile;
using orva::test::RunInChild;
using orva::test::RunInPrivateMounts;
using orva::test::TempDir;
using orva::test::WriteFile;
using namespace std::string_literals;

void ClearErr() { OLIBCErrSetEx(0, nullptr, 0); }

// Every Conf call writes the same file, so loop cases replace the previous content rather than
// piling up files.
class KeyValueFile : public ::testing::Test {
protected:
    // Writes content to a file named "conf" and returns its path.
    std::string Conf(const std::string& content) {
        const std::string path = tmp_ / "conf";
        EXPECT_TRUE(WriteFile(path, content));
        return path;
    }
    TempDir tmp_;
};

// ---- reading one value ----

TEST_F(KeyValueFile, ReadsAQuotedBuildNumber) {
    const std::string path = Conf("majorversion=\"7\"\nbuildnumber=\"42962\"\n");
    char buf[16];
    // 6 is five digits plus the terminator; the quotes are not copied.
    EXPECT_EQ(OLIBCFileGetKeyValue(path.c_str(), "buildnumber", buf, sizeof(buf), 0), 6);
    EXPECT_STREQ(buf, "42962");
}

TEST_F(KeyValueFile, LineSyntax) {
    struct Case {
        std::string content;
        const char* key;
        int rc;              // expected result
        std::string value;   // expected value when rc > 0
    };
    // Blanks around key and value are trimmed, one pair of quotes removed (" x y " keeps its
    // blanks: 5 + 1 = 6), only the first '=' splits, CR is dropped. Lines starting '#' or ';' are
    // skipped, " #k" has key "#k", a leading '=' is passed over; keys compare whole and by case,
    // sections are ignored, a NUL ends the value but not the file. The first line whose key
    // matches decides: no '=' or nothing after it gives 0 despite later values, while blanks alone
    // give an empty value, 1.
    const Case cases[] = {
        {"a=b\n", "a", 2, "b"},
        {"  a  =  b  \n", "a", 2, "b"},
        {"\"a\"=\"b\"\n", "a", 2, "b"},
        {"\ta\t=\t\" x y \"\t\n", "a", 6, " x y "},
        {"k=v=w\n", "k", 4, "v=w"},
        {"k=v", "k", 2, "v"},
        {"k=v\r\n", "k", 2, "v"},
        {"x=1\r\nk=\"v\"\r\ny=2\r\n", "k", 2, "v"},
        {"#k=v\nk=w\n", "k", 2, "w"},
        {"#k=v\n", "k", 0, ""},
        {";k=v\n", "k", 0, ""},
        {" #k=v\n", "#k", 2, "v"},
        {"k=\nk=v\n", "k", 0, ""},
        {"k=\"\"\n", "k", 1, ""},
        {"k=   \n", "k", 1, ""},
        {"k\nk=v\n", "k", 0, ""},
        {"=k=v\n", "k", 2, "v"},
        {"=k\n", "k", 0, ""},
        {"kk=1\nk=2\n", "k", 2, "2"},
        {"K=1\n", "k", 0, ""},
        {"[one]\nk=1\n[two]\nk=2\n", "k", 2, "1"},
        {"a=x\0y\nk=v\n"s, "a", 2, "x"},
        {"a=x\0y\nk=v\n"s, "k", 2, "v"},
        {"", "k", 0, ""},
    };
    for (const Case& c : cases) {
        const std::string path = Conf(c.content);
        char buf[64];
        // Pre-filled so absent-key cases can prove that nothing, not even a terminator, was
        // written.
        std::fill(std::begin(buf), std::end(buf), '#');
        ClearErr();
        const int rc = OLIBCFileGetKeyValue(path.c_str(), c.key, buf, sizeof(buf), 0);
        EXPECT_EQ(rc, c.rc) << "content: " << c.content << " key: " << c.key;
        if (rc > 0) {
            EXPECT_EQ(std::string(buf), c.value) << c.content;
        } else {
            EXPECT_EQ(buf[0], '#') << "buffer written for an absent key: " << c.content;
            // An absent key returns 0, not -1, yet still records KEY_NOT_FOUND with its source
            // file name.
            EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_KEY_NOT_FOUND) << c.content;
            EXPECT_STREQ(OLIBCErrGetFile(), "file_get_key_value.cpp");
        }
    }
}

TEST_F(KeyValueFile, ValueMustFitTheBufferWithItsTerminator) {
    const std::string path = Conf("key=\"abcd\"\n");
    struct Case {
        int32_t size;
        int rc;
    };
    // "abcd" needs 5 bytes with its terminator: size 5 succeeds, while 4 or less fails with -1 and
    // leaves all 72 bytes untouched, so no partial value is copied.
    for (Case c : {Case{64, 5}, Case{5, 5}, Case{4, -1}, Case{1, -1}, Case{0, -1}}) {
        std::string buf(72, '#');
        ClearErr();
        EXPECT_EQ(OLIBCFileGetKeyValue(path.c_str(), "key", buf.data(), c.size, 0), c.rc) << c.size;
        if (c.rc > 0) {
            EXPECT_STREQ(buf.c_str(), "abcd");
            // Still '#' here shows the copy ends at the terminator.
            EXPECT_EQ(buf[5], '#') << "wrote past the value";
        } else {
            EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_BUFFER_TOO_SMALL) << c.size;
            EXPECT_EQ(buf, std::string(72, '#')) << "buffer changed by a refused read";
        }
    }
    // A length query writes nothing and records nothing.
    OLIBCErrSetEx(OLIBC_ERR_KEY_NOT_FOUND, "marker", 1);
    // Only a null buffer with size 0 is a length query; the argument table below has a null buffer
    // with size 8 refused.
    EXPECT_EQ(OLIBCFileGetKeyValue(path.c_str(), "key", nullptr, 0, 0), 5);
    EXPECT_STREQ(OLIBCErrGetFile(), "marker");
}

TEST_F(KeyValueFile, ReadsAOneMebibyteLine) {
    const std::string big(1 << 20, 'v');
    const std::string path = Conf("first=1\nbig=\"" + big + "\"\nafter=2\n");
    std::string buf(big.size() + 1, '#');
    // A 1 MiB line is read whole, unlike the 1023-byte pieces of line reading, and the key after
    // it is still found.
    EXPECT_EQ(OLIBCFileGetKeyValue(path.c_str(), "big", buf.data(),
                                   static_cast<int32_t>(buf.size()), 0),
              static_cast<int>(big.size() + 1));
    EXPECT_EQ(buf.compare(0, big.size(), big), 0);
    EXPECT_EQ(buf.back(), '\0');
    char small[8];
    EXPECT_EQ(OLIBCFileGetKeyValue(path.c_str(), "after", small, sizeof(small), 0), 2);
    EXPECT_STREQ(small, "2");
    // Exactly big.size() bytes leaves no room for the terminator, so this is refused.
    std::string tooSmall(big.size(), '#');
    EXPECT_EQ(OLIBCFileGetKeyValue(path.c_str(), "big", tooSmall.data(),
                                   static_cast<int32_t>(tooSmall.size()), 0),
              -1);
    EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_BUFFER_TOO_SMALL);
}

TEST_F(KeyValueFile, ReadRefusesBadArgumentsAndUnreadablePaths) {
    const std::string path = Conf("k=v\n");
    char buf[8];
    struct Case {
        const char* path;
        const char* key;
        char* buf;
        int32_t size;
        int32_t options;
        uint32_t code;
    };
    const std::string missing = tmp_ / "missing";
    const Case cases[] = {
        {nullptr, "k", buf, 8, 0, OLIBC_ERR_BAD_PARAMETERS},
        {path.c_str(), nullptr, buf, 8, 0, OLIBC_ERR_BAD_PARAMETERS},
        {path.c_str(), "k", nullptr, 8, 0, OLIBC_ERR_BAD_PARAMETERS},
        {path.c_str(), "k", buf, 8, -1, OLIBC_ERR_BAD_PARAMETERS},
        {missing.c_str(), "k", buf, 8, 0, OLIBC_ERR_OPEN_FAILED},
        {tmp_.c_str(), "k", buf, 8, 0, OLIBC_ERR_OPEN_FAILED},  // a directory
    };
    for (const Case& c : cases) {
        ClearErr();
        EXPECT_EQ(OLIBCFileGetKeyValue(c.path, c.key, c.buf, c.size, c.options), -1)
            << (c.path ? c.path : "(null)");
        EXPECT_EQ(OLIBCErrGet(), c.code) << (c.path ? c.path : "(null)");
    }
}

TEST(FileLineKeyMatch, MatchesTheNormalisedKeyOnly) {
    struct Case {
        const char* line;
        const char* key;
        int match;
    };
    // The key is taken after blanks, quotes and one leading '=' and ends at '=' or the line's end,
    // so "key" and "key\n" match while "keys", comment lines, other letter case and a key seen
    // only as a value do not.
    const Case cases[] = {
        {"key=value", "key", 1},   {" key =value", "key", 1},  {"\"key\"=v", "key", 1},
        {"key", "key", 1},         {"=key=v", "key", 1},       {"key\n", "key", 1},
        {"keys=v", "key", 0},      {"#key=v", "key", 0},       {";key=v", "key", 0},
        {" #key=v", "#key", 1},    {"KEY=v", "key", 0},        {"", "key", 0},
        {"value=key", "key", 0},
    };
    for (const Case& c : cases) {
        std::string line = c.line;
        EXPECT_EQ(OLIBCFileLineKeyMatch(line.data(), c.key), c.match) << c.line;
    }
    ClearErr();
    std::string line = "k=v";
    // Null arguments give 0 like a mismatch; only the recorded code differs.
    EXPECT_EQ(OLIBCFileLineKeyMatch(nullptr, "k"), 0);
    EXPECT_EQ(OLIBCFileLineKeyMatch(line.data(), nullptr), 0);
    EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_BAD_PARAMETERS);
}

TEST_F(KeyValueFile, CheckKeyValueIgnoresLetterCaseAndQuotes) {
    struct Case {
        std::string content;
        int result;
    };
    // Quotes and blanks are stripped and letter case ignored, but the whole value must match:
    // "yess" and an empty value give 0, and the 600-byte value is too long to read.
    const Case cases[] = {
        {"support_dual_head=yes\n", 1},
        {"support_dual_head=\"YES\"\n", 1},
        {"support_dual_head = Yes \n", 1},
        {"support_dual_head=no\n", 0},
        {"support_dual_head=yess\n", 0},
        {"other=yes\n", 0},
        {"support_dual_head=\n", 0},
        {"support_dual_head=" + std::string(600, 'y') + "\n", 0},  // too long to read
    };
    for (const Case& c : cases) {
        const std::string path = Conf(c.content);
        EXPECT_EQ(OLIBCFileCheckKeyValue(path.c_str(), "support_dual_head", "yes", 0), c.result)
            << c.content;
    }
    const std::string path = Conf("k=" + std::string(511, 'a') + "\n");
    // A 511-byte value still fits the comparison, here against its upper-case form.
    EXPECT_EQ(OLIBCFileCheckKeyValue(path.c_str(), "k", std::string(511, 'A').c_str(), 0), 1);
    ClearErr();
    EXPECT_EQ(OLIBCFileCheckKeyValue(nullptr, "k", "v", 0), 0);
    EXPECT_EQ(OLIBCFileCheckKeyValue(path.c_str(), nullptr, "v", 0), 0);
    EXPECT_EQ(OLIBCFileCheckKeyValue(path.c_str(), "k", nullptr, 0), 0);
    EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_BAD_PARAMETERS);
}

// ---- rewriting one value ----

TEST_F(KeyValueFile, WriteReplacesTheFirstLineAndKeepsEveryOtherByte) {
    const std::string big(1 << 20, 'z');
    // Around the target sit a comment naming k, CRLF lines, an empty line, an embedded NUL, a 1
    // MiB line and a second k in another section, so every kind of byte the rewrite must copy is
    // present.
    const std::string before =
        "# comment k=1\n"
        "[section]\r\n"
        "\n"
        "other=\"x\"\r\n"
        "bin=a\0b\n"s
        "  k = \"old\"  \n"
        "long=" + big + "\n"
        "[second]\n"
        "k=again\n"
        "tail=1";
    const std::string path = Conf(before);
    // The format gets the key, then the value. The first line keyed k is replaced by its output
    // and the later "k=again" is dropped; all other bytes come through unchanged and the result is
    // 1.
    EXPECT_EQ(OLIBCFileSetKeyValue(path.c_str(), "k", "new", "%s=\"%s\"\n"), 1);
    EXPECT_EQ(ReadFile(path),
              "# comment k=1\n"
              "[section]\r\n"
              "\n"
              "other=\"x\"\r\n"
              "bin=a\0b\n"s
              "k=\"new\"\n"
              "long=" + big + "\n"
              "[second]\n"
              "tail=1");
    // No temporary file is left beside the target.
    EXPECT_EQ(ListDir(tmp_.path()), std::vector<std::string>{"conf"});
}

TEST_F(KeyValueFile, WriteAppendsAnAbsentKey) {
    struct Case {
        std::string before;
        std::string after;
    };
    // A null format writes key=value unquoted; a last line without newline gets one first, and
    // "#k" does not count as the key.
    const Case cases[] = {
        {"a=1\n", "a=1\nk=v\n"},
        {"a=1", "a=1\nk=v\n"},  // the old last line keeps its own line
        {"", "k=v\n"},
        {"#k=1\n", "#k=1\nk=v\n"},
    };
    for (const Case& c : cases) {
        const std::string path = Conf(c.before);
        EXPECT_EQ(OLIBCFileSetKeyValue(path.c_str(), "k", "v", nullptr), 1) << c.before;
        EXPECT_EQ(ReadFile(path), c.after) << c.before;
        char buf[8];
        // 2 is "v" plus its terminator, so the appended line reads back.
        EXPECT_EQ(OLIBCFileGetKeyValue(path.c_str(), "k", buf, sizeof(buf), 0), 2);
    }
}

TEST_F(KeyValueFile, WriteCreatesAMissingFile) {
    const std::string path = tmp_ / "new.conf";
    EXPECT_EQ(OLIBCFileSetKeyValue(path.c_str(), "extramsg", "hello world", "%s=\"%s\"\n"), 1);
    EXPECT_EQ(ReadFile(path), "extramsg=\"hello world\"\n");
    char buf[32];
    // 12 is the 11 bytes of "hello world" plus the terminator.
    EXPECT_EQ(OLIBCFileGetKeyValue(path.c_str(), "extramsg", buf, sizeof(buf), 0), 12);
    EXPECT_STREQ(buf, "hello world");
}

// Needs root for chown. Mode 07641 sets the set-user-ID, set-group-ID and sticky bits, so all
// twelve mode bits must reach the file; the new inode checked below means owner and mode were
// carried over to a replacement file.
TEST_F(KeyValueFile, WriteKeepsOwnerGroupAndAllModeBits) {
    const std::string path = Conf("k=1\nz=2\n");
    ASSERT_EQ(::chown(path.c_str(), 1234, 5678), 0);
    ASSERT_EQ(::chmod(path.c_str(), 07641), 0);
    struct stat before{};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    ASSERT_EQ(OLIBCFileSetKeyValue(path.c_str(), "k", "2", nullptr), 1);
    struct stat after{};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino) << "the file was rewritten in place, not replaced";
    EXPECT_EQ(after.st_uid, 1234u);
    EXPECT_EQ(after.st_gid, 5678u);
    EXPECT_EQ(after.st_mode & 07777, 07641u);
    EXPECT_EQ(ReadFile(path), "k=2\nz=2\n");
}

TEST_F(KeyValueFile, WriteRefusesMissingArgumentsAndDirectories) {
    const std::string path = Conf("k=1\n");
    ClearErr();
    EXPECT_EQ(OLIBCFileSetKeyValue(nullptr, "k", "v", nullptr), -1);
    EXPECT_EQ(OLIBCFileSetKeyValue(path.c_str(), nullptr, "v", nullptr), -1);
    EXPECT_EQ(OLIBCFileSetKeyValue(path.c_str(), "k", nullptr, nullptr), -1);
    EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_BAD_PARAMETERS);

    const std::string dir = tmp_ / "dir";
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    ASSERT_TRUE(WriteFile(dir + "/inside", "x"));
    ClearErr();
    // A directory as target is refused, and nothing is created in it or beside it.
    EXPECT_EQ(OLIBCFileSetKeyValue(dir.c_str(), "k", "v", nullptr), -1);
    EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_OPEN_FAILED);
    EXPECT_EQ(ListDir(dir), std::vector<std::string>{"inside"});
    EXPECT_EQ(ListDir(tmp_.path()), (std::vector<std::string>{"conf", "dir"}));
    EXPECT_EQ(ReadFile(path), "k=1\n");
}

// The rewrite fails for lack of room: the old file stays byte for byte and
// no temporary file is left; a new file that cannot be completed is not
// left half written either.
TEST_F(KeyValueFile, WriteOnAFullFileSystemLeavesTheOldFile) {
    const std::string fs = tmp_ / "fs";
    ASSERT_EQ(::mkdir(fs.c_str(), 0755), 0);
    const std::string failure = RunInPrivateMounts([&]() -> std::string {
        // A 64 KiB tmpfs in the child's own mount namespace, so the filler cannot fill a real
        // disk.
        if (::mount("orva-test", fs.c_str(), "tmpfs", 0, "size=64k") != 0) return "mount tmpfs";
        std::string before;
        // About 20000 bytes of "keyN=value" lines, so a rewrite needs that much free room again.
        for (int i = 0; before.size() < 20000; ++i) before += "key" + std::to_string(i) + "=value\n";
        const std::string path = fs + "/conf";
        if (!WriteFile(path, before)) return "write conf";
        // Take every remaining block.
        {
            // Writes 4096-byte chunks until a write fails, leaving no free blocks.
            std::string chunk(4096, 'f');
            int fd = ::open((fs + "/filler").c_str(), O_WRONLY | O_CREAT, 0644);
            while (::write(fd, chunk.data(), chunk.size()) > 0) {
            }
            ::close(fd);
        }
        std::string out;
        ClearErr();
        // key3 exists, so this is a rewrite; it must fail with WRITE_FAILED and leave conf
        // byte-identical.
        int rc = OLIBCFileSetKeyValue(path.c_str(), "key3", "changed", nullptr);
        if (rc != -1) out += "rewrite returned " + std::to_string(rc) + "; ";
        if (OLIBCErrGet() != OLIBC_ERR_WRITE_FAILED) out += "rewrite code " + std::to_string(OLIBCErrGet()) + "; ";
        if (ReadFile(path) != before) out += "old file changed; ";
        ClearErr();
        // A new file with an 8192-byte value cannot fit either, and no part of it may remain.
        rc = OLIBCFileSetKeyValue((fs + "/fresh").c_str(), "k", std::string(8192, 'v').c_str(), nullptr);
        if (rc != -1) out += "create returned " + std::to_string(rc) + "; ";
        if (OLIBCErrGet() != OLIBC_ERR_WRITE_FAILED) out += "create code " + std::to_string(OLIBCErrGet()) + "; ";
        const auto names = ListDir(fs);
        if (names != std::vector<std::string>{"conf", "filler"}) {
            out += "left behind:";
            for (const auto& n : names) out += " " + n;
        }
        return out;
    });
    EXPECT_EQ(failure, "");
}

TEST_F(KeyValueFile, WriteInAReadOnlyDirectoryLeavesTheOldFile) {
    const std::string dir = tmp_ / "ro";
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    const std::string path = dir + "/conf";
    ASSERT_TRUE(WriteFile(path, "a=1\nk=old\n"));
    const std::string failure = RunInPrivateMounts([&]() -> std::string {
        // Linux ignores MS_RDONLY on the first bind, so the directory is bound onto itself and
        // then remounted read-only; the mounts end with the child, so the checks after it see the
        // directory writable again.
        if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            ::mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
            return "read-only bind mount";
        ClearErr();
        std::string out;
        if (OLIBCFileSetKeyValue(path.c_str(), "k", "new", nullptr) != -1) out += "rewrite succeeded; ";
        if (OLIBCErrGet() != OLIBC_ERR_OPEN_FAILED) out += "code " + std::to_string(OLIBCErrGet());
        return out;
    });
    EXPECT_EQ(failure, "");
    EXPECT_EQ(ReadFile(path), "a=1\nk=old\n");
    EXPECT_EQ(ListDir(dir), std::vector<std::string>{"conf"});
}

// A rename over a mount point fails (EBUSY) after the temporary file was
// written completely.
TEST_F(KeyValueFile, FailedRenameLeavesTheOldFileAndNoTemporary) {
    const std::string path = Conf("k=old\n");
    const std::string shown = tmp_ / "shown";
    ASSERT_TRUE(WriteFile(shown, "k=shown\nx=1"));
    const std::string failure = RunInPrivateMounts([&]() -> std::string {
        // The bind makes path a mount point, so renaming a finished temporary over it fails with
        // EBUSY; inside the child path shows the bound file.
        if (::mount(shown.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) return "bind mount";
        ClearErr();
        std::string out;
        if (OLIBCFileSetKeyValue(path.c_str(), "k", "new", nullptr) != -1) out += "rewrite succeeded; ";
        if (OLIBCErrGet() != OLIBC_ERR_RENAME_FAILED) out += "code " + std::to_string(OLIBCErrGet()) + "; ";
        if (ReadFile(path) != "k=shown\nx=1") out += "file changed; ";
        // The fully written temporary must be removed after the failed rename.
        if (ListDir(tmp_.path()) != std::vector<std::string>{"conf", "shown"}) out += "temporary left";
        return out;
    });
    EXPECT_EQ(failure, "");
    // Outside the child the bind is gone and the original content shows through unchanged.
    EXPECT_EQ(ReadFile(path), "k=old\n");
    EXPECT_EQ(ReadFile(shown), "k=shown\nx=1");
}

// An existing file that this process may not read is refused, never
// truncated and recreated.
TEST_F(KeyValueFile, WriteRefusesAnExistingFileItCannotRead) {
    const std::string dir = tmp_ / "shared";
    // Directory open to all users and tmp_ at 0755, so the dropped process can reach it and create
    // files there; file mode 0222 lets it write the file but not read it.
    ASSERT_EQ(::mkdir(dir.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(tmp_.c_str(), 0755), 0);
    const std::string path = dir + "/conf";
    ASSERT_TRUE(WriteFile(path, "a=1\nk=old\n", 0222));
    ASSERT_EQ(::chmod(path.c_str(), 0222), 0);
    const std::string failure = RunInChild([&]() -> std::string {
        // The group IDs are changed first, because after setresuid gives up root the process may
        // no longer change them.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
            return "drop to nobody";
        ClearErr();
        std::string out;
        if (OLIBCFileSetKeyValue(path.c_str(), "k", "new", nullptr) != -1) out += "rewrite succeeded; ";
        if (OLIBCErrGet() != OLIBC_ERR_OPEN_FAILED) out += "code " + std::to_string(OLIBCErrGet());
        return out;
    });
    EXPECT_EQ(failure, "");
    EXPECT_EQ(ReadFile(path), "a=1\nk=old\n");
    EXPECT_EQ(ListDir(dir), std::vector<std::string>{"conf"});
}

}  // namespace
