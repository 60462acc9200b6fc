/*
 * Checks the error record that OLIBCErrSetEx sets and the getters read (code, file, line), its log
 * suffix format, OLIBCErrorLogSet's appending, and the fork handlers that clear the file lock
 * table and the popen registry lock in a child. The record is kept per thread and is replaced only
 * by the next failure, so tests that read it first clear it with a zero code. The fork tests
 * change process-wide state and put it back before they end, so later tests in the same process
 * are not affected.
 */
#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "internal/fork_state.h"
#include "olibc_error.h"
#include "olibc_file.h"
#include "support/temp_dir.h"

namespace {

using orva::test::PathExists;
using orva::test::ReadFile;
using orva::test::TempDir;
using orva::test::WriteFile;

TEST(ErrorRecord, FreshThreadStartsEmpty) {
    OLIBCErrSetEx(OLIBC_ERR_WRITE_FAILED, "main_thread.cpp", 77);
    uint32_t code = 1;
    const char* file = "set";
    int32_t line = 1;
    // The thread reads the record before setting its own, so it sees its starting state, not the
    // main thread's.
    std::thread([&] {
        code = OLIBCErrGet();
        file = OLIBCErrGetFile();
        line = OLIBCErrGetLine();
        OLIBCErrSetEx(OLIBC_ERR_SYSCALL, "other_thread.cpp", 5);
    }).join();
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(line, 0);
    // The other thread's failure did not reach this one.
    EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_WRITE_FAILED);
    EXPECT_STREQ(OLIBCErrGetFile(), "main_thread.cpp");
    EXPECT_EQ(OLIBCErrGetLine(), 77);
}

TEST(ErrorRecord, FailureStaysUntilTheNextFailure) {
    TempDir tmp;
    const std::string path = tmp / "VERSION";
    ASSERT_TRUE(WriteFile(path, "buildnumber=\"1\"\n"));
    char buf[8];
    // A missing key returns 0 and records KEY_NOT_FOUND with this file and a positive line.
    EXPECT_EQ(OLIBCFileGetKeyValue(path.c_str(), "missing", buf, sizeof(buf), 0), 0);
    EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_KEY_NOT_FOUND);
    EXPECT_STREQ(OLIBCErrGetFile(), "file_get_key_value.cpp");
    const int32_t line = OLIBCErrGetLine();
    EXPECT_GT(line, 0);
    // A successful read leaves the earlier record in place, same line included.
    EXPECT_EQ(OLIBCFileGetKeyValue(path.c_str(), "buildnumber", buf, sizeof(buf), 0), 2);
    EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_KEY_NOT_FOUND);
    EXPECT_EQ(OLIBCErrGetLine(), line);
}

TEST(ErrorRecord, LogSuffixPrintsFourHexDigits) {
    struct Case {
        uint32_t code;
        const char* file;
        int32_t line;
        const char* text;
    };
    const Case cases[] = {
        {OLIBC_ERR_BAD_PARAMETERS, "file_set_key_value.cpp", 42, "[0x0D00 file_set_key_value.cpp:42]"},
        {OLIBC_ERR_BUFFER_TOO_SMALL, "a.cpp", 7, "[0x0100 a.cpp:7]"},
        {OLIBC_ERR_VOLUME_TABLE, "v.cpp", 1234, "[0xF100 v.cpp:1234]"},
        {OLIBC_ERR_NONE, "x.cpp", 0, "[0x0000 x.cpp:0]"},
    };
    for (const Case& c : cases) {
        OLIBCErrSetEx(c.code, c.file, c.line);
        char text[64];
        // The format prints the current record's code as four upper-case hex digits after "0x",
        // then file:line; BUFFER_TOO_SMALL gives "[0x0100 a.cpp:7]".
        std::snprintf(text, sizeof(text), OLIBC_ERR_FMT, OLIBC_ERR_ARGS);
        EXPECT_STREQ(text, c.text);
    }
}

TEST(ErrorLogSet, AppendsTheTextAndOneNewline) {
    TempDir tmp;
    const std::string log = tmp / "update.log";
    ASSERT_TRUE(WriteFile(log, "earlier\n"));
    EXPECT_EQ(OLIBCErrorLogSet(log.c_str(), "2024-01-01\tstarted"), 0);
    EXPECT_EQ(OLIBCErrorLogSet(log.c_str(), "ends with newline\n"), 0);
    EXPECT_EQ(OLIBCErrorLogSet(log.c_str(), ""), 0);
    // Each call adds one newline even when the text already ends with one, and "" adds a lone
    // newline, which gives the closing "\n\n\n".
    EXPECT_EQ(ReadFile(log), "earlier\n2024-01-01\tstarted\nends with newline\n\n\n");

    const std::string fresh = tmp / "fresh.log";
    EXPECT_EQ(OLIBCErrorLogSet(fresh.c_str(), "first"), 0);
    // A missing file is created.
    EXPECT_EQ(ReadFile(fresh), "first\n");
}

TEST(ErrorLogSet, FailuresCreateNothing) {
    TempDir tmp;
    const std::string inMissingDir = tmp / "no/such.log";
    // Clearing the record first makes the check see this call's code only.
    OLIBCErrSetEx(0, nullptr, 0);
    EXPECT_EQ(OLIBCErrorLogSet(inMissingDir.c_str(), "text"), -1);
    EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_OPEN_FAILED);
    // The missing directory is not created.
    EXPECT_FALSE(PathExists(tmp / "no"));

    const std::string log = tmp / "null.log";
    OLIBCErrSetEx(0, nullptr, 0);
    EXPECT_EQ(OLIBCErrorLogSet(log.c_str(), nullptr), -1);
    EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_BAD_PARAMETERS);
    EXPECT_FALSE(PathExists(log)) << "opened the file for a null text";
    OLIBCErrSetEx(0, nullptr, 0);
    EXPECT_EQ(OLIBCErrorLogSet(nullptr, "text"), -1);
    EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_BAD_PARAMETERS);
}

// Whatever locks the parent holds, a forked child starts with none: no open
// streams, no nesting, no lock mode.
TEST(ForkHandlers, ChildDropsTheLockedFileTable) {
    TempDir tmp;
    const std::string lockFile = tmp / "lock";
    ASSERT_TRUE(WriteFile(lockFile, ""));
    OLIBCFileLockEntry* table = OLIBCFileLockTableGet();
    // Entries 0, 5 and 27 are faked as held, each with an open stream, nesting 2 and an exclusive
    // lock mode.
    for (int i : {0, 5, 27}) {
        table[i].stream = std::fopen(lockFile.c_str(), "r");
        ASSERT_NE(table[i].stream, nullptr);
        table[i].nesting = 2;
        table[i].lockMode = LOCK_EX;
    }

    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int bad = 0;
        OLIBCFileLockEntry* childTable = OLIBCFileLockTableGet();
        for (int i = 0; i < OLIBC_FILE_LOCK_COUNT; ++i) {
            if (childTable[i].stream != nullptr || childTable[i].nesting != 0 ||
                childTable[i].lockMode != 0)
                bad |= 1;
            // Bit 2 is set if any entry lost its path or lock bit; bit 1 is set for held state.
            if (childTable[i].path == nullptr || childTable[i].lockBit == 0) bad |= 2;
        }
        ::_exit(bad);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status) & 1, 0) << "the child inherited held locks";
    EXPECT_EQ(WEXITSTATUS(status) & 2, 0) << "the child's table lost its names";

    // The parent still holds its own.
    EXPECT_NE(table[5].stream, nullptr);
    EXPECT_EQ(table[5].nesting, 2);
    // Closes the faked streams so later tests start with an empty table.
    EXPECT_EQ(OLIBCFileLockCloseAll(), 0);
}

// A child forked while some thread of the parent held the popen registry lock
// must find it free, or its first piped child would spin on it forever.
TEST(ForkHandlers, ChildFindsThePopenRegistryLockFree) {
    // The lock is held at the moment of the fork.
    orva::g_popenRegistryLock.store(1);
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(orva::g_popenRegistryLock.load() == 0 ? 0 : 1);
    // The parent's value is read before it is reset, then reset before any ASSERT can return, so a
    // failure never leaves it held.
    const uint32_t parentLock = orva::g_popenRegistryLock.load();
    orva::g_popenRegistryLock.store(0);
    ASSERT_GE(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child inherited the held registry lock";
    EXPECT_EQ(parentLock, 1u) << "the parent's lock changed at the fork";
}

}  // namespace
