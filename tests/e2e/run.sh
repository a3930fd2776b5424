#!/usr/bin/env bash
# End-to-end tests of the UI in Debian's Chromium against `kivora-billiard serve`.
# KIVORA_BIN picks the binary (default: the sanitizer build that scripts/test.sh makes).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
export KIVORA_BIN="${KIVORA_BIN:-$root/build/asan/host/kivora-billiard}"
export KIVORA_CHROMIUM="${KIVORA_CHROMIUM:-/usr/bin/chromium}"

if [ ! -x "$KIVORA_BIN" ]; then
  echo "[e2e] $KIVORA_BIN not found: build it first (cmake --build --preset asan)" >&2
  exit 1
fi
if [ ! -x "$KIVORA_CHROMIUM" ]; then
  echo "[e2e] $KIVORA_CHROMIUM not found: scripts/setup.sh installs Debian's chromium" >&2
  exit 1
fi
sh "$root/scripts/web_packages.sh"
mkdir -p "$root/tests/artifacts"
# The sanitizer build reports leaks at exit; the tests stop serve with SIGTERM.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
cd "$root"
exec node --test --test-concurrency=1 tests/e2e/
