// What root writes and trusts in "/tmp" when an unprivileged local user has
// planted something at the name first: links to root's files and dangling
// ones, directories, FIFOs, files of the user's own, a second hard link of a
// root file. The writers replace what was planted and never write through
// it; markers count only when root made them; the boot mount point and the
// boot lock's semaphore set are used only when they are root's.
#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "internal/shared_dir.h"
#include "olibc_file.h"
#include "olibc_platform.h"
#include "orva_boot.h"
#include "sandbox/appliance.h"
#include "support/boot_state.h"
#include "updater.h"

namespace {

constexpr const char* kRootFile = "/etc/root-owned";
constexpr const char* kRootContent = "root's own\n";
constexpr const char* kLinkTarget = "/etc/made-through-a-link";
// A root file in /tmp itself, which a hard link there can name.
constexpr const char* kRootFileInTmp = "/tmp/root-owned";
constexpr uid_t kUser = sandbox::Appliance::kLocalUser;

enum class Plant { kNothing, kLinkToRootFile, kDanglingLink, kDirectory, kFifo, kUserFile, kHardLink };

const Plant kEveryPlant[] = {Plant::kLinkToRootFile, Plant::kDanglingLink, Plant::kDirectory,
                             Plant::kFifo,           Plant::kUserFile,     Plant::kHardLink};

std::string Name(Plant p) {
    switch (p) {
    case Plant::kNothing: return "nothing";
    case Plant::kLinkToRootFile: return "link to a root file";
    case Plant::kDanglingLink: return "dangling link";
    case Plant::kDirectory: return "directory";
    case Plant::kFifo: return "FIFO";
    case Plant::kUserFile: return "file of the user";
    case Plant::kHardLink: return "hard link of a root file";
    }
    return "?";
}

// Puts p at path as the local user would. The kernel of the host may forbid
// the user to link a file of root's (protected_hardlinks); that second name
// is made by root here, standing for a system where it is allowed.
void PlantAt(sandbox::Appliance& a, Plant p, const std::string& path) {
    if (p == Plant::kNothing) return;
    if (p == Plant::kHardLink) {
        ASSERT_EQ(0, a.Call([&] { return ::link(kRootFileInTmp, path.c_str()) == 0 ? 0 : errno; }));
        return;
    }
    const int rc = a.CallAsUser([&]() -> int {
        switch (p) {
        case Plant::kLinkToRootFile: return ::symlink(kRootFile, path.c_str()) == 0 ? 0 : errno;
        case Plant::kDanglingLink: return ::symlink(kLinkTarget, path.c_str()) == 0 ? 0 : errno;
        case Plant::kDirectory: {
            if (::mkdir(path.c_str(), 0777) != 0) return errno;
            const std::string inner = path + "/inner";
            if (::mkdir(inner.c_str(), 0777) != 0) return errno;
            const int fd = ::open((inner + "/data").c_str(), O_WRONLY | O_CREAT, 0666);
            if (fd < 0) return errno;
            ::close(fd);
            return ::symlink(kRootFile, (path + "/link").c_str()) == 0 ? 0 : errno;
        }
        case Plant::kFifo: return ::mkfifo(path.c_str(), 0666) == 0 ? 0 : errno;
        case Plant::kUserFile: {
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
            if (fd < 0) return errno;
            const bool ok = ::write(fd, "planted\n", 8) == 8;
            ::close(fd);
            return ok ? 0 : 1;
        }
        default: return 0;
        }
    });
    ASSERT_EQ(rc, 0) << Name(p) << " at " << path;
}

struct stat LStat(sandbox::Appliance& a, const std::string& path) {
    struct stat st{};
    if (::lstat(a.HostPath(path).c_str(), &st) != 0) st.st_mode = 0;
    return st;
}

// Nothing outside the name was touched, and the name holds root's own file.
void ExpectRootsOwnFile(sandbox::Appliance& a, const std::string& path) {
    EXPECT_EQ(a.ReadFile(kRootFile), kRootContent);
    EXPECT_EQ(a.ReadFile(kRootFileInTmp), kRootContent);
    EXPECT_FALSE(a.Exists(kLinkTarget));
    const struct stat st = LStat(a, path);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << std::oct << st.st_mode;
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_nlink, 1u);
}

class SharedDir : public testing::Test {
protected:
    SharedDir() {
        a.WriteFile(kRootFile, kRootContent);
        a.WriteFile(kRootFileInTmp, kRootContent);
    }

    // A fresh name in /tmp for each case.
    std::string NextPath() { return "/tmp/case" + std::to_string(++n_); }

    // Runs fn as root in the appliance; a run that hangs on a FIFO is ended
    // by the alarm and fails.
    int AsRoot(const std::function<int()>& fn) {
        return a.Call([&] {
            ::alarm(20);
            return fn();
        });
    }

    bool Logged(const std::string& text) {
        for (auto& r : a.Syslog())
            if (r.message.find(text) != std::string::npos) return true;
        return false;
    }

    sandbox::Appliance a;
    int n_ = 0;
};

TEST_F(SharedDir, LocalUserActsWithoutPrivileges) {
    EXPECT_EQ(a.CallAsUser([] { return ::geteuid() == kUser && ::getegid() == kUser ? 0 : 1; }), 0);
    // Root's files stay out of reach.
    EXPECT_EQ(a.CallAsUser([] {
                  const int fd = ::open(kRootFile, O_WRONLY);
                  return fd < 0 && errno == EACCES ? 0 : 1;
              }),
              0);
    EXPECT_EQ(a.CallAsUser([] { return ::mkdir("/etc/by-user", 0755) != 0 ? 0 : 1; }), 0);
}

// Each writer in turn meets each plant at its name.
TEST_F(SharedDir, WritersReplaceWhatAUserPlantedAndNeverWriteThroughIt) {
    struct Writer {
        const char* name;
        std::function<int(const char*)> write;
        std::string expected;  // contents afterwards
    } writers[] = {
        {"open for writing",
         [](const char* p) {
             orva::UniqueFd fd = orva::OpenSharedFile(p, O_RDWR, 0644);
             return fd && ::write(fd.get(), "new", 3) == 3 ? 0 : 1;
         },
         "new"},
        {"create",
         [](const char* p) {
             orva::UniqueFd fd = orva::CreateSharedFile(p, O_WRONLY | O_APPEND, 0644);
             return fd && ::write(fd.get(), "made", 4) == 4 ? 0 : 1;
         },
         "made"},
        {"status file", [](const char* p) { return UPDTWriteStatusFile(p, "R:0:      ", 1); },
         "R:0:      "},
        {"key/value file", [](const char* p) { return OLIBCFileSetKeyValue(p, "k", "v", nullptr) == 1 ? 0 : 1; },
         "k=v\n"},
        {"touch", [](const char* p) { return OLIBCFileTouch(p); }, ""},
    };
    for (const Writer& w : writers) {
        for (Plant p : kEveryPlant) {
            SCOPED_TRACE(std::string(w.name) + " over a " + Name(p));
            const std::string path = NextPath();
            PlantAt(a, p, path);
            EXPECT_EQ(AsRoot([&] { return w.write(path.c_str()); }), 0);
            ExpectRootsOwnFile(a, path);
            EXPECT_EQ(a.ReadFile(path), w.expected);
        }
    }
    EXPECT_TRUE(Logged("is not a file of root"));
}

// Root's own file is written in place: the status record keeps what lies
// behind it, the key/value file its other lines.
TEST_F(SharedDir, RootsOwnFileIsKept) {
    const std::string status = NextPath();
    a.WriteFile(status, "C:100:      xyz");
    EXPECT_EQ(AsRoot([&] { return UPDTWriteStatusFile(status.c_str(), "R:0:      ", 1); }), 0);
    EXPECT_EQ(a.ReadFile(status), "R:0:        xyz");

    const std::string keys = NextPath();
    a.WriteFile(keys, "a=1\nk=old\n");
    EXPECT_EQ(AsRoot([&] { return OLIBCFileSetKeyValue(keys.c_str(), "k", "v", nullptr); }), 1);
    EXPECT_EQ(a.ReadFile(keys), "a=1\nk=v\n");

    // A file of the user's is not taken for one: its lines are not copied.
    const std::string userKeys = NextPath();
    PlantAt(a, Plant::kUserFile, userKeys);
    EXPECT_EQ(AsRoot([&] { return OLIBCFileSetKeyValue(userKeys.c_str(), "k", "v", nullptr); }), 1);
    EXPECT_EQ(a.ReadFile(userKeys), "k=v\n");
}

TEST_F(SharedDir, OnlyRootsOwnFileIsReadAsTrusted) {
    for (Plant p : kEveryPlant) {
        SCOPED_TRACE(Name(p));
        const std::string path = NextPath();
        PlantAt(a, p, path);
        EXPECT_EQ(AsRoot([&] {
                      const bool opened = static_cast<bool>(orva::OpenTrustedFile(path.c_str()));
                      return !opened && !orva::TrustedEntry(path.c_str(), 0) ? 0 : 1;
                  }),
                  0);
    }
    const std::string own = NextPath();
    a.WriteFile(own, "x", 0644);
    EXPECT_EQ(AsRoot([&] { return orva::OpenTrustedFile(own.c_str()) ? 0 : 1; }), 0);
    // Root's, but anyone may change it.
    const std::string open = NextPath();
    a.WriteFile(open, "x", 0666);
    EXPECT_EQ(AsRoot([&] { return orva::OpenTrustedFile(open.c_str()) ? 1 : 0; }), 0);
}

// A planted directory goes with what it holds, without following the link
// inside it, and a mount below the name is never walked into.
TEST_F(SharedDir, RemovalStaysOnTheNameAndItsFileSystem) {
    const std::string path = NextPath();
    PlantAt(a, Plant::kDirectory, path);
    EXPECT_EQ(AsRoot([&] { return orva::RemoveEntry(path.c_str()); }), 0);
    EXPECT_FALSE(a.Exists(path));
    EXPECT_EQ(a.ReadFile(kRootFile), kRootContent);

    // Root's own directory was not planted: it stays, and the name is not
    // used.
    const std::string own = NextPath();
    a.WriteFile(own + "/kept", "kept");
    EXPECT_NE(AsRoot([&] { return orva::RemoveEntry(own.c_str()); }), 0);
    EXPECT_EQ(AsRoot([&] { return UPDTWriteStatusFile(own.c_str(), "R:0:      ", 1); }), 256 - 1);
    EXPECT_EQ(a.ReadFile(own + "/kept"), "kept");

    a.AddBootPartitions(8);
    a.WriteBootFile(2, "zImage", "image");
    const std::string point = NextPath();
    a.MakeDir(point, 0777);
    a.MountBoot(2, point);
    EXPECT_NE(AsRoot([&] { return orva::RemoveEntry(point.c_str()); }), 0);
    a.UnmountBoot(point);
    EXPECT_EQ(a.ReadBootFile(2, "zImage"), "image");
}

// The facts read from markers in /tmp: a marker the user made does not
// count (and is logged), root's own does, and a marker written for an answer
// replaces what the user left at its name.
TEST_F(SharedDir, MarkersCountOnlyWhenRootMadeThem) {
    struct Case {
        std::string name;
        std::string marker;
        Plant plant;
        std::function<int()> fact;
        int expected;
    } cases[] = {
        {"pair running", "/tmp/.ha.running", Plant::kUserFile, [] { return OLIBCIsHARunning(); }, 0},
        {"pair running, second name", "/tmp/.ha.running", Plant::kHardLink,
         [] { return OLIBCIsHARunning(); }, 0},
        {"disaster recovery", "/tmp/.systemdr.running", Plant::kLinkToRootFile,
         [] { return OLIBCIsSystemDRRunning(); }, 0},
        {"two controllers", "/tmp/.dualhead", Plant::kDirectory, [] { return OLIBCIsDualHead(); }, 0},
        {"one controller", "/tmp/.not.dualhead", Plant::kFifo, [] { return OLIBCIsDualHead(); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* m : {"/tmp/.ha.running", "/tmp/.ha.not.running", "/tmp/.systemdr.running",
                              "/tmp/.systemdr.not.running", "/tmp/.dualhead", "/tmp/.not.dualhead"})
            a.Remove(m);
        PlantAt(a, c.plant, c.marker);
        const size_t mark = a.Syslog().size();
        EXPECT_EQ(AsRoot(c.fact), c.expected);
        bool logged = false;
        const auto records = a.Syslog();
        for (size_t i = mark; i < records.size(); ++i)
            logged = logged || (records[i].file == "file_shared_dir.cpp" &&
                                records[i].message.starts_with(c.marker + " is not a file of root"));
        EXPECT_TRUE(logged);
        EXPECT_EQ(a.ReadFile(kRootFile), kRootContent);
    }

    // Root's own markers count.
    a.Remove("/tmp/.ha.running");
    a.WriteFile("/tmp/.ha.running", "");
    a.WriteFile("/tmp/ha_role_active", "");
    EXPECT_EQ(AsRoot([] { return OLIBCIsHARoleActive(); }), 1);
    // The role marker the user made does not.
    a.Remove("/tmp/ha_role_active");
    PlantAt(a, Plant::kUserFile, "/tmp/ha_role_active");
    EXPECT_EQ(AsRoot([] { return OLIBCIsHARoleActive(); }), 0);
}

TEST_F(SharedDir, AnswerMarkerIsWrittenAsRootsOwnFile) {
    sandbox::Profile p = a.profile();
    p.support_dual_head = true;
    a.SetProfile(p);
    for (Plant plant : kEveryPlant) {
        SCOPED_TRACE(Name(plant));
        a.Remove("/tmp/.dualhead");
        a.Remove("/tmp/.not.dualhead");
        PlantAt(a, plant, "/tmp/.dualhead");
        EXPECT_EQ(AsRoot([] { return OLIBCIsDualHead(); }), 1);
        ExpectRootsOwnFile(a, "/tmp/.dualhead");
    }
}

// The boot partitions are mounted only on root's own directory at
// "/tmp/bootmnt", never through a link to somewhere else.
TEST_F(SharedDir, BootMountPointIsRootsOwnDirectory) {
    a.AddBootPartitions(8);
    a.WriteBootFile(2, "zImage", "image");
    a.MakeDir("/etc/elsewhere");
    auto mounts = [&] {
        return a.Run({"/bin/sh", "-c", "grep -E ' (/tmp/bootmnt|/etc/elsewhere) ' /proc/mounts || true"}).out;
    };
    struct Case {
        std::string name;
        std::function<void()> plant;
    } cases[] = {
        {"link to a root directory",
         [&] { ASSERT_EQ(a.CallAsUser([] { return ::symlink("/etc/elsewhere", "/tmp/bootmnt"); }), 0); }},
        {"directory of the user", [&] { PlantAt(a, Plant::kDirectory, "/tmp/bootmnt"); }},
        {"FIFO", [&] { PlantAt(a, Plant::kFifo, "/tmp/bootmnt"); }},
        {"dangling link", [&] { PlantAt(a, Plant::kDanglingLink, "/tmp/bootmnt"); }},
        {"root's directory that anyone may write", [&] { a.MakeDir("/tmp/bootmnt", 0777); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        a.Remove("/tmp/bootmnt");
        c.plant();
        EXPECT_EQ(AsRoot([&] {
                      if (ORVABootMountPartition2() != 0) return 1;
                      struct stat st{};
                      const bool sound = ::lstat("/tmp/bootmnt", &st) == 0 && S_ISDIR(st.st_mode) &&
                                         st.st_uid == 0 && !(st.st_mode & S_IWOTH);
                      const bool onIt = ::access("/tmp/bootmnt/zImage", F_OK) == 0;
                      ORVABootUnmount();
                      return sound && onIt ? 0 : 2;
                  }),
                  0);
        EXPECT_EQ(mounts(), "");
        EXPECT_FALSE(a.Exists("/etc/elsewhere/zImage"));
        EXPECT_FALSE(a.Exists(kLinkTarget));
    }
}

// A semaphore set for the boot lock's key that another user made first is
// not the lock: the mount fails rather than go ahead without it, and an
// unmount never waits on it.
TEST_F(SharedDir, BootLockSetOfAnotherUserIsNotUsed) {
    a.AddBootPartitions(8);
    ASSERT_EQ(a.CallAsUser([] {
                  const int id = ::semget(0x9335808, 1, IPC_CREAT | IPC_EXCL | 0666);
                  // Held: its value is 0.
                  return id >= 0 && ::semctl(id, 0, SETVAL, 0) == 0 ? 0 : 1;
              }),
              0);
    EXPECT_EQ(AsRoot([] { return ORVABootMountPartition2() == -1 ? 0 : 1; }), 0);
    EXPECT_EQ(AsRoot([] { return ORVABootUnmount(); }), 0);
    EXPECT_EQ(a.InstallCount(), 0);
    EXPECT_TRUE(Logged("ORVABootSemGet fail"));
    EXPECT_TRUE(Logged("of the boot lock belongs to uid 1000, not used"));
    EXPECT_EQ(a.Run({"/bin/sh", "-c", "grep ' /tmp/bootmnt ' /proc/mounts || true"}).out, "");
}

// The local user's try to take the boot lock, as a holder would (SEM_UNDO,
// without waiting): 0 when the semaphore operation is refused with EACCES.
int UserTakesBootLock() {
    const int id = ::semget(0x9335808, 1, 0);
    if (id < 0) return 1;
    struct sembuf op = {0, -1, SEM_UNDO | IPC_NOWAIT};
    if (::semop(id, &op, 1) == 0) return 2;
    return errno == EACCES ? 0 : 3;
}

// The set that the first mount creates is root's alone: the local user can
// neither take nor raise it.
TEST_F(SharedDir, BootLockSetIsRootsAlone) {
    a.AddBootPartitions(8);
    ASSERT_EQ(AsRoot([] {
                  if (ORVABootMountPartition2() != 0) return 1;
                  ORVABootUnmount();
                  return 0;
              }),
              0);
    EXPECT_EQ(a.CallAsUser(UserTakesBootLock), 0);
    EXPECT_EQ(a.CallAsUser([] {
                  const int id = ::semget(0x9335808, 1, 0);
                  struct sembuf op = {0, 1, SEM_UNDO | IPC_NOWAIT};
                  return id >= 0 && ::semop(id, &op, 1) != 0 && errno == EACCES ? 0 : 1;
              }),
              0);
    EXPECT_EQ(AsRoot([] { return orva::test::SemValue(); }), 1);
}

// A root-owned set that everybody may operate on (left by an earlier
// program) is narrowed to root when the lock finds it, and that is logged;
// the lock still works.
TEST_F(SharedDir, BootLockSetOpenToOthersIsNarrowedToRoot) {
    a.AddBootPartitions(8);
    ASSERT_EQ(AsRoot([] {
                  const int id = ::semget(0x9335808, 1, IPC_CREAT | IPC_EXCL | 0666);
                  return id >= 0 && ::semctl(id, 0, SETVAL, 1) == 0 ? 0 : 1;
              }),
              0);
    ASSERT_EQ(a.CallAsUser(UserTakesBootLock), 2);  // the set is open to the user
    EXPECT_EQ(AsRoot([] {
                  if (ORVABootMountPartition2() != 0) return 1;
                  ORVABootUnmount();
                  return 0;
              }),
              0);
    EXPECT_TRUE(Logged("of the boot lock was open to others (mode 666), now 600"));
    EXPECT_EQ(a.CallAsUser(UserTakesBootLock), 0);
    EXPECT_EQ(a.InstallCount(), 0);
}

}  // namespace
