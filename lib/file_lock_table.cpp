// The per-thread table of named lock files. No operation of the updater
// takes these locks; the table exists so that children can drop whatever
// their parent holds.
#include <cstdio>

#include "olibc_error.h"
#include "olibc_file.h"

namespace {

// The path is fixed under "/run/orvasdk/lock/", the stream starts null and the other counters
// start at zero.
#define ORVA_LOCK_ENTRY(name, bit) {nullptr, "/run/orvasdk/lock/" name, (bit), 0, 0}

// thread_local gives each thread its own table, so streams opened in one thread are neither seen
// nor closed by another. The extra last entry, with an empty path and zero bit, ends the table.
thread_local OLIBCFileLockEntry t_lockTable[OLIBC_FILE_LOCK_COUNT + 1] = {
    ORVA_LOCK_ENTRY("lock_orvainfo", 0x800),
    ORVA_LOCK_ENTRY("lock_pw", 0x10),
    ORVA_LOCK_ENTRY("lock_gr", 0x20),
    ORVA_LOCK_ENTRY("lock_rc", 0x80),
    ORVA_LOCK_ENTRY("lock_host", 0x100),
    ORVA_LOCK_ENTRY("lock_smb", 0x40),
    ORVA_LOCK_ENTRY("lock_exports", 0x200),
    ORVA_LOCK_ENTRY("lock_nw", 0x400),
    ORVA_LOCK_ENTRY("lock_apple", 0x1000),
    ORVA_LOCK_ENTRY("lock_snmp", 0x2000),
    ORVA_LOCK_ENTRY("lock_win", 0x4000),
    ORVA_LOCK_ENTRY("lock_tapebkp", 0x8000),
    ORVA_LOCK_ENTRY("lock_connect", 0x10000),
    ORVA_LOCK_ENTRY("lock_usbidmap", 0x20000),
    ORVA_LOCK_ENTRY("lock_duseruid", 0x40000),
    ORVA_LOCK_ENTRY("lock_dusergid", 0x80000),
    ORVA_LOCK_ENTRY("lock_fstab", 0x100000),
    ORVA_LOCK_ENTRY("lock_hotswap", 0x200000),
    ORVA_LOCK_ENTRY("lock_space", 0x400000),
    ORVA_LOCK_ENTRY("lock_ttys1", 0x800000),
    ORVA_LOCK_ENTRY("lock_srvmgr", 0x1000000),
    ORVA_LOCK_ENTRY("lock_orvamount", 0x2000000),
    ORVA_LOCK_ENTRY("lock_lunbkptask", 0x4000000),
    ORVA_LOCK_ENTRY("lock_lunbkp_env", 0x8000000),
    ORVA_LOCK_ENTRY("lock_pkg", 0x10000000),
    ORVA_LOCK_ENTRY("lock_ftp_currlog", 0x20000000),
    ORVA_LOCK_ENTRY("lock_sshd_refernce", 0x40000000),
    ORVA_LOCK_ENTRY("lock_sftp_currlog", 0x80000000),
    {nullptr, "", 0, 0, 0},  // end marker
};

#undef ORVA_LOCK_ENTRY

}  // namespace

// The pointer refers to the calling thread's copy and stays valid only while that thread lives.
OLIBCFileLockEntry* OLIBCFileLockTableGet() { return t_lockTable; }

// Returns -1 if any fclose failed, yet still walks every entry, so no stream is left open or
// recorded.
int OLIBCFileLockCloseAll() {
    int rc = 0;
    // Only the first OLIBC_FILE_LOCK_COUNT entries are walked, leaving the end marker untouched.
    for (int i = 0; i < OLIBC_FILE_LOCK_COUNT; ++i) {
        OLIBCFileLockEntry& entry = t_lockTable[i];
        // The nesting count is zeroed even for entries that have no open stream.
        entry.nesting = 0;
        if (entry.stream != nullptr) {
            if (std::fclose(entry.stream) != 0) rc = -1;
            entry.stream = nullptr;
        }
    }
    return rc;
}
