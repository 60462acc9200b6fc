/*
 * Checks the olibc enumeration helpers against real files in a per-test temporary directory:
 * section headers, line splitting, directory listing by pattern, single-line matching, and the
 * existence and touch calls. Listing calls append to an OLIBCSzList held by List, and entries()
 * copies it back so whole lists, including an item pushed beforehand, are compared at once.
 * Failure cases call ClearErr first and read OLIBCErrGet after, so a code left by an earlier call
 * cannot satisfy the check.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "olibc_error.h"
#include "olibc_file.h"
#include "olibc_list.h"
#include "support/temp_dir.h"

namespace {

using orva::test::ReadFile;
using orva::test::TempDir;
using orva::test::WriteFile;
using Names = std::vector<std::string>;

// Owns one list for a whole test; calls receive &handle, an OLIBCSzList**, and the destructor
// frees whichever handle they leave there.
struct List {
    OLIBCSzList* handle = OLIBCSzListAlloc(0);
    ~List() { OLIBCSzListFree(handle); }
    // Copies items in list order; sorted is for listings whose order comes from the file system.
    Names entries(bool sorted = false) const {
        Names out;
        for (int32_t i = 0; i < handle->nItem; ++i) out.emplace_back(OLIBCSzListGet(handle, i));
        if (sorted) std::sort(out.begin(), out.end());
        return out;
    }
};

// Records code 0 with no file name, so the next OLIBCErrGet shows only what later calls set.
void ClearErr() { OLIBCErrSetEx(0, nullptr, 0); }

class FileEnum : public ::testing::Test {
protected:
    // EXPECT rather than ASSERT: a failed write is reported, and the test then fails on content.
    std::string File(const std::string& name, const std::string& content) {
        const std::string path = tmp_ / name;
        EXPECT_TRUE(WriteFile(path, content));
        return path;
    }
    TempDir tmp_;
};

TEST_F(FileEnum, SectionsAreHeadersInTheFirstColumn) {
    // Only a line whose first byte is '[' and that has a closing ']' is a section: blanks inside
    // the brackets stay, blanks after ']' and CRLF are dropped, and a last line without newline
    // still counts. Indented, commented, unclosed and value lines are skipped; a repeated header
    // is listed each time.
    const std::string path = File("conf",
                                  "[global]\n"
                                  "key=1\n"
                                  "[ spaced name ]  \t\n"
                                  "  [indented]\n"
                                  "value=[bracketed]\n"
                                  "#[comment]\n"
                                  "[not closed\n"
                                  "[dup]\n"
                                  "[dup]\r\n"
                                  "[last]");
    List list;
    OLIBCSzListPush(&list.handle, "earlier");
    // The result is the list's item count after the walk, not the headers found: five headers plus
    // "earlier" give 6.
    EXPECT_EQ(OLIBCFileEnumSection(path.c_str(), &list.handle), 6);
    EXPECT_EQ(list.entries(), (Names{"earlier", "global", " spaced name ", "dup", "dup", "last"}));
}

TEST_F(FileEnum, SectionHeaderTooLongStopsTheWalk) {
    const std::string path = File("conf", "[a]\n[" + std::string(1100, 'n') + "]\n[b]\n");
    List list;
    // The over-long header fails the whole call with -1, although "[a]" before it was already
    // read.
    EXPECT_EQ(OLIBCFileEnumSection(path.c_str(), &list.handle), -1);
    // A header of 1022 bytes plus its newline still fits.
    const std::string fits = std::string(1020, 'n');
    const std::string ok = File("ok", "[" + fits + "]\n");
    List other;
    EXPECT_EQ(OLIBCFileEnumSection(ok.c_str(), &other.handle), 1);
    EXPECT_EQ(other.entries(), Names{fits});
}

// Lines are cut at 1023 bytes, and each piece keeps the newline it ends with: 1500 x's give 1023
// bytes, then 477 plus "\n". An empty line stays "\n"; a last line without newline stays bare.
TEST_F(FileEnum, ReadLinesSplitsLongLinesInto1023BytePieces) {
    const std::string longLine(1500, 'x');
    const std::string path = File("lines", "one\n" + longLine + "\n\nlast");
    List list;
    // Unlike the section walk, success here is 0, not a count.
    EXPECT_EQ(OLIBCFileReadLines(path.c_str(), &list.handle), 0);
    EXPECT_EQ(list.entries(),
              (Names{"one\n", longLine.substr(0, 1023), longLine.substr(1023) + "\n", "\n", "last"}));
}

TEST_F(FileEnum, ReadLinesAndSectionsRefuseBadArguments) {
    const std::string path = File("conf", "[a]\n");
    const std::string missing = tmp_ / "missing";
    List list;
    OLIBCSzList* none = nullptr;
    ClearErr();
    EXPECT_EQ(OLIBCFileReadLines(nullptr, &list.handle), -1);
    EXPECT_EQ(OLIBCFileReadLines(path.c_str(), nullptr), -1);
    EXPECT_EQ(OLIBCFileReadLines(path.c_str(), &none), -1);
    EXPECT_EQ(OLIBCFileEnumSection(nullptr, &list.handle), -1);
    EXPECT_EQ(OLIBCFileEnumSection(path.c_str(), nullptr), -1);
    // Read once after five refusals, so it shows the code the last one left.
    EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_BAD_PARAMETERS);
    ClearErr();
    EXPECT_EQ(OLIBCFileReadLines(missing.c_str(), &list.handle), -1);
    EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_OPEN_FAILED);
    ClearErr();
    EXPECT_EQ(OLIBCFileEnumSection(missing.c_str(), &list.handle), -1);
    EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_OPEN_FAILED);
    EXPECT_EQ(list.handle->nItem, 0);
}

// A directory with regular files, a subdirectory, symlinks to a file, a directory and nowhere, and
// a FIFO, mostly named with "@brick", so the pattern and files-only option meet every kind of
// entry.
class EnumDir : public FileEnum {
protected:
    void SetUp() override {
        dir_ = tmp_ / "vol";
        ASSERT_EQ(::mkdir(dir_.c_str(), 0755), 0);
        for (const char* name : {"a@brick", "c", "#g@brick"}) WriteFile(dir_ + "/" + name, "x");
        ASSERT_EQ(::mkdir((dir_ + "/b@brick").c_str(), 0755), 0);
        ASSERT_EQ(::symlink("a@brick", (dir_ + "/d@brick").c_str()), 0);   // to a file
        ASSERT_EQ(::symlink("b@brick", (dir_ + "/h@brick").c_str()), 0);   // to a directory
        ASSERT_EQ(::symlink("nowhere", (dir_ + "/f@brick").c_str()), 0);   // dangling
        ASSERT_EQ(::mkfifo((dir_ + "/e@brick").c_str(), 0644), 0);
    }
    std::string dir_;
};

TEST_F(EnumDir, PatternSelectsFilesAndDirectories) {
    List list;
    OLIBCSzListPush(&list.handle, "earlier");
    // File a, directory b and links d and h match; FIFO e, dangling f and "c" do not, and
    // "#g@brick" is dropped although it holds the pattern. The 5 again counts "earlier".
    EXPECT_EQ(OLIBCFileEnumDir(dir_.c_str(), "@brick", &list.handle, 0), 5);
    EXPECT_EQ(list.entries(true), (Names{"a@brick", "b@brick", "d@brick", "earlier", "h@brick"}));
}

TEST_F(EnumDir, FilesOnlyOption) {
    List list;
    // Files-only keeps regular files and the link to one, dropping the directory and its link;
    // with no pattern "#g@brick" is listed.
    EXPECT_EQ(OLIBCFileEnumDir(dir_.c_str(), nullptr, &list.handle, OLIBC_ENUM_DIR_FILES_ONLY), 4);
    EXPECT_EQ(list.entries(true), (Names{"#g@brick", "a@brick", "c", "d@brick"}));
    List all;
    EXPECT_EQ(OLIBCFileEnumDir(dir_.c_str(), nullptr, &all.handle, 0), 6);
    EXPECT_EQ(all.entries(true), (Names{"#g@brick", "a@brick", "b@brick", "c", "d@brick", "h@brick"}));
}

TEST_F(EnumDir, RefusesBadArguments) {
    List list;
    const std::string missing = tmp_ / "missing";
    ClearErr();
    EXPECT_EQ(OLIBCFileEnumDir(nullptr, nullptr, &list.handle, 0), -1);
    EXPECT_EQ(OLIBCFileEnumDir(dir_.c_str(), nullptr, nullptr, 0), -1);
    EXPECT_EQ(OLIBCFileEnumDir(dir_.c_str(), nullptr, &list.handle, -1), -1);
    EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_BAD_PARAMETERS);
    ClearErr();
    EXPECT_EQ(OLIBCFileEnumDir(missing.c_str(), nullptr, &list.handle, 0), -1);
    EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_OPEN_FAILED);
    ClearErr();
    // A regular file given as the directory fails to open.
    EXPECT_EQ(OLIBCFileEnumDir((dir_ + "/c").c_str(), nullptr, &list.handle, 0), -1);
    EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_OPEN_FAILED);
    EXPECT_EQ(list.handle->nItem, 0);
}

// The cases show a case-sensitive substring test that rejects text starting with '#' or ';' (but
// not a blank then '#'), lets an empty pattern match, and fails on empty text or a longer pattern.
TEST(FileLineMatch, SubstringCaseSensitiveCommentsNeverMatch) {
    struct Case {
        const char* text;
        const char* pattern;
        int32_t options;
        int match;
    };
    const Case cases[] = {
        {"volume1@brick", "@brick", 0, 1},   {"@brick", "@brick", 0x80, 1},
        {"vol@Brick", "@brick", 0, 0},       {"#x@brick", "@brick", 0, 0},
        {";x@brick", "@brick", 0, 0},        {" #x@brick", "@brick", 0, 1},
        {"abc", "", 0, 1},                   {"", "a", 0, 0},
        {"ab", "abc", 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(OLIBCFileLineMatch(c.text, c.pattern, c.options), c.match)
            << c.text << " / " << c.pattern;
    }
    ClearErr();
    // Refused arguments return 0, like a mismatch; only the recorded code tells them apart.
    EXPECT_EQ(OLIBCFileLineMatch(nullptr, "a", 0), 0);
    EXPECT_EQ(OLIBCFileLineMatch("a", nullptr, 0), 0);
    EXPECT_EQ(OLIBCFileLineMatch("a", "a", -1), 0);
    EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_BAD_PARAMETERS);
}

TEST_F(FileEnum, ExistIsTrueForRegularFilesOnly) {
    const std::string file = File("file", "x");
    const std::string link = tmp_ / "link";
    const std::string dangling = tmp_ / "dangling";
    ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
    ASSERT_EQ(::symlink("nowhere", dangling.c_str()), 0);
    // Links are followed, so only a path that resolves to a regular file gives 1; dangling links,
    // directories, missing paths and null give 0.
    EXPECT_EQ(OLIBCFileExist(file.c_str()), 1);
    EXPECT_EQ(OLIBCFileExist(link.c_str()), 1);
    EXPECT_EQ(OLIBCFileExist(dangling.c_str()), 0);
    EXPECT_EQ(OLIBCFileExist(tmp_.c_str()), 0);
    EXPECT_EQ(OLIBCFileExist((tmp_ / "missing").c_str()), 0);
    EXPECT_EQ(OLIBCFileExist(nullptr), 0);
}

TEST_F(FileEnum, TouchCreatesOrLeavesAlone) {
    const std::string file = File("file", "keep me");
    EXPECT_EQ(OLIBCFileTouch(file.c_str()), 0);
    EXPECT_EQ(ReadFile(file), "keep me");
    const std::string fresh = tmp_ / "fresh";
    EXPECT_EQ(OLIBCFileTouch(fresh.c_str()), 0);
    EXPECT_EQ(ReadFile(fresh), "");
    // A missing parent or a directory path fails; existing content is kept and a new file is
    // empty.
    EXPECT_EQ(OLIBCFileTouch((tmp_ / "no/such/dir").c_str()), -1);
    EXPECT_EQ(OLIBCFileTouch(tmp_.c_str()), -1);
    ClearErr();
    EXPECT_EQ(OLIBCFileTouch(nullptr), -1);
    EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_BAD_PARAMETERS);
}

}  // namespace
