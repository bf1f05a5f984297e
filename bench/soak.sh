#!/bin/bash
# Soak run, on demand (not part of `make check`): the daemon polls a
# simulated fleet with faults for a while; its resident memory and open file
# descriptors are sampled every 30 s to a CSV, and at the end both must have
# stayed flat: the median RSS of the last quarter of the samples within 10%
# of the first quarter's, and the median fd count of the last quarter no
# higher than the highest of the first quarter (the count moves with the
# sessions in flight at the moment of a sample; a leak grows pass by pass).
#
#   bench/soak.sh [--duration SECONDS] [--devices N] [--faulty SHARE]
#                 [--workers N] [--interval SECONDS] [--csv FILE]
#
# Defaults: one hour, 50 devices, 20% faulty (every fault kind), 10 workers, pollintv 15,
# samples every 30 s to soak-<date>.csv in the current directory.
# Needs root and the build in build-fleet (bench/run_fleet.sh makes it).
# Exit status 0 when both stayed flat, 1 when not, 2 on a setup error.
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(dirname "$HERE")
DURATION=3600
DEVICES=50
FAULTY=0.2
INTERVAL=30
WORKERS=10
CSV="soak-$(date +%Y%m%d-%H%M%S).csv"
while [ $# -gt 0 ]; do
  case "$1" in
    --duration) DURATION=$2; shift 2 ;;
    --devices) DEVICES=$2; shift 2 ;;
    --faulty) FAULTY=$2; shift 2 ;;
    --interval) INTERVAL=$2; shift 2 ;;
    --workers) WORKERS=$2; shift 2 ;;
    --csv) CSV=$2; shift 2 ;;
    *) echo "usage: $0 [--duration S] [--devices N] [--faulty SHARE] [--workers N] [--interval S] [--csv FILE]" >&2
       exit 2 ;;
  esac
done
BIN=$ROOT/build-fleet/bin
[ -x "$BIN/kestresourcemon" ] || { echo "soak: build first: bench/run_fleet.sh --build-only" >&2; exit 2; }

WORK=$(mktemp -d /tmp/kest-soak-XXXXXX)
chmod 755 "$WORK"
FLEET_PID=""
DAEMON_PID=""
cleanup() {
  # Everything this script started, by its own pid.
  if [ -n "$DAEMON_PID" ] && kill -0 "$DAEMON_PID" 2>/dev/null; then
    kill -TERM "$DAEMON_PID" 2>/dev/null || true
    for _ in $(seq 60); do kill -0 "$DAEMON_PID" 2>/dev/null || break; sleep 0.5; done
    kill -KILL "$DAEMON_PID" 2>/dev/null || true
  fi
  if [ -n "$FLEET_PID" ] && kill -0 "$FLEET_PID" 2>/dev/null; then
    kill -TERM "$FLEET_PID" 2>/dev/null || true
    wait "$FLEET_PID" 2>/dev/null || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

STORE=$WORK/store/kest.db
python3 "$HERE/fleet.py" up --devices "$DEVICES" --faulty "$FAULTY" \
  --faults refuse,unreachable,silent,hang,drop,slow,garbage,oversize,freeze \
  --store "$STORE" --base-octet 70 --pollintv 15 --command-timeout 10 --connect-timeout 10 \
  --workers "$WORKERS" \
  --kestctl "$BIN/kestctl" --state "$WORK/fleet.json" > "$WORK/fleet.out" 2>&1 &
FLEET_PID=$!
for _ in $(seq 600); do
  [ -f "$WORK/fleet.json" ] && break
  kill -0 "$FLEET_PID" 2>/dev/null || { cat "$WORK/fleet.out" >&2; exit 2; }
  sleep 0.5
done
[ -f "$WORK/fleet.json" ] || { echo "soak: the fleet did not come up" >&2; exit 2; }
head -1 "$WORK/fleet.out"

# The metrics endpoint is scraped at every sample, so that it is soaked too.
METRICS_PORT=$(python3 -c "import socket; s=socket.socket(); s.bind(('127.0.0.1', 0)); print(s.getsockname()[1])")
KEST_STORE=$STORE "$BIN/kestctl" config set metrics listen "127.0.0.1:$METRICS_PORT"
KEST_STORE=$STORE "$BIN/kestresourcemon" > "$WORK/daemon.out" 2> "$WORK/daemon.err" &
DAEMON_PID=$!
START=$(date +%s)
echo "elapsed_s,rss_kb,fds,threads,cpu_ticks,jobs_stored,scrape_bytes" > "$CSV"
sample() {
  local rss fds thr cpu jobs scrape
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$DAEMON_PID/status")
  thr=$(awk '/^Threads:/ {print $2}' "/proc/$DAEMON_PID/status")
  fds=$(ls "/proc/$DAEMON_PID/fd" | wc -l)
  cpu=$(awk '{print $14 + $15}' "/proc/$DAEMON_PID/stat")
  jobs=$(python3 -c "import sqlite3,sys; c=sqlite3.connect('file:'+sys.argv[1]+'?mode=ro', uri=True, timeout=30); print(c.execute('select count(*) from vmstat').fetchone()[0])" "$STORE")
  scrape=$(python3 -c "import sys, urllib.request; print(len(urllib.request.urlopen(sys.argv[1], timeout=10).read()))" "http://127.0.0.1:$METRICS_PORT/metrics" 2>/dev/null || echo 0)
  echo "$(( $(date +%s) - START )),$rss,$fds,$thr,$cpu,$jobs,$scrape" >> "$CSV"
}
echo "soak: daemon pid $DAEMON_PID, $DURATION s, samples every $INTERVAL s to $CSV"
while [ $(( $(date +%s) - START )) -lt "$DURATION" ]; do
  sleep "$INTERVAL"
  kill -0 "$DAEMON_PID" 2>/dev/null || { echo "soak: the daemon ended" >&2; cat "$WORK/daemon.err" | tail -5 >&2; exit 1; }
  sample
done

python3 - "$CSV" <<'EOF'
import csv, statistics, sys
rows = list(csv.DictReader(open(sys.argv[1])))
if len(rows) < 4:
    print("soak: too few samples (%d) to judge" % len(rows)); sys.exit(1)
q = max(1, len(rows) // 4)
first, last = rows[:q], rows[-q:]
rss0 = statistics.median(int(r["rss_kb"]) for r in first)
rss1 = statistics.median(int(r["rss_kb"]) for r in last)
fd0 = max(int(r["fds"]) for r in first)
fd1 = statistics.median(int(r["fds"]) for r in last)
fd_max = max(int(r["fds"]) for r in rows)
rss_ok = abs(rss1 - rss0) <= 0.10 * rss0
fd_ok = fd1 <= fd0
print("soak: %d samples, %s jobs stored" % (len(rows), rows[-1]["jobs_stored"]))
print("soak: RSS median first quarter %d kB, last quarter %d kB (%+.1f%%): %s" % (
    rss0, rss1, 100.0 * (rss1 - rss0) / rss0, "flat" if rss_ok else "GROWING"))
print("soak: open fds first quarter max %d, last quarter median %g, max overall %d: %s" % (
    fd0, fd1, fd_max, "flat" if fd_ok else "GROWING"))
sys.exit(0 if rss_ok and fd_ok else 1)
EOF
