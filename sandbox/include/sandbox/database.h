// A real PostgreSQL server inside an appliance sandbox.
//
// Database makes a cluster with Debian's postgresql package in a data
// folder of the appliance (by default the volume's "@database/pgsql"),
// owned by the user "postgres", with local connections trusted and no TCP
// listener: the server listens only on its Unix socket in /run/postgresql,
// inside the appliance. "/var/services/pgsql" links to the data folder and
// the database service script "/usr/orva/etc.defaults/rc.sysv/S20pgsql.sh"
// (sandbox/fakes/S20pgsql.sh) starts and stops the server, as on the
// appliance.
//
// The server lives in the appliance's PID and IPC namespaces, so nothing of
// it outlives the appliance; the destructor also stops a server that still
// runs. Methods throw std::runtime_error when PostgreSQL is missing or a
// step fails, with the server's log in the message.
#pragma once

#include <string>
#include <string_view>

#include "sandbox/appliance.h"

namespace sandbox {

class Database {
public:
    // Makes the cluster in data_dir (parents are made; the folder must not
    // exist yet) and, when link is set, points "/var/services/pgsql" at it
    // and installs the service script.
    explicit Database(Appliance& appliance, std::string data_dir = "/volume1/@database/pgsql",
                      bool link = true);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    const std::string& DataDir() const { return data_dir_; }

    // Starts and stops this cluster's server (pg_ctl as "postgres", waiting
    // until it accepts connections or has gone).
    void Start();
    void Stop();
    bool Running();

    // Runs SQL with psql as "postgres" on the given database, stopping at
    // the first error; returns the unaligned, tuples-only output.
    std::string Sql(std::string_view database, std::string_view sql);
    // Runs the SQL file at an appliance path with psql; its errors do not
    // stop it (a dump of every database recreates roles that exist).
    // Returns psql's result.
    Result RunFile(std::string_view database, std::string_view path);

    // The server's log ("" when there is none).
    std::string ServerLog();

    // The directory of the PostgreSQL programs ("/usr/lib/postgresql/<v>/bin"),
    // the newest installed; throws when PostgreSQL is not installed.
    static std::string BinDir();

private:
    Result AsPostgres(std::vector<std::string> argv, std::string stdin_text = {});
    std::string Describe(const std::string& what, const Result& r);

    Appliance& a_;
    std::string data_dir_;
};

}  // namespace sandbox
