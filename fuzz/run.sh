#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan+UBSan) and runs each for a
# bounded time; exits non-zero when any target finds a crash, a leak, a
# sanitizer report, a broken invariant or an input that hangs.
#
#   fuzz/run.sh [SECONDS_PER_TARGET] [TARGET...]
#
# SECONDS_PER_TARGET defaults to 20 (what `make check` uses); `fuzz/run.sh 600`
# runs each target for ten minutes; 0 only replays the seeds and the inputs
# kept from earlier runs. The inputs found are kept in
# $BUILD/fuzz-corpus/<target> and reused by the next run; the seeds in
# fuzz/corpus/<target> are only read. A crashing input is written to
# $BUILD/fuzz-artifacts/<target>/ and the command to replay it is printed.
# Environment: KEST_FUZZ_BUILD (build dir, default build-fuzz), JOBS.
set -euo pipefail

seconds=${1:-20}
[[ $# -gt 0 ]] && shift
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${KEST_FUZZ_BUILD:-$root/build-fuzz}
jobs=${JOBS:-2}

if [[ ! -f $build/CMakeCache.txt ]]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
    -DKEST_BUILD_FUZZ=ON -DKEST_BUILD_TESTS=OFF >/dev/null
fi
mkdir -p "$build/fuzz-logs"
if ! cmake --build "$build" --target kest_fuzz -j"$jobs" >"$build/fuzz-logs/build.log" 2>&1; then
  cat "$build/fuzz-logs/build.log"
  echo "fuzz: build failed"
  exit 1
fi

if [[ $# -gt 0 ]]; then
  targets=("$@")
else
  targets=()
  for dir in "$root"/fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

failed=()
for t in "${targets[@]}"; do
  bin=$build/fuzz/$t
  if [[ ! -x $bin ]]; then
    echo "fuzz: $t: no such target in $build/fuzz"
    failed+=("$t")
    continue
  fi
  # Linux outputs are read through a 10240-byte buffer; wmic answers are
  # read whole, so they get room for a large table.
  max_len=10240
  [[ $t == fuzz_wmi_* ]] && max_len=65536
  work=$build/fuzz-corpus/$t
  artifacts=$build/fuzz-artifacts/$t
  log=$build/fuzz-logs/$t.log
  mkdir -p "$work" "$artifacts" "$(dirname "$log")"
  if [[ $seconds -gt 0 ]]; then bound=(-max_total_time="$seconds"); else bound=(-runs=0); fi
  start=$(date +%s)
  if "$bin" "${bound[@]}" -max_len="$max_len" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$artifacts/" "$work" "$root/fuzz/corpus/$t" \
      >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz: $t: ok, ${runs:-?} inputs in $(( $(date +%s) - start )) s"
  else
    echo "fuzz: $t: FAILED (log $log)"
    grep -E 'ERROR|invariant failed|runtime error|Test unit written' "$log" | head -n 20 || true
    for a in $(sed -n 's/.*Test unit written to //p' "$log"); do
      echo "fuzz: replay with: $bin $a"
    done
    failed+=("$t")
  fi
done

if [[ ${#failed[@]} -gt 0 ]]; then
  echo "fuzz: failing targets: ${failed[*]}"
  exit 1
fi
