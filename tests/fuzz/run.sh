#!/usr/bin/env bash
# Builds the fuzz targets and runs each for a while on a copy of its seed
# corpus; fails when any target finds a crash, a leak, a timeout, an
# allocation over the cap or a broken property.
#
# Environment:
#   FUZZ_SECONDS   seconds per target (default 20)
#   FUZZ_JOBS      targets run at once (default: half the CPUs, but every CPU
#                  of a machine with two or fewer: nothing else runs then)
#   FUZZ_TARGETS   space-separated subset (default: every target)
#   FUZZ_BUILD     build directory (default: build/fuzz)
#   FUZZ_KEEP      directory to keep each run's corpus, logs and crash inputs
#                  (default: a temporary directory, removed at the end)
#   CXX, CC        compilers (default g++-12, gcc-12)
# The repository's corpus is only read.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${FUZZ_BUILD:-$root/build/fuzz}
seconds=${FUZZ_SECONDS:-20}
cpus=$(nproc)
if ((cpus <= 2)); then
  jobs=${FUZZ_JOBS:-$cpus}
else
  jobs=${FUZZ_JOBS:-$((cpus / 2))}
fi

started=$(date +%s)
# Quiet when it works; the whole output when configuring or building fails.
build_log=$(mktemp)
if ! { CXX=${CXX:-g++-12} CC=${CC:-gcc-12} cmake -S "$root/tests/fuzz" -B "$build" -G Ninja &&
  ninja -C "$build"; } >"$build_log" 2>&1; then
  cat "$build_log"
  rm -f "$build_log"
  echo "fuzz build failed"
  exit 1
fi
rm -f "$build_log"
built=$(date +%s)
echo "build: $((built - started)) s"

targets=${FUZZ_TARGETS:-$(cat "$build/fuzz_targets.txt")}
if [[ -n ${FUZZ_KEEP:-} ]]; then
  work=$FUZZ_KEEP
  mkdir -p "$work"
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export FUZZ_METADATA_MODEL=${FUZZ_METADATA_MODEL:-$root/tests/unit/tunnelproto/metadata_model.py}

# One target: corpus copy, run, figures into $work/<target>.result.
runTarget() {
  local t=$1 dir="$work/$1"
  rm -rf "$dir"
  mkdir -p "$dir/corpus" "$dir/artifacts"
  if [[ -d $root/fuzz/corpus/$t ]]; then cp -r "$root/fuzz/corpus/$t/." "$dir/corpus/"; fi
  local rc=0
  /usr/bin/time -f '%U %S' -o "$dir/cpu" \
    "$build/$t" "$dir/corpus" -max_total_time="$seconds" -malloc_limit_mb=64 -rss_limit_mb=512 \
    -timeout=2 -max_len=65536 -print_final_stats=1 -artifact_prefix="$dir/artifacts/" \
    >"$dir/log" 2>&1 || rc=$?
  local runs execs cov crashes cpu
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -1)
  execs=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$dir/log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$dir/log" | tail -1 | cut -d' ' -f2)
  crashes=$(find "$dir/artifacts" -type f | wc -l)
  cpu=$(awk '{printf "%.1f", $1 + $2}' "$dir/cpu" 2>/dev/null || echo "?")
  if [[ $rc -ne 0 && $crashes -eq 0 ]]; then crashes=1; fi
  printf '%s %s %s %s %s %s\n' "$t" "${runs:-?}" "${execs:-?}" "$cpu" "${cov:-?}" "$crashes" >"$dir.result"
}

running=0
for t in $targets; do
  runTarget "$t" &
  running=$((running + 1))
  if (( running >= jobs )); then
    wait -n || true
    running=$((running - 1))
  fi
done
wait || true

failed=0
printf '%-38s %10s %8s %8s %7s %8s\n' target runs exec/s cpu-s cov crashes
for t in $targets; do
  read -r name runs execs cpu cov crashes <"$work/$t.result"
  printf '%-38s %10s %8s %8s %7s %8s\n' "$name" "$runs" "$execs" "$cpu" "$cov" "$crashes"
  if [[ $crashes != 0 ]]; then failed=1; fi
done
echo "total: $(( $(date +%s) - started )) s (${seconds} s per target, ${jobs} at once)"

if (( failed )); then
  for t in $targets; do
    read -r _ _ _ _ _ crashes <"$work/$t.result"
    [[ $crashes == 0 ]] && continue
    echo "=== $t"
    grep -E 'ERROR|SUMMARY|property|disagree|decoder|model:|^    #[0-9]' "$work/$t/log" | head -40 || true
    for f in "$work/$t/artifacts"/*; do
      [[ -f $f ]] || continue
      echo "input $f:"
      od -An -tx1 -v "$f" | head -20
    done
  done
  exit 1
fi
