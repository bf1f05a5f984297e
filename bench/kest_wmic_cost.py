#!/usr/bin/python3
"""What one kest-wmic call costs on this machine, and where it goes.

Each row runs a command N times in a row and reports the median wall time
and the mean CPU time (user + system of the child) per run:

  python3 -c pass          the interpreter alone
  import impacket wmi      the interpreter plus the DCOM library's imports
  stand-in wmic            the test suite's stand-in client answering a
                           query from a file: the floor a WMI client cannot
                           go below on this machine (one Python start)
  kest-wmic --help         the program loaded (it imports the library at load)
  kest-wmic, closed port   start-up, imports and a refused TCP connect
  kest-wmic, Samba epmap   start-up, imports, TCP connect and one NTLM bind
                           at packet privacy to Samba's endpoint mapper on
                           127.0.0.1:135 (which then refuses the activator)

Then one Windows device pass of the daemon (kestresourcemon from BIN, a
release build: `make build` makes build/bin) against the stand-in clients:
how many wmic and net calls a pass makes, its wall time and the CPU of the
daemon and of its children, from which the same pass with kest-wmic is
modelled (calls x one kest-wmic call).

Run as root (port 135): /usr/bin/python3 bench/kest_wmic_cost.py [-n N] [--bin build/bin]
"""
import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, ".."))
PROGRAM = os.path.join(ROOT, "tools", "kest-wmic", "kest-wmic")
HARNESS = os.path.join(ROOT, "tests", "harness", "wmi")
sys.path.insert(0, HARNESS)

PASSWORD = "bench pw"
QUERY = "select Name, PercentProcessorTime from Win32_PerfFormattedData_PerfOs_Processor " \
        "where Name!='_Total'"


def measure(argv, n, env=None, password=None):
    """Median wall seconds and mean CPU seconds per run of argv."""
    walls = []
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    for _ in range(n):
        fds = ()
        child_env = dict(os.environ if env is None else env)
        r = None
        if password is not None:
            r, w = os.pipe()
            os.write(w, password.encode())
            os.close(w)
            child_env["PASSWD_FD"] = str(r)
            fds = (r,)
        start = time.monotonic()
        subprocess.run(argv, env=child_env, pass_fds=fds, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        walls.append(time.monotonic() - start)
        if r is not None:
            os.close(r)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime) / n
    return statistics.median(walls), cpu


def device_pass(bin_dir, harness_env):
    """One pass of the daemon over the stand-in Windows device: (calls by
    program, wall seconds, daemon CPU seconds, children's CPU seconds)."""
    with tempfile.TemporaryDirectory() as tmp:
        env = dict(harness_env)
        env["KEST_STORE"] = os.path.join(tmp, "kest.db")
        env["KEST_FAKE_WMI_LOG"] = os.path.join(tmp, "calls.log")
        env["KEST_FAKE_NET_STATE"] = os.path.join(tmp, "services.state")
        env["PATH"] = HARNESS + ":" + env.get("PATH", "/usr/bin:/bin")
        ctl = os.path.join(bin_dir, "kestctl")
        add = subprocess.run([ctl, "device", "add", "--ip", "127.0.9.5", "--os", "windows",
                              "--user", "admin", "--domain", "CORP", "--password-stdin"],
                             env=env, input=PASSWORD + "\n", capture_output=True, text=True,
                             check=True)
        guid = add.stdout.split("\n")[0]
        for args in (["watch", "process", guid, "notepad"], ["watch", "service", guid, "Spooler"],
                     ["watch", "service", guid, "wuauserv"],
                     ["config", "set", "kestresourcemon", "pollintv", "3600"]):
            subprocess.run([ctl] + args, env=env, check=True, capture_output=True)
        start = time.monotonic()
        daemon = subprocess.Popen([os.path.join(bin_dir, "kestresourcemon")], env=env,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            while time.monotonic() - start < 60:
                st = subprocess.run([ctl, "status", "--json"], env=env, capture_output=True,
                                    text=True)
                if st.returncode == 0 and json.loads(st.stdout).get("last_pass"):
                    break
                time.sleep(0.05)
            wall = json.loads(st.stdout)["last_pass"]["duration_ms"] / 1000.0
            with open("/proc/%d/stat" % daemon.pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            tick = os.sysconf("SC_CLK_TCK")
            own = (int(fields[11]) + int(fields[12])) / tick
            children = (int(fields[13]) + int(fields[14])) / tick
        finally:
            daemon.terminate()
            daemon.wait()
        calls = {}
        with open(env["KEST_FAKE_WMI_LOG"]) as f:
            for line in f:
                program = json.loads(line)["prog"]
                calls[program] = calls.get(program, 0) + 1
        return calls, wall, own, children


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("-n", type=int, default=20, help="runs per row")
    parser.add_argument("--bin", default=os.path.join(ROOT, "build", "bin"),
                        help="where kestresourcemon and kestctl are")
    args = parser.parse_args()
    py = "/usr/bin/python3"
    standin_env = dict(os.environ)
    standin_env["KEST_FAKE_WMI_DATA"] = os.path.join(ROOT, "tests", "data", "windows", "device")
    for k in ("KEST_FAKE_WMI_USER", "KEST_FAKE_WMI_PASSWORD", "KEST_FAKE_WMI_DOMAIN",
              "KEST_FAKE_WMI_LOG", "KEST_FAKE_WMI_CONTROL"):
        standin_env.pop(k, None)
    rows = [
        ("python3 -c pass", [py, "-c", "pass"], None, None),
        ("import impacket wmi", [py, "-c", "import impacket.dcerpc.v5.dcom.wmi"], None, None),
        ("stand-in wmic (answer from a file)",
         [py, os.path.join(HARNESS, "wmic"), "-U", "CORP/admin", "//127.0.9.5", QUERY],
         standin_env, PASSWORD),
        ("kest-wmic --help", [py, PROGRAM, "--help"], None, None),
        ("kest-wmic, closed port (127.0.0.3)",
         [py, PROGRAM, "-U", "root", "//127.0.0.3", QUERY], None, PASSWORD),
    ]
    samba = None
    if os.geteuid() == 0:
        import samba_endpoint
        samba = samba_endpoint.SambaEndpointMapper(PASSWORD)
        samba.start()
        rows.append(("kest-wmic, Samba endpoint mapper (NTLM bind)",
                     [py, PROGRAM, "-U", "root", "//127.0.0.1", QUERY], None, PASSWORD))
    try:
        print("| Call | Wall (median) | CPU per call |")
        print("|---|---|---|")
        per_call = {}
        for name, argv, env, password in rows:
            wall, cpu = measure(argv, args.n, env, password)
            per_call[name] = (wall, cpu)
            print("| %s | %.0f ms | %.0f ms |" % (name, wall * 1000, cpu * 1000))
        calls, wall, own, children = device_pass(args.bin, standin_env)
        n = sum(calls.values())
        print()
        print("One device pass over the stand-ins: %s calls (%s), %.2f s, daemon CPU %.0f ms, "
              "children's CPU %.0f ms (%.0f ms per call)" %
              (n, ", ".join("%d %s" % (v, k) for k, v in sorted(calls.items())), wall,
               own * 1000, children * 1000, children * 1000 / max(n, 1)))
        wmic_calls = calls.get("wmic", 0)
        key = [k for k in per_call if k.startswith("kest-wmic, Samba")] or \
              ["kest-wmic, closed port (127.0.0.3)"]
        one = per_call[key[0]][1]
        print("With kest-wmic for its %d wmic calls: about %.1f s of CPU per pass "
              "(%d x %.0f ms) before any time on the network or the host" %
              (wmic_calls, wmic_calls * one, wmic_calls, one * 1000))
    finally:
        if samba is not None:
            samba.stop()


if __name__ == "__main__":
    main()
