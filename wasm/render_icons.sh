#!/bin/sh
# Renders the browser build's PNG icons from web/public/favicon.svg with
# Debian's rsvg-convert (librsvg2-bin, installed by scripts/setup.sh). The PNGs
# are kept in the repository; run this after changing the artwork.
set -eu
public="$(cd "$(dirname "$0")/../web/public" && pwd)"
for size in 192 512; do
  rsvg-convert -w "$size" -h "$size" "$public/favicon.svg" -o "$public/icon-$size.png"
done
rsvg-convert -w 64 -h 64 "$public/favicon.svg" -o "$public/favicon.png"
