/*
 * Exercises ORVAFSMkdirP, which creates a directory path along with any missing parents. Each test
 * runs in a fresh temporary directory, and the fixture sets umask 022 and later restores the
 * caller's mask. Each call passes the path and an optional out-pointer that receives a position
 * inside that same string. It also passes a flag that lets a regular file in the way be replaced,
 * an owner and group where -1 leaves the id unset, and a mode where -1 means 0777 filtered by the
 * umask. Failures show up as a -1 return, errno and the library's recorded error code.
 */
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "olibc_error.h"
#include "olibc_file.h"
#include "support/private_mounts.h"
#include "support/temp_dir.h"

namespace {

using orva::test::TempDir;
using orva::test::WriteFile;

// Fails the current test, naming the path, when stat fails; the returned struct is then all zeros.
struct stat StatOf(const std::string& path) {
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
}

// Unlike StatOf, a missing path here is an ordinary false, not a test failure.
bool IsDir(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Sets a umask for the test and restores the previous one.
class MkdirP : public ::testing::Test {
protected:
    // A fixed umask of 022 makes default-mode results predictable; umask returns the previous
    // mask, which TearDown puts back.
    void SetUp() override { savedMask_ = ::umask(022); }
    void TearDown() override { ::umask(savedMask_); }
    TempDir tmp_;
    mode_t savedMask_ = 0;
};

TEST_F(MkdirP, CreatesMissingParentsAndReportsTheEnd) {
    // Covers paths with and without a trailing slash; in both, the reported position is the
    // string's terminating NUL.
    for (const char* rel : {"/a/b/c", "/x/y/"}) {
        const std::string path = tmp_.path() + rel;
        const char* pos = nullptr;
        EXPECT_EQ(ORVAFSMkdirP(path.c_str(), &pos, 0, static_cast<uid_t>(-1),
                               static_cast<gid_t>(-1), -1),
                  0)
            << rel;
        EXPECT_EQ(pos, path.c_str() + path.size()) << rel;
        EXPECT_TRUE(IsDir(path)) << rel;
        EXPECT_EQ(StatOf(path).st_mode & 07777, 0755u) << "0777 under umask 022";
    }
    // The root already exists, so nothing is created, and a null position pointer is accepted.
    EXPECT_EQ(ORVAFSMkdirP("/", nullptr, 0, static_cast<uid_t>(-1), static_cast<gid_t>(-1), -1), 0);
}

TEST_F(MkdirP, GivenModeIgnoresTheUmaskWhichIsRestored) {
    const std::string path = tmp_ / "m/n";
    EXPECT_EQ(ORVAFSMkdirP(path.c_str(), nullptr, 0, static_cast<uid_t>(-1),
                           static_cast<gid_t>(-1), 0777),
              0);
    // An explicit mode also applies to the parents the call creates, not just the last component.
    EXPECT_EQ(StatOf(tmp_ / "m").st_mode & 07777, 0777u);
    EXPECT_EQ(StatOf(path).st_mode & 07777, 0777u);
    // Setting 022 again returns the mask in force, which shows the call put the fixture's 022 back
    // after overriding it.
    EXPECT_EQ(::umask(022), 022u);
}

TEST_F(MkdirP, OwnerGoesToCreatedDirectoriesOnly) {
    const std::string parent = tmp_ / "p";
    ASSERT_EQ(::mkdir(parent.c_str(), 0755), 0);
    const std::string path = parent + "/q/r";
    EXPECT_EQ(ORVAFSMkdirP(path.c_str(), nullptr, 0, 1234, static_cast<gid_t>(-1), -1), 0);
    // The parent made by the test keeps the process's uid, expected to be 0; the chown calls here
    // need root anyway.
    EXPECT_EQ(StatOf(parent).st_uid, 0u);
    for (const std::string& created : {parent + "/q", path}) {
        EXPECT_EQ(StatOf(created).st_uid, 1234u) << created;
        // With gid -1, created directories keep the group that mkdir gives them, the effective
        // gid.
        EXPECT_EQ(StatOf(created).st_gid, ::getegid()) << created;
    }
}

TEST_F(MkdirP, ExistingDirectoryIsLeftAsItIs) {
    const std::string path = tmp_ / "exists";
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    ASSERT_EQ(::chown(path.c_str(), 4321, 4321), 0);
    // Owner 0, group 0 and mode 0777 all differ from what the directory has, so any change would
    // be seen.
    EXPECT_EQ(ORVAFSMkdirP(path.c_str(), nullptr, 0, 0, 0, 0777), 0);
    const struct stat st = StatOf(path);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4321u);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(MkdirP, FileInTheWay) {
    struct Case {
        const char* rel;       // path below a fresh base directory
        const char* blocker;   // regular file placed there first
        uint32_t code;
        int err;
        size_t posFromEnd;     // where the reported position lies, from the end
    };
    // In the first case a parent component is a file, and the position stops at the end of "/f",
    // nine bytes before the end. In the second case the last component is the file itself, and the
    // position is the end of the string.
    const Case cases[] = {
        {"/f/sub/leaf", "/f", OLIBC_ERR_PATH_COMPONENT, ENOTDIR, std::strlen("/sub/leaf")},
        {"/last", "/last", OLIBC_ERR_NOT_DIRECTORY, EEXIST, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string base = tmp_ / ("case" + std::to_string(n++));
        ASSERT_EQ(::mkdir(base.c_str(), 0755), 0);
        const std::string path = base + c.rel;
        const std::string blocker = base + c.blocker;
        ASSERT_TRUE(WriteFile(blocker, "data"));

        const char* pos = nullptr;
        // Clears both the library error and errno so that the checks below see only what this call
        // set.
        OLIBCErrSetEx(0, nullptr, 0);
        errno = 0;
        EXPECT_EQ(ORVAFSMkdirP(path.c_str(), &pos, 0, static_cast<uid_t>(-1),
                               static_cast<gid_t>(-1), -1),
                  -1)
            << c.rel;
        EXPECT_EQ(errno, c.err) << c.rel;
        EXPECT_EQ(OLIBCErrGet(), c.code) << c.rel;
        EXPECT_EQ(pos, path.c_str() + path.size() - c.posFromEnd) << c.rel;
        EXPECT_EQ(orva::test::ReadFile(blocker), "data") << "blocker touched without replace";

        // With the replace flag set, the same path succeeds and the blocker becomes a directory.
        EXPECT_EQ(ORVAFSMkdirP(path.c_str(), &pos, 1, static_cast<uid_t>(-1),
                               static_cast<gid_t>(-1), -1),
                  0)
            << c.rel;
        EXPECT_TRUE(IsDir(blocker)) << c.rel;
        EXPECT_TRUE(IsDir(path)) << c.rel;
    }
}

TEST_F(MkdirP, CreationFailureIsReportedAndTheUmaskRestored) {
    const std::string ro = tmp_ / "ro";
    ASSERT_EQ(::mkdir(ro.c_str(), 0755), 0);
    const std::string failure = orva::test::RunInPrivateMounts([&]() -> std::string {
        // A read-only tmpfs over ro makes creating the first component below it fail with EROFS.
        if (::mount("orva-test", ro.c_str(), "tmpfs", MS_RDONLY, "size=16k") != 0) return "mount";
        const std::string path = ro + "/a/b";
        const char* pos = nullptr;
        ::umask(027);
        OLIBCErrSetEx(0, nullptr, 0);
        // Each mismatch is appended as text, so an empty result means every check passed.
        std::string out;
        if (ORVAFSMkdirP(path.c_str(), &pos, 0, static_cast<uid_t>(-1), static_cast<gid_t>(-1),
                         0755) != -1)
            out += "succeeded; ";
        if (OLIBCErrGet() != OLIBC_ERR_MKDIR_FAILED) out += "code " + std::to_string(OLIBCErrGet()) + "; ";
        if (errno != EROFS) out += std::string("errno ") + std::strerror(errno) + "; ";
        // ro.size() + 2 is the end of "/a", the first component that could not be created.
        if (pos != path.c_str() + ro.size() + 2) out += "position; ";
        // umask(0) returns the mask in force, which must still be the 027 set before the call.
        if (::umask(0) != 027) out += "umask not restored";
        return out;
    });
    EXPECT_EQ(failure, "");
}

TEST_F(MkdirP, RefusesNullAndEmptyPaths) {
    // The cast gives the initializer list one element type, so both null and empty are tried.
    for (const char* path : {static_cast<const char*>(nullptr), ""}) {
        OLIBCErrSetEx(0, nullptr, 0);
        EXPECT_EQ(ORVAFSMkdirP(path, nullptr, 0, static_cast<uid_t>(-1), static_cast<gid_t>(-1), -1),
                  -1);
        EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_BAD_PARAMETERS);
    }
}

}  // namespace
