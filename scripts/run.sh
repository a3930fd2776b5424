#!/usr/bin/env bash
# Builds the program and starts it: the hall's window on the local database.
# Where no display can be reached, the program says so and this script starts
# `serve` instead, which prints the address to open in a browser on this
# machine. With arguments, runs `kivora-billiard ARGS` (for example
# `db migrate`, `serve --port 8420`, `ports`). Before the window or serve it
# starts the cloud service in the background when none answers (see below).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/kivora-ccache}"
# Paths below the checkout are hashed relative to it, so clones share hits.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}" CCACHE_NOHASHDIR=1
cmake --preset release >/dev/null
cmake --build --preset release
bin=./build/release/host/kivora-billiard

# The cloud service: when nothing answers at the application's service address
# (the "kivora-billiard-server" key when set, else http://127.0.0.1:8787/api/v1)
# and that address is on this machine, start kivora-cloud there in the
# background, so a new hall can register and work at once.
start_cloud() {
  local key="${XDG_CONFIG_HOME:-$HOME/.config}/app.kivora.billiard/kivora-billiard-server"
  local base="http://127.0.0.1:8787/api/v1"
  if [ -s "$key" ]; then base="$(head -n 1 "$key")"; fi
  local hostport="${base#http://}"
  [ "$hostport" != "$base" ] || return 0   # https or another scheme: a service elsewhere
  hostport="${hostport%%/*}"
  local host="${hostport%:*}" port="${hostport##*:}"
  [ "$host" != "$hostport" ] || port=80
  case "$host" in
    127.0.0.1|localhost) ;;
    *) return 0 ;;                          # not this machine's to start
  esac
  answers() { (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; }
  answers && return 0
  local data="${XDG_DATA_HOME:-$HOME/.local/share}/kivora-cloud"
  mkdir -p -m 700 "$data"
  echo "[run] starting kivora-cloud on 127.0.0.1:$port (data and log in $data)" >&2
  nohup ./build/release/server/kivora-cloud --listen "127.0.0.1:$port" --data "$data" \
    >>"$data/kivora-cloud.log" 2>&1 </dev/null &
  for _ in $(seq 50); do
    answers && return 0
    sleep 0.2
  done
  echo "[run] kivora-cloud did not answer; see $data/kivora-cloud.log" >&2
}
if [ $# -eq 0 ] || [ "$1" = "serve" ]; then
  start_cloud
fi
if [ $# -gt 0 ]; then
  exec "$bin" "$@"
fi
status=0
"$bin" || status=$?
if [ "$status" -eq 69 ]; then  # no display
  echo "[run] starting serve instead; open the address it prints in a browser" >&2
  exec "$bin" serve
fi
exit "$status"
