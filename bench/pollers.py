#!/usr/bin/env python3
"""Several pollers on one PostgreSQL store: devices per 15 s and CPU per poll.

    bench/pollers.py [--devices 200] [--pollers 1,2,3] [--workers 10] [--seconds 45]

For each poller count: a private PostgreSQL cluster (initdb in a temporary
directory, run as the unprivileged account kestpg, Unix socket only), a
fresh database, the simulated fleet of bench/fleet.py registered in it, and
that many kestresourcemon processes (KEST_POLLER p1, p2, ...) started at
once with pollintv 15. After --seconds, every device's vmstat rows (one per
job) tell how many polls were stored in each 15-s interval; the pollers'
own CPU and the PostgreSQL server's (all its processes) are divided by the
polls. Needs root and build-fleet (bench/run_fleet.sh --build-only).
Benchmark only: not part of make check.
"""
import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import fleet as fleetmod  # noqa: E402

ROOT = os.path.dirname(HERE)
BIN = os.path.join(ROOT, "build-fleet", "bin")
PG_BIN = "/usr/lib/postgresql/15/bin"
PG_USER = "kestpg"
CLK_TCK = os.sysconf("SC_CLK_TCK")


def as_pg(argv):
    return ["setpriv", "--reuid", PG_USER, "--regid", PG_USER, "--clear-groups"] + argv


def proc_cpu_s(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12]) + int(fields[13]) + int(fields[14])) / CLK_TCK


class Cluster:
    def __init__(self):
        subprocess.run(["useradd", "--system", "--user-group", "--no-create-home", "--home-dir",
                        "/nonexistent", "--shell", "/usr/sbin/nologin", PG_USER],
                       capture_output=True)
        self.dir = tempfile.mkdtemp(prefix="kest-pg-bench-")
        os.chmod(self.dir, 0o711)
        self.data = os.path.join(self.dir, "data")
        self.sock = os.path.join(self.dir, "sock")
        for d in (self.data, self.sock):
            os.mkdir(d, 0o700)
            shutil.chown(d, PG_USER, PG_USER)
        subprocess.run(as_pg([PG_BIN + "/initdb", "-D", self.data, "--auth=trust", "-U", "kest",
                              "-E", "UTF8", "--locale=C.UTF-8", "-N"]),
                       check=True, capture_output=True)
        with open(os.path.join(self.data, "postgresql.conf"), "a") as f:
            f.write("listen_addresses = ''\nunix_socket_directories = '%s'\n"
                    "max_connections = 200\nfsync = off\nsynchronous_commit = off\n" % self.sock)
        self.log = open(os.path.join(self.dir, "server.log"), "w")
        self.proc = subprocess.Popen(as_pg([PG_BIN + "/postgres", "-D", self.data]),
                                     stdout=self.log, stderr=self.log)
        for _ in range(300):
            if subprocess.run([PG_BIN + "/pg_isready", "-h", self.sock, "-q"]).returncode == 0:
                break
            time.sleep(0.1)

    def uri(self, db="kest"):
        return "postgresql://kest@/%s?host=%s" % (db, self.sock.replace("/", "%2F"))

    def sql(self, statement, db="postgres"):
        return subprocess.run(["psql", "-X", "-q", "-t", "-A", "-d", self.uri(db), "-c", statement],
                              check=True, capture_output=True, text=True).stdout.strip()

    def cpu_s(self):
        """All the server's processes (postmaster and backends)."""
        total = 0.0
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % pid) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(pid) == self.proc.pid or int(fields[1]) == self.proc.pid:
                total += (int(fields[11]) + int(fields[12])) / CLK_TCK
        return total

    def close(self):
        self.proc.send_signal(signal.SIGINT)
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def run(cluster, n_pollers, devices, workers, seconds, base_octet):
    db = "bench%d" % n_pollers
    cluster.sql("CREATE DATABASE %s" % db)
    uri = cluster.uri(db)
    work = tempfile.mkdtemp(prefix="kest-pollers-")
    os.environ["KEST_KEY"] = os.path.join(work, "kest.key")
    fleet = fleetmod.Fleet(devices, uri, base_octet=base_octet, pollintv=15, workers=workers,
                           command_timeout=5, connect_timeout=5)
    pollers = []
    try:
        fleet.start()
        env = dict(os.environ, KEST_STORE=uri)
        server0 = cluster.cpu_s()
        t0 = time.time()
        for i in range(n_pollers):
            pollers.append(subprocess.Popen(
                [os.path.join(BIN, "kestresourcemon")], env=dict(env, KEST_POLLER="p%d" % (i + 1)),
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True))
        time.sleep(seconds)
        cpu = sum(proc_cpu_s(p.pid) for p in pollers)
        server = cluster.cpu_s() - server0
        t0_ms = int(t0 * 1000)
        rows = cluster.sql("SELECT (ts - %d) / 15000, count(*) FROM vmstat WHERE ts >= %d "
                           "GROUP BY 1 ORDER BY 1" % (t0_ms, t0_ms), db)
        per15 = [int(line.split("|")[1]) for line in rows.splitlines() if line]
        polls = sum(per15)
        return {"pollers": n_pollers, "devices": devices, "workers": workers,
                "per15": per15, "polls": polls,
                "poller_cpu_ms_per_poll": 1000.0 * cpu / max(polls, 1),
                "server_cpu_ms_per_poll": 1000.0 * server / max(polls, 1)}
    finally:
        for p in pollers:
            p.send_signal(signal.SIGTERM)
        for p in pollers:
            try:
                p.wait(timeout=60)
            except subprocess.TimeoutExpired:
                p.kill()
        fleet.stop()
        shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--devices", type=int, default=200)
    ap.add_argument("--pollers", default="1,2,3")
    ap.add_argument("--workers", type=int, default=10)
    ap.add_argument("--seconds", type=int, default=45)
    args = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("pollers: needs root (the cluster runs as %s)" % PG_USER)
    cluster = Cluster()
    try:
        for k, n in enumerate(int(x) for x in args.pollers.split(",")):
            res = run(cluster, n, args.devices, args.workers, args.seconds, 20 + 10 * k)
            print(json.dumps(res), flush=True)
    finally:
        cluster.close()


if __name__ == "__main__":
    main()
