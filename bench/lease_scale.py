#!/usr/bin/env python3
"""The lease table at scale: many devices, several pollers, one PostgreSQL store.

    bench/lease_scale.py [--devices 10000] [--pollers 5] [--seconds 120] [--workers 10]

A private PostgreSQL cluster (as bench/pollers.py makes it), a fresh
database holding --devices registered Linux devices on distinct
127.0.0.0/8 addresses with `ssh port` 1, where nothing listens: each job's
connection is refused at once, so a pass costs what scheduling, leases,
the store and a failed login attempt cost, not what devices answer.
--pollers kestresourcemon processes (KEST_POLLER p1, p2, ...) run for
--seconds with pollintv 15. Every second the pollers' own pass records
(daemon_state of "poller:pN": last_pass_ms, last_pass_polled) are read;
at the end the pollers' CPU and the PostgreSQL server's (every process of
it) are divided by the jobs the completed passes ran. Needs root and
build-fleet (bench/run_fleet.sh --build-only). Benchmark only: not part of
make check. Prints one JSON object.
"""
import argparse
import json
import os
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from pollers import BIN, Cluster, proc_cpu_s  # noqa: E402


def register(cluster, db, devices):
    """Devices on 127.20.0.1 ... with the user "u" (key log-in), in one statement."""
    cluster.sql(
        "INSERT INTO devices(guid, ip, os_name, created) SELECT "
        "md5('kest-bench-' || i)::uuid::text, "
        "'127.' || (20 + i / 65000) || '.' || (mod(i, 65000) / 250) || '.' || (1 + mod(i, 250)), "
        "'GNU/Linux', 0 FROM generate_series(0, {}) AS i".format(devices - 1), db)
    cluster.sql("INSERT INTO device_users(guid, position, domain, username) "
                "SELECT guid, 0, '', 'u' FROM devices", db)


def pass_records(cluster, db):
    """(poller, pass start ms) -> (duration ms, jobs polled), as stored now."""
    rows = cluster.sql(
        "SELECT d.guid, d.ts, d.value, p.value FROM daemon_state d JOIN daemon_state p "
        "ON p.guid = d.guid AND p.key = 'last_pass_polled' AND p.ts = d.ts "
        "WHERE d.guid LIKE 'poller:%' AND d.key = 'last_pass_ms'", db)
    out = {}
    for line in rows.splitlines():
        guid, ts, ms, polled = line.split("|")
        out[(guid, int(ts))] = (int(ms), int(polled))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--devices", type=int, default=10000)
    ap.add_argument("--pollers", type=int, default=5)
    ap.add_argument("--seconds", type=int, default=120)
    ap.add_argument("--workers", type=int, default=10)
    args = ap.parse_args()
    cluster = Cluster()
    pollers = []
    work = tempfile.mkdtemp(prefix="kest-lease-scale-")
    try:
        db = "leases"
        cluster.sql("CREATE DATABASE %s" % db)
        uri = cluster.uri(db)
        env = dict(os.environ, KEST_STORE=uri, KEST_KEY=os.path.join(work, "kest.key"))
        # The schema, made by the first program that opens the store.
        subprocess.run([os.path.join(BIN, "kestctl"), "status"], env=env, check=True,
                       capture_output=True)
        for section, key, value in (("kestresourcemon", "pollintv", "15"),
                                    ("kestresourcemon", "workers", str(args.workers)),
                                    ("ssh", "port", "1"), ("ssh", "connect_timeout", "2"),
                                    ("appliance", "ip", "192.0.2.1")):
            subprocess.run([os.path.join(BIN, "kestctl"), "config", "set", section, key, value],
                           env=env, check=True, capture_output=True)
        register(cluster, db, args.devices)
        server0 = cluster.cpu_s()
        for i in range(args.pollers):
            pollers.append(subprocess.Popen(
                [os.path.join(BIN, "kestresourcemon")],
                env=dict(env, KEST_POLLER="p%d" % (i + 1)), stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL, start_new_session=True))
        passes = {}
        end = time.time() + args.seconds
        while time.time() < end:
            passes.update(pass_records(cluster, db))
            time.sleep(1)
        cpu = [proc_cpu_s(p.pid) for p in pollers]
        server = cluster.cpu_s() - server0
        passes.update(pass_records(cluster, db))
        leases = cluster.sql("SELECT poller, count(*) FROM device_leases GROUP BY 1 ORDER BY 1",
                             db)
        jobs = sum(polled for _, polled in passes.values())
        durations = sorted(ms for ms, _ in passes.values())
        result = {
            "devices": args.devices, "pollers": args.pollers, "workers": args.workers,
            "seconds": args.seconds, "passes": len(passes), "jobs": jobs,
            "leases": dict(line.split("|") for line in leases.splitlines() if line),
            "pass_ms_median": durations[len(durations) // 2] if durations else None,
            "pass_ms_max": durations[-1] if durations else None,
            "poller_cpu_s": [round(c, 2) for c in cpu],
            "server_cpu_s": round(server, 2),
            "poller_cpu_ms_per_job": round(1000.0 * sum(cpu) / max(jobs, 1), 3),
            "server_cpu_ms_per_job": round(1000.0 * server / max(jobs, 1), 3),
        }
        print(json.dumps(result, indent=2))
    finally:
        for p in pollers:
            p.send_signal(signal.SIGTERM)
        for p in pollers:
            try:
                p.wait(timeout=60)
            except subprocess.TimeoutExpired:
                p.kill()
        cluster.close()


if __name__ == "__main__":
    main()
