#!/usr/bin/python3
"""How long SIGTERM takes to end a daemon whose jobs are stuck.

    bench/stop_time.py [--devices 20] [--runs 5]

A fleet (bench/fleet.py) where half the devices never answer: the first
cycle command hangs, the session's sshd freezes, or the peer takes the
connection and never sends a banner (kinds in turn), under 60-s command
and connect time-outs. The daemon (build-fleet) polls it once; when every
healthy device's rows are stored and every hanging device has its job
under way, SIGTERM is sent and the time until the process has exited is
taken. Prints each run and the median and maximum. Needs root, like the
fleet. Build first: bench/run_fleet.sh --build-only.
"""
import argparse
import os
import signal
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import fleet as fleetlib  # noqa: E402

DAEMON = os.path.join(fleetlib.ROOT, "build-fleet", "bin", "kestresourcemon")


def stored_devices(store):
    try:
        with sqlite3.connect(store, timeout=5) as db:
            return db.execute("SELECT count(DISTINCT guid) FROM vmstat").fetchone()[0]
    except sqlite3.Error:
        return 0


def one_run(devices):
    work = tempfile.mkdtemp(prefix="kest-stop-")
    store = os.path.join(work, "kest.db")
    fleet = fleetlib.Fleet(devices, store, faulty=0.5, faults="hang,freeze,silent",
                           command_timeout=60, connect_timeout=60, pollintv=3600)
    daemon = None
    try:
        fleet.start()
        daemon = subprocess.Popen([DAEMON], env=dict(os.environ, KEST_STORE=store),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        healthy = len(fleet.healthy())
        stuck = [d for d in fleet.devices if d["fault"] in ("hang", "freeze")]
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            if stored_devices(store) >= healthy and all(fleet.commands(d) for d in stuck):
                break
            time.sleep(0.05)
        else:
            raise SystemExit("stop_time: the fleet was not polled within 120 s")
        start = time.monotonic()
        daemon.send_signal(signal.SIGTERM)
        daemon.wait(timeout=120)
        took = time.monotonic() - start
        with sqlite3.connect(store, timeout=5) as db:
            status = db.execute("SELECT value FROM kestcfg WHERE section = 'kestresourcemon' "
                                "AND key = 'status'").fetchone()[0]
        return took, status
    finally:
        if daemon is not None and daemon.poll() is None:
            daemon.kill()
            daemon.wait()
        fleet.stop()
        subprocess.run(["rm", "-rf", work])


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[1].strip())
    ap.add_argument("--devices", type=int, default=20)
    ap.add_argument("--runs", type=int, default=5)
    args = ap.parse_args(argv[1:])
    times = []
    for i in range(args.runs):
        took, status = one_run(args.devices)
        print("run %d: SIGTERM to exit %.3f s, status %s" % (i + 1, took, status))
        sys.stdout.flush()
        times.append(took)
    print("devices %d (half stuck), runs %d: median %.3f s, max %.3f s" % (
        args.devices, args.runs, statistics.median(times), max(times)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
