#!/usr/bin/env bash
# Builds the program and starts it. For now it prepares the local database and
# says what it did.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/kivora-ccache}"
cmake --preset release >/dev/null
cmake --build --preset release
if [ $# -eq 0 ]; then
  set -- db migrate
fi
exec ./build/release/host/kivora-billiard "$@"
