#!/usr/bin/env bash
# Builds the Debian packages from the release build (ccache makes a repeated
# build cheap) and checks them: what each holds (`dpkg-deb -c`), what it
# depends on and runs at installation (`dpkg-deb -f`/`-I`), lintian without
# errors (its warnings listed), and the programs of the unpacked packages
# (`dpkg-deb -x` into a temporary root) answering --version.
# KIVORA_PACKAGE_KEEP=DIR keeps the packages in DIR.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset release >/dev/null
cmake --build --preset release
out="$(mktemp -d "${TMPDIR:-/tmp}/kivora-packages-XXXXXX")"
trap 'rm -rf "$out"' EXIT
(cd build/release && cpack -G DEB -B "$out" >"$out/cpack.log") || { cat "$out/cpack.log" >&2; exit 1; }

version="$(sed -n 's/^project(kivora_billiard VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
arch="$(dpkg --print-architecture)"
billiard="$out/kivora-billiard_${version}_${arch}.deb"
cloud="$out/kivora-cloud_${version}_${arch}.deb"

passed=0
failed=0
check() {  # check NAME CONDITION...
  local name=$1
  shift
  if "$@"; then
    echo "ok - $name"
    passed=$((passed + 1))
  else
    echo "not ok - $name"
    failed=$((failed + 1))
  fi
}
holds() {  # holds PACKAGE PATH...: every path is in the package
  local list path
  list="$(dpkg-deb -c "$1" | awk '{print $6}')"
  shift
  for path in "$@"; do
    grep -qx "\./${path#/}" <<<"$list" || { echo "# missing: $path" >&2; return 1; }
  done
}

check "cpack made kivora-billiard and kivora-cloud" test -f "$billiard" -a -f "$cloud"
check "kivora-billiard holds the program, its launcher, icon and manual page" holds "$billiard" \
  /usr/bin/kivora-billiard /usr/share/applications/kivora-billiard.desktop \
  /usr/share/icons/hicolor/scalable/apps/kivora-billiard.svg /usr/share/man/man1/kivora-billiard.1.gz \
  /usr/share/doc/kivora-billiard/copyright /usr/share/doc/kivora-billiard/changelog.gz
check "kivora-cloud holds the service, its unit and manual page" holds "$cloud" \
  /usr/bin/kivora-cloud /lib/systemd/system/kivora-cloud.service /usr/share/man/man1/kivora-cloud.1.gz \
  /usr/share/doc/kivora-cloud/copyright /usr/share/doc/kivora-cloud/changelog.gz
check "kivora-billiard depends on the libraries it links (libc6, GTK, WebKitGTK, libqrencode) and on kivora-cloud" \
  bash -c 'd="$(dpkg-deb -f "$1" Depends)"; echo "# Depends: $d";
    [[ "$d" == *libc6* && "$d" == *libgtk-3-0* && "$d" == *libwebkit2gtk-4.1* && "$d" == *libqrencode4* &&
       "$d" == *"kivora-cloud (= $2)"* ]]' \
  _ "$billiard" "$version"
check "kivora-cloud depends on its libraries and on adduser" \
  bash -c 'd="$(dpkg-deb -f "$1" Depends)"; [[ "$d" == *libsodium* && "$d" == *libpq5* && "$d" == *adduser* ]]' _ "$cloud"
check "kivora-cloud's scripts create the user and data folder, enable and stop the unit" \
  bash -c 'mkdir -p "$2/control" && dpkg-deb -e "$1" "$2/control" &&
    grep -q "adduser --system" "$2/control/postinst" && grep -q "/var/lib/kivora-cloud" "$2/control/postinst" &&
    grep -q "deb-systemd-helper enable" "$2/control/postinst" && grep -q "deb-systemd-invoke stop" "$2/control/prerm" &&
    grep -q "deb-systemd-helper purge" "$2/control/postrm"' _ "$cloud" "$out"

# lintian: errors fail, warnings are listed.
lintian_status=0
lintian --fail-on error --tag-display-limit 0 "$billiard" "$cloud" >"$out/lintian.txt" 2>&1 || lintian_status=$?
sed 's/^/# lintian: /' "$out/lintian.txt"
check "lintian finds no error" test "$lintian_status" -eq 0

root="$out/root"
dpkg-deb -x "$billiard" "$root"
dpkg-deb -x "$cloud" "$root"
check "the unpacked kivora-billiard answers --version" \
  test "$("$root/usr/bin/kivora-billiard" --version)" = "kivora-billiard $version"
check "the unpacked kivora-cloud answers --version" test "$("$root/usr/bin/kivora-cloud" --version)" = "kivora-cloud $version"
check "the unit starts the packaged service on its data folder" \
  grep -qx "ExecStart=/usr/bin/kivora-cloud --listen 127.0.0.1:8787 --data /var/lib/kivora-cloud" \
  "$root/lib/systemd/system/kivora-cloud.service"
check "the manual pages read without warnings" \
  bash -c 'for p in "$@"; do [ -z "$(LC_ALL=C.UTF-8 MANROFFSEQ= man --warnings -l "$p" 2>&1 >/dev/null)" ] || exit 1; done' \
  _ "$root/usr/share/man/man1/kivora-billiard.1.gz" "$root/usr/share/man/man1/kivora-cloud.1.gz"

if [ -n "${KIVORA_PACKAGE_KEEP:-}" ]; then
  mkdir -p "$KIVORA_PACKAGE_KEEP"
  cp "$billiard" "$cloud" "$KIVORA_PACKAGE_KEEP/"
fi
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
