#!/bin/bash
# Fleet benchmark: builds the daemon optimised and unsanitized in
# build-fleet, installs Ansible (Debian's ansible-core) for the comparison,
# and runs bench/run_fleet.py, which prints every run and the medians.
#
#   bench/run_fleet.sh [--build-only] [run_fleet.py options]
#   e.g. bench/run_fleet.sh --sizes 20,50,100,200 --faulty 0,0.1 --runs 3 --compare 20 \
#          --json fleet-results.json
#
# Needs root (sshd on loopback, the test account kesttest, apt-get).
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(dirname "$HERE")
BUILD=$ROOT/build-fleet

cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEST_BUILD_TESTS=OFF \
  -DKEST_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" -j2 --target kestresourcemon kestctl fleet_sim
[ "${1:-}" = "--build-only" ] && exit 0

if ! command -v ansible >/dev/null; then
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq ansible-core >/dev/null
fi
exec python3 "$HERE/run_fleet.py" "$@"
