#!/bin/sh
# The appliance's database service: starts, stops and reports a real
# PostgreSQL server (Debian's postgresql package) on the cluster that
# "/var/services/pgsql" links to. The server runs as "postgres" and listens
# only on its Unix socket in /run/postgresql; its log is
# /var/log/postgresql/server.log. A cluster is made by sandbox::Database.
FAKE_TOOL=/usr/orva/etc.defaults/rc.sysv/S20pgsql.sh
. /usr/lib/orva-sandbox/fake-lib.sh

bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
data=$(readlink -f /var/services/pgsql)
if [ -z "$bin" ] || [ ! -x "$bin/pg_ctl" ]; then
    echo "S20pgsql.sh: PostgreSQL is not installed" >&2
    exit 1
fi
if [ -z "$data" ] || [ ! -f "$data/PG_VERSION" ]; then
    echo "S20pgsql.sh: no database cluster at /var/services/pgsql" >&2
    exit 1
fi

as_postgres() {
    # The server never inherits the caller's pipes or terminal.
    runuser -u postgres -- "$@" </dev/null
}

case "$1" in
start)
    mkdir -p /run/postgresql /var/log/postgresql
    chown postgres:postgres /run/postgresql /var/log/postgresql
    chmod 2775 /run/postgresql
    as_postgres "$bin/pg_ctl" -D "$data" -l /var/log/postgresql/server.log -w -t 60 \
        -o "-c listen_addresses= -c unix_socket_directories=/run/postgresql -c port=5432" start
    ;;
stop)
    as_postgres "$bin/pg_ctl" -D "$data" -m fast -w -t 60 stop
    ;;
status)
    as_postgres "$bin/pg_ctl" -D "$data" status
    ;;
*)
    echo "usage: S20pgsql.sh start|stop|status" >&2
    exit 2
    ;;
esac
