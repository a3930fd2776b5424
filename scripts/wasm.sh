#!/usr/bin/env bash
# Builds the portable core with Debian's Emscripten; "test" also runs its
# portable tests under Node.
set -euo pipefail
cd "$(dirname "$0")/.."
export NODE_PATH="${NODE_PATH:-/usr/share/nodejs}"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/kivora-ccache}"
cmake --preset wasm >/dev/null
cmake --build --preset wasm
if [ "${1:-}" = "test" ]; then
  ctest --preset wasm
fi
