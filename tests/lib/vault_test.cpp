// The key vault: identity digests, keys and nonce from the appliance's kernel
// entries and processor, and the vault file on the second boot partition,
// all checked against derivations computed again on the harness side.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sodium.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "orva_boot.h"
#include "orva_vault.h"
#include "sandbox/appliance.h"
#include "support/vault_reference.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {
// Declared here so that the fsync override, which sits outside this namespace, can call it before
// the definition further down.
bool FailThisSync(int fd);
}  // namespace

// The library's fsync calls land here in this test program; a directory
// sync fails while a test asks for it.
extern "C" int fsync(int fd) {
    // Fails only while g_failDirectorySync is set and fd is a directory. Every other sync goes to
    // the kernel through syscall, which avoids calling this override again.
    if (FailThisSync(fd)) {
        errno = EIO;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace {

using orva::test::Blake2b;
using orva::test::Bytes;
using orva::test::VaultIdentity;

using DigestFn = bool (*)(uint8_t*, size_t);

// Exit code InAppliance returns when the leak check finds a leak in a child whose body had
// otherwise passed. It is distinct from the small codes the test bodies use.
constexpr int kLeaked = 99;

// Set in a child to make every fsync of a directory fail (see fsync below).
bool g_failDirectorySync = false;

// Records received since the last call, in order.
class NewRecords {
public:
    // Returns the records after the first seen_ and then advances seen_ to the total. Tests call
    // it once after setup only to drop older records, so each later check sees only what its own
    // operation logged.
    std::vector<sandbox::LogRecord> Take(sandbox::Appliance& a) {
        std::vector<sandbox::LogRecord> all = a.Syslog();
        std::vector<sandbox::LogRecord> out(all.begin() + static_cast<long>(seen_), all.end());
        seen_ = all.size();
        return out;
    }

private:
    // Count of records already returned by earlier calls.
    size_t seen_ = 0;
};

// Formats one "[severity] text" line per record. Since LOG_ERR is 3 in syslog.h, one error reads
// "[3] fail to decrypt vault\n". No records gives "", which tests use to mean nothing was logged.
std::string Texts(const std::vector<sandbox::LogRecord>& records) {
    std::string out;
    for (auto& r : records) out += "[" + std::to_string(r.severity) + "] " + r.text + "\n";
    return out;
}

// Compares expected.size() bytes, so out must hold at least that many.
bool Equal(const uint8_t* out, const Bytes& expected) {
    return std::memcmp(out, expected.data(), expected.size()) == 0;
}

// fn(out, expected.size()) succeeds with expected: 0; else a code.
int CheckDigest(DigestFn fn, const Bytes& expected) {
    // 64 bytes covers the largest digest size tested. Return 1 means the function reported
    // failure; 2 means it succeeded with other bytes.
    uint8_t out[64] = {};
    if (!fn(out, expected.size())) return 1;
    return Equal(out, expected) ? 0 : 2;
}

// Runs fn inside the appliance with libsodium ready, the sample processor
// text (when the test wrote one) at "/proc/cpuinfo" and, when mountVault,
// the second boot partition mounted; also fails on a leak in the child.
int InAppliance(sandbox::Appliance& a, const std::function<int()>& fn, bool mountVault = true) {
    // Checked on the harness side before the child starts, since only the child can show the
    // sample at the processor path.
    const bool sample = a.Exists(VaultIdentity::kCpuinfoPath);
    return a.Call([&] {
        // Setup failures return 90 to 92, so they are told apart from the small codes a test body
        // returns.
        if (sodium_init() < 0) return 90;
        if (sample && !orva::test::ShowCpuinfo()) return 91;
        if (mountVault && ORVABootMountPartition2() != 0) return 92;
        int rc = fn();
        // Unmounting only after fn keeps ORVA_VAULT_PATH reachable for the whole body.
        if (mountVault) ORVABootUnmount();
#if defined(__SANITIZE_ADDRESS__)
        // The leak check runs only when the body passed, so a real failure code is never replaced
        // by kLeaked.
        if (rc == 0 && __lsan_do_recoverable_leak_check() != 0) rc = kLeaked;
#endif
        return rc;
    });
}

// Sizes 0, 1, 15, 65 and 128 lie outside 16 to 64, the output range of libsodium's generic hash.
// Each must fail and leave out untouched; the 0xA5 fill exposes any write. The partition is not
// mounted, since digests need only the identity sources.
TEST(VaultDigest, SizeOutsideTheHashRangeFailsAndLeavesTheBufferAlone) {
    sandbox::Appliance a;
    VaultIdentity().Apply(a);
    const struct {
        const char* name;
        DigestFn fn;
    } digests[] = {
        {"serial", PKIVaultSerialDigestGet},
        {"interfaces", PKIVaultNetifDigestGet},
        {"processor", PKIVaultCpuDigestGet},
        {"legacy processor", PKIVaultLegacyCpuDigestGet},
    };
    for (auto& d : digests) {
        SCOPED_TRACE(d.name);
        for (size_t size : {size_t{0}, size_t{1}, size_t{15}, size_t{65}, size_t{128}}) {
            SCOPED_TRACE(size);
            EXPECT_EQ(0, InAppliance(a, [&] {
                          uint8_t out[128];
                          std::memset(out, 0xA5, sizeof(out));
                          if (d.fn(out, size)) return 1;
                          for (uint8_t b : out)
                              if (b != 0xA5) return 2;
                          return 0;
                      }, false));
        }
        // The edges of the range are accepted, and a null buffer is not.
        for (size_t size : {size_t{16}, size_t{64}}) {
            SCOPED_TRACE(size);
            EXPECT_EQ(0, InAppliance(a, [&] {
                          uint8_t out[64] = {};
                          if (!d.fn(out, size)) return 1;
                          // A null output buffer with a valid size must fail.
                          return d.fn(nullptr, size) ? 2 : 0;
                      }, false));
        }
    }
}

// At most 35 bytes of orva_serial are read, and one trailing line feed is dropped from what was
// read. 35 'S' plus a line feed is 36 bytes, so the feed is never read and all 35 'S' are hashed.
// 34 'S' plus a line feed is 35 bytes: the feed is read and removed, leaving 34. An embedded NUL
// is hashed like any byte.
TEST(VaultDigest, SerialIsAtMost35BytesWithOneLineFeedOff) {
    const std::string s40(40, 'S');
    const struct {
        const char* name;
        std::string entry;
        std::string hashed;
    } cases[] = {
        {"line feed removed", "2150QBR123456\n", "2150QBR123456"},
        {"no line feed", "2150QBR123456", "2150QBR123456"},
        {"only one line feed removed", "ABC\n\n", "ABC\n"},
        {"only a trailing one", "AB\nC", "AB\nC"},
        {"empty", "", ""},
        {"line feed alone", "\n", ""},
        {"cut to 35 bytes", s40, s40.substr(0, 35)},
        {"line feed past the 35 bytes stays unread", std::string(35, 'S') + "\n",
         std::string(35, 'S')},
        {"34 bytes and the line feed", std::string(34, 'S') + "\n", std::string(34, 'S')},
        {"NUL inside", std::string("AB\0CD\n", 6), std::string("AB\0CD", 5)},
    };
    // One appliance serves every case; each case overwrites the serial entry.
    sandbox::Appliance a;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        a.SetKernelEntry("orva_serial", c.entry);
        // Each size gives an unrelated digest, so each is checked against its own Blake2b of the
        // same text.
        for (size_t size : {size_t{16}, size_t{32}, size_t{64}})
            EXPECT_EQ(0, InAppliance(a, [&] {
                          return CheckDigest(PKIVaultSerialDigestGet, Blake2b(c.hashed, size));
                      }, false)) << size;
        // The nonce is the 24-byte hash of the same text.
        EXPECT_EQ(0, InAppliance(a, [&] {
                      // Adapts PKIVaultNonceGet, which takes no size, to DigestFn. CheckDigest
                      // compares the 24 expected bytes.
                      return CheckDigest([](uint8_t* out, size_t) { return PKIVaultNonceGet(out); },
                                         Blake2b(c.hashed, 24));
                  }, false));
    }
    // With no serial entry at all, both the digest and the nonce fail, whereas an empty entry
    // succeeded above.
    a.RemoveKernelEntry("orva_serial");
    EXPECT_EQ(0, InAppliance(a, [] {
                  uint8_t out[32] = {};
                  if (PKIVaultSerialDigestGet(out, 16)) return 1;
                  return PKIVaultNonceGet(out) ? 2 : 0;
              }, false));
}

// orva_internal_netif_num must be a decimal count from 1 to 65535, with or without a trailing line
// feed. orva_mac_addresses must have at least that many lines, each exactly 12 hex digits ending
// in a line feed. The first count lines are hashed, in order, as 6 bytes each. Lines after them
// are ignored, even invalid ones such as ffffffffffff past count 1.
TEST(VaultDigest, InterfacesAreTheFirstCountMacAddressLines) {
    std::string manyLines, manyBytes;
    // Builds 65535 distinct lines "0011" plus eight hex digits of i, so i = 1 gives
    // "001100000001\n". MacInput of the first 12 characters gives the line's 6 bytes.
    for (int i = 0; i < 65535; ++i) {
        char line[16];
        std::snprintf(line, sizeof(line), "0011%08x\n", i);
        manyLines += line;
        manyBytes += orva::test::MacInput({std::string(line, 12)});
    }
    const struct {
        const char* name;
        std::string count;  // entry text; "-" for no entry
        std::string macs;   // entry text; "-" for no entry
        bool ok;
        Bytes hashed;
    } cases[] = {
        {"two", "2\n", "001132a1b2c3\n001132a1b2c4\n", true,
         Bytes("\x00\x11\x32\xa1\xb2\xc3\x00\x11\x32\xa1\xb2\xc4", 12)},
        {"first of three", "1\n", "001132a1b2c3\n001132a1b2c4\nffffffffffff\n", true,
         Bytes("\x00\x11\x32\xa1\xb2\xc3", 6)},
        {"upper case, no line feed after the count", "1", "00AABBCCDDEE\n", true,
         Bytes("\x00\xaa\xbb\xcc\xdd\xee", 6)},
        {"line order kept", "2\n", "001132a1b2c4\n001132a1b2c3\n", true,
         Bytes("\x00\x11\x32\xa1\xb2\xc4\x00\x11\x32\xa1\xb2\xc3", 12)},
        {"the most interfaces", "65535\n", manyLines, true, manyBytes},
        {"count 0", "0\n", "001132a1b2c3\n", false, {}},
        {"count 65536", "65536\n", manyLines + "001132a1b2c3\n", false, {}},
        {"negative count", "-1\n", "001132a1b2c3\n", false, {}},
        {"count not a number", "two\n", "001132a1b2c3\n", false, {}},
        {"count with trailing text", "1x\n", "001132a1b2c3\n", false, {}},
        {"empty count", "", "001132a1b2c3\n", false, {}},
        {"fewer lines than the count", "3\n", "001132a1b2c3\n001132a1b2c4\n", false, {}},
        {"11 hex digits", "1\n", "001132a1b2c\n", false, {}},
        {"13 hex digits", "1\n", "001132a1b2c3d\n", false, {}},
        {"second line short", "2\n", "001132a1b2c3\n001132a1b2c\n", false, {}},
        {"not hex", "1\n", "001132a1b2zz\n", false, {}},
        {"space inside", "1\n", "0011 2a1b2c3\n", false, {}},
        {"sign inside", "1\n", "+01132a1b2c3\n", false, {}},
        {"carriage return", "1\n", "001132a1b2c3\r\n", false, {}},
        {"no line feed at the end", "1\n", "001132a1b2c3", false, {}},
        {"no count entry", "-", "001132a1b2c3\n", false, {}},
        {"no address entry", "1\n", "-", false, {}},
    };
    sandbox::Appliance a;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.count == "-")
            a.RemoveKernelEntry("orva_internal_netif_num");
        else
            a.SetKernelEntry("orva_internal_netif_num", c.count);
        if (c.macs == "-")
            a.RemoveKernelEntry("orva_mac_addresses");
        else
            a.SetKernelEntry("orva_mac_addresses", c.macs);
        // When c.ok is false, CheckDigest returns 1 before comparing, so the zero bytes are never
        // read. An expected result of 1 means the digest call reported failure.
        const Bytes expected = c.ok ? Blake2b(c.hashed, 16) : Bytes(16, '\0');
        EXPECT_EQ(c.ok ? 0 : 1, InAppliance(a, [&] {
                      return CheckDigest(PKIVaultNetifDigestGet, expected);
                  }, false));
    }
}

// CpuInput is the harness's own derivation of the hashed bytes. Size 33 shows that odd sizes
// inside the range are accepted.
TEST(VaultDigest, ProcessorIsSignatureAndBrandString) {
    sandbox::Appliance a;
    const Bytes input = orva::test::CpuInput();
    ASSERT_GT(input.size(), 4u);
    for (size_t size : {size_t{16}, size_t{33}, size_t{64}})
        EXPECT_EQ(0, InAppliance(a, [&] { return CheckDigest(PKIVaultCpuDigestGet, Blake2b(input, size)); },
                                 false))
            << size;
    // The processor text plays no part in it.
    a.WriteFile(VaultIdentity::kCpuinfoPath, "model name\t: something else\n");
    // After the processor text is rewritten, the digest must still equal the one from before.
    EXPECT_EQ(0, InAppliance(a, [&] { return CheckDigest(PKIVaultCpuDigestGet, Blake2b(input, 16)); },
                             false));
}

// The cases show that only lines labelled exactly "cpu MHz\t\t:" or "bogomips\t:" are dropped,
// whatever follows the label. Everything else, including empty lines and the final line feed, is
// hashed. A clock label with one tab, or "BogoMIPS", stays in and changes the digest.
TEST(VaultDigest, LegacyProcessorLeavesOutOnlyClockAndBogomipsLines) {
    const VaultIdentity base;
    const std::string text = base.cpuinfo;
    // Replaces the first occurrence of from in the base text; each from used below occurs there.
    auto replace = [&](const std::string& from, const std::string& to) {
        std::string t = text;
        t.replace(t.find(from), from.size(), to);
        return t;
    };
    // What is hashed, written out once by hand.
    EXPECT_EQ(orva::test::LegacyCpuInput(text),
              "processor\t: 0\nvendor_id\t: GenuineIntel\n"
              "model name\t: Intel(R) Celeron(R) J4125 CPU @ 2.00GHz\ncache size\t: 4096 KB\n\n"
              "processor\t: 1\nvendor_id\t: GenuineIntel\n\n");
    const Bytes baseDigest = Blake2b(orva::test::LegacyCpuInput(text), 16);
    const struct {
        const char* name;
        std::string cpuinfo;
        bool sameAsBase;
    } cases[] = {
        {"as is", text, true},
        {"clock changed", replace("cpu MHz\t\t: 1996.800", "cpu MHz\t\t: 800.000"), true},
        {"bogomips changed", replace("bogomips\t: 3993.60\n\n", "bogomips\t: 1.00\n\n"), true},
        {"clock line gone", replace("cpu MHz\t\t: 2400.000\n", ""), true},
        {"clock line text after the label", replace("cache size", "cpu MHz\t\t: extra\ncache size"), true},
        {"model changed", replace("J4125", "J4105"), false},
        {"line added", text + "flags\t\t: fpu\n", false},
        {"empty line gone", replace("\n\nprocessor", "\nprocessor"), false},
        {"clock label with one tab", replace("cpu MHz\t\t: 1996.800", "cpu MHz\t: 800.000"), false},
        {"bogomips in capitals", replace("bogomips\t: 3993.60\n\n", "BogoMIPS\t: 3993.60\n\n"), false},
        {"no line feed at the end", text.substr(0, text.size() - 1), false},
    };
    sandbox::Appliance a;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        a.WriteFile(VaultIdentity::kCpuinfoPath, c.cpuinfo);
        const Bytes expected = Blake2b(orva::test::LegacyCpuInput(c.cpuinfo), 16);
        // Checks the harness derivation itself, so a mismatch here points at the expected values
        // rather than the library.
        EXPECT_EQ(c.sameAsBase, expected == baseDigest);
        EXPECT_EQ(0, InAppliance(a, [&] { return CheckDigest(PKIVaultLegacyCpuDigestGet, expected); },
                                 false));
        // A second size, 48, shows that the digest follows the requested length too.
        EXPECT_EQ(0, InAppliance(a, [&] {
                      return CheckDigest(PKIVaultLegacyCpuDigestGet, Blake2b(orva::test::LegacyCpuInput(c.cpuinfo), 48));
                  }, false));
    }
}

// The current and legacy keys are 32-byte hashes of three digests. The cases show that the serial
// and interface parts move both keys, and that processor text moves only the legacy key. A clock
// line moves neither, since the legacy digest drops it.
TEST(VaultKey, KeysHashTheThreeDigestsInOrder) {
    sandbox::Appliance a;
    VaultIdentity id;
    id.Apply(a);
    const Bytes current = id.CurrentKey();
    const Bytes legacy = id.LegacyKey();
    ASSERT_NE(current, legacy);
    EXPECT_EQ(0, InAppliance(a, [&] {
                  uint8_t key[32] = {};
                  if (!PKIVaultKeyGet(key) || !Equal(key, current)) return 1;
                  if (!PKIVaultLegacyKeyGet(key) || !Equal(key, legacy)) return 2;
                  // The digests in another order give another key.
                  const Bytes swapped = Blake2b(id.NetifDigest() + id.SerialDigest() +
                                                    Blake2b(orva::test::CpuInput(), 16), 32);
                  // Here key holds the legacy key, and a hash of the digests in interface, serial,
                  // processor order must not equal it.
                  if (Equal(key, swapped)) return 3;
                  return 0;
              }, false));

    // Which identity part each key follows.
    const struct {
        const char* name;
        std::function<void(VaultIdentity&)> change;
        bool currentChanges;
        bool legacyChanges;
    } cases[] = {
        {"serial", [](VaultIdentity& v) { v.serial = "2150QBR123457\n"; }, true, true},
        {"second address", [](VaultIdentity& v) { v.macs[1] = "001132a1b2c5"; }, true, true},
        {"one interface counted", [](VaultIdentity& v) { v.netifNum = "1\n"; }, true, true},
        {"processor text", [](VaultIdentity& v) { v.cpuinfo += "flags\t\t: fpu\n"; }, false, true},
        {"processor clock", [](VaultIdentity& v) { v.cpuinfo += "cpu MHz\t\t: 1.0\n"; }, false, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case changes one part of a copy of the base identity. Apply writes that part over
        // the previous case's entries in the shared appliance.
        VaultIdentity changed = id;
        c.change(changed);
        changed.Apply(a);
        EXPECT_EQ(c.currentChanges, changed.CurrentKey() != current);
        EXPECT_EQ(c.legacyChanges, changed.LegacyKey() != legacy);
        EXPECT_EQ(0, InAppliance(a, [&] {
                      uint8_t key[32] = {};
                      if (!PKIVaultKeyGet(key) || !Equal(key, changed.CurrentKey())) return 1;
                      if (!PKIVaultLegacyKeyGet(key) || !Equal(key, changed.LegacyKey())) return 2;
                      return 0;
                  }, false));
    }
}

// A fresh appliance per case means exactly one part is spoiled. Since serial and interfaces feed
// both keys, each spoiled part must make both key calls fail.
TEST(VaultKey, AnyBadIdentityPartFailsBothKeys) {
    const struct {
        const char* name;
        std::function<void(sandbox::Appliance&)> spoil;
    } cases[] = {
        {"no serial", [](sandbox::Appliance& a) { a.RemoveKernelEntry("orva_serial"); }},
        {"interface count 0", [](sandbox::Appliance& a) { a.SetKernelEntry("orva_internal_netif_num", "0\n"); }},
        {"no interface count", [](sandbox::Appliance& a) { a.RemoveKernelEntry("orva_internal_netif_num"); }},
        {"11 hex digits",
         [](sandbox::Appliance& a) { a.SetKernelEntry("orva_mac_addresses", "001132a1b2c3\n001132a1b2c\n"); }},
        {"13 hex digits",
         [](sandbox::Appliance& a) { a.SetKernelEntry("orva_mac_addresses", "001132a1b2c3\n001132a1b2c40\n"); }},
        {"no addresses", [](sandbox::Appliance& a) { a.RemoveKernelEntry("orva_mac_addresses"); }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        sandbox::Appliance a;
        VaultIdentity().Apply(a);
        c.spoil(a);
        EXPECT_EQ(0, InAppliance(a, [] {
                      uint8_t key[32] = {};
                      if (PKIVaultKeyGet(key)) return 1;
                      if (PKIVaultLegacyKeyGet(key)) return 2;
                      return 0;
                  }, false));
    }
}

// ---- The vault file -----------------------------------------------------------

class VaultFile : public ::testing::Test {
protected:
    // Prepares boot partitions and identity entries, then drains the records this produced, so
    // each test sees only what its own calls logged.
    void SetUp() override {
        a.AddBootPartitions(8);
        id.Apply(a);
        records.Take(a);
    }

    // A vault sealed on the harness side under the current or legacy key, with the identity nonce;
    // the vault file carries nothing else.
    Bytes CurrentVault(const Bytes& contents) const {
        return orva::test::Seal(contents, id.CurrentKey(), id.Nonce());
    }
    Bytes LegacyVault(const Bytes& contents) const {
        return orva::test::Seal(contents, id.LegacyKey(), id.Nonce());
    }
    // Names on partition 2, used to check that no temporary file is left behind.
    bool HasBootFile(const std::string& name) {
        for (auto& n : a.ListBootFiles(2))
            if (n == name) return true;
        return false;
    }

    sandbox::Appliance a;
    VaultIdentity id;
    NewRecords records;
};

// Flushing 496 bytes writes a regular file with mode 0400 that PKIVaultIsCurrent accepts. It is
// 512 bytes, the 496 plus libsodium's 16-byte secretbox tag. It equals the harness seal byte for
// byte because the nonce comes from the serial rather than being stored.
TEST_F(VaultFile, FlushWritesTheContentsUnderTheCurrentKey) {
    const Bytes contents = orva::test::SampleContents();
    EXPECT_EQ(0, InAppliance(a, [&] {
                  if (!PKIVaultFlush(reinterpret_cast<const uint8_t*>(contents.data()), 496)) return 1;
                  struct stat st{};
                  if (::stat(ORVA_VAULT_PATH, &st) != 0) return 2;
                  if (!S_ISREG(st.st_mode) || (st.st_mode & 07777) != 0400) return 3;
                  if (!PKIVaultIsCurrent()) return 4;
                  return 0;
              }));
    // No stored nonce, no header: the secretbox of the contents and nothing else.
    const Bytes vault = a.ReadBootFile(2, "Sone.9");
    EXPECT_EQ(vault.size(), 512u);
    EXPECT_EQ(vault, CurrentVault(contents));
    Bytes opened;
    ASSERT_TRUE(orva::test::Unseal(vault, id.CurrentKey(), id.Nonce(), &opened));
    EXPECT_EQ(opened, contents);
    EXPECT_FALSE(HasBootFile("Sone.9.tmp"));
    EXPECT_EQ(Texts(records.Take(a)), "");

    // Under the legacy key the new vault does not open.
    EXPECT_EQ(0, InAppliance(a, [] {
                  uint8_t out[496] = {};
                  return PKIVaultLoadLegacy(out, sizeof(out)) ? 1 : 0;
              }));
    auto recs = records.Take(a);
    ASSERT_EQ(recs.size(), 1u) << Texts(recs);
    EXPECT_EQ(recs[0].text, "fail to decrypt vault");
    EXPECT_EQ(recs[0].severity, LOG_ERR);
}

TEST_F(VaultFile, LoadLegacyDecryptsAVaultUnderTheLegacyKey) {
    const Bytes contents = orva::test::SampleContents('L');
    a.WriteBootFile(2, "Sone.9", LegacyVault(contents), 0400);
    EXPECT_EQ(0, InAppliance(a, [&] {
                  uint8_t out[496] = {};
                  if (!PKIVaultLoadLegacy(out, sizeof(out))) return 1;
                  if (!Equal(out, contents)) return 2;
                  // A legacy vault is not current, and saying so logs nothing.
                  if (PKIVaultIsCurrent()) return 3;
                  return 0;
              }));
    EXPECT_EQ(Texts(records.Take(a)), "");
    // Loading and the currency check leave the file byte for byte as written.
    EXPECT_EQ(a.ReadBootFile(2, "Sone.9"), LegacyVault(contents));

    // The legacy key follows the processor text: with other text (other
    // than clock and bogomips) the vault no longer opens.
    a.WriteFile(VaultIdentity::kCpuinfoPath, id.cpuinfo + "flags\t\t: fpu\n");
    EXPECT_EQ(0, InAppliance(a, [] {
                  uint8_t out[496] = {};
                  return PKIVaultLoadLegacy(out, sizeof(out)) ? 1 : 0;
              }));
    EXPECT_EQ(Texts(records.Take(a)), "[3] fail to decrypt vault\n");
}

// Each vault file must fail both PKIVaultIsCurrent and PKIVaultLoadLegacy without writing out,
// which the 0x5A fill would expose. Only the legacy read logs, exactly one record: a missing file,
// a wrong size or a directory at LOG_CRIT, and bytes that do not open at LOG_ERR.
TEST_F(VaultFile, RefusedVaultFiles) {
    // A different serial gives a different legacy key and nonce, so a well-formed vault from it
    // still must not open here.
    VaultIdentity otherMachine = id;
    otherMachine.serial = "1990ABC000001\n";
    const struct {
        const char* name;
        std::function<void(sandbox::Appliance&)> setup;
        const char* loadRecord;  // the one record of the legacy read
        int severity;
    } cases[] = {
        {"missing", [](sandbox::Appliance&) {},
         "unable to load the Vault (open), No such file or directory", LOG_CRIT},
        {"511 bytes", [&](sandbox::Appliance& a) { a.WriteBootFile(2, "Sone.9", LegacyVault(orva::test::SampleContents()).substr(0, 511)); },
         "invalid Vault: st_size", LOG_CRIT},
        {"513 bytes", [&](sandbox::Appliance& a) { a.WriteBootFile(2, "Sone.9", LegacyVault(orva::test::SampleContents()) + "x"); },
         "invalid Vault: st_size", LOG_CRIT},
        {"empty", [](sandbox::Appliance& a) { a.WriteBootFile(2, "Sone.9", ""); },
         "invalid Vault: st_size", LOG_CRIT},
        {"512 bytes of noise", [](sandbox::Appliance& a) { a.WriteBootFile(2, "Sone.9", std::string(512, 'n')); },
         "fail to decrypt vault", LOG_ERR},
        {"legacy vault of another machine",
         [&](sandbox::Appliance& a) {
             a.WriteBootFile(2, "Sone.9",
                             orva::test::Seal(orva::test::SampleContents(), otherMachine.LegacyKey(), otherMachine.Nonce()));
         },
         "fail to decrypt vault", LOG_ERR},
        // Last: the sandbox cannot remove a directory there.
        {"directory",
         [](sandbox::Appliance& a) {
             // Created inside a child with the partition mounted, because the harness writes files
             // there, not directories.
             EXPECT_EQ(0, a.Call([] {
                           if (ORVABootMountPartition2() != 0) return 1;
                           int rc = ::mkdir(ORVA_VAULT_PATH, 0700);
                           ORVABootUnmount();
                           return rc == 0 ? 0 : 2;
                       }));
         },
         "invalid Vault: !S_ISREG", LOG_CRIT},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts with no vault file; the directory case is last because this removal
        // would not clear it.
        a.RemoveBootFile(2, "Sone.9");
        c.setup(a);
        // Drops records from setup, since the directory case runs in the appliance too.
        records.Take(a);
        EXPECT_EQ(0, InAppliance(a, [] {
                      uint8_t out[496];
                      std::memset(out, 0x5A, sizeof(out));
                      if (PKIVaultIsCurrent()) return 1;
                      if (PKIVaultLoadLegacy(out, sizeof(out))) return 2;
                      for (uint8_t b : out)
                          if (b != 0x5A) return 3;
                      return 0;
                  }));
        auto recs = records.Take(a);
        ASSERT_EQ(recs.size(), 1u) << Texts(recs);
        EXPECT_EQ(recs[0].text, c.loadRecord);
        EXPECT_EQ(recs[0].severity, c.severity);
        EXPECT_EQ(recs[0].file, "");
    }
}

// With no serial, every operation fails with one LOG_ERR record, leaves the legacy vault byte for
// byte, and creates no temporary file.
TEST_F(VaultFile, KeyFailuresAreLoggedAndTouchNothing) {
    const Bytes old = LegacyVault(orva::test::SampleContents());
    a.WriteBootFile(2, "Sone.9", old, 0400);
    a.RemoveKernelEntry("orva_serial");
    const Bytes contents = orva::test::SampleContents('n');
    const struct {
        const char* name;
        std::function<bool()> op;
        const char* record;
    } cases[] = {
        // The current-key test names the key it could not build "legacy".
        {"is current", [] { return PKIVaultIsCurrent(); }, "fail to get legacy key"},
        {"load legacy",
         [] {
             uint8_t out[496];
             return PKIVaultLoadLegacy(out, sizeof(out));
         },
         "fail to get legacy key"},
        {"flush", [&] { return PKIVaultFlush(reinterpret_cast<const uint8_t*>(contents.data()), 496); },
         "fail to get key"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(0, InAppliance(a, [&] { return c.op() ? 1 : 0; }));
        auto recs = records.Take(a);
        ASSERT_EQ(recs.size(), 1u) << Texts(recs);
        EXPECT_EQ(recs[0].text, c.record);
        EXPECT_EQ(recs[0].severity, LOG_ERR);
        EXPECT_EQ(a.ReadBootFile(2, "Sone.9"), old);
        EXPECT_FALSE(HasBootFile("Sone.9.tmp"));
    }
    // The processor text cannot be read: the legacy key fails alone. An
    // empty /proc keeps only the kernel entries.
    a.SetKernelEntry("orva_serial", id.serial);
    // Called directly rather than through InAppliance so /proc can be replaced before anything
    // reads it. The kernel entries are bind-mounted aside, an empty tmpfs covers /proc, and the
    // entries are moved back, so the serial and interface entries stay readable while
    // /proc/cpuinfo is missing.
    EXPECT_EQ(0, a.Call([] {
                  if (sodium_init() < 0) return 90;
                  // Making / recursively private keeps these mounts inside the child's new mount
                  // namespace.
                  if (::unshare(CLONE_NEWNS) != 0 ||
                      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                      ::mkdir("/tmp/kernel", 0700) != 0 ||
                      ::mount("/proc/sys/kernel", "/tmp/kernel", nullptr, MS_BIND, nullptr) != 0 ||
                      ::mount("tmpfs", "/proc", "tmpfs", 0, "size=64k") != 0 ||
                      ::mkdir("/proc/sys", 0755) != 0 || ::mkdir("/proc/sys/kernel", 0755) != 0 ||
                      ::mount("/tmp/kernel", "/proc/sys/kernel", nullptr, MS_MOVE, nullptr) != 0)
                      return 91;
                  if (::access("/proc/cpuinfo", F_OK) == 0) return 92;
                  if (ORVABootMountPartition2() != 0) return 93;
                  uint8_t out[496];
                  const bool loaded = PKIVaultLoadLegacy(out, sizeof(out));
                  uint8_t key[32];
                  const bool current = PKIVaultKeyGet(key);
                  ORVABootUnmount();
                  // 1 means the legacy read unexpectedly succeeded; 2 means the current key, which
                  // needs no processor text, failed.
                  return loaded ? 1 : current ? 0 : 2;
              }));
    EXPECT_EQ(Texts(records.Take(a)), "[3] fail to get legacy key\n");
    EXPECT_EQ(a.ReadBootFile(2, "Sone.9"), old);
}

TEST_F(VaultFile, WrongContentSizesAreRefusedWithoutTouchingAFile) {
    const Bytes old = CurrentVault(orva::test::SampleContents());
    // 496 plus 100 extra bytes, so even a flush given size 512 reads within this buffer.
    const Bytes contents = orva::test::SampleContents('w') + std::string(100, 'x');
    for (bool vaultExists : {true, false}) {
        SCOPED_TRACE(vaultExists ? "vault present" : "no vault");
        if (vaultExists)
            a.WriteBootFile(2, "Sone.9", old, 0400);
        else
            a.RemoveBootFile(2, "Sone.9");
        // Only 496 is accepted. These sizes must be refused by both calls with no record, no
        // change to an existing vault, and no temporary file.
        for (size_t size : {size_t{0}, size_t{495}, size_t{497}, size_t{512}}) {
            SCOPED_TRACE(size);
            EXPECT_EQ(0, InAppliance(a, [&] {
                          // 600 bytes covers the largest size passed, 512, so the fill check sees
                          // any write.
                          uint8_t out[600];
                          std::memset(out, 0x33, sizeof(out));
                          if (PKIVaultLoadLegacy(out, size)) return 1;
                          for (uint8_t b : out)
                              if (b != 0x33) return 2;
                          if (PKIVaultFlush(reinterpret_cast<const uint8_t*>(contents.data()), size)) return 3;
                          return 0;
                      }));
            EXPECT_EQ(Texts(records.Take(a)), "");
            EXPECT_EQ(HasBootFile("Sone.9"), vaultExists);
            if (vaultExists) {
                EXPECT_EQ(a.ReadBootFile(2, "Sone.9"), old);
            }
            EXPECT_FALSE(HasBootFile("Sone.9.tmp"));
        }
    }
    // Null buffers likewise.
    EXPECT_EQ(0, InAppliance(a, [] {
                  if (PKIVaultLoadLegacy(nullptr, 496)) return 1;
                  return PKIVaultFlush(nullptr, 496) ? 2 : 0;
              }));
}

// An existing vault's mode survives the flush whatever the umask, as in 0644 under umask 077. A
// new vault gets 0400 under any umask tested.
TEST_F(VaultFile, FlushKeepsAnExistingVaultsModeAndGivesANewOne0400) {
    const Bytes contents = orva::test::SampleContents('m');
    const struct {
        const char* name;
        int existingMode;  // -1: no vault before
        mode_t umask;
        mode_t expected;
    } cases[] = {
        {"new vault", -1, 022, 0400},
        {"new vault, strict umask", -1, 077, 0400},
        {"existing 0400", 0400, 022, 0400},
        {"existing 0640", 0640, 022, 0640},
        {"existing 0644 through umask 077", 0644, 077, 0644},
        {"existing 0600", 0600, 0, 0600},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        a.RemoveBootFile(2, "Sone.9");
        if (c.existingMode >= 0) {
            a.WriteBootFile(2, "Sone.9", LegacyVault(orva::test::SampleContents()));
            // The mode is set in the child with the partition mounted, since WriteBootFile here
            // gets no mode argument.
            ASSERT_EQ(0, InAppliance(a, [&] { return ::chmod(ORVA_VAULT_PATH, c.existingMode); }));
        }
        EXPECT_EQ(0, InAppliance(a, [&] {
                      ::umask(c.umask);
                      if (!PKIVaultFlush(reinterpret_cast<const uint8_t*>(contents.data()), 496)) return 1;
                      struct stat st{};
                      if (::stat(ORVA_VAULT_PATH, &st) != 0) return 2;
                      return (st.st_mode & 07777) == c.expected ? 0 : 3;
                  }));
        EXPECT_EQ(a.ReadBootFile(2, "Sone.9"), CurrentVault(contents));
        EXPECT_EQ(Texts(records.Take(a)), "");
    }
}

// Only descriptors that fstat reports as directories fail. If fstat itself fails, the sync goes
// through normally.
bool FailThisSync(int fd) {
    struct stat st{};
    return g_failDirectorySync && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

// Once the new vault has taken the old one's name, a directory sync that
// fails is logged but the flush has happened: its caller goes on as after
// one (the key hook then removes the library copies).
TEST_F(VaultFile, FailedDirectorySyncAfterTheRenameIsNoFailedFlush) {
    const Bytes contents = orva::test::SampleContents('d');
    a.WriteBootFile(2, "Sone.9", LegacyVault(orva::test::SampleContents()));
    EXPECT_EQ(0, InAppliance(a, [&] {
                  // Cleared right after the flush, so that later syncs in this child, such as
                  // during unmount, behave normally.
                  g_failDirectorySync = true;
                  const bool flushed = PKIVaultFlush(reinterpret_cast<const uint8_t*>(contents.data()), 496);
                  g_failDirectorySync = false;
                  return flushed ? 0 : 1;
              }));
    // The vault on disk is already the new one, even though the directory sync failed.
    EXPECT_EQ(a.ReadBootFile(2, "Sone.9"), CurrentVault(contents));
    const std::string logged = Texts(records.Take(a));
    EXPECT_NE(logged.find("vault flushed, but its directory was not synced, Input/output error"),
              std::string::npos)
        << logged;
}

// The new vault takes the old one's owner and group with its mode, also
// when the mode carries bits that a change of owner clears.
TEST_F(VaultFile, FlushKeepsAnExistingVaultsOwnerAndGroup) {
    const Bytes contents = orva::test::SampleContents('o');
    const struct {
        uid_t uid;
        gid_t gid;
        mode_t mode;
    } cases[] = {{1000, 1000, 0440}, {0, 27, 0640}, {1000, 0, 02750}};
    for (auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.uid) + ":" + std::to_string(c.gid));
        a.WriteBootFile(2, "Sone.9", LegacyVault(orva::test::SampleContents()));
        EXPECT_EQ(0, InAppliance(a, [&] {
                      if (::chown(ORVA_VAULT_PATH, c.uid, c.gid) != 0 ||
                          ::chmod(ORVA_VAULT_PATH, c.mode) != 0)
                          return 1;
                      if (!PKIVaultFlush(reinterpret_cast<const uint8_t*>(contents.data()), 496)) return 2;
                      struct stat st{};
                      if (::stat(ORVA_VAULT_PATH, &st) != 0) return 3;
                      if (st.st_uid != c.uid || st.st_gid != c.gid) return 4;
                      return (st.st_mode & 07777) == c.mode ? 0 : 5;
                  }));
        EXPECT_EQ(a.ReadBootFile(2, "Sone.9"), CurrentVault(contents));
        EXPECT_EQ(Texts(records.Take(a)), "");
    }
}

// A leftover temporary file, whether a stale regular file or a symbolic link to another file, is
// replaced. The vault ends up correct, no temporary name remains, nothing is logged, and "other"
// keeps its own five bytes.
TEST_F(VaultFile, FlushReplacesALeftoverTemporaryFileWithoutWritingThroughIt) {
    const Bytes contents = orva::test::SampleContents('t');
    const struct {
        const char* name;
        std::function<int()> leave;  // runs with the partition mounted
    } cases[] = {
        {"stale file",
         [] {
             // The tests treat /tmp/bootmnt as where partition 2 is mounted in the child, next to
             // ORVA_VAULT_PATH.
             int fd = ::open("/tmp/bootmnt/Sone.9.tmp", O_WRONLY | O_CREAT | O_TRUNC, 0600);
             if (fd < 0) return 1;
             (void)!::write(fd, "half", 4);
             ::close(fd);
             return 0;
         }},
        {"link to another file",
         [] {
             int fd = ::open("/tmp/bootmnt/other", O_WRONLY | O_CREAT | O_TRUNC, 0644);
             if (fd < 0) return 1;
             (void)!::write(fd, "other", 5);
             ::close(fd);
             return ::symlink("/tmp/bootmnt/other", "/tmp/bootmnt/Sone.9.tmp");
         }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        a.WriteBootFile(2, "Sone.9", LegacyVault(orva::test::SampleContents()), 0400);
        EXPECT_EQ(0, InAppliance(a, [&] {
                      if (c.leave() != 0) return 10;
                      return PKIVaultFlush(reinterpret_cast<const uint8_t*>(contents.data()), 496) ? 0 : 1;
                  }));
        EXPECT_EQ(a.ReadBootFile(2, "Sone.9"), CurrentVault(contents));
        EXPECT_FALSE(HasBootFile("Sone.9.tmp"));
        // Checked only when the file is still there; either way, it must not have received the
        // vault's bytes.
        if (HasBootFile("other")) {
            EXPECT_EQ(a.ReadBootFile(2, "other"), "other");
        }
        EXPECT_EQ(Texts(records.Take(a)), "");
    }
}

// Each failure breaks the flush before the rename. The old vault stays and still opens, exactly
// one LOG_CRIT record is written, and the temporary name is gone unless something else held it. A
// fresh appliance per case keeps limits, filler files and directories from carrying over.
TEST_F(VaultFile, FailedFlushLeavesTheOldVaultIntact) {
    const Bytes old = LegacyVault(orva::test::SampleContents('o'));
    const Bytes contents = orva::test::SampleContents('n');
    auto limitFileSize = [](rlim_t bytes) {
        // Ignoring SIGXFSZ makes a write past RLIMIT_FSIZE fail with EFBIG, shown as "File too
        // large", instead of killing the child. A limit of 100 lets part of the 512 bytes through
        // before the failure.
        std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl = {bytes, bytes};
        return ::setrlimit(RLIMIT_FSIZE, &rl);
    };
    const struct {
        const char* name;
        std::function<int()> breakIt;  // runs with the partition mounted
        const char* record;
        bool vaultIsDirectory;
        bool tempNameTaken = false;  // by something the flush must leave alone
    } cases[] = {
        {"no byte may be written", [&] { return limitFileSize(0); },
         "unable to flush the Vault (write), File too large", false},
        {"short write", [&] { return limitFileSize(100); },
         "unable to flush the Vault (write), File too large", false},
        {"partition full",
         [] {
             int fd = ::open("/tmp/bootmnt/filler", O_WRONLY | O_CREAT | O_TRUNC, 0644);
             if (fd < 0) return 1;
             static char block[65536];
             size_t chunk = sizeof(block);
             // Fill with ever smaller writes until not one byte fits.
             while (chunk > 0) {
                 if (::write(fd, block, chunk) < 0) {
                     if (errno != ENOSPC) return 2;
                     chunk /= 2;
                 }
             }
             ::close(fd);
             return 0;
         },
         "unable to flush the Vault (write), No space left on device", false},
        {"temporary name taken by a directory",
         [] {
             // A directory holding a file takes the temporary name. The flush must fail at open
             // with "File exists" and leave both in place.
             if (::mkdir("/tmp/bootmnt/Sone.9.tmp", 0700) != 0) return 1;
             int fd = ::open("/tmp/bootmnt/Sone.9.tmp/keep", O_WRONLY | O_CREAT, 0600);
             if (fd < 0) return 2;
             ::close(fd);
             return 0;
         },
         "unable to flush the Vault (open), File exists", false, true},
        {"vault is a directory",
         [] {
             // The vault is replaced by a non-empty directory, so renaming the new file onto it
             // fails with EISDIR. There is no old vault left to open, which is why the body
             // returns early for this case.
             if (::unlink(ORVA_VAULT_PATH) != 0 || ::mkdir(ORVA_VAULT_PATH, 0700) != 0) return 1;
             int fd = ::open("/tmp/bootmnt/Sone.9/keep", O_WRONLY | O_CREAT, 0600);
             if (fd < 0) return 2;
             ::close(fd);
             return 0;
         },
         "unable to flush the Vault (rename), Is a directory", true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        sandbox::Appliance b;
        b.AddBootPartitions(8);
        id.Apply(b);
        b.WriteBootFile(2, "Sone.9", old, 0400);
        NewRecords recs;
        EXPECT_EQ(0, InAppliance(b, [&] {
                      if (c.breakIt() != 0) return 10;
                      if (PKIVaultFlush(reinterpret_cast<const uint8_t*>(contents.data()), 496)) return 1;
                      // The old vault still opens, also while the failure lasts.
                      if (c.vaultIsDirectory) return 0;
                      uint8_t out[496] = {};
                      if (!PKIVaultLoadLegacy(out, sizeof(out))) return 2;
                      return Equal(out, orva::test::SampleContents('o')) ? 0 : 3;
                  }));
        auto got = recs.Take(b);
        ASSERT_EQ(got.size(), 1u) << Texts(got);
        EXPECT_EQ(got[0].text, c.record);
        EXPECT_EQ(got[0].severity, LOG_CRIT);
        bool tmpLeft = false;
        for (auto& n : b.ListBootFiles(2)) tmpLeft |= n == "Sone.9.tmp";
        // A temporary entry may remain only in the case where something else already held that
        // name.
        EXPECT_EQ(tmpLeft, c.tempNameTaken);
        if (!c.vaultIsDirectory) {
            EXPECT_EQ(b.ReadBootFile(2, "Sone.9"), old);
        }
    }
}

}  // namespace
