#!/usr/bin/env bash
# Builds the program and starts it: the hall's window on the local database.
# Where no display can be reached, the program says so and this script starts
# `serve` instead, which prints the address to open in a browser on this
# machine. With arguments, runs `kivora-billiard ARGS` (for example
# `db migrate`, `serve --port 8420`, `ports`). The window and serve start the
# built-in cloud service themselves when their service address is on this
# machine and nothing answers there (docs/serve.md, "The built-in service").
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/kivora-ccache}"
# Paths below the checkout are hashed relative to it, so clones share hits.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}" CCACHE_NOHASHDIR=1
cmake --preset release >/dev/null
# The program and the service it starts (build/release/server/kivora-cloud).
cmake --build --preset release
bin=./build/release/host/kivora-billiard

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
