// The database dump of the closing actions against a real PostgreSQL server:
// an appliance of an old build (reinstalled over the network: an installed
// system that old is refused by the version gate) with a filled cluster on
// its data volume takes the full update with the real program; the dump file it leaves restores
// into a fresh server with the same rows. A server that cannot start makes
// the dump fail without failing the update.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_checks.h"
#include "sandbox/appliance.h"
#include "sandbox/database.h"

namespace {

using log_checks::kSuccessLine;

constexpr const char* kUpdater = UPDATER_BINARY;
constexpr const char* kData = "/volume1/@database/pgsql";
constexpr const char* kDumpFile = "/volume1/@database/pgsql/pgsql-32bit.sql";
constexpr const char* kDumpLog = "/volume1/@database/pgsql/pg_upgrade_dump.log";
constexpr const char* kService = "/usr/orva/etc.defaults/rc.sysv/S20pgsql.sh";

// Three tables of a few thousand rows with a foreign key between two of them
// (the dump restores them with the triggers off), text in several scripts,
// quotes, tabs, newlines and backslashes, and a second database.
constexpr const char* kFill = R"SQL(
CREATE DATABASE photos ENCODING 'UTF8';
\c photos
CREATE TABLE owners (id integer PRIMARY KEY, name text NOT NULL);
CREATE TABLE albums (id integer PRIMARY KEY, owner integer NOT NULL REFERENCES owners(id),
                     title text, created timestamptz, size bigint);
CREATE TABLE notes (id serial PRIMARY KEY, body text, tags text[], score numeric(8,3));
INSERT INTO owners
  SELECT i, (ARRAY['Zoë', 'Jürgen Größe', '山田太郎', 'Ελένη', 'Маша', 'O''Brien'])[1 + i % 6] || ' #' || i
  FROM generate_series(1, 1500) i;
INSERT INTO albums
  SELECT i, 1 + i % 1500, 'Été ' || i || E'\ttab\\back "q"', timestamptz '2020-01-01 00:00+00' + i * interval '1 hour',
         i::bigint * 7919
  FROM generate_series(1, 3000) i;
INSERT INTO notes (body, tags, score)
  SELECT repeat('ñ', i % 5) || E'line one\nline two ' || i || ' — 🙂', ARRAY['naïve', 'café', i::text], i / 7.0
  FROM generate_series(1, 2500) i;
)SQL";

// One line per table: its row count and a digest of all its rows in key order.
constexpr const char* kDigest = R"SQL(
SELECT 'owners', count(*), md5(string_agg(o::text, '|' ORDER BY id)) FROM owners o;
SELECT 'albums', count(*), md5(string_agg(a::text, '|' ORDER BY id)) FROM albums a;
SELECT 'notes', count(*), md5(string_agg(n::text, '|' ORDER BY id)) FROM notes n;
)SQL";

class PgsqlDump : public testing::Test {
protected:
    // An appliance of the given build that can take the sample patch.
    void Prepare(int build) {
        sandbox::Profile profile;
        profile.buildnumber = build;
        a.SetProfile(profile);
        a.AddBootPartitions();
        for (const char* name : {"zImage", "rd.gz", "grub_cksum.orva", "checksum.orva"})
            a.WriteBootFile(2, name, std::string("old ") + name + "\n");
        a.AddVolume("/volume1", 192ull << 20);
        a.AddBlockDevice("/dev/md0", 16, "ext4");
        sandbox::PatchSpec spec;
        spec.updater_from_host = kUpdater;
        spec.checksum_names = {"zImage", "rd.gz", "grub_cksum.orva", "hda1.tgz", "updater", "VERSION"};
        patchDir_ = a.BuildPatch(spec);
    }

    sandbox::Result Update() {
        mark_ = a.Syslog().size();
        sandbox::RunOptions run;
        run.cwd = patchDir_;
        run.timeout = std::chrono::seconds(240);
        return a.Run({patchDir_ + "/updater"}, run);
    }

    std::vector<std::string> Messages() { return log_checks::MessagesSince(a, mark_, "updater_post_actions.cpp"); }

    std::string Progress() {
        std::string p = a.ReadFile("/tmp/update.progress");
        return p.substr(0, p.find(' '));
    }

    sandbox::Appliance a{sandbox::Options{.network_install = true}};
    std::string patchDir_;
    size_t mark_ = 0;
};

TEST_F(PgsqlDump, FullUpdateDumpsEveryDatabaseAndTheDumpRestoresTheSameRows) {
    Prepare(5873);
    sandbox::Database db(a, kData);
    db.Start();
    // No TCP listener: only the socket inside the appliance.
    EXPECT_EQ(db.Sql("postgres", "SHOW listen_addresses; SHOW unix_socket_directories;"), "\n/run/postgresql\n");
    EXPECT_TRUE(a.Exists("/run/postgresql/.s.PGSQL.5432"));
    db.Sql("postgres", kFill);
    const std::string before = db.Sql("photos", kDigest);
    ASSERT_NE(before.find("owners|1500|"), std::string::npos) << before;
    ASSERT_NE(before.find("albums|3000|"), std::string::npos) << before;
    ASSERT_NE(before.find("notes|2500|"), std::string::npos) << before;
    // The service is down when the update comes, as after a stop for it.
    db.Stop();

    const sandbox::Result r = Update();
    ASSERT_TRUE(r.exited) << r.err;
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err << db.ServerLog();
    EXPECT_EQ(Progress(), "R:0:");
    EXPECT_TRUE(log_checks::Contains(Messages(), kSuccessLine));
    EXPECT_FALSE(log_checks::Contains(Messages(), "Failed to dump pgsql database."))
        << (a.Exists(kDumpLog) ? a.ReadFile(kDumpLog) : "no dump log") << db.ServerLog();
    EXPECT_FALSE(a.Exists("/tmp/.@DDPGDUMP.sh"));
    // The script started the service, dumped and stopped it again.
    const auto calls = a.ToolCalls(kService);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].at(1), "start");
    EXPECT_EQ(calls[1].at(1), "stop");
    EXPECT_FALSE(db.Running());
    ASSERT_TRUE(a.Exists(kDumpFile)) << (a.Exists(kDumpLog) ? a.ReadFile(kDumpLog) : "");

    // A fresh server takes the dump with psql.
    sandbox::Database fresh(a, "/volume1/restore/pgsql", false);
    fresh.Start();
    const sandbox::Result restore = fresh.RunFile("postgres", kDumpFile);
    ASSERT_TRUE(restore.exited && restore.exit_code == 0) << restore.out << restore.err;
    EXPECT_EQ(fresh.Sql("photos", kDigest), before);
    EXPECT_EQ(fresh.Sql("photos", "SELECT name FROM owners WHERE id = 2; SELECT tags[2] FROM notes WHERE id = 1;"),
              "山田太郎 #2\ncafé\n");
    fresh.Stop();
}

TEST_F(PgsqlDump, ServerThatCannotStartFailsTheDumpButNotTheUpdate) {
    Prepare(5873);
    sandbox::Database db(a, kData);
    // A setting the server refuses: it cannot start.
    a.AppendFile(std::string(kData) + "/postgresql.conf", "shared_buffers = 'lots'\n");

    const sandbox::Result r = Update();
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(Progress(), "R:0:");
    const auto messages = Messages();
    EXPECT_TRUE(log_checks::ContainsPrefix(messages, "failed to dump database[0x")) << log_checks::Join(messages);
    EXPECT_TRUE(log_checks::Contains(messages, "Failed to dump pgsql database.")) << log_checks::Join(messages);
    EXPECT_TRUE(log_checks::Contains(messages, kSuccessLine));
    EXPECT_EQ(log_checks::UpdateLogEvents(a).back(), kSuccessLine);
    EXPECT_FALSE(a.Exists("/tmp/.@DDPGDUMP.sh"));
    EXPECT_FALSE(a.Exists("/volume1/orvab@ckup"));
    EXPECT_FALSE(db.Running());
    // pg_dumpall found no server; the service tried to start one.
    ASSERT_TRUE(a.Exists(kDumpLog));
    EXPECT_NE(a.ReadFile(kDumpLog).find("connection"), std::string::npos) << a.ReadFile(kDumpLog);
    EXPECT_NE(db.ServerLog().find("shared_buffers"), std::string::npos) << db.ServerLog();
    EXPECT_EQ(a.ToolCalls(kService).size(), 2u);
}

}  // namespace
