// mkpatch's own pieces, without a sandbox: the list of what a patch folder
// holds (against the updater's boot file table), the names a manifest may
// carry and how messages show them, and the manifest check that takes the
// manifest's bytes from its caller.
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "check.h"
#include "internal/scoped.h"
#include "layout.h"
#include "manifest.h"
#include "minisign.h"
#include "orva_boot.h"
#include "support/temp_dir.h"
#include "tree.h"

namespace {

using orva::test::ReadFile;
using orva::test::TempDir;
using orva::test::WriteFile;

// What mkpatch builds and signs is what the updater takes from a patch
// folder: every file of its boot file table is one of the patch's names,
// and every file checksum.orva covers (and checksum.orva) is in its table.
TEST(MkpatchLayout, AgreeWithTheUpdatersBootFileTable) {
    for (const ORVABootFile& row : ORVA_BOOT_FILE_TABLE) {
        SCOPED_TRACE(row.patchName);
        EXPECT_TRUE(mkpatch::IsPatchFileName(row.patchName));
    }
    for (const mkpatch::PatchFile& file : mkpatch::kPatchFiles) {
        if (!mkpatch::CoveredByChecksums(file.part) && file.part != mkpatch::PatchPart::kChecksums) continue;
        SCOPED_TRACE(file.name);
        bool inTable = false;
        for (const ORVABootFile& row : ORVA_BOOT_FILE_TABLE) inTable |= std::string(row.patchName) == file.name;
        EXPECT_TRUE(inTable);
    }
    EXPECT_EQ(mkpatch::PatchFileNames(mkpatch::PatchPart::kBootImage), "zImage, rd.gz, vender and grub_cksum.orva");
    EXPECT_STREQ(mkpatch::NameOf(mkpatch::PatchPart::kPayload), "hda1.tgz");
}

TEST(MkpatchLayout, NamesAPatchHolds) {
    struct Case {
        const char* name;
        bool held;
    } const cases[] = {
        {"zImage", true},
        {"vender", true},
        {"hda1.tgz", true},
        {"updater", true},
        {"VERSION", true},
        {"checksum.orva", true},
        {"SHA256SUMS", true},
        {"SHA256SUMS.minisig", true},
        {"texts/enu/strings", true},
        {"texts/abcdefgh/strings", true},
        {"texts/abcdefghi/strings", false},  // a language has at most 8 letters
        {"texts/e/strings", false},
        {"texts/Enu/strings", false},
        {"texts/enu/strings2", false},
        {"texts/enu/notes", false},
        {"texts//strings", false},
        {"texts/strings", false},
        {"texts/enu/sub/strings", false},
        {"texts", false},
        {"zImage.old", false},
        {"./zImage", false},
        {"indexdb.txz", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mkpatch::IsPatchFileName(c.name), c.held);
    }
}

// A folder listing against the list: the first file or folder that is not
// a patch's is named, with the names a patch may hold.
TEST(MkpatchLayout, LayoutNamesTheFirstStranger) {
    const std::vector<std::string> files = {"VERSION", "checksum.orva", "texts/enu/strings", "zImage"};
    std::string error;
    EXPECT_TRUE(mkpatch::CheckPatchLayout("/p", files, {"texts", "texts/enu"}, &error)) << error;

    const std::string holds = " (a patch holds " + mkpatch::PatchFileNames() + ")";
    struct Case {
        const char* what;
        std::vector<std::string> files;
        std::vector<std::string> folders;
        std::string error;
    } const cases[] = {
        {"extra file", {"VERSION", "run.sh", "zImage"}, {}, "/p holds a file that is not part of a patch: run.sh" + holds},
        {"empty folder", files, {"texts", "texts/enu", "texts/fra"},
         "/p holds a folder that is not part of a patch: texts/fra" + holds},
        {"folder of a name's prefix", {"VERSION"}, {"VERS"}, "/p holds a folder that is not part of a patch: VERS" + holds},
        {"name shown escaped", {"a\nb"}, {}, "/p holds a file that is not part of a patch: a\\x0Ab" + holds},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        error.clear();
        EXPECT_FALSE(mkpatch::CheckPatchLayout("/p", c.files, c.folders, &error));
        EXPECT_EQ(error, c.error);
    }
    EXPECT_NE(holds.find("texts/<language>/strings"), std::string::npos);
}

TEST(MkpatchNames, SafeNamesAndHowTheyAreShown) {
    struct Case {
        std::string name;
        bool utf8;
        bool safe;
        std::string shown;
    } const cases[] = {
        {"zImage", true, true, "zImage"},
        {"texts/enu/strings", true, true, "texts/enu/strings"},
        {"caf\xc3\xa9", true, true, "caf\xc3\xa9"},                   // é
        {"\xe2\x82\xac", true, true, "\xe2\x82\xac"},                 // €
        {"\xf0\x9f\x98\x80", true, true, "\xf0\x9f\x98\x80"},         // U+1F600
        {"\xef\xbf\xbf", true, true, "\xef\xbf\xbf"},                 // U+FFFF
        {"caf\xe9", false, false, "caf\\xE9"},                        // Latin-1
        {"\xc0\xaf", false, false, "\\xC0\\xAF"},                      // overlong "/"
        {"\xe0\x80\xaf", false, false, "\\xE0\\x80\\xAF"},             // overlong "/"
        {"\xed\xa0\x80", false, false, "\\xED\\xA0\\x80"},             // a surrogate
        {"\xf4\x90\x80\x80", false, false, "\\xF4\\x90\\x80\\x80"},    // above U+10FFFF
        {"\xf5\x80\x80\x80", false, false, "\\xF5\\x80\\x80\\x80"},
        {"cut\xe2\x82", false, false, "cut\\xE2\\x82"},                // a character cut short
        {"\x80", false, false, "\\x80"},                               // a lone continuation byte
        {"c1\xc2\x85", true, false, "c1\\xC2\\x85"},                   // NEL, a C1 control
        {"del\x7f", true, false, "del\\x7F"},
        {"tab\t", true, false, "tab\\x09"},
        {"new\nline", true, false, "new\\x0Aline"},
        {"back\\slash", true, false, "back\\x5Cslash"},
        {"/etc/passwd", true, false, "/etc/passwd"},
        {"../up", true, false, "../up"},
        {"a/../b", true, false, "a/../b"},
        {"a//b", true, false, "a//b"},
        {"./a", true, false, "./a"},
        {"a/", true, false, "a/"},
        {"", true, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(mkpatch::IsUtf8(c.name), c.utf8);
        EXPECT_EQ(mkpatch::IsSafeName(c.name), c.safe);
        EXPECT_EQ(mkpatch::ShownName(c.name), c.shown);
    }
}

// CheckManifest holds the signature and the folder to the bytes it is
// given: it never reads the folder's SHA256SUMS itself.
class MkpatchManifestBytes : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_GE(sodium_init(), 0);
        ASSERT_TRUE(WriteFile(dir / "zImage", "zimage\n"));
        ASSERT_TRUE(WriteFile(dir / "extra.sh", "#!/bin/sh\n"));
        fd_.reset(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(fd_);
        const std::string make =
            "/usr/bin/minisign -G -W -p " + (keys_ / "k.pub") + " -s " + (keys_ / "k.key") + " >/dev/null";
        ASSERT_EQ(std::system(make.c_str()), 0);
        std::string error;
        ASSERT_TRUE(mkpatch::ParsePublicKey(ReadFile(keys_ / "k.pub"), "k.pub", &pub_, &error)) << error;
        ASSERT_TRUE(mkpatch::ParseSecretKey(
            ReadFile(keys_ / "k.key"), "k.key", [](std::string*, std::string*) { return false; }, &key_, &error))
            << error;
    }
    // Writes the signature of manifest beside it.
    void Sign(const std::string& manifest) {
        ASSERT_TRUE(WriteFile(dir / "SHA256SUMS.minisig", key_.Sign(manifest, "timestamp:1", "test")));
    }

    // No digests known: every file is read.
    mkpatch::Digests* Fresh() {
        digests_ = {};
        return &digests_;
    }

    TempDir dir;
    TempDir keys_;
    mkpatch::Digests digests_;
    orva::UniqueFd fd_;
    mkpatch::PublicKey pub_;
    mkpatch::SecretKey key_;
};

TEST_F(MkpatchManifestBytes, SignatureAndFilesAreHeldToTheBytesGiven) {
    std::string error;
    mkpatch::CheckOutcome outcome;
    std::string comment;
    // The real digests, from the folder's own manifest as mkpatch makes it.
    std::string both;
    mkpatch::Digests digests;
    ASSERT_TRUE(mkpatch::MakeManifest(fd_.get(), dir.path(), &digests, &both, &error)) << error;
    const std::string alone = both.substr(both.find('\n') + 1);  // "extra.sh" sorts first
    ASSERT_EQ(alone.substr(66), "zImage\n");
    Sign(alone);

    // On disk the manifest that lists the planted file; the bytes given
    // are the signed ones: the planted file is found.
    ASSERT_TRUE(WriteFile(dir / "SHA256SUMS", both));
    EXPECT_FALSE(mkpatch::CheckManifest(fd_.get(), dir.path(), alone, {pub_}, Fresh(), &outcome, &comment, &error));
    EXPECT_EQ(error, dir.path() + "/extra.sh is not in SHA256SUMS");
    EXPECT_EQ(outcome.keyId, mkpatch::KeyIdText(pub_.id));
    EXPECT_EQ(comment, "timestamp:1");

    // On disk the signed manifest; the bytes given list the planted file:
    // the signature does not match them.
    ASSERT_TRUE(WriteFile(dir / "SHA256SUMS", alone));
    error.clear();
    EXPECT_FALSE(mkpatch::CheckManifest(fd_.get(), dir.path(), both, {pub_}, Fresh(), &outcome, &comment, &error));
    EXPECT_EQ(error, dir.path() + ": the signature does not match SHA256SUMS");

    // Without keys the bytes given decide alone.
    mkpatch::CheckOutcome unkeyed;
    error.clear();
    EXPECT_TRUE(mkpatch::CheckManifest(fd_.get(), dir.path(), both, {}, Fresh(), &unkeyed, &comment, &error)) << error;
    EXPECT_EQ(unkeyed.files, 2);
    EXPECT_TRUE(unkeyed.keyId.empty());

    // Signed bytes that list the folder as it is pass.
    ASSERT_EQ(::unlink((dir / "extra.sh").c_str()), 0);
    error.clear();
    EXPECT_TRUE(mkpatch::CheckManifest(fd_.get(), dir.path(), alone, {pub_}, Fresh(), &outcome, &comment, &error)) << error;
    EXPECT_EQ(outcome.files, 1);
}

}  // namespace
