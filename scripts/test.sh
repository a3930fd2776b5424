#!/usr/bin/env bash
# Runs every test: installs what is missing, builds the sanitizer build
# (ASan + UBSan) and runs the C++ tests, builds the core for WebAssembly and
# runs its portable tests under Node, then the UI's tests, the end-to-end
# suites when they exist, and the Debian packages.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/kivora-ccache}"
# Paths below the checkout are hashed relative to it, so clones share hits.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}" CCACHE_NOHASHDIR=1
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

echo "== layers: no include points up =="
python3 scripts/check_layers.py

echo "== native build (asan) =="
cmake --preset asan >/dev/null
cmake --build --preset asan
echo "== native tests =="
# kivora-cloud's tests run on PostgreSQL too: a throw-away server for the run.
pg_env="$(bash scripts/pg_cluster.sh start --no-fsync)"
eval "$pg_env"
trap 'bash scripts/pg_cluster.sh stop "$KIVORA_PG_DIR"' EXIT
ctest --preset asan

echo "== fuzz targets, 30 s each =="
# A fixed seed: the same mutations every run, so a red run means a change, not luck.
FUZZ_SEED=1 bash scripts/fuzz.sh 30

echo "== kivora-cloud with the Node socket.io-client =="
bash tests/cloud/run.sh

echo "== WebAssembly build of the core =="
bash scripts/wasm.sh test

echo "== browser build (the core in a worker, under /billiard/) =="
bash scripts/wasm.sh web

if [ -f web/package.json ]; then
  echo "== UI tests =="
  (cd web && npm test --silent)
fi

if [ -f tests/e2e/run.sh ]; then
  echo "== end-to-end tests =="
  bash tests/e2e/run.sh
fi
echo "== Debian packages (release build, cpack, lintian) =="
bash packaging/check.sh

if [ -f tests/desktop/run.sh ]; then
  echo "== desktop window smoke test =="
  bash tests/desktop/run.sh
fi
echo "all tests passed"
