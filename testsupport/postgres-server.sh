#!/usr/bin/env bash
# A throw-away PostgreSQL server for tests, kept in one folder.
#
#   postgres-server.sh start DIR    creates DIR, a cluster in it and starts the server on a free
#                                   port of 127.0.0.1 (and a socket in DIR/sock); writes DIR/port
#                                   and DIR/uri (postgresql://zorvo:PASSWORD@127.0.0.1:PORT)
#   postgres-server.sh pause DIR    stops the server, keeping its data
#   postgres-server.sh resume DIR   starts it again on the same port
#   postgres-server.sh stop DIR     stops the server and removes DIR
#   postgres-server.sh psql DIR ... runs psql as the superuser through the socket
#
# The test server runs without fsync; ZORVO_PG_DURABLE=1 keeps PostgreSQL's durable defaults.
# The server refuses to run as root: as root, it runs as the postgres user.
set -euo pipefail

command=${1:-}
dir=${2:-}
[ -n "$command" ] && [ -n "$dir" ] || {
    echo "usage: postgres-server.sh start|pause|resume|stop|psql DIR" >&2
    exit 2
}

bin=""
for candidate in /usr/lib/postgresql/15/bin /usr/lib/postgresql/*/bin; do
    if [ -x "$candidate/pg_ctl" ]; then
        bin=$candidate
        break
    fi
done
[ -n "$bin" ] || { echo "postgres-server.sh: PostgreSQL is not installed" >&2; exit 1; }

as_owner() {
    if [ "$(id -u)" -eq 0 ]; then
        runuser -u postgres -- "$@"
    else
        "$@"
    fi
}

server_options() {
    # fsync is off for tests: they kill service processes, never this server, and go faster.
    # ZORVO_PG_DURABLE=1 (the benchmark) keeps PostgreSQL's durable defaults.
    local sync="-c fsync=off -c full_page_writes=off"
    if [ "${ZORVO_PG_DURABLE:-0}" = 1 ]; then
        sync=""
    fi
    echo "-c listen_addresses=127.0.0.1 -c port=$(cat "$dir/port") \
-c unix_socket_directories=$dir/sock -c max_connections=300 $sync"
}

start_server() {
    as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 30 \
        -o "$(server_options)" start >/dev/null
}

run_psql() {
    psql -X -q -v ON_ERROR_STOP=1 -h "$dir/sock" -p "$(cat "$dir/port")" -U postgres "$@"
}

case $command in
start)
    if [ -d "$dir/data" ]; then
        as_owner "$bin/pg_ctl" -D "$dir/data" -m immediate stop >/dev/null 2>&1 || true
    fi
    rm -rf "$dir"
    mkdir -p "$dir/sock"
    chmod 700 "$dir" "$dir/sock"
    if [ "$(id -u)" -eq 0 ]; then
        chown -R postgres:postgres "$dir"
    fi
    as_owner "$bin/initdb" -D "$dir/data" -U postgres -A trust --auth-host=scram-sha-256 \
        -E UTF8 --no-locale --no-sync >"$dir/initdb.log" 2>&1 || {
        cat "$dir/initdb.log" >&2
        exit 1
    }
    # A port nobody listens on; another process may take it in between, so try a few.
    started=no
    for _ in 1 2 3 4 5; do
        port=$((20000 + RANDOM % 30000))
        if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
            continue
        fi
        echo "$port" >"$dir/port.tmp"
        as_owner cp "$dir/port.tmp" "$dir/port"
        rm -f "$dir/port.tmp"
        if start_server 2>>"$dir/pg_ctl.log"; then
            started=yes
            break
        fi
    done
    [ $started = yes ] || { cat "$dir/pg_ctl.log" "$dir/server.log" >&2; exit 1; }
    password=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
    run_psql -c "CREATE ROLE zorvo LOGIN CREATEDB PASSWORD '$password'"
    echo "postgresql://zorvo:$password@127.0.0.1:$(cat "$dir/port")" >"$dir/uri.tmp"
    as_owner cp "$dir/uri.tmp" "$dir/uri"
    rm -f "$dir/uri.tmp"
    ;;
pause)
    as_owner "$bin/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null
    ;;
resume)
    start_server
    ;;
stop)
    if [ -d "$dir/data" ]; then
        as_owner "$bin/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null 2>&1 || true
    fi
    rm -rf "$dir"
    ;;
psql)
    shift 2
    run_psql "$@"
    ;;
*)
    echo "postgres-server.sh: unknown command $command" >&2
    exit 2
    ;;
esac
