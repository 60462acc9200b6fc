// The pre-upgrade hook that moves the key vault from the legacy key to the
// current one and then removes the packages' copies of the PKI library.
#include <sys/ipc.h>
#include <sys/resource.h>
#include <sys/sem.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sodium.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "orva_boot.h"
#include "orva_vault.h"
#include "sandbox/appliance.h"
#include "support/vault_reference.h"
#include "updater_hook.h"
#include "support/boot_state.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

using orva::test::SemValue;
using orva::test::IsMounted;

using orva::test::Bytes;
using orva::test::VaultIdentity;

// The hook's syslog records are picked out by this source file name, so that the tests see only
// the hook's own messages and not the vault library's.
constexpr const char* kHookFile = "updater_hook_pki_vault.cpp";

// These are the eight copies that the hook deletes after a successful move. The tests refer to
// them by index 0 to 7, so PlaceLibraries and LibrariesLeft depend on this order and count.
const char* const kLibraries[] = {
    "/var/packages/ContainerHost/target/lib/liborvapki.so",
    "/var/packages/ContainerHost/target/lib/liborvapki.so.6",
    "/var/packages/GuestHost/target/lib/liborvapki.so",
    "/var/packages/GuestHost/target/lib/liborvapki.so.6",
    "/var/packages/MailRelay-Server/target/lib/liborvapki.so",
    "/var/packages/MailRelay-Server/target/lib/liborvapki.so.6",
    "/var/packages/RapidXferServer/target/lib/liborvapki.so",
    "/var/packages/RapidXferServer/target/lib/liborvapki.so.6",
};
// Files beside them that the hook has no business with.
const char* const kBystanders[] = {
    "/var/packages/GuestHost/target/lib/liborvapki.so.7",
    "/var/packages/GuestHost/target/lib/libother.so",
    "/var/packages/OtherPackage/target/lib/liborvapki.so",
};



// Joins the full text of each record, one per line, so that a failed expectation shows which extra
// records were logged.
std::string Texts(const std::vector<sandbox::LogRecord>& records) {
    std::string out;
    for (auto& r : records) out += r.text + "\n";
    return out;
}

class PKIVaultHook : public ::testing::Test {
protected:
    // Each test starts with eight boot partitions and the identity applied. `id` also supplies the
    // keys and nonce that the expected vault bytes are sealed with.
    void SetUp() override {
        a.AddBootPartitions(8);
        id.Apply(a);
    }

    // Runs the hook in the appliance with the sample processor text, after
    // prepare; the hook's result (0 or -1) or a code of the harness (10 and
    // up). The partition must be unmounted and the lock free afterwards.
    int RunHook(const std::function<int()>& prepare = [] { return 0; }) {
        return a.Call([&] {
            if (!orva::test::ShowCpuinfo()) return 10;
            if (prepare() != 0) return 11;
            const int rc = UpdateOrvaPKIVaultKey();
            if (IsMounted("/tmp/bootmnt")) return 12;
            if (SemValue() != 1) return 13;
#if defined(__SANITIZE_ADDRESS__)
            // Under AddressSanitizer, a leak left by the hook fails the run with code 14 instead
            // of only producing a report at exit.
            if (__lsan_do_recoverable_leak_check() != 0) return 14;
#endif
            // A result of 0 stays 0 and -1 becomes 1. Any other result becomes 15, so an
            // unexpected code from the hook can never pass as either outcome.
            return rc == 0 ? 0 : rc == -1 ? 1 : 15;
        });
    }

    void PlaceLibraries(const std::set<int>& which) {
        // Each copy gets distinct contents and mode 0755. The bystanders are rewritten with "keep"
        // on every call, so BystandersKept catches one that is deleted or altered.
        for (int i : which) a.WriteFile(kLibraries[i], "ELF copy " + std::to_string(i), 0755);
        for (const char* path : kBystanders) a.WriteFile(path, "keep");
    }
    std::set<int> LibrariesLeft() {
        std::set<int> left;
        // Reports the indexes of the copies still present, so the expected set reads like the one
        // given to PlaceLibraries.
        for (int i = 0; i < 8; ++i)
            if (a.Exists(kLibraries[i])) left.insert(i);
        return left;
    }
    bool BystandersKept() {
        for (const char* path : kBystanders)
            if (!a.Exists(path) || a.ReadFile(path) != "keep") return false;
        return true;
    }
    // Only the message part is kept, and only for records from the hook's own file.
    std::vector<std::string> HookMessages() {
        std::vector<std::string> out;
        for (auto& r : a.Syslog())
            if (r.file == kHookFile) out.push_back(r.message);
        return out;
    }

    // Expected vault bytes are the same contents sealed with the current or the legacy key under
    // one nonce. A moved vault must therefore equal Current(contents) byte for byte.
    Bytes Current(const Bytes& contents) const {
        return orva::test::Seal(contents, id.CurrentKey(), id.Nonce());
    }
    Bytes Legacy(const Bytes& contents) const {
        return orva::test::Seal(contents, id.LegacyKey(), id.Nonce());
    }

    sandbox::Appliance a;
    VaultIdentity id;
};

TEST_F(PKIVaultHook, MovesALegacyVaultAndRemovesTheLibraryCopies) {
    const Bytes contents = orva::test::SampleContents('p');
    const struct {
        const char* name;
        std::set<int> present;
    } cases[] = {
        {"no copies", {}},
        {"some copies", {0, 3, 7}},
        {"every copy", {0, 1, 2, 3, 4, 5, 6, 7}},
    };
    std::string flagWrites;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The vault is rewritten under the legacy key before each case, because the previous case
        // already moved it to the current key.
        a.WriteBootFile(2, "Sone.9", Legacy(contents), 0400);
        PlaceLibraries(c.present);
        // Records that exist before the run are counted and skipped, because the successful move
        // must add no record at all.
        const size_t before = a.Syslog().size();
        EXPECT_EQ(0, RunHook());
        // The same contents, now under the current key.
        EXPECT_EQ(a.ReadBootFile(2, "Sone.9"), Current(contents));
        EXPECT_EQ(LibrariesLeft(), std::set<int>{});
        EXPECT_TRUE(BystandersKept());
        auto all = a.Syslog();
        EXPECT_EQ(all.size(), before) << Texts({all.begin() + static_cast<long>(before), all.end()});
        // Each successful run adds "10" to the flag writes. After the three cases the appliance
        // must show "101010".
        flagWrites += "10";
        EXPECT_EQ(a.InstallFlagWrites(), flagWrites);
    }
}

TEST_F(PKIVaultHook, ACurrentVaultIsLeftAloneWithItsLibraryCopies) {
    const Bytes contents = orva::test::SampleContents('c');
    // A vault already sealed under the current key takes the skip path: its bytes and the library
    // copies stay, and only one message is logged.
    const Bytes vault = Current(contents);
    a.WriteBootFile(2, "Sone.9", vault, 0400);
    PlaceLibraries({1, 2});
    EXPECT_EQ(0, RunHook());
    EXPECT_EQ(a.ReadBootFile(2, "Sone.9"), vault);
    EXPECT_EQ(LibrariesLeft(), (std::set<int>{1, 2}));
    EXPECT_EQ(HookMessages(), std::vector<std::string>{"new vault, skip update"});
}

TEST_F(PKIVaultHook, ASecondRunOnAMovedVaultOnlySkips) {
    const Bytes contents = orva::test::SampleContents('s');
    a.WriteBootFile(2, "Sone.9", Legacy(contents), 0400);
    EXPECT_EQ(0, RunHook());
    // The move itself logs nothing from the hook; only the second run logs the skip.
    EXPECT_EQ(HookMessages(), std::vector<std::string>{});
    // Copies that come back after the move stay.
    PlaceLibraries({4});
    EXPECT_EQ(0, RunHook());
    EXPECT_EQ(a.ReadBootFile(2, "Sone.9"), Current(contents));
    EXPECT_EQ(LibrariesLeft(), std::set<int>{4});
    EXPECT_EQ(HookMessages(), std::vector<std::string>{"new vault, skip update"});
    // Two runs leave two "10" pairs, one per run.
    EXPECT_EQ(a.InstallFlagWrites(), "1010");
}

TEST_F(PKIVaultHook, FailuresReturnMinusOneAndKeepTheLibraryCopies) {
    const Bytes contents = orva::test::SampleContents('f');
    const struct {
        const char* name;
        // setup prepares the fresh appliance before the library copies are written.
        std::function<void(sandbox::Appliance&, const VaultIdentity&)> setup;
        std::function<int()> prepare;  // in the appliance, before the hook
        std::vector<std::string> vaultRecords;  // records without a source prefix
        std::vector<std::string> hookRecords;
        bool legacyVaultKept;
    } cases[] = {
        {"no vault", [](sandbox::Appliance&, const VaultIdentity&) {}, [] { return 0; },
         {"unable to load the Vault (open), No such file or directory"},
         {"UpdateOrvaPKIVaultKey fail (load)"}, false},
        {"vault of 511 bytes",
         [&](sandbox::Appliance& b, const VaultIdentity& v) {
             // Cutting the sealed vault to 511 bytes makes it fail the size check, as the
             // "st_size" record shows. legacyVaultKept is false because this truncated file is not
             // the full legacy vault to compare against.
             b.WriteBootFile(2, "Sone.9",
                             orva::test::Seal(contents, v.LegacyKey(), v.Nonce()).substr(0, 511), 0400);
         },
         [] { return 0; }, {"invalid Vault: st_size"}, {"UpdateOrvaPKIVaultKey fail (load)"}, false},
        {"other processor text",
         [&](sandbox::Appliance& b, const VaultIdentity& v) {
             b.WriteBootFile(2, "Sone.9", orva::test::Seal(contents, v.LegacyKey(), v.Nonce()), 0400);
             // Appending a flags line changes the processor text, and the expected record shows
             // that the vault then no longer decrypts.
             b.WriteFile(VaultIdentity::kCpuinfoPath, v.cpuinfo + "flags\t\t: fpu\n");
         },
         [] { return 0; }, {"fail to decrypt vault"}, {"UpdateOrvaPKIVaultKey fail (load)"}, true},
        {"no serial number",
         [&](sandbox::Appliance& b, const VaultIdentity& v) {
             b.WriteBootFile(2, "Sone.9", orva::test::Seal(contents, v.LegacyKey(), v.Nonce()), 0400);
             // Without this kernel entry the legacy key cannot be got. The expected records show
             // that message logged twice.
             b.RemoveKernelEntry("orva_serial");
         },
         [] { return 0; }, {"fail to get legacy key", "fail to get legacy key"},
         {"UpdateOrvaPKIVaultKey fail (load)"}, true},
        {"vault cannot be written",
         [&](sandbox::Appliance& b, const VaultIdentity& v) {
             b.WriteBootFile(2, "Sone.9", orva::test::Seal(contents, v.LegacyKey(), v.Nonce()), 0400);
         },
         [] {
             // Ignoring SIGXFSZ makes a write beyond the zero file-size limit fail with EFBIG
             // ("File too large") instead of killing the process. A nonzero setrlimit result makes
             // the harness return 11.
             std::signal(SIGXFSZ, SIG_IGN);
             struct rlimit rl = {0, 0};
             return ::setrlimit(RLIMIT_FSIZE, &rl);
         },
         {"unable to flush the Vault (write), File too large"},
         {"UpdateOrvaPKIVaultKey fail (flush)"}, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case uses its own appliance `b` rather than the fixture's `a`, so one case's vault,
        // syslog and flag writes cannot carry into the next.
        sandbox::Appliance b;
        b.AddBootPartitions(8);
        id.Apply(b);
        c.setup(b, id);
        for (const char* path : kLibraries) b.WriteFile(path, "copy");
        // Code 12 covers both a partition left mounted and a lock not given back.
        EXPECT_EQ(1, b.Call([&] {
                      if (!orva::test::ShowCpuinfo()) return 10;
                      if (c.prepare() != 0) return 11;
                      const int rc = UpdateOrvaPKIVaultKey();
                      if (IsMounted("/tmp/bootmnt") || SemValue() != 1) return 12;
                      return rc == -1 ? 1 : 13;
                  }));
        std::vector<std::string> vaultRecords, hookRecords;
        for (auto& r : b.Syslog()) {
            if (r.file == kHookFile) hookRecords.push_back(r.message);
            // Records with no source file come from the vault library and are compared by their
            // full text.
            if (r.file.empty()) vaultRecords.push_back(r.text);
        }
        EXPECT_EQ(vaultRecords, c.vaultRecords);
        EXPECT_EQ(hookRecords, c.hookRecords);
        for (const char* path : kLibraries) EXPECT_TRUE(b.Exists(path)) << path;
        if (c.legacyVaultKept) {
            EXPECT_EQ(b.ReadBootFile(2, "Sone.9"), orva::test::Seal(contents, id.LegacyKey(), id.Nonce()));
        }
        // Even a failing run shows a single "10", the same as a successful one.
        EXPECT_EQ(b.InstallFlagWrites(), "10");
    }
}

TEST_F(PKIVaultHook, AnUnmountablePartitionIsTriedFiveTimes) {
    // With no boot partitions the mount cannot succeed, and the hook gives up after five failed
    // attempts.
    sandbox::Appliance b;  // no boot partitions
    id.Apply(b);
    for (const char* path : kLibraries) b.WriteFile(path, "copy");
    EXPECT_EQ(1, b.Call([] {
                  if (!orva::test::ShowCpuinfo()) return 10;
                  const int rc = UpdateOrvaPKIVaultKey();
                  if (IsMounted("/tmp/bootmnt") || SemValue() != 1) return 12;
                  return rc == -1 ? 1 : 13;
              }));
    int mountFailures = 0;
    std::vector<std::string> hookRecords;
    for (auto& r : b.Syslog()) {
        // Only the mount failures logged by boot_mount.cpp are counted, one per attempt.
        if (r.file == "boot_mount.cpp" && r.message.starts_with("failed to mount boot device"))
            ++mountFailures;
        if (r.file == kHookFile) hookRecords.push_back(r.message);
    }
    EXPECT_EQ(mountFailures, 5);
    EXPECT_EQ(hookRecords, std::vector<std::string>{"UpdateOrvaPKIVaultKey fail (open)"});
    for (const char* path : kLibraries) EXPECT_TRUE(b.Exists(path)) << path;
    // Each attempt took and gave back the lock.
    EXPECT_EQ(b.InstallFlagWrites(), "1010101010");
}

}  // namespace
