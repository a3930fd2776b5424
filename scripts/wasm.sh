#!/usr/bin/env bash
# Builds the portable core with Debian's Emscripten, with the browser build's
# worker core (build/wasm/wasm). "test" also runs the portable tests under
# Node and the worker core's own tests; "web" then builds the browser build
# (web/dist-browser, base path /billiard/) and prints its sizes.
set -euo pipefail
cd "$(dirname "$0")/.."
export NODE_PATH="${NODE_PATH:-/usr/share/nodejs}"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/kivora-ccache}"
# Paths below the checkout are hashed relative to it, so clones share hits.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}" CCACHE_NOHASHDIR=1
cmake --preset wasm >/dev/null
case "${1:-}" in
  test)
    cmake --build --preset wasm
    ctest --preset wasm
    sh scripts/web_packages.sh
    node --test wasm/
    ;;
  web)
    cmake --build --preset wasm --target kivora_worker_core
    sh scripts/web_packages.sh
    # The page, the worker and both WebAssembly modules under /billiard/.
    (cd web && npx tsc --noEmit -p tsconfig.app.json && npx vite build --mode browser --logLevel warn)
    ;;
  *)
    cmake --build --preset wasm
    ;;
esac
