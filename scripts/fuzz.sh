#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, ASan + UBSan) and runs each for
# as long as asked:
#   bash scripts/fuzz.sh                 every target for 30 s, one after another
#   bash scripts/fuzz.sh 3600            every target for an hour
#   bash scripts/fuzz.sh 600 bridge_fuzz engine_io_fuzz
#   FUZZ_JOBS=3 bash scripts/fuzz.sh 3600   three targets at a time
#   FUZZ_SEED=1 bash scripts/fuzz.sh 30     the same mutations every run (the test
#                                           command uses this, so its result does
#                                           not depend on luck; long runs leave it out)
# Seeds come from tests/fuzz/corpus/<target>/ (never written); inputs found on
# the way are kept in build/fuzz/corpus/<target>/. A crash stops with the
# failing input in build/fuzz/artifacts/<target>/: fix the fault, then copy
# the input into the seed corpus so it stays covered.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-30}"
shift || true
case "$seconds" in
  '' | *[!0-9]*) echo "usage: bash scripts/fuzz.sh [SECONDS] [TARGET...]" >&2; exit 2 ;;
esac

export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/kivora-ccache}"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}" CCACHE_NOHASHDIR=1
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target fuzz_targets

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for dir in tests/fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
out=build/fuzz
log_dir="$out/logs"
mkdir -p "$log_dir"

run_one() {
  local target="$1" bin="$out/tests/fuzz/$1"
  [ -x "$bin" ] || { echo "[fuzz] no such target: $target" >&2; return 2; }
  mkdir -p "$out/corpus/$target" "$out/artifacts/$target"
  local args=(-max_total_time="$seconds" -timeout=60 -rss_limit_mb=2048 -print_final_stats=1
              -artifact_prefix="$out/artifacts/$target/")
  [ -f "tests/fuzz/$target.dict" ] && args+=(-dict="tests/fuzz/$target.dict")
  [ -n "${FUZZ_SEED:-}" ] && args+=(-seed="$FUZZ_SEED")
  local start=$SECONDS
  if "$bin" "${args[@]}" "$out/corpus/$target" "tests/fuzz/corpus/$target" >"$log_dir/$target.log" 2>&1; then
    echo "[fuzz] $target: $((SECONDS - start)) s without a crash ($(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$log_dir/$target.log" | grep -o '[0-9]*$') inputs)"
  else
    echo "[fuzz] $target FAILED after $((SECONDS - start)) s; input in $out/artifacts/$target/, log:" >&2
    tail -n 40 "$log_dir/$target.log" >&2
    return 1
  fi
}

jobs_max="${FUZZ_JOBS:-1}"
status_dir="$(mktemp -d)"
trap 'rm -rf "$status_dir"' EXIT
for target in "${targets[@]}"; do
  if [ "$jobs_max" -le 1 ]; then
    run_one "$target" || touch "$status_dir/$target.failed"
  else
    (run_one "$target" || touch "$status_dir/$target.failed") &
    while [ "$(jobs -rp | wc -l)" -ge "$jobs_max" ]; do sleep 1; done
  fi
done
wait
if compgen -G "$status_dir/*.failed" >/dev/null; then exit 1; fi
