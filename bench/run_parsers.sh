#!/usr/bin/env bash
# Builds parser_bench (RelWithDebInfo, no sanitizers) and runs it five times
# per benchmark, printing the median of each. The full results, with mean
# and spread, are written as JSON to $BUILD/parser_bench.json.
#
#   bench/run_parsers.sh [extra google-benchmark flags, e.g. --benchmark_filter=Cpu]
#
# Environment: KEST_BENCH_BUILD (build dir, default build-bench), JOBS.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${KEST_BENCH_BUILD:-$root/build-bench}
jobs=${JOBS:-2}

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKEST_BUILD_BENCH=ON -DKEST_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target parser_bench -j"$jobs" >/dev/null

"$build/bin/parser_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_out="$build/parser_bench.json" --benchmark_out_format=json "$@" |
  { grep -E '^(-|Benchmark|[A-Za-z_0-9/]+_median)' || true; }
echo "full results: $build/parser_bench.json"
