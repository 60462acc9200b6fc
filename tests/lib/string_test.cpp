/*
 * Tests three olibc string helpers. OLIBCStrNextToken splits a writable text in place by moving a
 * cursor. OLIBCStrTok appends the tokens of a read-only text to a growable list, reached through a
 * pointer to its handle. OLIBCStrTrimSpace strips whitespace and one pair of surrounding double
 * quotes, either in place or into a separate buffer. Table-driven cases feed shared helpers (List,
 * AllTokens, kTrimCases). Before each refused call, the refusal tests clear the library error with
 * OLIBCErrSetEx, so OLIBCErrGet reports only that call's failure.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "olibc_error.h"
#include "olibc_list.h"
#include "olibc_string.h"

namespace {

// Owns one OLIBCSzList and frees it on every exit path of a test. The handle is a plain public
// field because OLIBCSzListPush and OLIBCStrTok take its address and may store a different list
// pointer in it.
struct List {
    OLIBCSzList* handle = OLIBCSzListAlloc(0);
    ~List() { OLIBCSzListFree(handle); }
    // Copies items 0 to nItem-1 into strings, so a test can compare the whole list with a
    // std::vector in one expectation.
    std::vector<std::string> entries() const {
        std::vector<std::string> out;
        for (int32_t i = 0; i < handle->nItem; ++i) out.emplace_back(OLIBCSzListGet(handle, i));
        return out;
    }
};

// text is taken by value because the tokenizer writes terminators into it, so the caller's literal
// stays untouched. Each token points into this copy and is copied into a std::string before the
// copy goes away.
std::vector<std::string> AllTokens(std::string text, const char* seps) {
    std::vector<std::string> out;
    char* cursor = text.data();
    while (char* token = OLIBCStrNextToken(&cursor, seps)) out.emplace_back(token);
    // After the loop has already got null once, one more call must still give null: a cursor that
    // reached the end stays there.
    EXPECT_EQ(OLIBCStrNextToken(&cursor, seps), nullptr) << "a used-up text stays used up";
    return out;
}

using Tokens = std::vector<std::string>;

// Leading, trailing and repeated separators yield no empty tokens, and any one byte of seps ends a
// token. Bytes not in seps are kept: "k= v =w" split at "=" gives "k", " v " and "w", spaces
// included.
TEST(StrNextToken, SkipsEmptyPartsAndSplitsAtAnySeparator) {
    struct Case {
        const char* text;
        const char* seps;
        Tokens tokens;
    };
    const Case cases[] = {
        {",alpha,,beta,", ",", {"alpha", "beta"}},
        {"", ",", {}},
        {",,,", ",", {}},
        {"one", ",", {"one"}},
        {"a b:c  ::d", " :", {"a", "b", "c", "d"}},
        {"=key=value", "=", {"key", "value"}},
        {"k= v =w", "=", {"k", " v ", "w"}},
    };
    for (const Case& c : cases) EXPECT_EQ(AllTokens(c.text, c.seps), c.tokens) << c.text;
}

// After "key" the cursor points just past the "=" that ended it, so the rest reads "value=more"
// unchanged. After the last token the cursor becomes null rather than pointing at the terminator.
TEST(StrNextToken, CursorFollowsTheFirstToken) {
    std::string text = "key=value=more";
    char* cursor = text.data();
    EXPECT_STREQ(OLIBCStrNextToken(&cursor, "="), "key");
    ASSERT_NE(cursor, nullptr);
    EXPECT_STREQ(cursor, "value=more");
    EXPECT_STREQ(OLIBCStrNextToken(&cursor, "="), "value");
    EXPECT_STREQ(OLIBCStrNextToken(&cursor, "="), "more");
    EXPECT_EQ(cursor, nullptr);
}

// Three refused forms are checked: a null cursor pointer, a cursor that is itself null, and null
// separators. Each gives null, and the final check shows that no terminator was written into the
// text.
TEST(StrNextToken, MissingArgumentsGiveNull) {
    std::string text = "a,b";
    char* cursor = text.data();
    char* none = nullptr;
    EXPECT_EQ(OLIBCStrNextToken(nullptr, ","), nullptr);
    EXPECT_EQ(OLIBCStrNextToken(&none, ","), nullptr);
    EXPECT_EQ(OLIBCStrNextToken(&cursor, nullptr), nullptr);
    EXPECT_EQ(text, "a,b");
}

// The list already holds "before", which shows that tokens are appended after existing items. The
// return value counts only the tokens added, not the list length. c.text is a const char*, so the
// text is only read.
TEST(StrTok, AppendsTokensAndLeavesTheTextAlone) {
    struct Case {
        const char* text;
        const char* seps;
        Tokens tokens;
    };
    const Case cases[] = {
        {",alpha,,beta,", ",", {"alpha", "beta"}},
        {"", ",", {}},
        {",,,", ",", {}},
        {"a b:c", " :", {"a", "b", "c"}},
    };
    for (const Case& c : cases) {
        List list;
        // Pushed through the handle's address, as OLIBCStrTok does, since a push may replace the
        // list pointer.
        OLIBCSzListPush(&list.handle, "before");
        const std::string original = c.text;
        EXPECT_EQ(OLIBCStrTok(c.text, c.seps, &list.handle), static_cast<int>(c.tokens.size()))
            << c.text;
        Tokens expected{"before"};
        expected.insert(expected.end(), c.tokens.begin(), c.tokens.end());
        EXPECT_EQ(list.entries(), expected);
        EXPECT_EQ(original, c.text);
    }
}

// 200 tokens are enough for the list to be reallocated: the test requires that the handle holds a
// different pointer afterwards, with every token still present in order.
TEST(StrTok, GrowsTheListThroughTheHandle) {
    std::string text;
    Tokens expected;
    for (int i = 0; i < 200; ++i) {
        expected.push_back("token" + std::to_string(i));
        text += expected.back() + " ";
    }
    List list;
    OLIBCSzList* before = list.handle;
    EXPECT_EQ(OLIBCStrTok(text.c_str(), " ", &list.handle), 200);
    EXPECT_NE(list.handle, before);
    EXPECT_EQ(list.entries(), expected);
}

// which picks the missing argument: 0 is a null text, 1 null separators, 2 a null handle pointer,
// 3 a handle pointing to a null list. Each must give -1 with OLIBC_ERR_BAD_PARAMETERS, and the
// real list must stay empty.
TEST(StrTok, RefusesMissingArguments) {
    List list;
    OLIBCSzList* none = nullptr;
    for (int which = 0; which < 4; ++which) {
        // Resets the error state so that a code left by an earlier iteration cannot satisfy the
        // check.
        OLIBCErrSetEx(0, nullptr, 0);
        const int rc = OLIBCStrTok(which == 0 ? nullptr : "a,b", which == 1 ? nullptr : ",",
                                   which == 2 ? nullptr : (which == 3 ? &none : &list.handle));
        EXPECT_EQ(rc, -1) << which;
        EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_BAD_PARAMETERS) << which;
    }
    EXPECT_EQ(list.handle->nItem, 0);
}

struct TrimCase {
    std::string text;
    std::string result;
};

// Space, tab, CR and LF are trimmed from both ends, while \v and \f stay. Then one pair of double
// quotes is removed, but only when the trimmed text is at least two bytes and both starts and ends
// with one: "\"\"x\"\"" becomes "\"x\"". A lone quote and single quotes are kept.
const TrimCase kTrimCases[] = {
    {"  \"word\"\t", "word"},
    {"\"", "\""},
    {"\"\"", ""},
    {"\" a b \"", " a b "},
    {"\vx\f", "\vx\f"},
    {"   \t\r\n", ""},
    {"", ""},
    {" \r\n x y \r\n", "x y"},
    {"\"abc", "\"abc"},
    {"abc\"", "abc\""},
    {"\"\"x\"\"", "\"x\""},
    {"'q'", "'q'"},
    {"x", "x"},
};

TEST(StrTrimSpace, TrimsInPlace) {
    for (const TrimCase& c : kTrimCases) {
        // A null destination and a destination equal to the text must both mean trimming in place.
        for (bool nullDest : {true, false}) {
            std::string text = c.text;
            text.push_back('\0');
            text.append("tail");  // bytes after the terminator must not leak in
            const int rc = OLIBCStrTrimSpace(text.data(), nullDest ? nullptr : text.data());
            EXPECT_EQ(rc, static_cast<int>(c.result.size())) << c.text;
            EXPECT_EQ(std::string(text.c_str()), c.result) << c.text;
        }
    }
}

// dest is prefilled with '#'. The byte just after the result's terminator must still be '#', so
// only the result and one NUL are written. For "x" that means dest[0] is 'x', dest[1] is NUL and
// dest[2] is '#'. The source must not change.
TEST(StrTrimSpace, CopiesIntoASeparateBuffer) {
    for (const TrimCase& c : kTrimCases) {
        std::string text = c.text;
        std::string dest(64, '#');
        const int rc = OLIBCStrTrimSpace(text.data(), dest.data());
        EXPECT_EQ(rc, static_cast<int>(c.result.size())) << c.text;
        EXPECT_EQ(std::string(dest.c_str()), c.result) << c.text;
        EXPECT_EQ(dest[c.result.size() + 1], '#') << "wrote past the result";
        EXPECT_EQ(text, c.text) << "source changed";
    }
}

// The text " \"ab\" " is 6 bytes, so offsets 1 and 3 fall inside it and offset 6 is its
// terminator. A destination at any of them is refused with -1 and bad parameters, before anything
// is written. A null text is refused the same way.
TEST(StrTrimSpace, RefusesADestinationInsideTheText) {
    for (size_t offset : {1u, 3u, 6u}) {
        std::string text = " \"ab\" ";
        OLIBCErrSetEx(0, nullptr, 0);
        EXPECT_EQ(OLIBCStrTrimSpace(text.data(), text.data() + offset), -1) << offset;
        EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_BAD_PARAMETERS);
        EXPECT_EQ(text, " \"ab\" ");
    }
    OLIBCErrSetEx(0, nullptr, 0);
    EXPECT_EQ(OLIBCStrTrimSpace(nullptr, nullptr), -1);
    EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_BAD_PARAMETERS);
}

}  // namespace
