#!/bin/sh
# web_packages.sh [WEB_DIR]
# Installs the UI's packages (npm ci) unless WEB_DIR/node_modules already
# holds exactly what WEB_DIR/package-lock.json lists; a copy of the lock beside
# the packages remembers what was installed. Every script that needs the
# packages calls this, so one install serves them all.
set -eu
web="${1:-$(cd "$(dirname "$0")/../web" && pwd)}"
stamp="$web/node_modules/.kivora-lock"
if [ ! -f "$stamp" ] || ! cmp -s "$web/package-lock.json" "$stamp"; then
  echo "[web] installing the UI packages (npm ci)"
  (cd "$web" && npm ci --no-audit --no-fund --loglevel=error)
  cp "$web/package-lock.json" "$stamp"
fi
