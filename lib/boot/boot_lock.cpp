// The system-wide boot partition lock (a System V semaphore shared by every
// writer of the boot partitions) and the kernel's install reference count.
//
// The unmount operations are called on error paths and by the factory update
// without a lock held by this process. Releasing the semaphore then would
// raise it above 1 and let two writers in at once, so the process keeps its
// own balance: it gives back only the semaphore operations and the count
// raises that it made itself.
#include <cerrno>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <syslog.h>
#include <unistd.h>

#include "internal/scoped.h"
#include "olibc_error.h"
#include "olibc_proc.h"
#include "boot/boot_lock_internal.h"
#include "orva_boot.h"

namespace {

constexpr key_t kBootSemKey = 0x9335808;
constexpr const char* kInstallFlagPath = "/proc/sys/kernel/orva_install_flag";

// What this process holds. A forked child inherits these numbers but not
// the semaphore adjustments behind them, so they count only in the process
// that made them.
struct Holdings {
    pid_t owner = 0;
    int semaphore = 0;  // decrements of the semaphore not yet given back
    int count = 0;      // "1" written to the install entry not yet matched by "0"
};
Holdings g_holdings;

// The fourth argument of semctl, which the caller has to define.
union SemArg {
    int val;
    struct semid_ds* buf;
    unsigned short* array;
};

Holdings& Mine() {
    pid_t self = ::getpid();
    if (g_holdings.owner != self) g_holdings = Holdings{self, 0, 0};
    return g_holdings;
}

bool SemOp(int semid, short delta) {
    struct sembuf op = {};
    op.sem_num = 0;
    op.sem_op = delta;
    op.sem_flg = SEM_UNDO;
    if (::semop(semid, &op, 1) != 0) {
        syslog(LOG_ERR, "semop fail semid %d errno %d\n", semid, errno);
        return false;
    }
    return true;
}

// Writes one byte to the install entry; false (logged) when that failed.
bool WriteInstallFlag(char value) {
    orva::UniqueFd fd(::open(kInstallFlagPath, O_RDWR | O_CLOEXEC));
    if (!fd) {
        ORVA_BOOT_LOG_ERR("failed to open %s", kInstallFlagPath);
        return false;
    }
    if (OLIBCProcWrite(fd.get(), &value, 1) != 1) {
        if (value == '1')
            ORVA_BOOT_LOG_ERR("failed to inc refcnt on %s", kInstallFlagPath);
        else
            ORVA_BOOT_LOG_ERR("failed to dec refcnt on %s", kInstallFlagPath);
        return false;
    }
    return true;
}

// Only root operates on the set: a local user who could take it (with
// SEM_UNDO, for as long as their process lives) would stop every writer of
// the boot partitions.
constexpr int kSetMode = 0600;

// The set is the lock only when root owns it: one that another user made
// for the key first could be held or raised by them at will. A root-owned
// set that others may alter (made by an earlier program with a wider mode)
// is narrowed to root.
bool g_setRefused = false;

bool RootOwnedSet(int semid) {
    struct semid_ds ds{};
    SemArg arg{};
    arg.buf = &ds;
    if (::semctl(semid, 0, IPC_STAT, arg) != 0) return true;  // the semop reports it
    if (ds.sem_perm.uid != 0 || ds.sem_perm.cuid != 0) {
        syslog(LOG_ERR, "semaphore set %d of the boot lock belongs to uid %u, not used\n", semid,
               static_cast<unsigned>(ds.sem_perm.uid));
        return false;
    }
    if ((ds.sem_perm.mode & 0077) != 0) {
        const unsigned was = ds.sem_perm.mode & 0777;
        ds.sem_perm.mode = kSetMode;
        if (::semctl(semid, 0, IPC_SET, arg) == 0)
            syslog(LOG_ERR, "semaphore set %d of the boot lock was open to others (mode %o), now %o\n",
                   semid, was, static_cast<unsigned>(kSetMode));
        else
            syslog(LOG_ERR, "semaphore set %d of the boot lock is open to others (mode %o), errno %d\n",
                   semid, was, errno);
    }
    return true;
}

}  // namespace

int ORVABootSemGet(int* semid) {
    if (semid == nullptr) return 0;
    g_setRefused = false;

    int id = ::semget(kBootSemKey, 1, IPC_CREAT | IPC_EXCL | kSetMode);
    if (id >= 0) {
        SemArg arg{};
        arg.val = 1;
        if (::semctl(id, 0, SETVAL, arg) != 0) return 0;
        *semid = id;
        return 1;
    }
    if (errno == EEXIST) {
        // A failed lookup stores -1, and the semaphore operation that
        // follows fails on it.
        *semid = ::semget(kBootSemKey, 1, 0666);
        g_setRefused = *semid >= 0 && !RootOwnedSet(*semid);
        return g_setRefused ? 0 : 1;
    }
    return 0;
}

int ORVABootSemSignal() {
    Holdings& mine = Mine();
    // Never give back what this process did not take.
    if (mine.semaphore <= 0) return 0;

    int semid = -1;
    if (!ORVABootSemGet(&semid)) {
        syslog(LOG_ERR, "ORVABootSemGet fail\n");
        return 0;
    }
    if (!SemOp(semid, 1)) return 0;
    --mine.semaphore;
    return 1;
}

int ORVABootLock() {
    int semid = -1;
    if (!ORVABootSemGet(&semid)) {
        syslog(LOG_ERR, "ORVABootSemGet fail\n");
        syslog(LOG_ERR, "Wait fail");
        return 0;
    }
    if (!SemOp(semid, -1)) {
        syslog(LOG_ERR, "Wait fail");
        return 0;
    }
    Holdings& mine = Mine();
    ++mine.semaphore;

    if (!WriteInstallFlag('1')) {
        ORVABootSemSignal();
        return 0;
    }
    ++mine.count;
    return 1;
}

namespace orva {

bool BootLockHeldHere() { return Mine().semaphore > 0; }

bool BootLockSetRefused() { return g_setRefused; }

void WithBootLockHeld(void (*fn)(const char*), const char* arg) {
    if (BootLockHeldHere()) {
        fn(arg);
        return;
    }
    // Without a set nobody can hold the lock, and none is made for this.
    int semid = ::semget(kBootSemKey, 1, 0666);
    if (semid < 0 || !RootOwnedSet(semid) || !SemOp(semid, -1)) {
        fn(arg);
        return;
    }
    fn(arg);
    SemOp(semid, 1);
}

}  // namespace orva

int ORVABootUnlock() {
    Holdings& mine = Mine();
    int result = 1;
    // The count is lowered before the semaphore is released. A raise whose
    // lowering failed is not tried again outside the lock.
    if (mine.count > 0) {
        --mine.count;
        if (!WriteInstallFlag('0')) result = 0;
    }
    if (mine.semaphore > 0 && !ORVABootSemSignal()) syslog(LOG_ERR, "Signal fail");
    return result;
}
