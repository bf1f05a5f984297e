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

Run as root (port 135): /usr/bin/python3 bench/kest_wmic_cost.py [-n N]
"""
import argparse
import os
import resource
import statistics
import subprocess
import sys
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("-n", type=int, default=20, help="runs per row")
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
        for name, argv, env, password in rows:
            wall, cpu = measure(argv, args.n, env, password)
            print("| %s | %.0f ms | %.0f ms |" % (name, wall * 1000, cpu * 1000))
    finally:
        if samba is not None:
            samba.stop()


if __name__ == "__main__":
    main()
