#!/bin/sh
# build_web.sh WEB_DIR OUT_DIR FALLBACK_DIR
# Builds the UI (npm run build in WEB_DIR, which writes WEB_DIR/dist) and
# copies the result to OUT_DIR for embedding. Several build trees may share
# one source tree, so the build and the copy run under a lock on WEB_DIR.
# Without WEB_DIR/package.json there is no UI to build yet: OUT_DIR gets the
# minimal page from FALLBACK_DIR instead. With KIVORA_UI_BUILD=0 npm is not
# run: the UI already built in WEB_DIR/dist (or the minimal page) is used.
set -eu
web=$1
out=$2
fallback=$3

if [ ! -f "$web/package.json" ]; then
  echo "[assets] $web/package.json not found: embedding a minimal page in place of the UI" >&2
  rm -rf "$out"
  mkdir -p "$out"
  cp -R "$fallback"/. "$out"/
  exit 0
fi

if [ "${KIVORA_UI_BUILD:-1}" = "0" ]; then
  src="$fallback"
  [ -f "$web/dist/index.html" ] && src="$web/dist"
  echo "[assets] KIVORA_UI_BUILD is off: embedding $src without building the UI" >&2
  rm -rf "$out"
  mkdir -p "$out"
  flock "$web" cp -R "$src"/. "$out"/
  exit 0
fi

command -v npm >/dev/null 2>&1 || { echo "[assets] npm is needed to build the UI (scripts/setup.sh installs it)" >&2; exit 1; }

# The host build serves the UI at the root, whatever the caller's environment says.
unset KIVORA_BASE KIVORA_SERVE
export WEB="$web" OUT="$out" PACKAGES="$(cd "$(dirname "$0")/../.." && pwd)/scripts/web_packages.sh"
exec flock "$web" sh -eu -c '
  sh "$PACKAGES" "$WEB"
  cd "$WEB"
  echo "[assets] building the UI (npm run build)"
  npm run build --silent
  rm -rf "$OUT"
  mkdir -p "$OUT"
  cp -R dist/. "$OUT"/
'
