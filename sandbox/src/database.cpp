// A real PostgreSQL server in the appliance: cluster set-up with initdb as
// "postgres", start and stop with pg_ctl, SQL through psql.
#include "sandbox/database.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace sandbox {
namespace {

// The socket folder matches unix_socket_directories in kSettings and PGHOST in AsPostgres; the log
// folder holds the file that pg_ctl start writes with -l.
constexpr const char* kSocketDir = "/run/postgresql";
constexpr const char* kLogDir = "/var/log/postgresql";
constexpr const char* kServerLog = "/var/log/postgresql/server.log";
constexpr const char* kServiceLink = "/var/services/pgsql";

// Settings appended to the cluster's postgresql.conf: no TCP listener, the
// socket inside the appliance, and no flushes to disk (a test cluster).
constexpr const char* kSettings =
    "\n# appliance sandbox\n"
    "listen_addresses = ''\n"
    "unix_socket_directories = '/run/postgresql'\n"
    "port = 5432\n"
    "fsync = off\n"
    "synchronous_commit = off\n"
    "full_page_writes = off\n"
    "dynamic_shared_memory_type = sysv\n";

// Every failure of this file is a std::runtime_error whose message starts with "database: ".
[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error("database: " + what); }

}  // namespace

// Each call scans /usr/lib/postgresql again and returns the bin folder of the highest-numbered
// version that has both pg_ctl and initdb; it throws when there is none.
std::string Database::BinDir() {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
        const std::string bin = e.path().string() + "/bin";
        if (std::filesystem::exists(bin + "/pg_ctl") && std::filesystem::exists(bin + "/initdb")) found.push_back(bin);
    }
    if (found.empty())
        Fail("PostgreSQL is not installed (no /usr/lib/postgresql/<version>/bin/initdb); "
             "install the postgresql package (scripts/install-deps.sh)");
    // The newest version: compare the version folders as numbers.
    std::sort(found.begin(), found.end(), [](const std::string& x, const std::string& y) {
        // Strips the trailing "/bin" (four characters) and reads the last folder name as a number.
        // For example, "/usr/lib/postgresql/16/bin" gives 16, so 16 sorts after 9, where a string
        // sort would put "9" last.
        auto v = [](const std::string& p) {
            const std::string dir = p.substr(0, p.size() - 4);
            return std::atoi(dir.substr(dir.rfind('/') + 1).c_str());
        };
        return v(x) < v(y);
    });
    return found.back();
}

Database::Database(Appliance& appliance, std::string data_dir, bool link)
    : a_(appliance), data_dir_(std::move(data_dir)) {
    const std::string bin = BinDir();
    // The cluster must be new, because initdb needs an empty folder. The parent is made first,
    // then the data folder with mode 0700.
    if (a_.Exists(data_dir_)) Fail(data_dir_ + " exists already");
    a_.MakeDir(data_dir_.substr(0, data_dir_.rfind('/')));
    a_.MakeDir(data_dir_, 0700);
    // The socket, log and data folders all pass to postgres, which runs the server and initdb
    // through AsPostgres.
    for (const std::string& dir : {std::string(kSocketDir), std::string(kLogDir), data_dir_}) {
        a_.MakeDir(dir);
        Result r = a_.Run({"/bin/chown", "postgres:postgres", dir});
        if (!r.exited || r.exit_code != 0) Fail(Describe("chown " + dir, r));
    }
    // "-A trust" lets any local user connect as any role without a password. "--no-sync" skips
    // flushing the new cluster to disk.
    Result r = AsPostgres({bin + "/initdb", "-D", data_dir_, "-E", "UTF8", "--locale=C.UTF-8", "-A", "trust",
                           "-U", "postgres", "--no-sync"});
    if (!r.exited || r.exit_code != 0) Fail(Describe("initdb " + data_dir_, r));
    // The appended settings come after initdb's own, so where a key appears twice, the later value
    // is the one that applies.
    a_.AppendFile(data_dir_ + "/postgresql.conf", kSettings);
    // When link is set, the data folder is also reached through the service link; any old link is
    // unlinked first so that Symlink can create it anew.
    if (link) {
        a_.MakeDir("/var/services");
        a_.Unlink(kServiceLink);
        a_.Symlink(data_dir_, kServiceLink);
        a_.InstallFake("S20pgsql.sh");
    }
}

// The "immediate" mode stops without a clean shutdown. Errors are swallowed because a destructor
// must not throw.
Database::~Database() {
    try {
        if (Running()) AsPostgres({BinDir() + "/pg_ctl", "-D", data_dir_, "-m", "immediate", "-w", "stop"});
    } catch (const std::exception&) {
        // The appliance's end takes the server with it in any case.
    }
}

// Prefixes runuser, so every command runs as postgres with a 120-second limit and the fixed PG
// variables set.
Result Database::AsPostgres(std::vector<std::string> argv, std::string stdin_text) {
    argv.insert(argv.begin(), {"/usr/sbin/runuser", "-u", "postgres", "--"});
    RunOptions opts;
    opts.stdin_text = std::move(stdin_text);
    opts.timeout = std::chrono::seconds(120);
    // The client programs find the server by their compiled-in defaults
    // unless the caller's environment says otherwise: keep it out.
    opts.env = {"PGHOST=/run/postgresql", "PGPORT=5432", "PGUSER=postgres", "PGDATABASE=postgres"};
    return a_.Run(std::move(argv), std::move(opts));
}

std::string Database::ServerLog() { return a_.Exists(kServerLog) ? a_.ReadFile(kServerLog) : ""; }

// Builds the error text from the exit code or signal, the command's stdout and stderr, and the
// whole server log when there is one.
std::string Database::Describe(const std::string& what, const Result& r) {
    std::string s = what + " failed (" +
                    (r.exited ? "exit code " + std::to_string(r.exit_code) : "signal " + std::to_string(r.signal)) +
                    ")";
    if (!r.out.empty()) s += "\n" + r.out;
    if (!r.err.empty()) s += "\n" + r.err;
    const std::string log = ServerLog();
    if (!log.empty()) s += "\nserver log:\n" + log;
    return s;
}

void Database::Start() {
    Result r = AsPostgres({BinDir() + "/pg_ctl", "-D", data_dir_, "-l", kServerLog, "-w", "-t", "60", "start"});
    if (!r.exited || r.exit_code != 0) Fail(Describe("start of the server on " + data_dir_, r));
}

void Database::Stop() {
    Result r = AsPostgres({BinDir() + "/pg_ctl", "-D", data_dir_, "-m", "fast", "-w", "-t", "60", "stop"});
    if (!r.exited || r.exit_code != 0) Fail(Describe("stop of the server on " + data_dir_, r));
}

// pg_ctl status exits with 0 only while a server runs on the data folder.
bool Database::Running() {
    Result r = AsPostgres({BinDir() + "/pg_ctl", "-D", data_dir_, "status"});
    return r.exited && r.exit_code == 0;
}

std::string Database::Sql(std::string_view database, std::string_view sql) {
    // -X skips psqlrc, -A and -t give bare rows, and ON_ERROR_STOP makes psql exit non-zero at the
    // first failing statement. The SQL comes in on stdin through "-f -".
    Result r = AsPostgres({BinDir() + "/psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-d",
                           std::string(database), "-f", "-"},
                          std::string(sql));
    if (!r.exited || r.exit_code != 0) Fail(Describe("psql on " + std::string(database), r));
    return r.out;
}

// Unlike Sql, this returns the Result as it is, so the caller judges failure itself.
Result Database::RunFile(std::string_view database, std::string_view path) {
    return AsPostgres({BinDir() + "/psql", "-X", "-q", "-d", std::string(database), "-f", std::string(path)});
}

}  // namespace sandbox
