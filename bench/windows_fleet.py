#!/usr/bin/python3
"""Windows devices against the simulated Windows host, measured in one run:

  1. the fleet: DEVICES simulated hosts (one winhost process on the
     addresses 127.0.3.1 ... 127.0.3.DEVICES, the stand-in's recorded
     answers, one watched process each) polled by the daemon with WORKERS
     workers every INTERVAL seconds in resident sessions, for PASSES passes:
     the CPU of the daemon and its helpers together per device pass, the
     simulator's own CPU apart, the logins and queries per device pass, and
     the duration of the last pass (the daemon's kest_pass_duration_seconds);
  2. the per-call path (`wmi client` set to kest-wmic) over BASELINE devices
     for one pass: its CPU per device pass, the figure the sessions are held
     against;
  3. a profile of the helper: one device pass's queries through one session
     of kest-wmic's serve mode, under cProfile, by where the time goes.

Run as root (port 135), on a release build:
    bash bench/run_fleet.sh --build-only
    /usr/bin/python3 bench/windows_fleet.py [--bin build-fleet/bin] [--devices 120]
"""
import argparse
import cProfile
import io
import json
import os
import pstats
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, ".."))
HARNESS = os.path.join(ROOT, "tests", "harness", "wmi")
sys.path.insert(0, HARNESS)
sys.path.insert(0, os.path.join(ROOT, "tests", "windows"))

PASSWORD = "bench pw"
USER = "CORP/admin"
CPU_QUERY = "Win32_PerfFormattedData_PerfOs_Processor"
TICK = os.sysconf("SC_CLK_TCK")


def proc_cpu(pid, reaped_children=False):
    """User + system seconds of a running process: itself only, or with
    its children that it has reaped."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = int(fields[11]) + int(fields[12])
    if reaped_children:
        ticks += int(fields[13]) + int(fields[14])
    return ticks / TICK


def tree_cpu(pid):
    """User + system seconds of a running process and all its descendants
    so far: the reaped ones through it, the running ones one by one."""
    total = proc_cpu(pid, True)
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            if ppid == pid:
                total += tree_cpu(int(name))
        except (OSError, ValueError, IndexError):
            continue
    return total


def descendants(pid):
    """Every process below `pid`."""
    found, todo = [], [pid]
    parents = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open("/proc/%s/stat" % name) as f:
                    parents[int(name)] = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, ValueError, IndexError):
                pass
    while todo:
        p = todo.pop()
        kids = [c for c, pp in parents.items() if pp == p]
        found += kids
        todo += kids
    return found


def helpers_memory(parent):
    """(How many processes below `parent`, their proportional set size in
    KiB: shared pages counted once across them, as the machine pays)."""
    count = pss = 0
    for pid in descendants(parent):
        try:
            with open("/proc/%d/smaps_rollup" % pid) as f:
                for line in f:
                    if line.startswith("Pss:"):
                        pss += int(line.split()[1])
                        count += 1
        except OSError:
            continue
    return count, pss


def start_winhost(tmp, first, count):
    data = os.path.join(tmp, "classes.json")
    subprocess.run([sys.executable, os.path.join(HARNESS, "recorded_answers.py"), "-o", data],
                   check=True)
    with open(os.path.join(tmp, "password"), "w") as f:
        f.write(PASSWORD + "\n")
    last = first.rsplit(".", 1)[0] + "." + str(int(first.rsplit(".", 1)[1]) + count - 1)
    log = os.path.join(tmp, "winhost.log")
    proc = subprocess.Popen([sys.executable, os.path.join(HARNESS, "winhost"), "--user", USER,
                             "--password-file", os.path.join(tmp, "password"), "--log", log,
                             "--data", data, "--address", "%s-%s" % (first, last)],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    addresses = []
    for _ in range(count):
        line = proc.stdout.readline().decode().split()
        if not line or line[0] != "READY":
            proc.kill()
            raise SystemExit("winhost did not start")
        addresses.append(line[1])
    return proc, addresses, log


def log_count(log, what):
    if not os.path.exists(log):
        return 0
    with open(log, errors="replace") as f:
        return sum(what in line for line in f)


def ctl(bin_dir, env, *args, stdin=None):
    r = subprocess.run([os.path.join(bin_dir, "kestctl")] + list(args), env=env, input=stdin,
                       capture_output=True, text=True, check=True)
    return r.stdout


def metric(port, name):
    """The sum of every series of `name` on the daemon's endpoint (None
    when there is none yet)."""
    total = None
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % port, timeout=5) as r:
            for line in r.read().decode().splitlines():
                if line.startswith(name + " ") or line.startswith(name + "{"):
                    total = (total or 0) + float(line.rsplit(" ", 1)[1])
    except OSError:
        pass
    return total


def run_fleet(bin_dir, devices, workers, interval, passes, per_call, first):
    """Polls `devices` simulated hosts for `passes` passes; the figures."""
    with tempfile.TemporaryDirectory() as tmp:
        host, addresses, log = start_winhost(tmp, first, devices)
        try:
            return poll_fleet(bin_dir, tmp, host, addresses, log, workers, interval, passes,
                              per_call)
        finally:
            if host.poll() is None:
                host.kill()
                host.wait()


def poll_fleet(bin_dir, tmp, host, addresses, log, workers, interval, passes, per_call):
    """Registers the hosts at `addresses` and polls them; the figures."""
    devices = len(addresses)
    env = dict(os.environ)
    env["KEST_STORE"] = os.path.join(tmp, "kest.db")
    env["PATH"] = bin_dir + ":" + env.get("PATH", "/usr/bin:/bin")
    for a in addresses:
        guid = ctl(bin_dir, env, "device", "add", "--ip", a, "--os", "windows", "--user",
                   "admin", "--domain", "CORP", "--password-stdin",
                   stdin=PASSWORD + "\n").split()[0]
        ctl(bin_dir, env, "watch", "process", guid, "notepad")
    port = 19577
    for key, value in (("kestresourcemon/workers", workers),
                       ("kestresourcemon/pollintv", interval), ("wmi/timeout", 30),
                       ("appliance/ip", "127.0.3.254"),
                       ("metrics/listen", "127.0.0.1:%d" % port)):
        section, name = key.split("/")
        ctl(bin_dir, env, "config", "set", section, name, str(value))
    if per_call:
        ctl(bin_dir, env, "config", "set", "wmi", "client", "kest-wmic")
    start = time.monotonic()
    daemon = subprocess.Popen([os.path.join(bin_dir, "kestresourcemon"), "-d"], env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def snapshot():
        """Everything counted so far: polls ended, CPU of the daemon and its
        helpers (and of the daemon alone), of the simulator, log lines."""
        return {"polls": metric(port, "kest_polls_total") or 0,
                "cpu": tree_cpu(daemon.pid), "own": proc_cpu(daemon.pid),
                "host": proc_cpu(host.pid), "time": time.monotonic(),
                "logins": log_count(log, "call IWbemLevel1Login::NTLMLogin"),
                "activations": log_count(log, "RemoteCreateInstance"),
                "binds": log_count(log, ": ok"),
                "queries": log_count(log, "call IWbemServices::ExecQuery")}

    def wait_for_polls(count, until):
        """Waits for `count` polls at most until `until`; the snapshot, taken
        in the quiet moment after the pass that made them."""
        while time.monotonic() < until:
            if (metric(port, "kest_polls_total") or 0) >= count:
                break
            time.sleep(0.2)
        return snapshot()

    # The first pass starts every helper; the passes after it are the
    # steady state that is measured (snapshots after a pass and before the
    # next one starts).
    first = wait_for_polls(devices, start + interval * 2)
    last = wait_for_polls(devices * passes, start + interval * (passes + 1))
    duration = metric(port, "kest_pass_duration_seconds")
    helpers, helpers_pss = helpers_memory(daemon.pid)
    daemon.send_signal(signal.SIGTERM)
    daemon.wait()
    host.terminate()
    host.wait()
    device_passes = last["polls"] - first["polls"]
    per = max(device_passes, 1)
    return {
        "devices": devices,
        "workers": workers,
        "first_pass": {"polls": first["polls"], "seconds": round(first["time"] - start, 1),
                       "cpu_s_with_helper_starts": round(first["cpu"], 2)},
        "measured_device_passes": device_passes,
        "measured_seconds": round(last["time"] - first["time"], 1),
        "cpu_ms_per_device_pass": round(1000 * (last["cpu"] - first["cpu"]) / per, 1),
        "daemon_own_cpu_ms_per_device_pass": round(1000 * (last["own"] - first["own"]) / per, 1),
        "simulator_cpu_ms_per_device_pass": round(1000 * (last["host"] - first["host"]) / per, 1),
        "logins_per_device_pass": round((last["logins"] - first["logins"]) / per, 2),
        "activations_per_device_pass": round((last["activations"] - first["activations"]) / per, 2),
        "bind_authentications_per_device_pass": round((last["binds"] - first["binds"]) / per, 2),
        "queries_per_device_pass": round((last["queries"] - first["queries"]) / per, 2),
        "last_pass_duration_s": duration,
        "helpers_at_the_end": helpers,
        "helpers_pss_mib": round(helpers_pss / 1024, 1),
    }

def profile_helper(first):
    """One device pass's queries through one session of the serve mode,
    profiled: (top functions, CPU seconds of the session)."""
    import kest_wmic_testing
    module = kest_wmic_testing.load_kest_wmic()
    module._cache_contexts(module.rpcrt.DCERPC_v5)
    with tempfile.TemporaryDirectory() as tmp:
        host, addresses, log = start_winhost(tmp, first, 1)
        queries = []
        sys.path.insert(0, os.path.join(ROOT, "tests", "harness", "wmi"))
        import recorded_answers
        for _, ns, query in recorded_answers.read_index(recorded_answers.DEFAULT_DATA):
            if ns.lower() == recorded_answers.NAMESPACE:
                queries.append(query)
        queries = queries[:19]
        password = bytearray(PASSWORD.encode())
        session = module.Session(module.nt_hash(password))
        profiler = cProfile.Profile()
        cpu = time.process_time()
        profiler.enable()
        for q in queries:
            module.serve_call(session, ["-U", USER, "//" + addresses[0], q])
        session.close()
        profiler.disable()
        cpu = time.process_time() - cpu
        host.terminate()
        host.wait()
    out = io.StringIO()
    stats = pstats.Stats(profiler, stream=out)
    # Own time by module: where the CPU goes.
    by_area = {}
    for (filename, _, _), (_, _, tottime, _, _) in stats.stats.items():
        if "impacket/structure" in filename:
            area = "impacket structure packing/unpacking"
        elif "impacket/dcerpc/v5/dcom/wmi" in filename:
            area = "impacket WMI object decoding"
        elif "impacket/ntlm" in filename or "Cryptodome" in filename:
            area = "NTLM and sealing (crypto)"
        elif "impacket/dcerpc/v5/rpcrt" in filename or "impacket/dcerpc/v5/ndr" in filename:
            area = "impacket DCE/RPC and NDR"
        elif "impacket" in filename:
            area = "impacket, other"
        elif "kest_wmic" in filename or "kest-wmic" in filename:
            area = "kest-wmic's own code (values, output)"
        elif filename.startswith("~") or "socket" in filename or "selectors" in filename:
            area = "builtins and sockets"
        else:
            area = "Python standard library, other"
        by_area[area] = by_area.get(area, 0) + tottime
    stats.sort_stats("tottime").print_stats(12)
    return len(queries), cpu, by_area, out.getvalue()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default=os.path.join(ROOT, "build-fleet", "bin"))
    parser.add_argument("--devices", type=int, default=120)
    parser.add_argument("--workers", type=int, default=100)
    parser.add_argument("--interval", type=int, default=15)
    parser.add_argument("--passes", type=int, default=4)
    parser.add_argument("--baseline", type=int, default=10,
                        help="devices of the per-call run (0: no per-call run, no profile)")
    parser.add_argument("--json", help="write the figures here as well")
    args = parser.parse_args()
    if os.geteuid() != 0:
        raise SystemExit("run as root (port 135)")
    bin_dir = os.path.abspath(args.bin)
    results = {}
    results["sessions"] = run_fleet(bin_dir, args.devices, args.workers, args.interval,
                                    args.passes, False, "127.0.3.1")
    print(json.dumps(results["sessions"], indent=1), flush=True)
    if args.baseline == 0:  # the fleet only
        if args.json:
            with open(args.json, "w") as f:
                json.dump(results, f, indent=1)
        return
    results["per_call"] = run_fleet(bin_dir, args.baseline, 10, 30, 2, True, "127.0.3.1")
    print(json.dumps(results["per_call"], indent=1), flush=True)
    results["ratio_per_call_to_sessions"] = round(
        results["per_call"]["cpu_ms_per_device_pass"] /
        max(results["sessions"]["cpu_ms_per_device_pass"], 0.001), 1)
    count, cpu, by_area, top = profile_helper("127.0.3.1")
    results["helper_profile"] = {
        "queries": count,
        "cpu_ms": round(cpu * 1000, 1),
        "own_time_ms_by_area": {k: round(v * 1000, 1)
                                for k, v in sorted(by_area.items(), key=lambda kv: -kv[1])},
    }
    print(json.dumps({k: v for k, v in results.items() if k not in ("sessions", "per_call")},
                     indent=1))
    print(top)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
