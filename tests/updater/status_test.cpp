// The progress file, its lock, and the update log, in the appliance sandbox.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>

#include "sandbox/appliance.h"
#include "updater.h"

namespace {

class StatusFiles : public testing::Test {
protected:
    sandbox::Appliance appliance;
};

// A record is the state letter, a colon, the value in decimal, a colon and six blanks, so 'A' with
// 10 gives the eleven characters expected below.
TEST_F(StatusFiles, FirstRecordCreatesTheFileWithExactlyTheRecord) {
    ASSERT_FALSE(appliance.Exists("/tmp/update.progress"));
    ASSERT_EQ(appliance.Call([] {
        UPDTSetProgress('A', 10);
        return 0;
    }), 0);
    EXPECT_EQ(appliance.ReadFile("/tmp/update.progress"), "A:10:      ");
}

// Records are written over the start of the file without shortening it, so a shorter record leaves
// the end of a longer one. "R:0:" plus six blanks is 10 characters laid over the 12 of "C:100:
// ", so two blanks survive. The 20-character INT_MIN record is then overlaid by "S:0:      ",
// which leaves its last ten characters, "648:      ". The 'P' case expects 150 to be stored as
// 100.
TEST_F(StatusFiles, RecordsOverwriteTheStartAndKeepTheTail) {
    struct Case {
        char state;
        int value;
        const char* file;
    } cases[] = {
        {'C', 100, "C:100:      "},
        {'R', 0, "R:0:        "},  // two blanks of the previous record stay
        {'P', 150, "P:100:      "},
        {'C', -26, "C:-26:      "},
        {'A', -2147483647 - 1, "A:-2147483648:      "},
        {'S', 0, "S:0:      648:      "},
    };
    // Each expected file depends on what the earlier cases left, so the cases must run in this
    // order.
    for (const Case& c : cases) {
        ASSERT_EQ(appliance.Call([&] {
            UPDTSetProgress(c.state, c.value);
            return 0;
        }), 0);
        EXPECT_EQ(appliance.ReadFile("/tmp/update.progress"), c.file) << c.state << c.value;
    }
}

TEST_F(StatusFiles, RecordIsDroppedWhileAnotherHolderKeepsTheLock) {
    appliance.WriteFile("/tmp/update.progress", "P:40:      ");
    int rc = appliance.Call([] {
        // flock locks belong to the open file description, so the writer's own open of this path
        // conflicts with this lock even inside one process.
        int holder = ::open("/tmp/update.progress", O_RDONLY);
        if (holder < 0 || ::flock(holder, LOCK_SH) != 0) return 100;
        // A shared lock held elsewhere makes the writer's lock fail, both when it waits (last
        // argument 1) and when it does not (0); each is expected to return -2.
        int waited = UPDTWriteStatusFile("/tmp/update.progress", "X:1:      ", 1);
        int immediate = UPDTWriteStatusFile("/tmp/update.progress", "X:2:      ", 0);
        UPDTSetProgress('P', 60);  // dropped, no error to the caller
        ::flock(holder, LOCK_UN);
        int after = UPDTWriteStatusFile("/tmp/update.progress", "P:70:      ", 1);
        ::close(holder);
        // Each expectation sets one bit, so 7 means all three held, while 100 marks a failed
        // setup.
        return (waited == -2 ? 1 : 0) | (immediate == -2 ? 2 : 0) | (after == 0 ? 4 : 0);
    });
    EXPECT_EQ(rc, 7);
    // Only the record written after the unlock reached the file, and it has the seed's length, so
    // no tail remains.
    EXPECT_EQ(appliance.ReadFile("/tmp/update.progress"), "P:70:      ");
}

// The lock of a record dropped above was refused some twenty times, with a
// pause of 337 microseconds after each refusal, before the writer gave up; a
// lock freed within that time still lets the record through.
int g_lockHolder = -1;

TEST_F(StatusFiles, WaitingWriterRetriesTheLockForAboutSevenMilliseconds) {
    appliance.WriteFile("/tmp/update.progress", "P:40:      ");
    int rc = appliance.Call([] {
        g_lockHolder = ::open("/tmp/update.progress", O_RDONLY);
        if (g_lockHolder < 0 || ::flock(g_lockHolder, LOCK_EX) != 0) return 100;
        auto start = std::chrono::steady_clock::now();
        int held = UPDTWriteStatusFile("/tmp/update.progress", "X:1:      ", 1);
        auto waited = std::chrono::steady_clock::now() - start;
        if (held != -2) return 1;
        // The lower bound is twenty pauses of 337 microseconds, 6740 in all; the upper bound
        // catches a writer that blocks instead of giving up.
        if (waited < std::chrono::microseconds(20 * 337)) return 2;
        if (waited > std::chrono::seconds(2)) return 3;

        // The holder lets go one millisecond after the writer starts, well
        // before its retries run out.
        struct sigaction sa {};
        // A lambda without captures converts to the plain function pointer that sa_handler needs,
        // which is why the descriptor lives in a global.
        sa.sa_handler = [](int) { ::flock(g_lockHolder, LOCK_UN); };
        sigemptyset(&sa.sa_mask);
        if (::sigaction(SIGALRM, &sa, nullptr) != 0) return 101;
        // Only it_value is set and it_interval stays zero, so the timer fires once, 1000
        // microseconds from now.
        struct itimerval timer {};
        timer.it_value.tv_usec = 1000;
        if (::setitimer(ITIMER_REAL, &timer, nullptr) != 0) return 102;
        // The writer is refused until the alarm handler releases the lock, and a later retry then
        // succeeds with 0.
        int freed = UPDTWriteStatusFile("/tmp/update.progress", "P:60:      ", 1);
        ::close(g_lockHolder);
        return freed == 0 ? 0 : 4;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(appliance.ReadFile("/tmp/update.progress"), "P:60:      ");
}

TEST_F(StatusFiles, FailedWriteIsReported) {
    // Every write to /dev/full fails with "no space left on device".
    int rc = appliance.Call([] { return UPDTWriteStatusFile("/dev/full", "A:1:      ", 0); });
    // A failed write is reported as -3, expected here as 256 - 3, which is -3 in its low eight
    // bits.
    EXPECT_EQ(rc, 256 - 3);
}

TEST_F(StatusFiles, StatusFileThatCannotBeCreatedIsReported) {
    int rc = appliance.Call([] {
        // A path whose directory is missing cannot be opened, which is reported as -1, distinct
        // from -2 for the lock and -3 for the write.
        return UPDTWriteStatusFile("/tmp/no-such-dir/update.progress", "A:1:      ", 1) == -1 ? 0
                                                                                             : 1;
    });
    EXPECT_EQ(rc, 0);
}

// A reader that takes a shared lock sees whole records only, while records
// of different lengths are written as fast as possible.
TEST_F(StatusFiles, ReaderWithSharedLockNeverSeesATornRecord) {
    int rc = appliance.Call([] {
        UPDTSetProgress('C', 0);
        pid_t writer = ::fork();
        if (writer == 0) {
            // The writer alternates a 20-character record with a 10-character one, so every
            // rewrite changes the length a reader could see.
            for (int i = 0; i < 4000; ++i) {
                UPDTSetProgress('C', -2147483647 - 1);
                UPDTSetProgress('R', 7);
            }
            ::_exit(0);
        }
        int bad = 0;
        int status = 0;
        // waitpid with WNOHANG returns 0 while the child runs, so the reader keeps sampling until
        // the writer exits.
        while (::waitpid(writer, &status, WNOHANG) == 0) {
            int fd = ::open("/tmp/update.progress", O_RDONLY);
            if (fd < 0) return 2;
            ::flock(fd, LOCK_SH);
            char buf[64] = {};
            ssize_t n = ::read(fd, buf, sizeof(buf) - 1);
            ::flock(fd, LOCK_UN);
            ::close(fd);
            // A failed read gives a negative n, which becomes empty text and counts as torn.
            std::string text(buf, n > 0 ? static_cast<size_t>(n) : 0);
            // The whole views are the seed, the long record, and the short record over the long
            // one's last ten characters.
            bool whole = text.rfind("C:0:      ", 0) == 0 ||
                         text == "C:-2147483648:      " ||
                         text == "R:7:      648:      ";
            if (!whole) ++bad;
        }
        return bad == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
}

TEST_F(StatusFiles, UpdateLogLinesCarryTimeStampTabAndText) {
    ASSERT_EQ(appliance.Call([] {
        UPDTLogUpdate("Start of the update...");
        UPDTLogUpdate(nullptr);
        UPDTLogUpdate("Upgrade from version 7.2 to version 7.3");
        return 0;
    }), 0);
    std::string log = appliance.ReadFile("/var/log/orvaupdate.log");
    std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\t[^\n]*\n)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(log, m, line));
    EXPECT_EQ(m.position(0), 0);
    // The whole log must be exactly two stamped lines, so the null text wrote nothing.
    EXPECT_TRUE(std::regex_match(log, std::regex(R"((\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\t[^\n]*\n){2})")))
        << log;
    EXPECT_NE(log.find("\tStart of the update...\n"), std::string::npos);
    EXPECT_NE(log.find("\tUpgrade from version 7.2 to version 7.3\n"), std::string::npos);
}

}  // namespace
