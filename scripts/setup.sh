#!/usr/bin/env bash
# Installs everything the build and the tests need, from Debian's packages and
# the npm registry. Safe to run again: it only installs what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

DEBS=(
  build-essential cmake ninja-build ccache pkg-config git
  libsqlite3-dev sqlite3 nlohmann-json3-dev libboost-dev libpq-dev postgresql
  libcurl4-openssl-dev libssl-dev libserialport-dev libbrotli-dev libsodium-dev libqrencode-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  emscripten node-acorn
  libmodbus-dev mosquitto mosquitto-clients socat openssl
  chromium nodejs npm
  librsvg2-bin
  clang libclang-rt-14-dev desktop-file-utils
  valgrind
  dpkg-dev fakeroot lintian man-db
)
if [ "${KIVORA_SETUP_DESKTOP:-1}" = "1" ]; then
  DEBS+=(libgtk-3-dev libwebkit2gtk-4.1-dev xvfb xauth)
fi

missing=()
for p in "${DEBS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# node and npm may come from outside Debian on some images; skip them when present.
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for p in "${missing[@]}"; do [[ "$p" == nodejs || "$p" == npm ]] || filtered+=("$p"); done
  missing=("${filtered[@]+"${filtered[@]}"}")
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "[setup] installing: ${missing[*]}"
  SUDO=""; [ "$(id -u)" = "0" ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

sh scripts/web_packages.sh
sh scripts/node_peers.sh
echo "[setup] ready"
