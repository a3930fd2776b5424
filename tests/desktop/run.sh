#!/usr/bin/env bash
# The desktop window end to end, under Xvfb: without a display the program
# says so and points to `serve`; with one it opens the window on a fresh
# signed-in profile, the UI reports the floor drawn over the bridge, a picture
# of the window is kept in tests/artifacts/, requests the window may not make
# change nothing (and nothing leaves the window for the network), closing the
# window ends the program with status 0, and the page's own storage is still
# there at the next start. A third start exports 250 sessions: the History tab
# counts them, "Export CSV" opens the system's save dialog, Return in the
# dialog saves, and the file holds all 250 rows with the formula note defused.
# A fourth opens a session's bill in History and prints its receipt to a PDF.
# Last, the program installed with `cmake --install` into a temporary prefix
# starts its built-in service on a device that never signed in, registers a
# new hall through the sign-in screen, draws the floor, and stops the service
# when its window is closed.
#
# KIVORA_BIN and KIVORA_WINDOW_PROBE pick the binaries (default: the sanitizer
# build that scripts/test.sh makes), KIVORA_BUILD_DIR the build installed (the
# same build). Every wait has a deadline; nothing sleeps.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
export KIVORA_BIN="${KIVORA_BIN:-$root/build/asan/host/kivora-billiard}"
export KIVORA_WINDOW_PROBE="${KIVORA_WINDOW_PROBE:-$root/build/asan/host/desktop/kivora_window_probe}"
KIVORA_BUILD_DIR="${KIVORA_BUILD_DIR:-$root/build/asan}"
# The signed-in runs expect nothing at the service address: no built-in
# service for them (the installed program's run below lifts this).
export KIVORA_CLOUD_AUTOSTART=0
DEADLINE="${KIVORA_DESKTOP_DEADLINE:-120}"  # seconds for each wait

for bin in "$KIVORA_BIN" "$KIVORA_WINDOW_PROBE"; do
  if [ ! -x "$bin" ]; then
    echo "[desktop] $bin not found: build it first (cmake --build --preset asan)" >&2
    exit 1
  fi
done

if [ -z "${KIVORA_IN_XVFB:-}" ]; then
  command -v xvfb-run >/dev/null || { echo "[desktop] xvfb-run is missing (scripts/setup.sh installs xvfb)" >&2; exit 1; }
  exec xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" env KIVORA_IN_XVFB=1 bash "$0" "$@"
fi

# GTK and WebKit keep caches for the whole process life; only our own leaks matter.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export LSAN_OPTIONS="suppressions=$root/tests/desktop/lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
# No accessibility bus or portal in the test session.
export NO_AT_BRIDGE=1 GTK_USE_PORTAL=0

work="$(mktemp -d "${TMPDIR:-/tmp}/kivora-desktop-XXXXXX")"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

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

# --- no display --------------------------------------------------------------
nodisplay_status=0
env -u DISPLAY -u WAYLAND_DISPLAY XDG_CONFIG_HOME="$work/none" "$KIVORA_BIN" >"$work/nodisplay.out" 2>"$work/nodisplay.err" ||
  nodisplay_status=$?
check "without a display the program exits with status 69" test "$nodisplay_status" -eq 69
check "and says so in one line that suggests serve" \
  bash -c '[ "$(wc -l <"$1")" -eq 1 ] && grep -q "no display" "$1" && grep -q "kivora-billiard serve" "$1"' _ "$work/nodisplay.err"

# --- a signed-in device ------------------------------------------------------
config="$work/config"
mkdir -p "$config/app.kivora.billiard"
chmod 700 "$config/app.kivora.billiard"
cat >"$config/app.kivora.billiard/kivora-billiard-auth" <<'EOF'
{"state":{"refreshToken":"r","user":{"email":"op@hall.test"},"business":{"id":"biz-1","name":"Hall","currency":"KZT"},"role":"owner","permissions":[],"deviceId":"7d3f8a52-5b1e-4c1e-9f61-2f0a3c4b5d6e"},"version":0}
EOF
chmod 600 "$config/app.kivora.billiard/kivora-billiard-auth"

# A local listener that the page tries to reach; the window must block it.
mkfifo "$work/listener.port"
python3 - "$work/listener" >"$work/listener.port" <<'EOF' &
import http.server, sys
log = sys.argv[1]
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        open(log, "a").write(self.path + "\n")
        self.send_response(204)
        self.end_headers()
    def log_message(self, *a):
        pass
s = http.server.HTTPServer(("127.0.0.1", 0), H)
print(s.server_address[1], flush=True)
s.serve_forever()
EOF
pids+=($!)
exec 4<"$work/listener.port"
read -r -t "$DEADLINE" port <&4 || { echo "[desktop] the local listener did not start" >&2; exit 1; }
exec 4<&-
sed "s/__PORT__/$port/" "$root/tests/desktop/refused_probe.js" >"$work/probe.js"

# Runs the program once; leaves the probe's result in $probe and the
# program's exit status in $status. $1 names the screenshot ("" for none).
run_window() {
  local shot=$1
  rm -f "$work/out.fifo"
  mkfifo "$work/out.fifo"
  XDG_CONFIG_HOME="$config" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" \
    KIVORA_DESKTOP_PROBE="$work/probe.js" "$KIVORA_BIN" >"$work/out.fifo" 2>>"$work/err" &
  local pid=$!
  pids+=("$pid")
  exec 3<"$work/out.fifo"
  local line drawn="" end=$((SECONDS + DEADLINE))
  probe=""
  while [ -z "$probe" ] && [ $SECONDS -lt $end ] && IFS= read -r -t $((end - SECONDS)) line <&3; do
    echo "$line" >>"$work/out"
    case "$line" in
      "[desktop] floor drawn in "*) drawn=$line ;;
      "[desktop] probe: "*) probe=${line#"[desktop] probe: "} ;;
    esac
  done
  check "the floor is drawn in the window and reported over the bridge ($drawn)" test -n "$drawn"
  if [ -n "$shot" ] && [ -n "$drawn" ]; then
    mkdir -p "$root/tests/artifacts"
    local size
    size=$("$KIVORA_WINDOW_PROBE" "Kivora Billiard" shot "$root/tests/artifacts/$shot" || true)
    echo "# screenshot tests/artifacts/$shot: $size"
    check "the window is 1024 x 720 and shows a drawn page" \
      bash -c '[[ "$1" =~ ^1024x720\ colours=([0-9]+)$ ]] && [ "${BASH_REMATCH[1]}" -gt 20 ]' _ "$size"
  fi
  "$KIVORA_WINDOW_PROBE" "Kivora Billiard" close || true
  # The program ends: its output closes. Then its status.
  end=$((SECONDS + DEADLINE))
  while [ $SECONDS -lt $end ] && IFS= read -r -t $((end - SECONDS)) line <&3; do echo "$line" >>"$work/out"; done
  exec 3<&-
  if kill -0 "$pid" 2>/dev/null && ! [ $SECONDS -lt $end ]; then
    echo "[desktop] the program did not end after its window was closed" >&2
    kill -9 "$pid" || true
  fi
  status=0
  wait "$pid" || status=$?
}

# --- first start -------------------------------------------------------------
run_window desktop-floor.png
check "closing the window ends the program with status 0" test "$status" -eq 0
echo "# probe: $probe"
field() { python3 -c 'import json,sys; v=json.loads(sys.argv[1]).get(sys.argv[2]); print(json.dumps(v) if not isinstance(v,str) else v)' "$probe" "$1" 2>/dev/null; }
check "a request outside the window's commands is refused" test "$(field refused)" = "command not allowed: plugin:sql|execute"
check "a device command missing an argument fails naming the command and the argument" \
  bash -c '[[ "$1" == *billiard_toggle_light* && "$1" == *"\`on\`"* ]]' _ "$(field unbound)"
check "the core answers over the bridge with the database open" test "$(field dbReady)" = "true"
check "the window offers relay control, and the serial ports are listed" \
  test "$(field lightAvailable) $(field ports)" = "true true"
check "an outside link that would open a new window is cancelled in the page" test "$(field opener)" = "cancelled"
check "the page comes from the built-in files and stays there" test "$(field location)" = "kivora://app/"
check "a request to the network is blocked in the window" test "$(field fetched)" = "blocked"
check "and never reaches the listener" test ! -s "$work/listener"
check "the refused request changed nothing in the database" \
  test "$(sqlite3 "$config/app.kivora.billiard/kivora.db" "SELECT count(*) FROM sqlite_master WHERE name='billiard_tables'")" = "1"
check "the first start finds no mark in the page's storage" test "$(field previousMark)" = "null"

# --- second start: the page's storage survived ---------------------------------
run_window ""
check "closing the window again ends the program with status 0" test "$status" -eq 0
check "the page's storage survives a restart" test "$(field previousMark)" = "kept"

# --- third start: the export lands in a file through the save dialog --------
# 250 ended sessions, one with a note a spreadsheet would run as a formula.
python3 - "$config/app.kivora.billiard/kivora.db" <<'EOF'
import datetime, sqlite3, sys
db = sqlite3.connect(sys.argv[1])
iso = lambda d: d.strftime("%Y-%m-%dT%H:%M:%S.000Z")
first = datetime.datetime(2026, 1, 1, 10, tzinfo=datetime.timezone.utc)
db.execute("INSERT INTO billiard_tables (id, business_id, name, created_at, updated_at) "
           "VALUES ('t-export', 'biz-1', 'Pool 1', ?, ?)", (iso(first), iso(first)))
for i in range(250):
    at = first + datetime.timedelta(hours=i)
    note = '=HYPERLINK("http://x.example","pay")' if i == 7 else None
    db.execute("INSERT INTO billiard_sessions (id, business_id, table_id, started_at, ended_at, duration_minutes, "
               "rate_per_hour, amount, payment_method, note, created_at, updated_at) "
               "VALUES (?, 'biz-1', 't-export', ?, ?, 30, 0, 1500, 'cash', ?, ?, ?)",
               ("s-%04d" % i, iso(at), iso(at + datetime.timedelta(minutes=30)), note, iso(at), iso(at)))
db.commit()
EOF
mkdir -p "$work/home"
rm -f "$work/out.fifo"
mkfifo "$work/out.fifo"
HOME="$work/home" XDG_CONFIG_HOME="$config" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" \
  KIVORA_DESKTOP_PROBE="$root/tests/desktop/export_probe.js" "$KIVORA_BIN" >"$work/out.fifo" 2>>"$work/err" &
pid=$!
pids+=("$pid")
exec 3<"$work/out.fifo"
probe="" dialog="" saved="" pressed=""
end=$((SECONDS + DEADLINE))
while [ -z "$saved" ] && [ $SECONDS -lt $end ]; do
  # Until the dialog is up and answered, the output's read timeout sets the pace.
  if IFS= read -r -t 1 line <&3; then
    echo "$line" >>"$work/out"
    case "$line" in
      "[desktop] probe: "*) probe=${line#"[desktop] probe: "} ;;
      "[desktop] save dialog: "*) dialog=${line#"[desktop] save dialog: "} ;;
      "[desktop] saved "*) saved=$line ;;
    esac
  elif [ $? -le 128 ]; then
    break  # the program's output ended
  fi
  if [ -n "$dialog" ] && [ -z "$pressed" ] && "$KIVORA_WINDOW_PROBE" "$dialog" key Return 2>/dev/null; then
    pressed=yes
  fi
done
echo "# export probe: $probe"
check "the History tab counts every session and shows the first page" \
  bash -c '[[ "$1" == *"\"rows\":100"* && "$1" == *"250"* && "$1" == *"\"clicked\":true"* ]]' _ "$probe"
check "Export CSV opens the system's save dialog ($dialog)" test -n "$dialog"
check "the dialog's Save writes the file ($saved)" test -n "$saved"
"$KIVORA_WINDOW_PROBE" "Kivora Billiard" close || true
end=$((SECONDS + DEADLINE))
while [ $SECONDS -lt $end ] && IFS= read -r -t $((end - SECONDS)) line <&3; do echo "$line" >>"$work/out"; done
exec 3<&-
status=0
wait "$pid" || status=$?
check "closing the window after the export ends the program with status 0" test "$status" -eq 0
exported=$(find "$work/home" -maxdepth 1 -name 'billiard-history-*.csv' | head -n 1)
check "the file is in the dialog's folder under the export's name" test -n "$exported"
check "it holds the header and all 250 sessions, the formula defused" python3 - "${exported:-/nonexistent}" <<'EOF'
import csv, sys
raw = open(sys.argv[1], encoding="utf-8").read()
assert raw.startswith("\ufeff"), "no byte order mark"
header = raw[1:].split("\n", 1)[0]
sep = ";" if header.count(";") >= 5 else ","
rows = list(csv.reader(raw[1:].split("\n"), delimiter=sep))
assert len(rows) == 251, len(rows)
assert all(len(r) == 6 for r in rows), [r for r in rows if len(r) != 6][:2]
notes = [r[5] for r in rows[1:] if r[5]]
assert notes == ["'=HYPERLINK(\"http://x.example\",\"pay\")"], notes
EOF

# --- fourth start: "Print" in an open bill prints its receipt -----------------
# The window prints what window.print() asks for; here GTK's file printer
# writes it to a PDF instead of the system's dialog asking where.
rm -f "$work/out.fifo" "$work/receipt.pdf"
mkfifo "$work/out.fifo"
HOME="$work/home" XDG_CONFIG_HOME="$config" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" \
  KIVORA_DESKTOP_PRINT_TO="$work/receipt.pdf" KIVORA_DESKTOP_PROBE="$root/tests/desktop/print_probe.js" \
  "$KIVORA_BIN" >"$work/out.fifo" 2>>"$work/err" &
pid=$!
pids+=("$pid")
exec 3<"$work/out.fifo"
probe="" printed=""
end=$((SECONDS + DEADLINE))
while { [ -z "$printed" ] || [ -z "$probe" ]; } && [ $SECONDS -lt $end ] &&
  IFS= read -r -t $((end - SECONDS)) line <&3; do
  echo "$line" >>"$work/out"
  case "$line" in
    "[desktop] probe: "*) probe=${line#"[desktop] probe: "} ;;
    "[desktop] printed"*) printed=$line ;;
  esac
done
echo "# print probe: $probe"
check "History opens a session's bill with its receipt" \
  bash -c '[[ "$1" == *"\"clicked\":true"* && "$1" == *"Pool 1"* ]]' _ "$probe"
check "its Print prints through the window ($printed)" test -n "$printed"
check "the receipt is written as a PDF" bash -c '[ -s "$1" ] && head -c 5 "$1" | grep -q "%PDF-"' _ "$work/receipt.pdf"
"$KIVORA_WINDOW_PROBE" "Kivora Billiard" close || true
end=$((SECONDS + DEADLINE))
while [ $SECONDS -lt $end ] && IFS= read -r -t $((end - SECONDS)) line <&3; do echo "$line" >>"$work/out"; done
exec 3<&-
status=0
wait "$pid" || status=$?
check "closing the window after printing ends the program with status 0" test "$status" -eq 0

# --- the installed program: a new hall on a PC without a server ---------------
# A device that never signed in, its service address on this machine at a
# free port where nothing listens, set with `config server` as a technician
# would (the built-in address's port 8787 may be taken on a test machine; the
# program treats every plain http:// address of this machine alike).
prefix="$work/prefix"
installed=0
cmake --install "$KIVORA_BUILD_DIR" --prefix "$prefix" >"$work/install.log" 2>&1 || installed=$?
check "cmake --install lays out the program with kivora-cloud beside it" \
  test "$installed" -eq 0 -a -x "$prefix/bin/kivora-billiard" -a -x "$prefix/bin/kivora-cloud"
iconfig="$work/installed-config"
idata="$work/installed-data"
cloud_dir="$idata/app.kivora.billiard/cloud"
cloud_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
XDG_CONFIG_HOME="$iconfig" "$prefix/bin/kivora-billiard" config server "http://127.0.0.1:$cloud_port/api/v1" \
  2>>"$work/err"
check "nothing listens at the service address before the start" bash -c '! (exec 5<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null' \
  _ "$cloud_port"
rm -f "$work/out.fifo"
mkfifo "$work/out.fifo"
env -u KIVORA_CLOUD_AUTOSTART HOME="$work/home" XDG_CONFIG_HOME="$iconfig" XDG_DATA_HOME="$idata" \
  XDG_CACHE_HOME="$work/installed-cache" KIVORA_DESKTOP_START_PROBE="$root/tests/desktop/register_probe.js" \
  "$prefix/bin/kivora-billiard" >"$work/out.fifo" 2>>"$work/err" &
pid=$!
pids+=("$pid")
exec 3<"$work/out.fifo"
probe="" drawn=""
end=$((SECONDS + DEADLINE))
while { [ -z "$drawn" ] || [ -z "$probe" ]; } && [ $SECONDS -lt $end ] &&
  IFS= read -r -t $((end - SECONDS)) line <&3; do
  echo "$line" >>"$work/out"
  case "$line" in
    "[desktop] probe: "*) probe=${line#"[desktop] probe: "} ;;
    "[desktop] floor drawn in "*) drawn=$line ;;
  esac
done
echo "# register probe: $probe"
check "the sign-in screen of the installed program registers a new hall" test "$(field registered)" = "true"
check "and its floor is drawn ($drawn)" test -n "$drawn"
cloud_pid=$(cat "$cloud_dir/kivora-cloud.pid" 2>/dev/null || true)
check "the installed kivora-cloud serves it, its data and log in the user's data folder" \
  bash -c '[ -n "$1" ] && [ "$(readlink "/proc/$1/exe")" = "$2" ] && [ -s "$3/kivora-cloud.log" ]' \
  _ "$cloud_pid" "$prefix/bin/kivora-cloud" "$cloud_dir"
check "the new hall's owner signs in at that service" python3 - "$cloud_port" <<'EOF'
import json, sys, urllib.request
req = urllib.request.Request(f"http://127.0.0.1:{sys.argv[1]}/api/v1/auth/login", method="POST",
    data=json.dumps({"email": "owner@one-pc.test", "password": "long enough secret"}).encode(),
    headers={"Content-Type": "application/json"})
with urllib.request.urlopen(req, timeout=10) as answer:
    body = json.load(answer)
assert body["business"]["name"] == "One PC Hall", body
EOF
"$KIVORA_WINDOW_PROBE" "Kivora Billiard" close || true
end=$((SECONDS + DEADLINE))
while [ $SECONDS -lt $end ] && IFS= read -r -t $((end - SECONDS)) line <&3; do echo "$line" >>"$work/out"; done
exec 3<&-
status=0
wait "$pid" || status=$?
check "closing the installed program's window ends it with status 0" test "$status" -eq 0
check "and stops the service it started" \
  bash -c '[ -n "$1" ] && ! kill -0 "$1" 2>/dev/null && [ ! -e "$2/kivora-cloud.pid" ]' _ "$cloud_pid" "$cloud_dir"
check "nothing listens at the service address any more" bash -c '! (exec 5<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null' \
  _ "$cloud_port"

if [ "$failed" -gt 0 ]; then
  echo "--- program output ---"
  cat "$work/out" 2>/dev/null || true
  # Without a service the renewal is retried every few seconds; its lines
  # would push everything else out of view.
  echo "--- program errors (last 60 lines, renewal retries left out) ---"
  grep -v "token renewal failed" "$work/err" 2>/dev/null | tail -n 60 || true
fi
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
