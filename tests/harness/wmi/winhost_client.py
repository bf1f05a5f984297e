"""What the tests that talk to winhost share: starting and stopping it,
running kest-wmic against it with the password on a pipe, and the checks
that skip a test where it cannot run (exit 77)."""
import ipaddress
import os
import socket
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
WINHOST = os.path.join(HERE, "winhost")
# WINHOST_KEST_WMIC: another copy of the client to run (one being mended, say).
KEST_WMIC = os.environ.get("WINHOST_KEST_WMIC") or os.path.normpath(
    os.path.join(HERE, "..", "..", "..", "tools", "kest-wmic", "kest-wmic"))


def port_taken(address, port):
    s = socket.socket()
    try:
        s.settimeout(0.5)
        return s.connect_ex((address, port)) == 0
    finally:
        s.close()


def run_kest_wmic(address, query, user, password, timeout_ms=20000, env=None):
    """kest-wmic -U `user` //`address` `query`, the password on PASSWD_FD,
    in `env` (the process's environment without PASSWD* by default)."""
    env = dict(env if env is not None else
               {k: v for k, v in os.environ.items() if not k.startswith("PASSWD")})
    env["KEST_WMI_TIMEOUT_MS"] = str(timeout_ms)
    r, w = os.pipe()
    os.write(w, password.encode() + b"\n")
    os.close(w)
    env["PASSWD_FD"] = str(r)
    try:
        return subprocess.run(["/usr/bin/python3", KEST_WMIC, "-U", user, "//" + address, query],
                              env=env, pass_fds=(r,), stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=timeout_ms / 1000 + 30)
    finally:
        os.close(r)


def address_count(spec):
    """How many addresses an --address argument names (ADDR or FIRST-LAST)."""
    first, dash, last = spec.partition("-")
    if not dash:
        return 1
    return int(ipaddress.IPv4Address(last)) - int(ipaddress.IPv4Address(first)) + 1


def start_winhost(directory, addresses, user, password, *extra):
    """winhost on `addresses` (each ADDR or FIRST-LAST) logging to
    directory/log; returns the process and its READY lines (split), one per
    address."""
    pwfile = os.path.join(directory, "password")
    with open(pwfile, "w", encoding="utf-8") as f:
        f.write(password + "\n")
    args = [WINHOST, "--user", user, "--password-file", pwfile,
            "--log", os.path.join(directory, "log")] + list(extra)
    for a in addresses:
        args += ["--address", a]
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    ready = []
    for _ in range(sum(address_count(a) for a in addresses)):
        line = proc.stdout.readline().decode()
        if not line.startswith("READY"):
            proc.kill()
            raise RuntimeError("winhost did not start: %r %s" % (
                line, proc.stderr.read().decode(errors="replace")))
        ready.append(line.split())
    return proc, ready


def stop_winhost(proc):
    proc.terminate()
    try:
        proc.wait(5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    for pipe in (proc.stdout, proc.stderr):
        if pipe is not None:
            pipe.close()


def run_tests(unittest, missing, addresses):
    """unittest's main, or 77 (skipped) when impacket is `missing`, when not
    root (port 135), or when port 135 of one of `addresses` is taken. Ends
    the process: impacket's DCOM keep-alive timer thread must not hold it."""
    code = None
    if missing is not None:
        print("skipped: impacket is missing for %s: %s" % (sys.executable, missing))
        code = 77
    elif os.geteuid() != 0:
        print("skipped: port 135 needs root")
        code = 77
    else:
        for a in addresses:
            if port_taken(a, 135):
                print("skipped: something already listens on %s:135" % a)
                code = 77
                break
    if code is None:
        result = unittest.main(argv=sys.argv, exit=False).result
        code = 0 if result.wasSuccessful() else 1
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(code)
