#!/usr/bin/env bash
# Builds the portable core with Debian's Emscripten; "test" also runs its
# portable tests under Node.
set -euo pipefail
cd "$(dirname "$0")/.."
export NODE_PATH="${NODE_PATH:-/usr/share/nodejs}"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/kivora-ccache}"
# Paths below the checkout are hashed relative to it, so clones share hits.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}" CCACHE_NOHASHDIR=1
cmake --preset wasm >/dev/null
cmake --build --preset wasm
if [ "${1:-}" = "test" ]; then
  ctest --preset wasm
fi
