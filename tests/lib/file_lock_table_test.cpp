/*
 * Tests the per-thread lock table: each entry has a path under OLIBC_FILE_LOCK_DIR and its own bit
 * and starts with no stream and nesting 0, and a terminating entry with an empty path and bit 0
 * follows the OLIBC_FILE_LOCK_COUNT entries. The tests write entry fields directly and reset what
 * they changed, because later tests on the same thread get the same table.
 */
#include <gtest/gtest.h>

#include <sys/file.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "olibc_file.h"
#include "support/temp_dir.h"

namespace {

TEST(FileLockTable, NamesAndBitsInTableOrder) {
    struct Expected {
        const char* name;
        uint32_t bit;
    };
    // Table order is not bit order: the first entry holds 0x800, and 0x40 comes after 0x100.
    const Expected expected[OLIBC_FILE_LOCK_COUNT] = {
        {"lock_orvainfo", 0x800},         {"lock_pw", 0x10},
        {"lock_gr", 0x20},                {"lock_rc", 0x80},
        {"lock_host", 0x100},             {"lock_smb", 0x40},
        {"lock_exports", 0x200},          {"lock_nw", 0x400},
        {"lock_apple", 0x1000},           {"lock_snmp", 0x2000},
        {"lock_win", 0x4000},             {"lock_tapebkp", 0x8000},
        {"lock_connect", 0x10000},        {"lock_usbidmap", 0x20000},
        {"lock_duseruid", 0x40000},       {"lock_dusergid", 0x80000},
        {"lock_fstab", 0x100000},         {"lock_hotswap", 0x200000},
        {"lock_space", 0x400000},         {"lock_ttys1", 0x800000},
        {"lock_srvmgr", 0x1000000},       {"lock_orvamount", 0x2000000},
        {"lock_lunbkptask", 0x4000000},   {"lock_lunbkp_env", 0x8000000},
        {"lock_pkg", 0x10000000},         {"lock_ftp_currlog", 0x20000000},
        {"lock_sshd_refernce", 0x40000000}, {"lock_sftp_currlog", 0x80000000},
    };
    const OLIBCFileLockEntry* table = OLIBCFileLockTableGet();
    uint32_t seen = 0;
    for (int i = 0; i < OLIBC_FILE_LOCK_COUNT; ++i) {
        EXPECT_EQ(std::string(table[i].path),
                  std::string(OLIBC_FILE_LOCK_DIR) + "/" + expected[i].name)
            << i;
        EXPECT_EQ(table[i].lockBit, expected[i].bit) << i;
        EXPECT_EQ(table[i].stream, nullptr) << i;
        EXPECT_EQ(table[i].nesting, 0) << i;
        // A bit seen before fails here, so no two locks may share one.
        EXPECT_EQ(seen & table[i].lockBit, 0u) << "bit used twice: " << i;
        seen |= table[i].lockBit;
    }
    EXPECT_EQ(seen & 0x0F, 0u) << "the low bits name no lock";
    // The entry at index COUNT ends the table: bit 0 and an empty, non-null path.
    EXPECT_EQ(table[OLIBC_FILE_LOCK_COUNT].lockBit, 0u);
    ASSERT_NE(table[OLIBC_FILE_LOCK_COUNT].path, nullptr);
    EXPECT_STREQ(table[OLIBC_FILE_LOCK_COUNT].path, "");
}

TEST(FileLockTable, EachThreadHasItsOwn) {
    OLIBCFileLockEntry* mine = OLIBCFileLockTableGet();
    // Set here, then read on a new thread, which must see 0 in a table at a different address.
    mine[3].nesting = 1;
    const OLIBCFileLockEntry* theirs = nullptr;
    int theirNesting = -1;
    std::thread([&] {
        theirs = OLIBCFileLockTableGet();
        theirNesting = theirs[3].nesting;
    }).join();
    EXPECT_NE(theirs, mine);
    EXPECT_EQ(theirNesting, 0);
    // Resets the field so later tests on this thread start from 0.
    mine[3].nesting = 0;
}

TEST(FileLockTable, CloseAllClosesStreamsAndKeepsLockModes) {
    orva::test::TempDir tmp;
    const std::string path = tmp / "lock";
    ASSERT_TRUE(orva::test::WriteFile(path, ""));
    OLIBCFileLockEntry* table = OLIBCFileLockTableGet();
    // Puts real open streams in two entries with nesting 3 and a shared lock mode.
    for (int i : {1, 20}) {
        table[i].stream = std::fopen(path.c_str(), "r");
        ASSERT_NE(table[i].stream, nullptr);
        table[i].nesting = 3;
        table[i].lockMode = LOCK_SH;
    }
    // CloseAll clears every stream and nesting count but leaves lockMode as it was.
    EXPECT_EQ(OLIBCFileLockCloseAll(), 0);
    for (int i = 0; i < OLIBC_FILE_LOCK_COUNT; ++i) {
        EXPECT_EQ(table[i].stream, nullptr) << i;
        EXPECT_EQ(table[i].nesting, 0) << i;
    }
    EXPECT_EQ(table[1].lockMode, LOCK_SH);
    EXPECT_EQ(table[20].lockMode, LOCK_SH);
    // Clears the modes by hand to restore the start state; CloseAll on a table with no streams
    // still returns 0.
    table[1].lockMode = table[20].lockMode = 0;
    EXPECT_EQ(OLIBCFileLockCloseAll(), 0);
}

}  // namespace
