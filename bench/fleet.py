#!/usr/bin/python3
"""A fleet of simulated Linux devices on loopback, registered in a store.

    bench/fleet.py up --devices 50 --faulty 0.1 --store /tmp/x.db [options]

starts N simulated devices, each on its own address 127.0.B.x (B from
--base-octet, 10 by default, one more for every 250 devices), all on one
port, through real OpenSSH servers (sshd listens on at most 16 addresses,
so one sshd serves 16 devices). Each device answers the daemon's command
lines from the fixtures in tests/data/fleet/ (bench/fleet_sim.c, a fast
reader of the fixture format of tests/platform/device_sim.py). The devices
are registered in the store with kestctl (Linux, user kesttest, key
login; the key is installed as id_dsa in the store's SSH directory), each
watching the process sshd and the service cron. Then it waits until
Ctrl-C or SIGTERM and stops everything it started.

A share --faulty of the devices gets a fault, the kinds (--faults) taken in
turn:
  refuse       sshd refuses the login (no authorised key for that address)
  unreachable  the address is registered but nothing listens there
  silent       a socket that never answers: connect succeeds, no SSH banner
  hang         the first cycle command never answers
  drop         the first cycle command drops the session
  slow         every answer comes 3 s late
  garbage      every answer is binary garbage with a zero byte inside
  oversize     every answer is 100000 bytes long
  freeze       the first cycle command freezes the session's sshd

Needs root: sshd, and the unprivileged account kesttest that the devices
log in as (created when missing, as the SSH tests do). Traffic stays on
127.0.0.0/8. Also a library: bench/run_fleet.py and bench/soak.sh use Fleet.
"""
import argparse
import grp
import json
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
FIXTURES = os.path.join(ROOT, "tests", "data", "fleet")
SIM_SOURCE = os.path.join(HERE, "fleet_sim.c")
SSHD = "/usr/sbin/sshd"
USER = "kesttest"
ADDRESSES_PER_SSHD = 16  # sshd's limit of listening sockets
FAULT_KINDS = ["refuse", "unreachable", "hang", "drop", "slow", "garbage", "oversize", "silent",
               "freeze"]
DEFAULT_FAULTS = "refuse,unreachable,hang,drop,slow,garbage,oversize"

# The first command line of every cycle; hang, drop and freeze hit it.
CPU_COMMAND = """cat /proc/stat | grep 'cpu[0-9]' && echo "--" && sleep 1 && cat /proc/stat | grep 'cpu[0-9]'"""
FAULT_RULES = {
    "hang": "hang 300\t" + CPU_COMMAND + "\n",
    "drop": "drop\t" + CPU_COMMAND + "\n",
    "freeze": "freeze\t" + CPU_COMMAND + "\n",
    "slow": "slow 3\n",
    "garbage": "garbage\n",
    "oversize": "oversize 100000\n",
}


def log(msg):
    sys.stderr.write("fleet: " + msg + "\n")
    sys.stderr.flush()


def ensure_user():
    """The unprivileged account the devices are logged in to."""
    if os.geteuid() != 0:
        raise SystemExit("fleet: needs root (sshd and the account %s)" % USER)
    try:
        pw = pwd.getpwnam(USER)
    except KeyError:
        subprocess.run(["/usr/sbin/useradd", "-m", "-s", "/bin/sh", "-c", "kest SSH test account",
                        USER], check=True)
        pw = pwd.getpwnam(USER)
    if pw.pw_shell != "/bin/sh":
        subprocess.run(["/usr/sbin/usermod", "-s", "/bin/sh", USER], check=True)
    return pw


def port_free_on(addresses, port):
    for a in addresses:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            s.bind((a, port))
        except OSError:
            return False
        finally:
            s.close()
    return True


def process_table():
    """pid -> (ppid, cmdline) of every process now."""
    table = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name, "rb") as f:
                stat = f.read()
            with open("/proc/%s/cmdline" % name, "rb") as f:
                cmd = f.read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        ppid = int(stat[stat.rindex(b")") + 2:].split()[1])
        table[int(name)] = (ppid, cmd)
    return table


def descendants(roots):
    table = process_table()
    found, frontier = set(), set(roots)
    while frontier:
        children = {pid for pid, (ppid, _) in table.items() if ppid in frontier} - found
        found |= children
        frontier = children
    return found


class Fleet:
    def __init__(self, devices, store, faulty=0.0, faults=DEFAULT_FAULTS, base_octet=10,
                 port=0, command_timeout=None, connect_timeout=None, pollintv=None,
                 watch=True, passthrough=False, ctl=None, workdir=None, register=True,
                 workers=None):
        if devices < 1 or devices > 250 * 8:
            raise ValueError("devices must be 1..2000")
        self.n = devices
        # A file, or a PostgreSQL connection URI (then KEST_KEY names the key
        # file, and the SSH directory is beside it).
        self.server_store = store.startswith(("postgresql://", "postgres://"))
        self.store = store if self.server_store else os.path.abspath(store)
        self.faulty = faulty
        self.fault_kinds = [k for k in faults.split(",") if k]
        for k in self.fault_kinds:
            if k not in FAULT_KINDS:
                raise ValueError("unknown fault %r (known: %s)" % (k, ", ".join(FAULT_KINDS)))
        self.base_octet = base_octet
        self.port = port
        self.command_timeout = command_timeout
        self.connect_timeout = connect_timeout
        self.pollintv = pollintv
        self.watch = watch
        self.passthrough = passthrough
        self.register = register
        self.workers = workers
        self.ctl = ctl or os.path.join(ROOT, "build-fleet", "bin", "kestctl")
        self.own_workdir = workdir is None
        self.workdir = workdir or tempfile.mkdtemp(prefix="kest-fleet-")
        self.sshds = []          # subprocess.Popen of each sshd
        self.silent_socks = []
        self.devices = []        # dicts: address, fault, dir, guid
        self.started = False

    # --- layout -----------------------------------------------------------
    def address(self, i):
        third = self.base_octet + i // 250
        if third > 255:
            raise ValueError("too many devices for the base octet")
        return "127.0.%d.%d" % (third, 1 + i % 250)

    def plan(self):
        """Which device gets which fault: spread evenly over the fleet."""
        n_faulty = int(round(self.n * self.faulty)) if self.fault_kinds else 0
        faulty_idx = set()
        if n_faulty > 0:
            step = self.n / n_faulty
            faulty_idx = {int(k * step + step / 2) for k in range(n_faulty)}
        kinds = iter(self.fault_kinds * (n_faulty // max(1, len(self.fault_kinds)) + 1))
        self.devices = []
        for i in range(self.n):
            fault = next(kinds) if i in faulty_idx else ""
            self.devices.append({"address": self.address(i), "fault": fault,
                                 "dir": os.path.join(self.workdir, "dev", self.address(i)),
                                 "guid": ""})

    def healthy(self):
        return [d for d in self.devices if not d["fault"]]

    def pick_port(self):
        listen = [d["address"] for d in self.devices if d["fault"] != "unreachable"]
        if self.port:
            if not port_free_on(listen, self.port):
                raise SystemExit("fleet: port %d is taken on one of the addresses" % self.port)
            return
        for _ in range(50):
            p = 20000 + int.from_bytes(os.urandom(2), "little") % 40000
            if port_free_on(listen, p):
                self.port = p
                return
        raise SystemExit("fleet: no port free on every address")

    # --- start --------------------------------------------------------------
    def build_sim(self):
        self.sim = os.path.join(self.workdir, "fleet_sim")
        prebuilt = os.path.join(ROOT, "build-fleet", "bench", "fleet_sim")
        if os.path.exists(prebuilt) and os.path.getmtime(prebuilt) >= os.path.getmtime(SIM_SOURCE):
            shutil.copy(prebuilt, self.sim)
        else:
            subprocess.run(["cc", "-O2", "-o", self.sim, SIM_SOURCE, "-lsodium"], check=True)
        os.chmod(self.sim, 0o755)

    def keygen(self, path, comment):
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", comment, "-f", path],
                       check=True)

    def start(self):
        ensure_user()
        self.started = True
        os.chmod(self.workdir, 0o755)
        os.makedirs("/run/sshd", exist_ok=True)
        os.chmod("/run/sshd", 0o755)
        self.plan()
        self.pick_port()
        self.build_sim()
        fixdir = os.path.join(self.workdir, "fixtures")
        shutil.copytree(FIXTURES, fixdir)
        for root, dirs, files in os.walk(fixdir):
            os.chmod(root, 0o755)
            for f in files:
                os.chmod(os.path.join(root, f), 0o644)
        self.host_key = os.path.join(self.workdir, "host_ed25519")
        self.client_key = os.path.join(self.workdir, "client_ed25519")
        self.keygen(self.host_key, "kest-fleet-host")
        self.keygen(self.client_key, "kest-fleet-client")
        shutil.copy(self.client_key + ".pub", os.path.join(self.workdir, "authorized_keys"))
        os.chmod(os.path.join(self.workdir, "authorized_keys"), 0o644)
        os.makedirs(os.path.join(self.workdir, "dev"), mode=0o755)
        os.chmod(os.path.join(self.workdir, "dev"), 0o755)
        for d in self.devices:
            os.makedirs(os.path.join(d["dir"], "pids"))
            os.chmod(d["dir"], 0o777)
            os.chmod(os.path.join(d["dir"], "pids"), 0o1777)
            with open(os.path.join(d["dir"], "commands.log"), "w"):
                pass
            os.chmod(os.path.join(d["dir"], "commands.log"), 0o666)
            with open(os.path.join(d["dir"], "faults"), "w") as f:
                f.write(FAULT_RULES.get(d["fault"], ""))
            os.chmod(os.path.join(d["dir"], "faults"), 0o644)
        self.start_sshds(fixdir)
        for d in self.devices:
            if d["fault"] == "silent":
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                s.bind((d["address"], self.port))
                s.listen(64)  # never accepted: the handshake completes, no banner comes
                self.silent_socks.append(s)
        if self.register:
            self.register_devices()

    def sshd_config(self, group, fixdir, k):
        cfg = ["ListenAddress %s:%d" % (d["address"], self.port) for d in group]
        cfg += [
            "HostKey " + self.host_key,
            "PidFile " + os.path.join(self.workdir, "sshd-%d.pid" % k),
            "AuthorizedKeysFile " + os.path.join(self.workdir, "authorized_keys"),
            "UsePAM no", "PasswordAuthentication no", "KbdInteractiveAuthentication no",
            "PubkeyAuthentication yes", "PermitRootLogin no", "StrictModes no",
            # INFO logs one "Accepted publickey" line per login: the login count.
            "LogLevel INFO", "UseDNS no", "PrintMotd no", "PrintLastLog no",
            "X11Forwarding no", "AllowTcpForwarding no", "AllowAgentForwarding no",
            "PermitTTY no", "MaxStartups 500", "MaxSessions 50", "LoginGraceTime 60",
            "AllowUsers " + USER,
            # A session that would reach no device refuses instead.
            "ForceCommand /bin/false",
        ]
        for d in group:
            cfg.append("Match LocalAddress " + d["address"])
            if d["fault"] == "refuse":
                cfg.append("  AuthorizedKeysFile none")
            cmd = "%s %s %s" % (self.sim, fixdir, d["dir"])
            if self.passthrough:
                cmd += " passthrough"
            cfg.append("  ForceCommand " + cmd)
        return "\n".join(cfg) + "\n"

    def start_sshds(self, fixdir):
        listen = [d for d in self.devices if d["fault"] not in ("unreachable", "silent")]
        groups = [listen[i:i + ADDRESSES_PER_SSHD] for i in range(0, len(listen), ADDRESSES_PER_SSHD)]
        for k, group in enumerate(groups):
            conf = os.path.join(self.workdir, "sshd-%d.conf" % k)
            with open(conf, "w") as f:
                f.write(self.sshd_config(group, fixdir, k))
            logf = open(os.path.join(self.workdir, "sshd-%d.log" % k), "wb")
            p = subprocess.Popen([SSHD, "-D", "-e", "-f", conf], stdin=subprocess.DEVNULL,
                                 stdout=logf, stderr=logf, start_new_session=True)
            logf.close()
            self.sshds.append((p, group))
        deadline = time.time() + 20
        for p, group in self.sshds:
            for d in group:
                while not self.accepts(d["address"]):
                    if p.poll() is not None or time.time() > deadline:
                        raise SystemExit("fleet: sshd did not start on %s:%d: %s" % (
                            d["address"], self.port, self.sshd_log()[-2000:]))
                    time.sleep(0.05)

    def accepts(self, address):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.settimeout(1)
        try:
            s.connect((address, self.port))
            return True
        except OSError:
            return False
        finally:
            s.close()

    def kestctl(self, *args, stdin=""):
        env = dict(os.environ, KEST_STORE=self.store)
        r = subprocess.run([self.ctl] + list(args), input=stdin, env=env, capture_output=True,
                           text=True, timeout=60)
        if r.returncode != 0:
            raise SystemExit("fleet: kestctl %s failed: %s" % (" ".join(args), r.stderr.strip()))
        return r.stdout

    def register_devices(self):
        anchor = os.environ.get("KEST_KEY", "/var/lib/kest/kest.key") if self.server_store \
            else self.store
        store_dir = os.path.dirname(anchor)
        os.makedirs(store_dir, exist_ok=True)
        ssh_dir = os.path.join(store_dir, "ssh")
        os.makedirs(ssh_dir, mode=0o700, exist_ok=True)
        shutil.copy(self.client_key, os.path.join(ssh_dir, "id_dsa"))
        os.chmod(os.path.join(ssh_dir, "id_dsa"), 0o600)
        settings = [("ssh", "port", str(self.port)),
                    # Not one of the fleet's addresses: every device is remote.
                    ("appliance", "ip", "192.0.2.1")]
        if self.pollintv is not None:
            settings.append(("kestresourcemon", "pollintv", str(self.pollintv)))
        if self.workers is not None:
            settings.append(("kestresourcemon", "workers", str(self.workers)))
        if self.command_timeout is not None:
            settings.append(("ssh", "command_timeout", str(self.command_timeout)))
        if self.connect_timeout is not None:
            settings.append(("ssh", "connect_timeout", str(self.connect_timeout)))
        for section, key, value in settings:
            self.kestctl("config", "set", section, key, value)
        for d in self.devices:
            out = self.kestctl("device", "add", "--ip", d["address"], "--os", "linux",
                               "--user", USER)  # empty standard input: key login
            d["guid"] = out.split("\n")[0].strip()
            if self.watch:
                self.kestctl("watch", "process", d["guid"], "sshd")
                self.kestctl("watch", "service", d["guid"], "cron")

    # --- figures ---------------------------------------------------------------
    def sshd_log(self):
        text = ""
        for k in range(len(self.sshds)):
            try:
                with open(os.path.join(self.workdir, "sshd-%d.log" % k), errors="replace") as f:
                    text += f.read()
            except OSError:
                pass
        return text

    def logins(self):
        """Successful SSH logins so far, counted by the servers."""
        return self.sshd_log().count("Accepted publickey for ")

    def commands(self, device):
        try:
            with open(os.path.join(device["dir"], "commands.log")) as f:
                return [bytes.fromhex(line.strip()).decode(errors="replace") for line in f if line.strip()]
        except OSError:
            return []

    def state(self):
        return {"workdir": self.workdir, "store": self.store, "port": self.port,
                "client_key": self.client_key, "devices": self.devices,
                "sshd_pids": [p.pid for p, _ in self.sshds]}

    # --- stop ----------------------------------------------------------------
    def stop(self):
        if not self.started:
            return
        self.started = False
        for s in self.silent_socks:
            s.close()
        roots = [p.pid for p, _ in self.sshds if p.poll() is None]
        # Sessions, their commands and frozen sshds first, then the servers.
        for pid in descendants(roots):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        for p, _ in self.sshds:
            if p.poll() is None:
                p.terminate()
        for p, _ in self.sshds:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        # Hanging simulators outlive their sessions (sshd starts each command
        # in a session of its own): each noted its pid.
        for d in self.devices:
            piddir = os.path.join(d["dir"], "pids")
            for name in os.listdir(piddir) if os.path.isdir(piddir) else []:
                try:
                    pid = int(name)
                    with open("/proc/%d/cmdline" % pid, "rb") as f:
                        cmd = f.read()
                    if self.workdir.encode() in cmd or cmd.startswith(b"sshd"):
                        os.kill(pid, signal.SIGKILL)
                except (OSError, ValueError):
                    pass
        # A command whose session was frozen or killed is left to init; its
        # command line names this fleet's own directory.
        mark = self.workdir + "/"
        for pid, (_, cmd) in process_table().items():
            if mark in cmd and pid != os.getpid():
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
        if self.own_workdir:
            shutil.rmtree(self.workdir, ignore_errors=True)


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[1].strip(),
                                 formatter_class=argparse.RawDescriptionHelpFormatter,
                                 epilog=__doc__)
    sub = ap.add_subparsers(dest="cmd", required=True)
    up = sub.add_parser("up", help="start a fleet and keep it until Ctrl-C or SIGTERM")
    up.add_argument("--devices", type=int, default=20)
    up.add_argument("--faulty", type=float, default=0.0, help="share of faulty devices (0..1)")
    up.add_argument("--faults", default=DEFAULT_FAULTS,
                    help="fault kinds taken in turn (default %s; also: silent, freeze)" % DEFAULT_FAULTS)
    up.add_argument("--store", required=True, help="store file to register the devices in")
    up.add_argument("--base-octet", type=int, default=10, help="addresses 127.0.B.x from B on")
    up.add_argument("--port", type=int, default=0, help="0 picks a free one")
    up.add_argument("--command-timeout", type=int, help="ssh/command_timeout to store")
    up.add_argument("--connect-timeout", type=int, help="ssh/connect_timeout to store")
    up.add_argument("--pollintv", type=int, help="kestresourcemon/pollintv to store")
    up.add_argument("--workers", type=int, help="kestresourcemon/workers to store")
    up.add_argument("--no-watch", action="store_true", help="watch no process or service")
    up.add_argument("--kestctl", help="kestctl binary (default build-fleet/bin/kestctl)")
    up.add_argument("--state", help="write the fleet's layout as JSON here once it is up")
    args = ap.parse_args(argv[1:])

    fleet = Fleet(args.devices, args.store, faulty=args.faulty, faults=args.faults,
                  base_octet=args.base_octet, port=args.port,
                  command_timeout=args.command_timeout, connect_timeout=args.connect_timeout,
                  pollintv=args.pollintv, watch=not args.no_watch, ctl=args.kestctl,
                  workers=args.workers)
    stop = {"now": False}

    def on_signal(signum, frame):
        stop["now"] = True

    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGHUP, on_signal)
    try:
        fleet.start()
        if args.state:
            with open(args.state + ".tmp", "w") as f:
                json.dump(fleet.state(), f, indent=1)
            os.rename(args.state + ".tmp", args.state)
        faulty = [d for d in fleet.devices if d["fault"]]
        print("fleet up: %d devices on 127.0.%d.x port %d (%d sshd), %d faulty: %s" % (
            fleet.n, fleet.base_octet, fleet.port, len(fleet.sshds), len(faulty),
            ", ".join("%s=%s" % (d["address"], d["fault"]) for d in faulty) or "none"))
        print("store %s; KEST_STORE=%s kestresourcemon to poll it; Ctrl-C stops the fleet" % (
            fleet.store, fleet.store))
        sys.stdout.flush()
        while not stop["now"]:
            time.sleep(0.2)
    finally:
        fleet.stop()
        log("stopped")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
