// The checksum record of the staged payload, written in the appliance
// sandbox with its cksum (the fake that runs the system's own POSIX cksum)
// and checked with the verifier of the boot checksum files.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "orva_boot.h"
#include "log_checks.h"
#include "sandbox/appliance.h"
#include "updater.h"

namespace {

using sandbox::Appliance;

// Source file name that the syslog helpers filter on, so only messages logged by the checksum
// writer are compared.
constexpr const char* kSource = "updater_payload_checksum.cpp";

// One parsed record line: checksum, size and name stay text, while position and sum start at -1;
// only complete says whether all five fields were read.
struct Record {
    std::string crc, size, name;
    long long position = -1, sum = -1;
    bool complete = false;
};

// Reads five blank-separated fields. The record counts as complete only if all five were read,
// nothing follows them, and the text is one line ending in its only newline. For example, "1 4 f 6
// 7\n" is complete, while "1 4 f 6 7" and "a\n1 4 f 6 7\n" are not.
Record ParseRecord(const std::string& text) {
    Record r;
    std::istringstream in(text);
    in >> r.crc >> r.size >> r.name >> r.position >> r.sum;
    std::string rest;
    // A sixth token makes (in >> rest) succeed and so fails the record. find('\n') equal to size()
    // - 1 rules out an earlier newline, and empty text fails ends_with.
    r.complete = !in.fail() && !(in >> rest) && text.ends_with("\n") &&
                 text.find('\n') == text.size() - 1;
    return r;
}

// Each test gets its own appliance. seen_ is the syslog length taken before a call, so Logs sees
// only what that call logged.
class PayloadChecksum : public testing::Test {
protected:
    // Writes the record of path from the working directory cwd. The working
    // directory afterwards is left in "/tmp/cwd.after".
    int Write(const std::string& path, const std::string& cwd = "/") {
        seen_ = a.Syslog().size();
        return a.Call([path, cwd] {
            // The tests expect only 0 or 1, so 100 marks a setup failure and shows up as a
            // mismatch.
            if (::chdir(cwd.c_str()) != 0) return 100;
            int rc = UPDTWritePayloadChecksum(path.c_str());
            char buf[4096] = {};
            // When the directory can no longer be named, "(gone)" is written so the after-file
            // still exists and the comparison fails visibly.
            if (::getcwd(buf, sizeof(buf)) == nullptr) std::snprintf(buf, sizeof(buf), "(gone)");
            // Written after the call, so tests can check that the function left the caller in the
            // directory it started in.
            if (FILE* f = std::fopen("/tmp/cwd.after", "w")) {
                std::fputs(buf, f);
                std::fclose(f);
            }
            return rc;
        });
    }

    std::vector<std::string> Logs() { return log_checks::MessagesSince(a, seen_, kSource); }

    // Runs the system cksum from the file's own directory with the bare name and "-o 3", the same
    // arguments checked in TheLastLineOfCksumIsKept, to get the expected record prefix.
    std::string CksumOf(const std::string& dir, const std::string& name) {
        sandbox::RunOptions o;
        o.cwd = dir;
        sandbox::Result r = a.Run({"/usr/bin/cksum", "-o", "3", name}, o);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        // Keeps the first line only; without a newline, find gives npos and the whole output is
        // kept.
        return r.out.substr(0, r.out.find('\n'));
    }

    int Verify(const std::string& dir) {
        return a.Call([dir] { return ORVABootChecksumVerify(dir.c_str()); });
    }

    Appliance a;
    size_t seen_ = 0;
};

TEST_F(PayloadChecksum, WritesAVerifiableRecordBesideTheFile) {
    struct Case {
        const char* name;
        std::string dir, file, content;
        std::string path, cwd;  // as passed, and the caller's directory
    } cases[] = {
        {"absolute path", "/volume1", "OrvaUpgrade.tar", std::string(100000, 'x') + "tail", "/volume1/OrvaUpgrade.tar",
         "/"},
        {"bare name in the working directory", "/volume1", "OrvaUpgrade.tar.gz", "compressed bytes",
         "OrvaUpgrade.tar.gz", "/volume1"},
        {"relative path", "/tmp/v/sub", "OrvaUpgrade.tar", "0123", "sub/OrvaUpgrade.tar", "/tmp/v"},
        {"file at the top", "/", "staged", "top level file", "/staged", "/tmp"},
        {"empty file", "/volume1", "empty", "", "/volume1/empty", "/"},
        {"name with blanks and quotes", "/tmp/a b'c", "x\"y z", "hostile", "/tmp/a b'c/x\"y z", "/"},
    };
    // 8 << 20 is 8388608 bytes, room for the 100004-byte first case.
    a.AddVolume("/volume1", 8 << 20, sandbox::VolumeFs::kTmpfs);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the previous case's record so each case checks only its own. The joins below
        // avoid a doubled slash when dir is "/".
        a.Unlink(c.dir + "/checksum.orva");
        a.WriteFile(c.dir + (c.dir == "/" ? "" : "/") + c.file, c.content);

        ASSERT_EQ(Write(c.path, c.cwd), 1);
        EXPECT_EQ(a.ReadFile("/tmp/cwd.after"), c.cwd);
        // Exactly one message, naming the path as passed; for the relative case that is
        // "sub/OrvaUpgrade.tar".
        EXPECT_EQ(Logs(), (std::vector<std::string>{"checksum of " + c.path + " is written"}));

        // The record lands in the file's directory, not the caller's: for cwd /tmp/v and path
        // sub/OrvaUpgrade.tar it is /tmp/v/sub/checksum.orva.
        const std::string text = a.ReadFile(c.dir + (c.dir == "/" ? "" : "/") + "checksum.orva");
        const std::string cksum = CksumOf(c.dir, c.file);
        // The prefix check also covers names with blanks, which the field parse below cannot
        // split.
        ASSERT_TRUE(text.starts_with(cksum + " ")) << text << " vs " << cksum;
        if (c.file.find(' ') == std::string::npos) {
            Record r = ParseRecord(text);
            ASSERT_TRUE(r.complete) << text;
            EXPECT_EQ(r.name, c.file);
            const long long size = static_cast<long long>(c.content.size());
            EXPECT_EQ(r.size, std::to_string(size));
            // For an empty file the test expects position 0 and the sum 2767.
            if (size == 0) {
                EXPECT_EQ(r.position, 0);
                EXPECT_EQ(r.sum, 2767);
            } else {
                // Size plus an offset that keeps the four bytes inside.
                EXPECT_GE(r.position, size);
                // position is size plus an offset from 0 to size - 4. For "0123" (size 4) it must
                // be exactly 4, and the sum is 48+49+50+51 = 198.
                EXPECT_LE(r.position, size + std::max(0ll, size - 4));
                long long off = r.position - size, sum = 0;
                // Sums up to four bytes as unsigned values from that offset, stopping at the end
                // of the file.
                for (long long i = off; i < off + 4 && i < size; ++i)
                    sum += static_cast<unsigned char>(c.content[static_cast<size_t>(i)]);
                EXPECT_EQ(r.sum, sum);
            }
            // Only cases whose record was fully parsed are passed to the boot verifier.
            EXPECT_EQ(Verify(c.dir), ORVA_CKSUM_OK);
        }
        // The record is written beside its place and renamed over it.
        EXPECT_FALSE(a.Exists(c.dir + (c.dir == "/" ? "" : "/") + "checksum.orva.new"));
    }
}

// The fake cksum prints two lines. Only the last one is kept, and completeness shows the first is
// not copied in.
TEST_F(PayloadChecksum, TheLastLineOfCksumIsKept) {
    a.WriteFile("/tmp/s/file", "abcdefgh");
    a.SetTool("/usr/bin/cksum", 0, "111 1 first\n222 8 file\n");
    ASSERT_EQ(Write("/tmp/s/file"), 1);
    Record r = ParseRecord(a.ReadFile("/tmp/s/checksum.orva"));
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.crc + " " + r.size + " " + r.name, "222 8 file");
    std::vector<std::vector<std::string>> calls = a.ToolCalls("/usr/bin/cksum");
    // A single call with the bare name "file" shows cksum runs from the file's directory.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], (std::vector<std::string>{"/usr/bin/cksum", "-o", "3", "file"}));
}

// Each case starts from a fresh /tmp/s holding a payload and an old record, with /tmp/caller as
// the working directory. It expects 0, exactly one log message and the caller's directory
// restored.
TEST_F(PayloadChecksum, FailuresGiveZeroAndKeepTheCallersDirectory) {
    struct Case {
        const char* name;
        std::function<void(Appliance&)> setup;
        std::string path;
        std::string record;  // the one record logged
        bool recordFileUntouched;
    } cases[] = {
        {"missing file", [](Appliance&) {}, "/tmp/s/missing", "/tmp/s/missing not exists!", true},
        {"not a regular file", [](Appliance& a) { a.MakeDir("/tmp/s/adir"); }, "/tmp/s/adir",
         "/tmp/s/adir not exists!", true},
        {"missing directory", [](Appliance&) {}, "/tmp/nodir/file",
         "Failed to chdir [No such file or directory]", true},
        {"cksum fails", [](Appliance& a) { a.SetTool("/usr/bin/cksum", 1, "", "cksum: no\n"); }, "/tmp/s/file",
         "cksum popen failed!", true},
        {"cksum prints nothing", [](Appliance& a) { a.SetTool("/usr/bin/cksum", 0, ""); }, "/tmp/s/file",
         "cksum popen failed!", true},
        {"record file not writable",
         [](Appliance& a) {
             // The record path becomes a directory, so opening it for writing fails and the old
             // record is gone; hence untouched is false.
             a.Remove("/tmp/s/checksum.orva");
             a.MakeDir("/tmp/s/checksum.orva");
         },
         "/tmp/s/file", "Failed to open file /tmp/s/checksum.orva", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes a fake cksum left by an earlier case before the tree is rebuilt.
        a.ResetTool("/usr/bin/cksum");
        a.Remove("/tmp/s");
        a.WriteFile("/tmp/s/file", "payload");
        a.WriteFile("/tmp/s/checksum.orva", "old\n");
        a.MakeDir("/tmp/caller");
        // Runs after the common baseline so a case can override it.
        c.setup(a);
        EXPECT_EQ(Write(c.path, "/tmp/caller"), 0);
        EXPECT_EQ(Logs(), (std::vector<std::string>{c.record}));
        EXPECT_EQ(a.ReadFile("/tmp/cwd.after"), "/tmp/caller");
        if (c.recordFileUntouched) {
            EXPECT_EQ(a.ReadFile("/tmp/s/checksum.orva"), "old\n");
        }
    }
    // A null path yields 0; its log is not checked.
    EXPECT_EQ(a.Call([] { return UPDTWritePayloadChecksum(nullptr); }), 0);
}

TEST_F(PayloadChecksum, AFullVolumeIsAFailure) {
    // 1 << 20 gives a 1 MiB volume, small enough to fill quickly.
    a.AddVolume("/volume1", 1 << 20, sandbox::VolumeFs::kTmpfs);
    a.WriteFile("/volume1/OrvaUpgrade.tar", "payload bytes");
    // Fill the volume up to its last byte.
    sandbox::Result r = a.Run({"/bin/sh", "-c", "cat /dev/zero > /volume1/filler"});
    // cat can only stop with an error once the volume has no room left, so a nonzero exit proves
    // the volume is full.
    ASSERT_NE(r.exit_code, 0);
    EXPECT_EQ(Write("/volume1/OrvaUpgrade.tar"), 0);
    EXPECT_EQ(Logs(), (std::vector<std::string>{"writing unequal bytes to file"}));
    // Even after the failed write, the default directory "/" is restored.
    EXPECT_EQ(a.ReadFile("/tmp/cwd.after"), "/");
    // Room again: the record is written.
    a.Unlink("/volume1/filler");
    // Once the filler is unlinked, the same call succeeds and the verifier accepts the new record.
    EXPECT_EQ(Write("/volume1/OrvaUpgrade.tar"), 1);
    EXPECT_EQ(Verify("/volume1"), ORVA_CKSUM_OK);
}

TEST_F(PayloadChecksum, TheCallersDirectoryMustBeThere) {
    a.WriteFile("/tmp/s/file", "payload");
    // Gone before the call: its path cannot be remembered.
    seen_ = a.Syslog().size();
    EXPECT_EQ(a.Call([] {
        // Enters a directory and then removes it, so the process's working directory no longer
        // exists; 100 marks a failed step.
        if (::mkdir("/tmp/gone", 0755) != 0 || ::chdir("/tmp/gone") != 0 || ::rmdir("/tmp/gone") != 0) return 100;
        return UPDTWritePayloadChecksum("/tmp/s/file");
    }), 0);
    // getcwd fails before anything is written, so no record appears.
    EXPECT_EQ(Logs(), (std::vector<std::string>{"Failed to getcwd [No such file or directory]"}));
    EXPECT_FALSE(a.Exists("/tmp/s/checksum.orva"));

    // Gone while cksum runs: the way back fails.
    a.InstallScript("/usr/bin/cksum",
                    "#!/bin/sh\nrmdir /tmp/caller\nshift 2\nexec /usr/lib/orva-sandbox/real/cksum \"$@\"\n");
    a.MakeDir("/tmp/caller");
    EXPECT_EQ(Write("/tmp/s/file", "/tmp/caller"), 0);
    EXPECT_EQ(Logs(),
              (std::vector<std::string>{"Failed to chdir back to /tmp/caller [No such file or directory]"}));
    EXPECT_TRUE(a.Exists("/tmp/s/checksum.orva"));
}

}  // namespace
