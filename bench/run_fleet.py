#!/usr/bin/python3
"""Fleet benchmark: one daemon pass over N simulated devices, and the same
devices polled by OpenSSH's ssh client and by Ansible fact gathering.

    bench/run_fleet.py [--sizes 20,50,100,200] [--faulty 0,0.1] [--runs 3]
                       [--workers 10] [--compare 20] [--json out.json]

For every size and faulty share, --runs times: a fresh store and fleet
(bench/fleet.py) with kestresourcemon/workers set to each of --workers, the daemon (build-fleet/bin/kestresourcemon) started at
T0 with a poll interval of an hour, so that exactly one pass runs; then

  pass_s          the pass's end by the daemon's own record (daemon_state
                  last_pass_ms: start + duration) - T0; a failed device
                  stores no rows, so its job's end is not in the data tables
  healthy_pass_s  the same over the healthy devices only
  per15           devices whose rows were stored in each 15-s interval from T0
  cpu_ms_per_poll the daemon's utime+stime (/proc/PID/stat) / N, read once every
                  job has ended (no new login for a quiet period)
  logins_per_poll SSH logins the fleet's sshd logged ("Accepted publickey") / N
  vmhwm_mb        the daemon's peak resident set (VmHWM)

and the medians over the runs. --compare N polls one healthy fleet of N
devices with the daemon, with ssh (one connection per command line, the
command lines the daemon sent), with ssh sharing one ControlMaster
connection per device, and with `ansible all -m setup`, each with ten in
parallel like the daemon's ten workers; client CPU is the children's
rusage. Needs root and a build in build-fleet (bench/run_fleet.sh makes it).
"""
import argparse
import concurrent.futures
import json
import os
import resource
import shutil
import signal
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import fleet as fleetmod  # noqa: E402

ROOT = os.path.dirname(HERE)
BIN = os.path.join(ROOT, "build-fleet", "bin")
CLK_TCK = os.sysconf("SC_CLK_TCK")
COMMAND_TIMEOUT = 5
CONNECT_TIMEOUT = 5


def now_ms():
    return int(time.time() * 1000)


def proc_cpu_s(pid):
    with open("/proc/%d/stat" % pid) as f:
        stat = f.read()
    fields = stat[stat.rindex(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK  # utime, stime


def machine_cpu_s():
    """(busy, all) CPU seconds of the whole machine since boot, from /proc/stat."""
    with open("/proc/stat") as f:
        ticks = [int(x) for x in f.readline().split()[1:]]
    idle = ticks[3] + ticks[4]  # idle, iowait
    return (sum(ticks) - idle) / CLK_TCK, sum(ticks) / CLK_TCK


def proc_status_kb(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def first_rows(store, since_ms):
    """guid -> ts (ms) of its first vmstat row stored from since_ms on: one
    row per job."""
    con = sqlite3.connect("file:%s?mode=ro" % store, uri=True, timeout=30)
    try:
        return dict(con.execute("SELECT guid, min(ts) FROM vmstat WHERE ts >= ? GROUP BY guid",
                                (since_ms,)).fetchall())
    finally:
        con.close()


def pass_recorded(store, since_ms):
    """ts (ms) at which the daemon recorded a pass's end from since_ms on, or
    None. A failed device stores no rows, so the pass's end is the daemon's
    own record of it."""
    con = sqlite3.connect("file:%s?mode=ro" % store, uri=True, timeout=30)
    try:
        # Stamped with the pass's start; the value is its duration.
        row = con.execute("SELECT ts, value FROM daemon_state WHERE guid = '' "
                          "AND key = 'last_pass_ms' AND ts >= ?", (since_ms,)).fetchone()
        return row[0] + int(row[1]) if row else None
    except sqlite3.OperationalError:  # table not created yet
        return None
    finally:
        con.close()


def wait_quiet(fleet, quiet_s, bound_s):
    """Until no new login for quiet_s seconds (every job, monitors too, ended)."""
    deadline = time.time() + bound_s
    last, since = fleet.logins(), time.time()
    while time.time() < deadline:
        time.sleep(0.5)
        n = fleet.logins()
        if n != last:
            last, since = n, time.time()
        elif time.time() - since >= quiet_s:
            return True
    return False


def daemon_pass(fleet, workdir):
    """One pass of the daemon over the fleet; the figures of that pass."""
    out = open(os.path.join(workdir, "daemon.out"), "wb")
    err = open(os.path.join(workdir, "daemon.err"), "wb")
    logins0 = fleet.logins()
    busy0, all0 = machine_cpu_s()
    t0 = now_ms()
    daemon = subprocess.Popen([os.path.join(BIN, "kestresourcemon")], stdout=out, stderr=err,
                              env=dict(os.environ, KEST_STORE=fleet.store), start_new_session=True)
    try:
        deadline = time.time() + 900
        rows, pass_end = {}, None
        healthy = {d["guid"] for d in fleet.healthy()}
        while time.time() < deadline:
            time.sleep(0.25)
            rows = first_rows(fleet.store, t0)
            pass_end = pass_recorded(fleet.store, t0)
            if pass_end is not None and healthy <= rows.keys():
                busy1, all1 = machine_cpu_s()
                daemon_cpu_at_end = proc_cpu_s(daemon.pid)
                break
            if daemon.poll() is not None:
                raise RuntimeError("daemon ended: " + open(err.name).read()[-2000:])
        if pass_end is None or not healthy <= rows.keys():
            raise RuntimeError("pass not complete: %d of %d healthy devices" % (
                len(healthy & rows.keys()), len(healthy)))
        faulty = any(d["fault"] for d in fleet.devices)
        wait_quiet(fleet, 8 if faulty else 3, 300)
        cpu = proc_cpu_s(daemon.pid)
        hwm = proc_status_kb(daemon.pid, "VmHWM")
        logins = fleet.logins() - logins0
    finally:
        daemon.send_signal(signal.SIGTERM)
        try:
            daemon.wait(timeout=COMMAND_TIMEOUT + 30)
        except subprocess.TimeoutExpired:
            daemon.kill()
            daemon.wait()
        out.close()
        err.close()
    ends = [ts - t0 for ts in rows.values()]
    per15 = [0] * (max(ends) // 15000 + 1)
    for e in ends:
        per15[e // 15000] += 1
    return {
        "pass_s": (pass_end - t0) / 1000.0,
        "healthy_pass_s": max(ts - t0 for g, ts in rows.items() if g in healthy) / 1000.0,
        "per15": per15,
        "cpu_ms_per_poll": 1000.0 * cpu / fleet.n,
        "logins_per_poll": logins / fleet.n,
        "vmhwm_mb": hwm / 1024.0,
        # The whole machine while the pass ran: how busy both cores were, and
        # what the device side (sshd, the simulator, this script) took per poll.
        "machine_busy_pct": 100.0 * (busy1 - busy0) / (all1 - all0),
        "device_side_ms_per_poll": 1000.0 * (busy1 - busy0 - daemon_cpu_at_end) / fleet.n,
    }


def run_parallel(fn, items, workers=10):
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        return list(pool.map(fn, items))


def children_cpu_s():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def ssh_base(fleet, known_hosts):
    return ["ssh", "-F", "/dev/null", "-i", fleet.client_key, "-p", str(fleet.port),
            "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=accept-new",
            "-o", "UserKnownHostsFile=" + known_hosts, "-o", "LogLevel=ERROR",
            "-o", "ConnectTimeout=%d" % CONNECT_TIMEOUT, "-l", fleetmod.USER]


def ssh_client(fleet, commands, workdir, control_master):
    """Every device's command lines through ssh; (wall s, client CPU s, logins)."""
    known = os.path.join(workdir, "known_hosts_ssh")
    base = ssh_base(fleet, known)

    def one_device(d):
        addr = d["address"]
        if not control_master:
            for c in commands:
                subprocess.run(base + ["-o", "ControlMaster=no", addr, c],
                               stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
            return
        sock = os.path.join(workdir, "cm-" + addr)
        master = subprocess.Popen(base + ["-M", "-N", "-S", sock, addr],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        try:
            for _ in range(200):
                if os.path.exists(sock):
                    break
                time.sleep(0.02)
            for c in commands:
                subprocess.run(base + ["-S", sock, addr, c], stdin=subprocess.DEVNULL,
                               capture_output=True, timeout=60)
            subprocess.run(base + ["-S", sock, "-O", "exit", addr], capture_output=True, timeout=30)
        finally:
            try:
                master.wait(timeout=10)
            except subprocess.TimeoutExpired:
                master.kill()
                master.wait()

    logins0, cpu0, t0 = fleet.logins(), children_cpu_s(), time.time()
    run_parallel(one_device, fleet.healthy())
    wall, cpu = time.time() - t0, children_cpu_s() - cpu0
    wait_quiet(fleet, 1, 30)
    return {"wall_s": wall, "cpu_ms_per_poll": 1000 * cpu / len(fleet.healthy()),
            "logins_per_poll": (fleet.logins() - logins0) / len(fleet.healthy())}


def ansible_setup(fleet, workdir):
    inv = os.path.join(workdir, "inventory.ini")
    with open(inv, "w") as f:
        f.write("[fleet]\n")
        for d in fleet.healthy():
            f.write("%s ansible_host=%s ansible_port=%d ansible_user=%s "
                    "ansible_ssh_private_key_file=%s\n" % (
                        d["address"].replace(".", "_"), d["address"], fleet.port, fleetmod.USER,
                        fleet.client_key))
    env = dict(os.environ,
               ANSIBLE_HOST_KEY_CHECKING="False", ANSIBLE_PIPELINING="True",
               # No persistent master that would outlive the run uncounted.
               ANSIBLE_SSH_ARGS="-o ControlMaster=no -o UserKnownHostsFile=/dev/null",
               ANSIBLE_PYTHON_INTERPRETER="/usr/bin/python3", ANSIBLE_FORKS="10",
               ANSIBLE_LOCAL_TEMP=os.path.join(workdir, "ansible-local"),
               ANSIBLE_NOCOLOR="1", ANSIBLE_LOAD_CALLBACK_PLUGINS="False")
    logins0, cpu0, t0 = fleet.logins(), children_cpu_s(), time.time()
    r = subprocess.run(["ansible", "all", "-i", inv, "-m", "setup", "-f", "10"], env=env,
                       capture_output=True, text=True, timeout=1800)
    wall, cpu = time.time() - t0, children_cpu_s() - cpu0
    ok = r.stdout.count("| SUCCESS")
    wait_quiet(fleet, 1, 30)
    n = len(fleet.healthy())
    return {"wall_s": wall, "cpu_ms_per_poll": 1000 * cpu / n,
            "logins_per_poll": (fleet.logins() - logins0) / n, "ok_hosts": ok,
            "error": "" if ok == n else (r.stdout + r.stderr)[-1500:]}


def median_of(results, key):
    return statistics.median(r[key] for r in results)


def with_fleet(n, faulty, fn, passthrough=False, base_octet=10, workers=None):
    work = tempfile.mkdtemp(prefix="kest-bench-")
    os.chmod(work, 0o755)
    fleet = fleetmod.Fleet(n, os.path.join(work, "store", "kest.db"), faulty=faulty,
                           pollintv=3600, command_timeout=COMMAND_TIMEOUT,
                           connect_timeout=CONNECT_TIMEOUT, passthrough=passthrough,
                           base_octet=base_octet, ctl=os.path.join(BIN, "kestctl"), workers=workers,
                           faults="refuse,unreachable,hang,drop,slow,garbage,oversize")
    try:
        fleet.start()
        return fn(fleet, work)
    finally:
        fleet.stop()
        shutil.rmtree(work, ignore_errors=True)


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--sizes", default="20,50,100,200")
    ap.add_argument("--faulty", default="0,0.1")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--workers", default="10", help="daemon pool sizes to measure, e.g. 10,100")
    ap.add_argument("--compare", type=int, default=20, help="fleet size of the comparison; 0: none")
    ap.add_argument("--json", help="write all figures here")
    args = ap.parse_args(argv[1:])
    fleetmod.FAULT_RULES["slow"] = "slow 1\n"  # every answer a second late

    report = {"daemon": [], "compare": {}}
    configs = [(w, f, n) for w in [int(x) for x in args.workers.split(",") if x]
               for f in [float(x) for x in args.faulty.split(",") if x]
               for n in [int(x) for x in args.sizes.split(",") if x]]
    for workers, faulty, n in configs:
        runs = []
        for r in range(args.runs):
            res = with_fleet(n, faulty, lambda f, w: daemon_pass(f, w), workers=workers)
            runs.append(res)
            print("workers=%d N=%d faulty=%.2f run %d: %s" % (
                workers, n, faulty, r + 1, json.dumps(res)), flush=True)
        summary = {"workers": workers, "devices": n, "faulty": faulty, "runs": runs}
        for key in ("pass_s", "healthy_pass_s", "cpu_ms_per_poll", "logins_per_poll",
                    "vmhwm_mb", "machine_busy_pct", "device_side_ms_per_poll"):
            summary[key] = median_of(runs, key)
        summary["first15_median"] = statistics.median(r["per15"][0] for r in runs)
        full = [c for r in runs for c in r["per15"][:-1]]  # intervals the pass filled
        summary["per15_full_median"] = statistics.median(full) if full else None
        report["daemon"].append(summary)
        print("MEDIAN workers=%d N=%d faulty=%.2f: %s" % (workers, n, faulty, json.dumps(
            {k: v for k, v in summary.items() if k != "runs"})), flush=True)

    if args.compare:
        def compare(fleet, work):
            out = {"daemon": [], "ssh_per_command": [], "ssh_controlmaster": [], "ansible": []}
            for r in range(args.runs):
                out["daemon"].append(daemon_pass(fleet, work))
                # The daemon's own command lines for one device, in its order.
                commands = fleet.commands(fleet.healthy()[0])
                first_job = commands[:commands.index(commands[0], 1)] if commands.count(commands[0]) > 1 else commands
                out["commands_per_poll"] = len(first_job)
                out["ssh_per_command"].append(ssh_client(fleet, first_job, work, False))
                out["ssh_controlmaster"].append(ssh_client(fleet, first_job, work, True))
                if shutil.which("ansible"):
                    out["ansible"].append(ansible_setup(fleet, work))
                print("compare run %d: %s" % (r + 1, json.dumps(
                    {k: v[-1] for k, v in out.items() if isinstance(v, list) and v})), flush=True)
            return out

        res = with_fleet(args.compare, 0.0, compare, passthrough=True, base_octet=40)
        for k, v in res.items():
            if isinstance(v, list) and v:
                report["compare"][k] = {key: median_of(v, key) for key in
                                        ("cpu_ms_per_poll", "logins_per_poll")}
                report["compare"][k]["wall_s"] = median_of(
                    v, "wall_s") if "wall_s" in v[0] else median_of(v, "pass_s")
                report["compare"][k]["runs"] = v
        report["compare"]["devices"] = args.compare
        report["compare"]["commands_per_poll"] = res.get("commands_per_poll")
        print("COMPARE MEDIANS: %s" % json.dumps(
            {k: ({kk: vv for kk, vv in v.items() if kk != "runs"} if isinstance(v, dict) else v)
             for k, v in report["compare"].items()}), flush=True)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(report, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
