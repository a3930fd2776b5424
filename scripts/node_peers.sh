#!/bin/sh
# node_peers.sh [PEERS_DIR]
# Installs the Node peers of the native tests (the stock Socket.IO server and
# client, npm ci) unless PEERS_DIR/node_modules already holds exactly what
# PEERS_DIR/package-lock.json lists; a copy of the lock beside the packages
# remembers what was installed.
set -eu
peers="${1:-$(cd "$(dirname "$0")/../tests/peers/node" && pwd)}"
stamp="$peers/node_modules/.kivora-lock"
if [ ! -f "$stamp" ] || ! cmp -s "$peers/package-lock.json" "$stamp"; then
  echo "[peers] installing the Node test peers (npm ci)"
  (cd "$peers" && npm ci --no-audit --no-fund --loglevel=error)
  cp "$peers/package-lock.json" "$stamp"
fi
