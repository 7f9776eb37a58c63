#!/usr/bin/env bash
# A throwaway PostgreSQL cluster for the tests and benchmarks: made with
# initdb in a scratch folder, run as an unprivileged user (nobody when run
# as root), reachable only through a Unix socket in that folder (no TCP
# port), and removed whole when stopped.
#
#   scripts/pgcluster.sh start DIR     make and start a cluster in DIR (any
#                                      earlier one there is stopped and
#                                      removed first); prints its URI
#   scripts/pgcluster.sh stop DIR      stop it and remove DIR
#   scripts/pgcluster.sh halt DIR      stop its server, keeping the cluster
#   scripts/pgcluster.sh resume DIR    start a halted cluster's server again
#   scripts/pgcluster.sh run -- CMD... start one in a new scratch folder,
#                                      run CMD with ZQ_TEST_PG_URI set, and
#                                      stop and remove it however CMD ends
#
# The URI names the cluster's superuser and its socket folder
# (postgresql:///postgres?host=DIR/socket&user=USER); the cluster also has a
# role zq_store whose password is in DIR/password, for login tests.  A
# machine without the server's programs fails here, loudly.
set -euo pipefail

bindir=${ZQ_PG_BINDIR:-}
if [ -z "$bindir" ]; then
  for candidate in /usr/lib/postgresql/*/bin; do
    [ -x "$candidate/initdb" ] && bindir=$candidate
  done
fi
if [ -z "$bindir" ] || [ ! -x "$bindir/initdb" ]; then
  echo "pgcluster: no PostgreSQL server programs (initdb, pg_ctl) found; run scripts/setup.sh" >&2
  exit 1
fi

# The server refuses to run as root: it runs as nobody then, through
# setpriv, in a folder that nobody owns.
as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    setpriv --reuid=65534 --regid=65534 --clear-groups -- "$@"
  else
    "$@"
  fi
}
owner() { if [ "$(id -u)" -eq 0 ]; then echo nobody; else id -un; fi; }

stop() {
  local dir=$1
  if [ -f "$dir/data/postmaster.pid" ]; then
    as_owner "$bindir/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true
  fi
  rm -rf -- "$dir"
}

# Starts the server of the cluster in DIR: its socket in DIR/socket, no
# TCP port.
run_server() {
  local dir=$1
  as_owner "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w \
    -o "-c listen_addresses='' -c unix_socket_directories='$dir/socket' -c fsync=off -c max_connections=200 -c shared_buffers=64MB" \
    start >/dev/null || { cat "$dir/server.log" >&2; exit 1; }
}

start() {
  local dir=$1
  stop "$dir"
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  mkdir "$dir/data" "$dir/socket"
  head -c 18 /dev/urandom | base64 | tr -d '/+=' > "$dir/password"
  chmod 0700 "$dir/data"
  chmod 0755 "$dir" "$dir/socket"
  chmod 0644 "$dir/password"
  if [ "$(id -u)" -eq 0 ]; then chown -R nobody: "$dir"; fi
  local user; user=$(owner)
  as_owner "$bindir/initdb" -D "$dir/data" -U "$user" -E UTF8 --locale=C.UTF-8 \
    --auth-local=trust --auth-host=reject >"$dir/initdb.log" 2>&1 ||
    { cat "$dir/initdb.log" >&2; exit 1; }
  # The superuser logs in by its socket as it is; every other role gives a
  # password, so that login failures can be tried.
  cat > "$dir/data/pg_hba.conf" <<HBA
local all $user trust
local all all scram-sha-256
HBA
  run_server "$dir"
  local uri="postgresql:///postgres?host=$dir/socket&user=$user"
  echo "$uri" > "$dir/uri"
  "$bindir/psql" -X -q -v ON_ERROR_STOP=1 "$uri" \
    -c "CREATE ROLE zq_store LOGIN CREATEDB PASSWORD '$(cat "$dir/password")'" >/dev/null
  echo "$uri"
}

case "${1:-}" in
  start) [ $# -eq 2 ] || { echo "usage: pgcluster.sh start DIR" >&2; exit 2; }; start "$2" ;;
  stop) [ $# -eq 2 ] || { echo "usage: pgcluster.sh stop DIR" >&2; exit 2; }; stop "$2" ;;
  halt) [ $# -eq 2 ] || { echo "usage: pgcluster.sh halt DIR" >&2; exit 2; }
    as_owner "$bindir/pg_ctl" -D "$2/data" -m fast -w stop >/dev/null ;;
  resume) [ $# -eq 2 ] || { echo "usage: pgcluster.sh resume DIR" >&2; exit 2; }; run_server "$2" ;;
  run)
    shift
    [ "${1:-}" = "--" ] && shift
    [ $# -ge 1 ] || { echo "usage: pgcluster.sh run -- COMMAND..." >&2; exit 2; }
    scratch=$(mktemp -d "${TMPDIR:-/tmp}/zq-pg.XXXXXX")
    trap 'stop "$scratch"' EXIT
    trap 'exit 130' INT TERM HUP
    ZQ_TEST_PG_URI=$(start "$scratch")
    export ZQ_TEST_PG_URI
    "$@"
    ;;
  *) echo "usage: pgcluster.sh start|stop|halt|resume DIR | run -- COMMAND..." >&2; exit 2 ;;
esac
