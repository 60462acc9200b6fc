/*
 * Tests the OLIBCSzList string list, which lives in one heap block. After a 32-byte header comes
 * an array of string pointers growing upward, while the string bytes are packed downward from the
 * block's end. The List holder owns one handle. Push takes the handle's address because it can
 * move the block, and a block returned by Expand is stored back into the holder. ExpectConsistent
 * checks the layout rules after each change. The expected byte counts assume 8-byte pointers, so
 * each entry costs its length plus one byte and an 8-byte slot.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "olibc_error.h"
#include "olibc_list.h"

namespace {

// Holds a list handle that Push may replace, and frees whatever it names.
struct List {
    // The owned block; Push may replace it, and tests store an Expand result back into it.
    OLIBCSzList* handle;
    explicit List(int32_t size = 0) : handle(OLIBCSzListAlloc(size)) {}
    ~List() { OLIBCSzListFree(handle); }
    // Copying is removed so that one block is never freed twice.
    List(const List&) = delete;
    List& operator=(const List&) = delete;
    OLIBCSzList* operator->() const { return handle; }
};

// The handle is the block's first byte, so byte offsets are measured from it.
char* BlockStart(const OLIBCSzList* list) {
    return reinterpret_cast<char*>(const_cast<OLIBCSzList*>(list));
}

// The header agrees with the block and every entry lies in the string area.
void ExpectConsistent(const OLIBCSzList* list) {
    char* base = BlockStart(list);
    EXPECT_GE(list->cbTotal, 512);
    EXPECT_EQ(list->orderMode, 0);
    EXPECT_EQ(list->pLastByte, base + list->cbTotal - 1);
    EXPECT_EQ(*list->pLastByte, '\0');
    // arrayEnd is the first byte past the last pointer slot; the free gap runs from there up to
    // the lowest string.
    const char* arrayEnd = reinterpret_cast<const char*>(&list->pItems[list->nItem]);
    EXPECT_EQ(list->cbFree, list->pStrStart - arrayEnd);
    EXPECT_GE(list->pStrStart, arrayEnd);
    EXPECT_LE(list->pStrStart, base + list->cbTotal);
    for (int32_t i = 0; i < list->nItem; ++i) {
        EXPECT_GE(list->pItems[i], list->pStrStart) << "entry " << i;
        // Each string, terminator included, must end at or before the block's last byte.
        EXPECT_LE(list->pItems[i] + std::strlen(list->pItems[i]), list->pLastByte) << "entry " << i;
    }
}

std::vector<std::string> Entries(const OLIBCSzList* list) {
    std::vector<std::string> out;
    for (int32_t i = 0; i < list->nItem; ++i) out.emplace_back(OLIBCSzListGet(list, i));
    return out;
}

void ClearErr() { OLIBCErrSetEx(0, nullptr, 0); }

TEST(SzListAlloc, SmallSizesBecome512AndHeaderDescribesEmptyBlock) {
    struct Case {
        int32_t requested;
        int32_t total;
    };
    // Any request below 512, negative ones included, becomes 512, while larger sizes such as 1000
    // are kept as asked.
    for (Case c : {Case{0, 512}, Case{100, 512}, Case{-7, 512}, Case{511, 512}, Case{512, 512},
                   Case{1000, 1000}}) {
        List list(c.requested);
        ASSERT_NE(list.handle, nullptr) << c.requested;
        EXPECT_EQ(list->cbTotal, c.total) << c.requested;
        EXPECT_EQ(list->nItem, 0);
        // An empty block has all but the 32 header bytes free, and its string area starts at the
        // block's end.
        EXPECT_EQ(list->cbFree, c.total - 32);
        EXPECT_EQ(list->pStrStart, BlockStart(list.handle) + c.total);
        ExpectConsistent(list.handle);
    }
}

TEST(SzListPush, EntriesKeepOrderAndAccountForSpace) {
    List list;
    EXPECT_EQ(OLIBCSzListPush(&list.handle, "alpha"), 0);
    // Push returns the new entry's index; an empty string is a valid entry.
    EXPECT_EQ(OLIBCSzListPush(&list.handle, ""), 1);
    EXPECT_EQ(OLIBCSzListPush(&list.handle, "gamma"), 2);
    EXPECT_EQ(list->nItem, 3);
    // Each entry costs its length plus one and one pointer slot.
    EXPECT_EQ(list->cbFree, 480 - (6 + 8) - (1 + 8) - (6 + 8));
    EXPECT_EQ(Entries(list.handle), (std::vector<std::string>{"alpha", "", "gamma"}));
    // The first string's terminator is the block's last byte.
    EXPECT_EQ(list->pItems[0] + 5, list->pLastByte);
    ExpectConsistent(list.handle);
}

TEST(SzListPush, GrowsByDoublingAndMovesTheCallersHandle) {
    List list;
    std::vector<std::string> expected;
    // Starts with the initial 512; a size is recorded only when Push hands back a different block.
    std::vector<int32_t> sizesSeen{list->cbTotal};
    for (int i = 0; i < 300; ++i) {
        // Lengths vary from 0 to 60 so that growth happens at odd moments.
        expected.push_back(std::string(static_cast<size_t>(i % 61), static_cast<char>('a' + i % 26)) +
                           std::to_string(i));
        OLIBCSzList* before = list.handle;
        // Push may move the block and writes the new address into list.handle, so later reads go
        // through it.
        ASSERT_EQ(OLIBCSzListPush(&list.handle, expected.back().c_str()), i);
        if (list.handle != before) sizesSeen.push_back(list->cbTotal);
        // Checking the first entry after every push shows that relocation carries the old strings
        // along.
        ASSERT_EQ(std::string(OLIBCSzListGet(list.handle, 0)), expected[0]);
    }
    ASSERT_GT(sizesSeen.size(), 3u);
    // Strings here stay under 64 bytes, so each growth is exactly one doubling of the previous
    // size.
    for (size_t i = 1; i < sizesSeen.size(); ++i) EXPECT_EQ(sizesSeen[i], sizesSeen[i - 1] * 2);
    EXPECT_EQ(Entries(list.handle), expected);
    ExpectConsistent(list.handle);
}

TEST(SzListPush, OneLongStringGrowsSeveralTimesAtOnce) {
    List list;
    const std::string big(3000, 'x');
    ASSERT_EQ(OLIBCSzListPush(&list.handle, "first"), 0);
    ASSERT_EQ(OLIBCSzListPush(&list.handle, big.c_str()), 1);
    // 6+8 plus 3001+8 plus the 32-byte header is 3055 bytes, more than 2048, so this single push
    // doubles 512 to 1024, 2048 and then 4096.
    EXPECT_EQ(list->cbTotal, 4096);
    EXPECT_EQ(Entries(list.handle), (std::vector<std::string>{"first", big}));
    ExpectConsistent(list.handle);
}

TEST(SzListPush, RefusesMissingArguments) {
    List list;
    OLIBCSzList* none = nullptr;
    ClearErr();
    EXPECT_EQ(OLIBCSzListPush(nullptr, "x"), -1);
    EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_BAD_PARAMETERS);
    ClearErr();
    EXPECT_EQ(OLIBCSzListPush(&none, "x"), -1);
    EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_BAD_PARAMETERS);
    ClearErr();
    EXPECT_EQ(OLIBCSzListPush(&list.handle, nullptr), -1);
    EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_BAD_PARAMETERS);
    // A refused push adds no entry.
    EXPECT_EQ(list->nItem, 0);
}

TEST(SzListExpand, CarriesLiveEntriesOnlyAndCompacts) {
    List list;
    // The empty string pushed first sits on the block's last byte.
    for (const char* s : {"", "one", "two-two", "three"}) OLIBCSzListPush(&list.handle, s);
    ASSERT_STREQ(OLIBCSzListRemove(list.handle, 2), "two-two");
    // The result is stored back so that List frees the new block.
    OLIBCSzList* grown = OLIBCSzListExpand(list.handle);
    ASSERT_NE(grown, nullptr);
    list.handle = grown;
    EXPECT_EQ(list->cbTotal, 1024);
    // In the free count below, 1024 loses the 32-byte header, 8 for the empty string (which needs
    // only a slot pointing at the shared last byte), 4+8 for "one" and 6+8 for "three".
    EXPECT_EQ(list->nItem, 3);
    // The removed string's bytes are not carried over.
    EXPECT_EQ(list->cbFree, 1024 - 32 - 8 - (4 + 8) - (6 + 8));
    EXPECT_EQ(Entries(list.handle), (std::vector<std::string>{"", "one", "three"}));
    // An entry at the old last byte points at the new last byte.
    EXPECT_EQ(list->pItems[0], list->pLastByte);
    ExpectConsistent(list.handle);
}

TEST(SzListExpand, RefusesToDoublePastThe32BitSize) {
    List list;
    OLIBCSzListPush(&list.handle, "kept");
    const int32_t realSize = list->cbTotal;
    // Only the header field is faked; the real block stays at its true size.
    list->cbTotal = 0x40000001;  // doubling would overflow the size field
    ClearErr();
    EXPECT_EQ(OLIBCSzListExpand(list.handle), nullptr);
    EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_OUT_OF_MEMORY);
    // Restoring the real size lets Entries and the destructor work on the untouched block.
    list->cbTotal = realSize;
    // A refused expand leaves the entries as they were.
    EXPECT_EQ(Entries(list.handle), (std::vector<std::string>{"kept"}));
}

TEST(SzListRemove, RemovesByIndexAndFindSeesTheShift) {
    List list;
    for (const char* s : {"alpha", "beta", "gamma"}) OLIBCSzListPush(&list.handle, s);
    const int32_t freeBefore = list->cbFree;
    EXPECT_STREQ(OLIBCSzListRemove(list.handle, 1), "beta");
    // Removal gives back only the pointer slot; the string bytes stay in the block, which is why
    // the removed text can still be returned.
    EXPECT_EQ(list->cbFree, freeBefore + 8);
    EXPECT_EQ(Entries(list.handle), (std::vector<std::string>{"alpha", "gamma"}));
    // Later entries shift down one index, and Find matches exactly, with case.
    EXPECT_EQ(OLIBCSzListFind(list.handle, "gamma"), 1);
    EXPECT_EQ(OLIBCSzListFind(list.handle, "alpha"), 0);
    ClearErr();
    EXPECT_EQ(OLIBCSzListFind(list.handle, "beta"), -1);
    EXPECT_EQ(OLIBCSzListFind(list.handle, "Gamma"), -1);
    EXPECT_EQ(OLIBCErrGet(), 0u) << "a miss records nothing";
    ExpectConsistent(list.handle);
}

TEST(SzListRemove, LastEntryThenEmptyList) {
    List list;
    OLIBCSzListPush(&list.handle, "only");
    EXPECT_STREQ(OLIBCSzListRemove(list.handle, 0), "only");
    EXPECT_EQ(list->nItem, 0);
    ClearErr();
    // Index 0 is out of range once the list is empty.
    EXPECT_EQ(OLIBCSzListRemove(list.handle, 0), nullptr);
    EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_BAD_PARAMETERS);
}

TEST(SzListRemove, GetAndRemoveRefuseBadIndexes) {
    List list;
    for (const char* s : {"a", "b"}) OLIBCSzListPush(&list.handle, s);
    // Valid indexes run from 0 to nItem-1, so 2 is the first one too far.
    for (int32_t index : {-1, 2, 1000}) {
        ClearErr();
        EXPECT_EQ(OLIBCSzListGet(list.handle, index), nullptr) << index;
        EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_BAD_PARAMETERS);
        ClearErr();
        EXPECT_EQ(OLIBCSzListRemove(list.handle, index), nullptr) << index;
        EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_BAD_PARAMETERS);
    }
    EXPECT_EQ(OLIBCSzListGet(nullptr, 0), nullptr);
    EXPECT_EQ(OLIBCSzListRemove(nullptr, 0), nullptr);
    EXPECT_EQ(OLIBCSzListFind(nullptr, "a"), -1);
    EXPECT_EQ(OLIBCSzListFind(list.handle, nullptr), -1);
    EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_BAD_PARAMETERS);
    EXPECT_EQ(Entries(list.handle), (std::vector<std::string>{"a", "b"}));
}

TEST(SzListRemove, RemovedStringSpaceReturnsOnlyWithGrowthOrRemoveAll) {
    List list;
    const std::string big(400, 'b');
    // 400 bytes cost 401+8, leaving 71 of the 480 free; removing the entry returns only its 8-byte
    // slot, so 79 are free.
    OLIBCSzListPush(&list.handle, big.c_str());
    OLIBCSzListRemove(list.handle, 0);
    // 400 bytes are still taken by the removed string: this one no longer fits.
    OLIBCSzListPush(&list.handle, std::string(100, 's').c_str());
    // The 101+8 bytes needed do not fit in 79, so the block doubles, and growth leaves the dead
    // string behind.
    EXPECT_EQ(list->cbTotal, 1024);
    EXPECT_EQ(list->cbFree, 1024 - 32 - (101 + 8));

    // RemoveAll resets the count, free space and string start but keeps the block's size.
    OLIBCSzListRemoveAll(list.handle);
    EXPECT_EQ(list->nItem, 0);
    EXPECT_EQ(list->cbTotal, 1024);
    EXPECT_EQ(list->cbFree, 1024 - 32);
    EXPECT_EQ(list->pStrStart, BlockStart(list.handle) + 1024);
    ExpectConsistent(list.handle);
    OLIBCSzListPush(&list.handle, big.c_str());
    EXPECT_EQ(list->cbTotal, 1024) << "emptied space is reused without growing";
    // A null list is accepted.
    OLIBCSzListRemoveAll(nullptr);
}

TEST(SzListDump2Str, JoinsWithinTheBuffer) {
    struct Case {
        std::vector<const char*> items;
        const char* sep;
        int32_t size;
        int expectRc;
        std::string expectText;
    };
    // The size counts the terminator, so "a,bb,c" needs 7. With 6, output stops after the last
    // whole entry, "a,bb", and the call returns -1, because a separator is written only together
    // with the entry after it. Empty entries still get their separators, as in "--x".
    const Case cases[] = {
        {{"a", "bb", "c"}, ",", 7, 6, "a,bb,c"},
        {{"a", "bb", "c"}, ",", 6, -1, "a,bb"},
        {{"a", "bb", "c"}, ",", 1, -1, ""},
        {{"a", "bb", "c"}, "", 5, 4, "abbc"},
        {{"a", "bb", "c"}, ", ", 64, 8, "a, bb, c"},
        {{}, ",", 1, 0, ""},
        {{"", "", "x"}, "-", 8, 3, "--x"},
    };
    for (const Case& c : cases) {
        List list;
        for (const char* s : c.items) OLIBCSzListPush(&list.handle, s);
        // Bytes past size must stay untouched; bytes within it are cleared.
        std::string buf(static_cast<size_t>(c.size) + 8, '#');
        ClearErr();
        EXPECT_EQ(OLIBCSzListDump2Str(list.handle, c.sep, buf.data(), c.size), c.expectRc)
            << c.expectText;
        EXPECT_STREQ(buf.c_str(), c.expectText.c_str());
        // find('#') equal to size shows every byte within size was written or cleared and none
        // past it changed.
        EXPECT_EQ(buf.find('#'), static_cast<size_t>(c.size)) << "buffer overrun or not cleared";
        if (c.expectRc < 0) {
            // Overflow has its own error code, distinct from bad parameters.
            EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_JOIN_OVERFLOW);
        }
    }
}

TEST(SzListDump2Str, RefusesBadParameters) {
    List list;
    char buf[8];
    ClearErr();
    EXPECT_EQ(OLIBCSzListDump2Str(nullptr, ",", buf, 8), -1);
    EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_BAD_PARAMETERS);
    EXPECT_EQ(OLIBCSzListDump2Str(list.handle, nullptr, buf, 8), -1);
    EXPECT_EQ(OLIBCSzListDump2Str(list.handle, ",", nullptr, 8), -1);
    // A size of zero or below leaves no room even for the terminator, so it is refused.
    EXPECT_EQ(OLIBCSzListDump2Str(list.handle, ",", buf, 0), -1);
    EXPECT_EQ(OLIBCSzListDump2Str(list.handle, ",", buf, -3), -1);
    EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_BAD_PARAMETERS);
}

}  // namespace
