"""Checks realhosts by hand (as root): starts a bullseye, a trixie and a
busybox host, logs in to each over SSH as kestmon and as root, looks at
what the hosts show, stops cron through its init script, and checks that
nothing of a host is left behind once it is stopped. Prints every command's
output; exits non-zero if a check fails.

    python3 tests/harness/hosts/realhosts_selftest.py \
        [bullseye] [trixie] [busybox] [--stale] [--copy]

--stale also checks that the hosts of a test process killed with SIGKILL
end by themselves and are removed by the next start; --copy runs the hosts
on a copy of their tree instead of an overlay.
"""
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import realhosts  # noqa: E402

failures = []


def check(ok, what):
    print("CHECK %s: %s" % ("ok" if ok else "FAILED", what))
    if not ok:
        failures.append(what)


def show(title, result):
    print("---- %s (exit status %d)" % (title, result.returncode))
    if result.stdout:
        print(result.stdout, end="" if result.stdout.endswith("\n") else "\n")
    if result.stderr:
        print("[stderr] " + result.stderr, end="" if result.stderr.endswith("\n") else "\n")


def ssh(key, user, addr, cmd):
    return subprocess.run(
        ["ssh", "-i", key, "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
         "-o", "LogLevel=ERROR", "-o", "BatchMode=yes", "-o", "ConnectTimeout=10",
         "%s@%s" % (user, addr), cmd],
        stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)


def leftovers(host, workdir, tree):
    """What of a stopped host is still there, as a list of strings."""
    out = []
    # Mounts of the host's view of its cached tree (none in this namespace
    # even while it runs: they are in the host's own mount namespace).
    table = subprocess.run(["findmnt", "-rn"], capture_output=True, text=True).stdout
    out += ["mount of the tree: " + m for m in table.splitlines() if tree in m]
    if os.path.exists("/run/netns/" + host.netns):
        out.append("netns " + host.netns)
    if os.path.exists("/sys/class/net/" + host.veth):
        out.append("link " + host.veth)
    mounts = subprocess.run(["findmnt", "-rn", "-o", "TARGET"],
                            capture_output=True, text=True).stdout
    out += ["mount " + m for m in mounts.splitlines() if workdir in m]
    procs = subprocess.run(["pgrep", "-f", workdir], capture_output=True, text=True).stdout
    out += ["process " + p for p in procs.split()]
    if os.path.exists(workdir):
        out.append("directory " + workdir)
    return out


LOGIN_CHECK = ("echo $PATH; id; cat /proc/stat | head -3; free -m; ls /sys/class/net; "
               "service cron status")
TOOLS = ("command -v service; command -v ethtool; command -v hdparm; command -v systemctl; "
         "command -v top; top -b -n1 | head -8")


def check_host(host, key, started):
    print("==== %s host %s (%s), started in %.1f s, tree view: %s"
          % (host.kind, host.netns, getattr(host, "release", "busybox"), started, host.mode))
    for user, addr in ((host.user, host.user_addr), ("root", host.root_addr)):
        r = ssh(key, user, addr, LOGIN_CHECK)
        show("ssh %s@%s '%s'" % (user, addr, LOGIN_CHECK), r)
        check("uid=" in r.stdout and "eth0" in r.stdout, "%s logs in on %s" % (user, addr))
    for user, addr in ((host.user, host.root_addr), ("root", host.user_addr)):
        r = ssh(key, user, addr, "id -un")
        check(r.stdout.strip() == user, "%s logs in on %s too" % (user, addr))
    for user, addr in ((host.user, host.user_addr), ("root", host.root_addr)):
        show("ssh %s@%s '%s'" % (user, addr, TOOLS), ssh(key, user, addr, TOOLS))

    r = host.run("ps -o pid,ppid,stat,args")
    show("run: ps -o pid,ppid,stat,args", r)
    pids = [line.split()[0] for line in r.stdout.splitlines()[1:]]
    check(pids and pids[0] == "1" and len(pids) <= 8, "ps shows only the host's processes")
    check(host.run("hostname").stdout.strip() == host.hostname, "the host has its own hostname")
    nd = host.net_dev()
    check("eth0:" in nd and "krh" not in nd, "net_dev() shows the host's links")

    if host.kind == "busybox":
        for cmd in ("top -b -n1 | head -8", "free -m",
                    "echo a:b:c | cut -d: -f1,3 --output-delimiter=,",
                    "echo abc123 | grep -P '[0-9]+'", "echo abc123 | grep -E '[0-9]+'"):
            show("run as %s: %s" % (host.user, cmd), host.run(cmd, user=host.user))
        return

    for cmd in ("service cron start", "/usr/sbin/service cron start", "/etc/init.d/cron start"):
        show("ssh %s@%s '%s' (cron running)" % (host.user, host.user_addr, cmd),
             ssh(key, host.user, host.user_addr, cmd))
    show("run as root: service cron stop", host.run("service cron stop"))
    time.sleep(0.5)
    r = host.run("service cron status")
    show("run as root: service cron status", r)
    check(r.returncode != 0, "cron stopped through its init script is reported not running")
    z = host.run("ps -eo stat,pid,args | awk '$1 ~ /^Z/'")
    show("run: zombies", z)
    check(z.stdout.strip() == "", "no zombie left")
    for cmd in ("service cron start", "/usr/sbin/service cron start", "/etc/init.d/cron start"):
        show("ssh %s@%s '%s' (cron stopped)" % (host.user, host.user_addr, cmd),
             ssh(key, host.user, host.user_addr, cmd))
    show("run as kestmon: /usr/sbin/service cron start",
         host.run("/usr/sbin/service cron start", user=host.user))
    r = host.run("service cron start; service cron status")
    show("run as root: service cron start; service cron status", r)
    check(r.returncode == 0, "root starts cron again")


def with_host(make, key):
    t = time.monotonic()
    host = make()
    with host:
        workdir, tree = host.workdir, host._overlay["lower"]
        check_host(host, key, time.monotonic() - t)
    left = leftovers(host, workdir, tree)
    print("left behind after stop:", left or "nothing")
    check(not left, "nothing of %s is left behind" % host.netns)


def stale_check(key):
    """A test process killed with SIGKILL while its host runs: the host ends
    by itself, and the next start removes its namespace."""
    code = ("import sys, time; sys.path.insert(0, %r); import realhosts; "
            "h = realhosts.BusyboxHost(9, open(%r).read()).__enter__(); "
            "print(h.netns, h.workdir, flush=True); time.sleep(600)"
            % (os.path.dirname(os.path.abspath(__file__)), key + ".pub"))
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True)
    netns, workdir = child.stdout.readline().split()
    child.kill()
    child.wait(timeout=10)
    deadline = time.monotonic() + 10
    while subprocess.run(["pgrep", "-f", workdir], capture_output=True).returncode == 0:
        if time.monotonic() > deadline:
            break
        time.sleep(0.1)
    check(subprocess.run(["pgrep", "-f", workdir], capture_output=True).returncode != 0,
          "the host of a killed test process ends by itself")
    check(os.path.exists("/run/netns/" + netns),
          "its namespace is still there until the next start")
    realhosts.cleanup_stale()
    check(not os.path.exists("/run/netns/" + netns) and not os.path.exists("/sys/class/net/krh9")
          and not os.path.exists(workdir), "cleanup_stale() removes it")


def main():
    args = sys.argv[1:] or ["bullseye", "trixie", "busybox"]
    if "--copy" in args:
        os.environ["KEST_TEST_HOSTS_NO_OVERLAY"] = "1"
    with tempfile.TemporaryDirectory() as tmp:
        key = os.path.join(tmp, "key")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key], check=True)
        pub = open(key + ".pub").read()
        for i, name in enumerate(a for a in args if not a.startswith("--")):
            if name == "busybox":
                with_host(lambda: realhosts.BusyboxHost(i + 1, pub), key)
            else:
                with_host(lambda: realhosts.DebianHost(name, i + 1, pub), key)
        if "--stale" in args:
            stale_check(key)
    print("%d failed" % len(failures) if failures else "all checks passed")
    return 1 if failures else 0


if __name__ == "__main__":
    if os.geteuid() != 0:
        print("skipped: the test hosts need root")
        sys.exit(77)
    sys.exit(main())
