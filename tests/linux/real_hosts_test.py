#!/usr/bin/python3
"""The real daemon polling real Linux userlands.

Three hosts, each in network, PID and mount namespaces of the test's own
(tests/harness/hosts/realhosts.py), reached from the root namespace over a
veth link to the host's eth0:

- bullseye (procps 3.3) and trixie (procps 4): minimal Debian trees built
  from the Debian archive, each running its own sshd and, through its own
  init script, cron; trixie also has sudo, and a sudoers line that lets the
  unprivileged account start cron;
- a host whose only userland is BusyBox, served by OpenSSH with
  ChrootDirectory.

Each host is registered twice: on one address with its unprivileged
account (whose SSH PATH lacks /usr/sbin), on the other as root. Ground truth
is read from the kernel at the same time: /proc/stat and /proc/meminfo of
this machine, and eth0's counters in the host's namespace. While the hosts
are polled a loop keeps the last processor busy, a tmpfs holds a few hundred
MB (so that the two meanings of "used memory" differ), and a paced stream of
datagrams crosses every eth0.

Needs root; exits 77 (skipped) without it. Set KEST_BIN_DIR to the
directory of kestresourcemon and kestctl.
"""
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.normpath(os.path.join(HERE, "..", "harness", "hosts")))
import realhosts  # noqa: E402
from realhosts import wait_until  # noqa: E402

BIN = os.environ.get("KEST_BIN_DIR", "")
CTL = os.path.join(BIN, "kestctl")
DAEMON = os.path.join(BIN, "kestresourcemon")

POLL_SECONDS = 4
TMPFS_MB = 768
# Memory moves while a poll runs (other processes, page cache): the stored
# used figure must lie within this many MB of MemTotal - MemAvailable as
# sampled around the time it was stored.
MEM_TOLERANCE_MB = 96
TRAFFIC_BYTES_PER_S = 1_000_000  # per address, paced in 10-ms slices
BUSY_CPU = os.cpu_count() - 1
SUDOERS = "kestmon ALL=(root) NOPASSWD: /usr/sbin/service cron start\n"


def meminfo():
    fields = {}
    with open("/proc/meminfo") as f:
        for line in f:
            key, rest = line.split(":", 1)
            fields[key] = int(rest.split()[0])
    return fields


def eth0_rx(net_dev_text):
    for line in net_dev_text.splitlines():
        if ":" in line and line.split(":", 1)[0].strip() == "eth0":
            return int(line.split(":", 1)[1].split()[0])
    return None


class Sampler(threading.Thread):
    """Ground truth every 100 ms: used memory (MemTotal - MemAvailable, MB)
    and eth0's received bytes of each host, with the time."""

    def __init__(self, hosts):
        super().__init__(daemon=True)
        self.hosts = hosts
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.mem = []  # (time, used MB)
        self.rx = {h.netns: [] for h in hosts}  # (time, bytes)

    def run(self):
        while not self.stop.is_set():
            now = time.time()
            m = meminfo()
            counters = {h.netns: eth0_rx(h.net_dev()) for h in self.hosts}
            with self.lock:
                self.mem.append((now, (m["MemTotal"] - m["MemAvailable"]) / 1024))
                for ns, value in counters.items():
                    if value is not None:
                        self.rx[ns].append((now, value))
            self.stop.wait(0.1)

    def used_mb_range(self, start, end):
        with self.lock:
            values = [v for t, v in self.mem if start <= t <= end]
        return (min(values), max(values)) if values else None

    def rx_rate_range(self, host, start, end):
        """Least and most bytes received by eth0 in any window of about one
        second (0.9-1.3 s) within [start, end], per second of the window."""
        with self.lock:
            samples = [(t, v) for t, v in self.rx[host.netns] if start <= t <= end]
        rates = []
        for i, (t0, v0) in enumerate(samples):
            for t1, v1 in samples[i + 1:]:
                if 0.9 <= t1 - t0 <= 1.3:
                    rates.append((v1 - v0) / (t1 - t0))
        return (min(rates), max(rates)) if rates else None


class Traffic(threading.Thread):
    """A paced stream of datagrams to every address (port 9, where nothing
    listens): the received bytes of each eth0 that the poll must see."""

    def __init__(self, addresses):
        super().__init__(daemon=True)
        self.addresses = addresses
        self.stop = threading.Event()

    def run(self):
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        payload = b"k" * 1000
        per_slice = TRAFFIC_BYTES_PER_S // 100 // len(payload)
        next_slice = time.monotonic()
        while not self.stop.is_set():
            for address in self.addresses:
                for _ in range(per_slice):
                    try:
                        sock.sendto(payload, (address, 9))
                    except OSError:
                        pass
            next_slice += 0.01
            delay = next_slice - time.monotonic()
            if delay > 0:
                time.sleep(delay)
        sock.close()


def parse_time(text):
    """A stored_at / last_failure_at text as seconds since the epoch."""
    m = re.match(r"(\d{4})-(\d\d)-(\d\d)[T ](\d\d):(\d\d):(\d\d)", text or "")
    if not m:
        return None
    import calendar
    return calendar.timegm(tuple(int(x) for x in m.groups()) + (0, 0, 0))


class RealHostsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="kest-realhosts-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, ignore_errors=True)
        cls.env = dict(os.environ, KEST_STORE=os.path.join(cls.tmp, "kest.db"))
        ssh_dir = os.path.join(cls.tmp, "ssh")
        os.makedirs(ssh_dir, mode=0o700)
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "kest-realhosts",
                        "-f", os.path.join(ssh_dir, "id_dsa")], check=True)
        with open(os.path.join(ssh_dir, "id_dsa.pub")) as f:
            key = f.read().strip()

        cls.hosts = {}
        for name, make in (
            ("bullseye", lambda: realhosts.DebianHost("bullseye", 11, key)),
            ("trixie", lambda: realhosts.DebianHost("trixie", 12, key,
                                                     extra_packages=("sudo",), sudoers=SUDOERS)),
            ("busybox", lambda: realhosts.BusyboxHost(13, key)),
        ):
            host = make()
            host.__enter__()
            cls.addClassCleanup(host.__exit__, None, None, None)
            cls.hosts[name] = host

        cls.ctl("config", "set", "kestresourcemon", "pollintv", str(POLL_SECONDS))
        # device key -> (host name, account)
        cls.devices = {}
        for name, host in cls.hosts.items():
            for user, address in ((host.user, host.user_addr), ("root", host.root_addr)):
                out = cls.ctl("device", "add", "--ip", address, "--os", "linux", "--user", user)
                device = out.splitlines()[0].strip()
                cls.devices[(name, user)] = device
                cls.ctl("watch", "service", device, "cron")
                cls.ctl("watch", "process", device, "cron")

        # A tmpfs full of data: shared memory, counted as cache by the old
        # meaning of "used" and not as available by the kernel.
        cls.tmpfs = os.path.join(cls.tmp, "shm")
        os.makedirs(cls.tmpfs)
        subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={TMPFS_MB + 16}m", "kest-shm",
                        cls.tmpfs], check=True)
        cls.addClassCleanup(subprocess.run, ["umount", "-l", cls.tmpfs])
        subprocess.run(["dd", "if=/dev/zero", f"of={cls.tmpfs}/fill", "bs=1M",
                        f"count={TMPFS_MB}", "status=none"], check=True)

        cls.busy = subprocess.Popen(["taskset", "-c", str(BUSY_CPU), "sh", "-c",
                                     "while :; do :; done"])
        cls.addClassCleanup(cls.busy.wait)
        cls.addClassCleanup(cls.busy.kill)
        cls.sampler = Sampler(list(cls.hosts.values()))
        cls.sampler.start()
        cls.addClassCleanup(cls.sampler.join)
        cls.addClassCleanup(cls.sampler.stop.set)
        cls.traffic = Traffic([h.user_addr for h in cls.hosts.values()] +
                              [h.root_addr for h in cls.hosts.values()])
        cls.traffic.start()
        cls.addClassCleanup(cls.traffic.join)
        cls.addClassCleanup(cls.traffic.stop.set)

        cls.log = open(os.path.join(cls.tmp, "daemon.log"), "w+")
        cls.addClassCleanup(cls.log.close)
        cls.daemon = subprocess.Popen([DAEMON], env=cls.env, stdout=cls.log,
                                      stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        cls.addClassCleanup(cls.stop_daemon)

    @classmethod
    def stop_daemon(cls):
        if cls.daemon.poll() is None:
            cls.daemon.terminate()
            try:
                cls.daemon.wait(60)
            except subprocess.TimeoutExpired:
                cls.daemon.kill()
                cls.daemon.wait()

    @classmethod
    def ctl(cls, *args):
        r = subprocess.run([CTL, *args], env=cls.env, input="", capture_output=True, text=True,
                           timeout=60)
        if r.returncode != 0:
            raise AssertionError(f"kestctl {' '.join(args)}: {r.stderr}")
        return r.stdout

    def stats(self, device):
        return json.loads(self.ctl("stats", device, "--json"))

    def daemon_log(self):
        self.log.flush()
        self.log.seek(0)
        return self.log.read()[-6000:]

    def cron_pid(self, host):
        r = host.run("cat /run/crond.pid 2>/dev/null && kill -0 $(cat /run/crond.pid) && echo up")
        lines = r.stdout.split()
        return lines[0] if r.returncode == 0 and lines[-1:] == ["up"] else None

    @staticmethod
    def row(stats, kind, **match):
        for r in stats.get(kind, []):
            if all(r.get(k) == v for k, v in match.items()):
                return r
        return None

    def service_status(self, device):
        """The stored status of cron as text: "1", "0", or "" when none was
        stored (JSON null); None without a row."""
        r = self.row(self.stats(device), "services", name="cron")
        if r is None:
            return None
        return "" if r.get("status") is None else str(r.get("status"))

    def watched_pid(self, device):
        r = self.row(self.stats(device), "processmonitor", name="cron")
        return None if r is None or r.get("liveness") != 1 else r.get("pid")

    def debian(self):
        return [(n, u, d) for (n, u), d in self.devices.items() if n != "busybox"]

    # ------------------------------------------------------------------

    def test_1_every_kind_against_the_kernel(self):
        def missing():
            """What each device still lacks: {(host, account): [kinds]}."""
            lacks = {}
            for (name, user), device in self.devices.items():
                s = self.stats(device)
                wanted = {"processors": s["cpustat"], "memory": s["memstat"],
                          "a poll": s["poll"]["last_success"]}
                if name != "busybox":
                    wanted.update({"cron running": self.service_status(device) == "1",
                                   "cron's pid": self.watched_pid(device),
                                   "eth0": self.row(s, "networkstat", interface="eth0")})
                gaps = [k for k, v in wanted.items() if not v]
                if gaps:
                    lacks[(name, user)] = gaps + [f"poll: {s['poll']}"]
            return lacks

        wait_until("every device's first complete poll", lambda: not missing(), 180,
                   lambda: f"{missing()}\n{self.daemon_log()}")
        with open("/proc/stat") as f:
            cpus = sum(1 for line in f if re.match(r"cpu\d", line))
        for (name, user), device in self.devices.items():
            with self.subTest(host=name, account=user):
                s = self.stats(device)
                log = self.daemon_log()
                # Processors: one row per CPU the kernel has, each load in
                # 0..100, the busy one at 90 or more.
                loads = {int(r["cpu"]): float(r["load"]) for r in s["cpustat"]}
                self.assertEqual(sorted(loads), list(range(cpus)), s["cpustat"])
                for load in loads.values():
                    self.assertTrue(0 <= load <= 100, loads)
                self.assertGreaterEqual(loads[BUSY_CPU], 90, loads)

                # Memory: MemTotal - MemAvailable, not the old "cache:" sum.
                mem = s["memstat"][0]
                total = float(mem["total_mb"])
                self.assertAlmostEqual(total, meminfo()["MemTotal"] / 1024, delta=1.0)
                used = total - float(mem["free_mb"])
                self.assertAlmostEqual(float(mem["used_percent"]), used / total * 100, delta=0.01)
                stored = parse_time(mem.get("stored_at")) or time.time()
                window = self.sampler.used_mb_range(stored - 30, stored + 2)
                self.assertIsNotNone(window)
                self.assertGreaterEqual(used, window[0] - MEM_TOLERANCE_MB, (mem, window))
                self.assertLessEqual(used, window[1] + MEM_TOLERANCE_MB, (mem, window))

                # Network: eth0's bytes of one second, as the kernel counted.
                net = self.row(s, "networkstat", interface="eth0")
                self.assertIsNotNone(net, s["networkstat"])
                host = self.hosts[name]
                stored = parse_time(net.get("stored_at")) or time.time()
                rates = self.sampler.rx_rate_range(host, stored - 30, stored + 2)
                self.assertIsNotNone(rates)
                received = float(net["received_bytes"])
                self.assertGreaterEqual(received, 0.8 * rates[0], (net, rates))
                self.assertLessEqual(received, 1.2 * rates[1], (net, rates))
                for r in s["networkstat"]:
                    self.assertNotEqual(r["interface"], "lo")

                # Partitions and removable disks may be absent here (the
                # tree's df answers for the /dev it sees), never wrong.
                for r in s["partitioninfo"]:
                    self.assertTrue(0 <= int(r["used_percent"]) <= 100, r)
                self.assertEqual(s["diskstat"], [])

                if name == "busybox":
                    # No service or systemctl, and BusyBox's top: nothing is
                    # checked or stored, and the poll says why.
                    self.assertEqual(self.service_status(device), "")  # watched, never stored
                    self.assertIsNone(self.row(s, "processhealth", name="cron"))
                    failure = s["poll"]["last_failure"]
                    self.assertIn("service not found", failure)
                    self.assertIn("procps top not found", failure)
                else:
                    # cron runs and is read as running by both accounts
                    # (the unprivileged login's PATH has no /usr/sbin), under
                    # its real pid.
                    self.assertEqual(self.service_status(device), "1")
                    self.assertEqual(self.watched_pid(device), self.cron_pid(host))
                    health = self.row(s, "processhealth", pid=self.cron_pid(host))
                    self.assertIsNotNone(health, s["processhealth"])
                    self.assertEqual(health["liveness"], 1)
                    float(health["cpu"]), float(health["mem"])
                    self.assertEqual(s["poll"]["last_failure"], "", log)

    def test_2_service_stopped_then_started(self):
        wait_until("cron read as running everywhere",
                   lambda: all(self.service_status(d) == "1" for _, _, d in self.debian()), 120)
        for name in ("bullseye", "trixie"):
            self.ctl("device", "ignore", self.devices[(name, "root")])
        stopped_at = time.time()

        # bullseye's unprivileged account may not start cron: it is stored
        # as not running and the poll says why. A root job that was already
        # under way may restart it once; it is stopped again then.
        bullseye = self.hosts["bullseye"]
        user_device = self.devices[("bullseye", bullseye.user)]

        def stored_stopped():
            if self.cron_pid(bullseye):
                bullseye.run("service cron stop >/dev/null 2>&1")
                return False
            s = self.stats(user_device)
            failure_at = parse_time(s["poll"]["last_failure_at"]) or 0
            return (self.service_status(user_device) == "0" and failure_at >= int(stopped_at) and
                    s["poll"]["last_failure"])

        failure = wait_until("bullseye's cron stored as stopped", stored_stopped, 120)
        self.assertRegex(failure, r"partial: service cron (start not permitted|did not start): ")
        self.assertIn(failure[len("partial: "):], self.daemon_log())  # said in the log too

        # trixie's unprivileged account may start it through sudo.
        trixie = self.hosts["trixie"]
        old_pid = self.cron_pid(trixie)
        trixie.run("service cron stop >/dev/null 2>&1")
        self.assertIsNone(self.cron_pid(trixie))
        new_pid = wait_until("trixie's cron started by the unprivileged device's job",
                             lambda: self.cron_pid(trixie), 120)
        self.assertNotEqual(new_pid, old_pid)
        trixie_user = self.devices[("trixie", trixie.user)]
        wait_until("trixie's cron watched under its new pid",
                   lambda: self.watched_pid(trixie_user) == new_pid, 120)
        self.assertEqual(self.service_status(trixie_user), "1")

        # Root's jobs again: bullseye's cron is started, both devices read
        # it as running under its new pid.
        for name in ("bullseye", "trixie"):
            self.ctl("device", "unignore", self.devices[(name, "root")])
        pid = wait_until("bullseye's cron started by root's job",
                         lambda: self.cron_pid(bullseye), 120)
        for user in (bullseye.user, "root"):
            device = self.devices[("bullseye", user)]
            wait_until(f"bullseye/{user}: cron running under its new pid",
                       lambda: self.service_status(device) == "1" and
                       self.watched_pid(device) == pid, 120)


if __name__ == "__main__":
    if os.geteuid() != 0:
        print("skipped: the real-host test needs root (namespaces, chroots, sshd)")
        sys.exit(77)
    if not os.access(DAEMON, os.X_OK) or not os.access(CTL, os.X_OK):
        print(f"KEST_BIN_DIR={BIN!r} holds no kestresourcemon and kestctl")
        sys.exit(2)
    unittest.main(verbosity=2)
