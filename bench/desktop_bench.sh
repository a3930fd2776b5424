#!/usr/bin/env bash
# Start time and memory of the desktop window against `serve` + headless
# Chromium (see bench/desktop_bench.mjs). Builds the release program unless
# KIVORA_BIN names one; uses the current X display, or Xvfb when there is none.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
if [ -z "${KIVORA_BIN:-}" ]; then
  export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/kivora-ccache}"
  cmake --preset release >/dev/null
  cmake --build --preset release --target kivora-billiard
  export KIVORA_BIN="$root/build/release/host/kivora-billiard"
fi
sh scripts/web_packages.sh
export NO_AT_BRIDGE=1 GTK_USE_PORTAL=0
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" node bench/desktop_bench.mjs
fi
exec node bench/desktop_bench.mjs
