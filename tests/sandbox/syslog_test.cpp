// System log records and the appliance's kernel entries.
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "sandbox/appliance.h"

namespace {

using sandbox::Appliance;
using sandbox::LogRecord;

// Each datagram's priority splits as facility plus severity: <11> is 8 + 3, so LOG_USER and
// LOG_ERR; <131> is 128 + 3, so LOG_LOCAL0 and LOG_ERR. A tag without [pid] leaves pid 0, and text
// keeps the source prefix that message drops.
TEST(LogRecordParse, SplitsHeaderAndSourcePrefix) {
    struct Case {
        const char* datagram;
        int facility, severity;
        const char* tag;
        int pid;
        const char* file;
        int line;
        const char* message;
        const char* text;
    };
    const Case cases[] = {
        {"<11>Dec 12 21:58:28 updater[123]: updater.cpp:42 fail to chdir [/x]", LOG_USER, LOG_ERR, "updater", 123,
         "updater.cpp", 42, "fail to chdir [/x]", "updater.cpp:42 fail to chdir [/x]"},
        {"<131>Jan  1 00:00:00 updater: boot_lock.cpp(77): failed to open /proc/sys/kernel/orva_install_flag",
         LOG_LOCAL0, LOG_ERR, "updater", 0, "boot_lock.cpp", 77, "failed to open /proc/sys/kernel/orva_install_flag",
         "boot_lock.cpp(77): failed to open /proc/sys/kernel/orva_install_flag"},
        {"<14>Mar  3 10:10:10 x[9]: ORVABootSemGet fail\n", LOG_USER, LOG_INFO, "x", 9, "", 0, "ORVABootSemGet fail\n",
         "ORVABootSemGet fail\n"},
        // Not a source prefix: no digits, or no blank after the line.
        {"<11>Dec 12 21:58:28 u[1]: a.cpp:x y", LOG_USER, LOG_ERR, "u", 1, "", 0, "a.cpp:x y", "a.cpp:x y"},
        {"<11>Dec 12 21:58:28 u[1]: a.cpp(3) y", LOG_USER, LOG_ERR, "u", 1, "", 0, "a.cpp(3) y", "a.cpp(3) y"},
        {"<3>no header at all", 0, LOG_ERR, "", 0, "", 0, "no header at all", "no header at all"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.datagram);
        LogRecord r;
        ASSERT_TRUE(Appliance::ParseLogRecord(c.datagram, &r));
        EXPECT_EQ(r.facility, c.facility);
        EXPECT_EQ(r.severity, c.severity);
        EXPECT_EQ(r.tag, c.tag);
        EXPECT_EQ(r.pid, c.pid);
        EXPECT_EQ(r.file, c.file);
        EXPECT_EQ(r.line, c.line);
        EXPECT_EQ(r.message, c.message);
        EXPECT_EQ(r.text, c.text);
    }
    LogRecord r;
    // A missing or non-numeric priority makes parsing fail, unlike a missing header above.
    EXPECT_FALSE(Appliance::ParseLogRecord("no priority", &r));
    EXPECT_FALSE(Appliance::ParseLogRecord("<x>text", &r));
}

TEST(ApplianceSyslog, CollectsRecordsInOrderFromEveryProcess) {
    Appliance a;
    EXPECT_TRUE(a.Syslog().empty());
    // Records from a function run by Call and from a separate command go into one list, checked
    // below in the order they were sent.
    ASSERT_EQ(a.Call([] {
        openlog("updater", LOG_PID, LOG_USER);
        syslog(LOG_ERR, "%s:%d fail to chdir [%s]", "updater.cpp", 123, "/volume1/upd@te");
        syslog(LOG_WARNING, "%s(%d): failed to mkdir.", "boot_lock.cpp", 7);
        closelog();
        return 0;
    }), 0);
    ASSERT_EQ(a.Run({"/usr/bin/logger", "-p", "local0.notice", "-t", "tool", "from a command"}).exit_code, 0);
    std::vector<LogRecord> logs = a.Syslog();
    ASSERT_EQ(logs.size(), 3u);
    EXPECT_EQ(logs[0].severity, LOG_ERR);
    EXPECT_EQ(logs[0].facility, LOG_USER);
    EXPECT_EQ(logs[0].tag, "updater");
    // LOG_PID puts the sender's pid in the header; the test only checks that it is above 1.
    EXPECT_GT(logs[0].pid, 1);
    EXPECT_EQ(logs[0].file, "updater.cpp");
    EXPECT_EQ(logs[0].line, 123);
    EXPECT_EQ(logs[0].message, "fail to chdir [/volume1/upd@te]");
    EXPECT_EQ(logs[1].severity, LOG_WARNING);
    EXPECT_EQ(logs[1].file, "boot_lock.cpp");
    EXPECT_EQ(logs[1].message, "failed to mkdir.");
    EXPECT_EQ(logs[2].facility, LOG_LOCAL0);
    EXPECT_EQ(logs[2].severity, LOG_NOTICE);
    EXPECT_EQ(logs[2].text, "from a command");
    // Nothing is lost or doubled when more records arrive.
    ASSERT_EQ(a.Call([] {
        for (int i = 0; i < 200; ++i) syslog(LOG_ERR, "n:%d %d", i, i);
        return 0;
    }), 0);
    logs = a.Syslog();
    // Three earlier records plus 200 new ones; dropping a record or reading the first three twice
    // would change this count.
    ASSERT_EQ(logs.size(), 203u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(logs[3 + i].line, i);
}

TEST(ApplianceKernelEntries, InstallFlagKeepsEveryByteInOrder) {
    Appliance a;
    EXPECT_EQ(a.InstallFlagWrites(), "");
    // The way the boot lock uses the entry: open read-write, one byte, close.
    auto write_byte = [](char c) {
        int fd = ::open("/proc/sys/kernel/orva_install_flag", O_RDWR);
        if (fd < 0) return 1;
        // Gives 0 on success and 2 on a short or failed write; 1 comes from the failed open above.
        // The codes are ORed below, so any failure gives a nonzero result.
        int rc = ::write(fd, &c, 1) == 1 ? 0 : 2;
        ::close(fd);
        return rc;
    };
    ASSERT_EQ(a.Call([&] { return write_byte('1') | write_byte('1') | write_byte('0'); }), 0);
    EXPECT_EQ(a.InstallFlagWrites(), "110");
    // The counts fit one up per '1' and one down per '0': 1 + 1 − 1 = 1 here, then 0 after the
    // next '0'.
    EXPECT_EQ(a.InstallCount(), 1);
    ASSERT_EQ(a.Call([&] { return write_byte('0'); }), 0);
    EXPECT_EQ(a.InstallFlagWrites(), "1100");
    EXPECT_EQ(a.InstallCount(), 0);
    // A kernel without the entry.
    a.RemoveKernelEntry("orva_install_flag");
    // With the entry removed, open fails and write_byte returns 1.
    EXPECT_EQ(a.Call([&] { return write_byte('1'); }), 1);
}

TEST(ApplianceKernelEntries, ValuesAreSetPerTest) {
    Appliance a;
    // Entries have defaults before any SetKernelEntry; this one reads back without a trailing
    // newline.
    EXPECT_EQ(a.Run({"/bin/cat", "/proc/sys/kernel/orva_internal_netif_num"}).out, "2");
    a.SetKernelEntry("orva_hw_version", "GXM9plus");
    a.SetKernelEntry("orva_mac_addresses", "001132000001\n");
    // cat joins both files with nothing between them, so each value comes back exactly as it was
    // set.
    EXPECT_EQ(a.Run({"/bin/cat", "/proc/sys/kernel/orva_hw_version", "/proc/sys/kernel/orva_mac_addresses"}).out,
              "GXM9plus001132000001\n");
    // Host entries that programs commonly read are still there.
    EXPECT_FALSE(a.Run({"/bin/cat", "/proc/sys/kernel/osrelease"}).out.empty());
    // hostname reads as the appliance's own name, followed by a newline.
    EXPECT_EQ(a.Run({"/bin/cat", "/proc/sys/kernel/hostname"}).out, "orva-appliance\n");
}

}  // namespace
