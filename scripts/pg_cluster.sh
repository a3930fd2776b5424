#!/usr/bin/env bash
# A throw-away PostgreSQL server for the tests and the benchmark: a cluster
# made with initdb in a temporary folder, run by an unprivileged user (the
# caller, or "nobody" when the caller is root), listening on loopback only at
# a free port, with a random password kept in a pgpass file.
#
#   eval "$(bash scripts/pg_cluster.sh start [--no-fsync])"   # exports KIVORA_TEST_PG, PGPASSFILE, KIVORA_PG_DIR
#   bash scripts/pg_cluster.sh stop "$KIVORA_PG_DIR"
#
# --no-fsync: for tests, which make and drop a database each and never crash
# the server; the benchmark runs without it, durable like a real server.
#
# KIVORA_TEST_PG is a connection URI without the password (libpq reads it
# from PGPASSFILE) for a role that may create databases; each test makes its
# own database in it.
set -euo pipefail

bindir() {
  local d
  for d in /usr/lib/postgresql/*/bin; do
    [ -x "$d/initdb" ] && { echo "$d"; return; }
  done
  command -v initdb >/dev/null && { dirname "$(command -v initdb)"; return; }
  echo "pg_cluster: PostgreSQL is not installed (bash scripts/setup.sh)" >&2
  exit 1
}

as_owner() {
  if [ "$(id -u)" = "0" ]; then runuser -u nobody -- "$@"; else "$@"; fi
}

free_port() {
  node -e 'const s=require("net").createServer().listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})'
}

start() {
  local bin dir pass port durability=""
  [ "${1:-}" = "--no-fsync" ] && durability="-c fsync=off -c synchronous_commit=off -c full_page_writes=off"
  bin="$(bindir)"
  dir="$(mktemp -d "${TMPDIR:-/tmp}/kivora-pg.XXXXXX")"
  chmod 0711 "$dir"
  mkdir "$dir/data" "$dir/run"
  pass="$(head -c 24 /dev/urandom | base64 | tr -d '/+=')"
  (umask 077 && printf '%s\n' "$pass" >"$dir/pwfile")
  if [ "$(id -u)" = "0" ]; then chown nobody "$dir/data" "$dir/run" "$dir/pwfile"; fi
  as_owner "$bin/initdb" -D "$dir/data" -U kivora --pwfile="$dir/pwfile" --auth=scram-sha-256 \
    --encoding=UTF8 --locale=C.UTF-8 >"$dir/initdb.log" 2>&1 || {
    cat "$dir/initdb.log" >&2
    exit 1
  }
  rm -f "$dir/pwfile"
  # The port is free when asked; another process may take it before the
  # server binds, so try a few.
  local tries
  for tries in 1 2 3 4 5; do
    port="$(free_port)"
    if as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/run/server.log" -w -t 60 \
      -o "-c listen_addresses=127.0.0.1 -p $port -c unix_socket_directories='' -c max_connections=200 $durability" \
      start >/dev/null 2>&1; then
      (umask 077 && printf '127.0.0.1:%s:*:kivora:%s\n' "$port" "$pass" >"$dir/pgpass")
      echo "export KIVORA_PG_DIR='$dir'"
      echo "export PGPASSFILE='$dir/pgpass'"
      echo "export KIVORA_TEST_PG='postgresql://kivora@127.0.0.1:$port/postgres'"
      return
    fi
  done
  cat "$dir/run/server.log" >&2 || true
  echo "pg_cluster: the server did not start" >&2
  exit 1
}

stop() {
  local dir="${1:-}"
  [ -n "$dir" ] && [ -d "$dir/data" ] || {
    echo "pg_cluster: stop needs the folder start printed" >&2
    exit 1
  }
  as_owner "$(bindir)/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null 2>&1 || true
  rm -rf "$dir"
}

case "${1:-}" in
  start) start "${2:-}" ;;
  stop) stop "${2:-}" ;;
  *)
    echo "usage: pg_cluster.sh start [--no-fsync] | stop DIR" >&2
    exit 64
    ;;
esac
