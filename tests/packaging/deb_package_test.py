#!/usr/bin/python3
"""The Debian package, built and then installed, upgraded, removed and
purged on a fresh Debian system.

    deb_package_test.py SOURCE_DIR WORK_DIR VERSION

1. Build: scripts/build-deb.sh (debhelper, dpkg-buildpackage -b, lintian
   clean at its default level) from SOURCE_DIR into WORK_DIR. The package
   is kestresourcemon_VERSION_ARCH.deb; its binaries are stripped and
   hardened, their symbols are in the -dbgsym package; its Depends name
   python3-impacket and openssh-client and no server, compiler or -dev
   package.
2. Install: with apt into a fresh minimal tree of the build machine's
   Debian release (mmdebstrap minbase and systemd, cached like the test
   hosts' trees; tests/harness/hosts/realhosts.py, DebianChroot) in
   namespaces of the test's own. A policy-rc.d that records what it is
   asked and refuses it stands for a running systemd (/run/systemd/system
   is made), so the maintainer scripts' service requests are seen and none
   starts. Checked: the files, the account kest and /var/lib/kest with the
   SSH login key, the unit (systemd-analyze verify; enabled, "start" asked),
   kestctl --version, kest-wmic with impacket, the bash completion, and
   that apt brought in no server, compiler or -dev package.
3. Poll: the daemon, run as the unit runs it (its User=, Environment= and
   ExecStart=), polls a real Debian host (a DebianHost in network, PID and
   mount namespaces of the test's own) registered with kestctl for key
   login, until the poll is stored; a second device with a password makes
   the store's key.
4. Upgrade: to a copy of the package repacked with a higher version
   (dpkg-deb -R, Version edited, dpkg-deb -b). The unit is asked to
   "restart", nothing to stop; the store (devices, settings), its key, the
   login key and the pinned host key are the same; the upgraded daemon
   polls again.
5. Remove: the unit is asked to "stop"; the programs and the unit go; the
   account and /var/lib/kest stay, with the same store, settings and keys.
6. Purge: /var/lib/kest, the account, its group and the unit's enablement
   go.

Needs root and the Debian archive (MIRROR in realhosts.py) for the tree and
apt; exits 77 (skipped) without root or on a machine that is not a Debian
release. Takes about two minutes on two cores with the trees cached, most of
it the build; making the package's tree adds under a minute.
"""
import gzip
import hashlib
import json
import os
import re
import shlex
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.normpath(os.path.join(HERE, "..", "harness", "hosts")))
import realhosts  # noqa: E402
from realhosts import wait_until  # noqa: E402

SKIP = 77
SOURCE_DIR, WORK_DIR, VERSION = (sys.argv[1:4] + ["", "", ""])[:3]
UPGRADE_VERSION = VERSION + "+upgrade1"
PACKAGE = "kestresourcemon"
UNIT = "kestresourcemon.service"
UNIT_PATH = "/lib/systemd/system/" + UNIT
ENABLE_LINK = "/etc/systemd/system/multi-user.target.wants/" + UNIT
STATE = "/var/lib/kest"
POLICY_LOG = "/var/log/kest-policy-rc.d.log"
DEB_DIR = "/var/cache/kest-test"
HOST_INDEX = 21       # the polled Debian host
CHROOT_INDEX = 22     # the tree the package is installed in
HOST_RELEASE = "bullseye"
POLL_SECONDS = 3
POLL_TIMEOUT = 120
BUILD_TIMEOUT = 1800
APT_TIMEOUT = 900

# What the package ships, beyond what packaging/prometheus/ holds.
SHIPPED = [
    "/usr/sbin/kestresourcemon", "/usr/bin/kestctl", "/usr/bin/kest-wmic", UNIT_PATH,
    "/usr/share/kestresourcemon/kest-alerts.yml",
    "/usr/share/kestresourcemon/kest-postinstall.sh",
    "/usr/share/man/man8/kestresourcemon.8.gz", "/usr/share/man/man8/kestctl.8.gz",
    "/usr/share/man/man1/kest-wmic.1.gz",
    "/usr/share/bash-completion/completions/kestctl",
    "/usr/share/doc/kestresourcemon/README.md", "/usr/share/doc/kestresourcemon/copyright",
    "/usr/share/doc/kestresourcemon/changelog.gz",
]
# Packages a fresh install must not bring in: servers the tests use,
# compilers, development files. (Samba's net, samba-common-bin, is only
# recommended: the default WMI session queries services itself.)
UNWANTED = re.compile(r"(samba|postgresql(-\d+)?|prometheus|openssh-server|"
                      r"gcc(-\d+)?|g\+\+(-\d+)?|clang(-\d+)?|cpp(-\d+)?|cmake|make|"
                      r"build-essential|.*-dev)")
# The state an upgrade and a removal keep, byte for byte.
KEPT_FILES = ["kest.db.key", "ssh/id_dsa", "ssh/id_dsa.pub", "ssh/known_hosts"]


def log(text):
    sys.stderr.write("[%s] %s\n" % (time.strftime("%H:%M:%S"), text))
    sys.stderr.flush()


def run(argv, timeout=120, env=None, check=True):
    r = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                       errors="replace", timeout=timeout, env=env)
    if check and r.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s%s" % (" ".join(argv), r.returncode,
                                                        r.stdout[-4000:], r.stderr[-4000:]))
    return r


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def unit_settings(text):
    """Key=Value pairs of the unit's [Service] section, in order."""
    found, section = [], None
    for line in text.splitlines():
        line = line.strip()
        if not line or line[0] in "#;":
            continue
        if line.startswith("["):
            section = line.strip("[]")
        elif section == "Service" and "=" in line:
            key, value = line.split("=", 1)
            found.append((key.strip(), value.strip()))
    return found


def store_rows(path, query, args=()):
    """Rows of a query on a copy of the SQLite store at path (a host path
    into the tree), so that the store itself is never touched."""
    with tempfile.TemporaryDirectory() as tmp:
        for suffix in ("", "-wal"):
            if os.path.exists(path + suffix):
                shutil.copyfile(path + suffix, os.path.join(tmp, "kest.db" + suffix))
        db = sqlite3.connect(os.path.join(tmp, "kest.db"))
        try:
            return db.execute(query, args).fetchall()
        finally:
            db.close()


def debian_release():
    """The build machine's Debian release (the package's libraries are
    its), or None."""
    try:
        with open("/etc/os-release") as f:
            m = re.search(r"^VERSION_CODENAME=\"?([a-z]+)", f.read(), re.M)
    except FileNotFoundError:
        return None
    return m.group(1) if m and os.path.exists("/etc/debian_version") else None


class DebPackageTest(unittest.TestCase):
    def setUp(self):
        self.times = []
        self.started = time.monotonic()
        self.stage_started = self.started
        self.arch = run(["dpkg", "--print-architecture"]).stdout.strip()
        self.release = debian_release()

    def stage(self, name):
        now = time.monotonic()
        self.times.append("%s %.0f s" % (name, now - self.stage_started))
        self.stage_started = now
        log("%s done (%.0f s so far)" % (name, now - self.started))

    # -- inside the tree

    def sh(self, cmd, user="root", timeout=120, check=True):
        r = self.chroot.run(cmd, user=user, timeout=timeout)
        if check and r.returncode != 0:
            raise AssertionError("in the tree: %s\nfailed (%d):\n%s%s" % (
                cmd, r.returncode, r.stdout[-4000:], r.stderr[-4000:]))
        return r

    def apt(self, args):
        proxy = " ".join("%s=%s" % (k, shlex.quote(os.environ[k]))
                         for k in ("http_proxy", "https_proxy", "no_proxy")
                         if k in os.environ)
        return self.sh("%s DEBIAN_FRONTEND=noninteractive apt-get -q -y -o Dpkg::Use-Pty=0 "
                       "-o Acquire::Retries=3 --no-install-recommends %s" % (proxy, args),
                       timeout=APT_TIMEOUT)

    def path(self, path):
        return self.chroot.tree_path(path)

    def exists(self, path):
        return os.path.lexists(self.path(path))

    def read(self, path):
        with open(self.path(path)) as f:
            return f.read()

    def installed(self):
        out = self.sh("dpkg-query -W -f '${Package} ${Status}\\n'").stdout
        return {line.split()[0] for line in out.splitlines() if line.endswith(" installed")}

    def policy_requests(self):
        if not self.exists(POLICY_LOG):
            return []
        return self.read(POLICY_LOG).splitlines()

    def account(self, name, database="/etc/passwd"):
        for line in self.read(database).splitlines():
            fields = line.split(":")
            if fields[0] == name:
                return fields
        return None

    def ctl(self, args, check=True):
        return self.sh("kestctl " + args, check=check)

    def kept_state(self):
        """The state an upgrade and a removal keep: the files' bytes, owners
        and modes, the account, and the store's devices and settings."""
        state = {}
        for name in KEPT_FILES:
            p = self.path(STATE + "/" + name)
            st = os.lstat(p)
            state[name] = (sha256(p), st.st_uid, oct(st.st_mode))
        for name in ("", "/ssh"):
            st = os.lstat(self.path(STATE + name))
            state["dir" + name] = (st.st_uid, oct(st.st_mode))
        state["account"] = self.account("kest")
        store = self.path(STATE + "/kest.db")
        state["devices"] = sorted(store_rows(store, "SELECT guid, ip, ignore FROM devices"))
        state["settings"] = sorted(store_rows(
            store, "SELECT section, key, value FROM kestcfg WHERE section != 'kestresourcemon' "
            "OR key NOT IN ('status')"))
        return state

    # -- the daemon

    def start_daemon(self, name):
        """The daemon as its installed unit runs it: ExecStart= as User=,
        with the unit's Environment=."""
        settings = unit_settings(self.read(UNIT_PATH))
        user = dict(settings)["User"]
        command = dict(settings)["ExecStart"]
        self.assertEqual(user, "kest")
        self.assertEqual(command, "/usr/sbin/kestresourcemon")
        env = [v for k, v in settings if k == "Environment"]
        self.assertIn("KEST_STORE=%s/kest.db" % STATE, env)
        out = open(os.path.join(WORK_DIR, name + ".log"), "w")
        self.addCleanup(out.close)
        self.daemon_log = out.name
        cmd = "exec env %s %s" % (" ".join(shlex.quote(e) for e in env), command)
        return self.chroot.spawn(cmd, user=user, stdout=out, stderr=subprocess.STDOUT)

    def daemon_output(self):
        with open(self.daemon_log, errors="replace") as f:
            return f.read()[-4000:]

    def stop_daemon(self, proc):
        self.sh("for p in /proc/[0-9]*; do "
                "[ \"$(cat $p/comm 2>/dev/null)\" = kestresourcemon ] && kill -TERM ${p#/proc/}; "
                "done; true")
        status = proc.wait(timeout=60)
        self.assertEqual(status, 0, "the daemon's exit status\n" + self.daemon_output())
        self.assertEqual(self.ctl("config get kestresourcemon status").stdout.strip(), "off")

    def last_success(self, device):
        out = self.ctl("device list --json", check=False)
        if out.returncode != 0:
            return None
        for d in json.loads(out.stdout):
            if d["id"] == device:
                return d["poll"]["last_success"] or None
        return None

    def poll_once(self, device, name, after=None):
        """Runs the daemon until a poll of device newer than `after` is
        stored, then stops it; returns the poll's time."""
        proc = self.start_daemon(name)
        try:
            def explain():
                listed = self.ctl("device list --json", check=False).stdout
                return "devices: %s\ndaemon:\n%s" % (listed, self.daemon_output())
            done = wait_until("a stored poll of %s" % device,
                              lambda: (self.last_success(device) or "") > (after or "") and
                              self.last_success(device),
                              POLL_TIMEOUT, explain)
            stats = json.loads(self.ctl("stats %s --json" % device).stdout)
            self.assertTrue(stats["memstat"], stats)
            self.assertTrue(stats["cpustat"], stats)
            status = json.loads(self.ctl("status --json").stdout)
            self.assertEqual(status["daemon"], "on", status)
            self.assertEqual(status["daemon_version"], VERSION, status)
        finally:
            if proc.poll() is None:
                self.stop_daemon(proc)
        return done

    # -- the test

    def test_build_install_poll_upgrade_remove_purge(self):
        deb, dbgsym = self.build()
        self.stage("build")
        upgrade = self.repack(deb)
        with realhosts.DebianChroot(self.release, CHROOT_INDEX, ("systemd",)) as chroot:
            self.chroot = chroot
            self.install(deb)
            self.stage("install")
            key = self.read(STATE + "/ssh/id_dsa.pub").strip()
            with realhosts.DebianHost(HOST_RELEASE, HOST_INDEX, key) as host:
                device = self.register(host)
                first = self.poll_once(device, "daemon")
                self.stage("poll")
                before = self.kept_state()
                log("kept state: %s" % before)
                self.upgrade(upgrade, before)
                self.poll_once(device, "daemon-upgraded", after=first)
                self.stage("upgrade")
            self.remove(before)
            self.purge()
            self.stage("remove and purge")
        log("times: " + ", ".join(self.times))

    def build(self):
        if os.path.isdir(WORK_DIR):
            shutil.rmtree(WORK_DIR)
        os.makedirs(WORK_DIR)
        out = os.path.join(WORK_DIR, "dist")
        jobs = os.environ.get("KEST_DEB_JOBS", str(min(os.cpu_count() or 1, 4)))
        log("building the package (%s jobs)" % jobs)
        r = run([os.path.join(SOURCE_DIR, "scripts", "build-deb.sh"), "--out", out,
                 "--work", os.path.join(WORK_DIR, "build"), "--jobs", jobs],
                timeout=BUILD_TIMEOUT)
        deb = os.path.join(out, "%s_%s_%s.deb" % (PACKAGE, VERSION, self.arch))
        dbgsym = os.path.join(out, "%s-dbgsym_%s_%s.deb" % (PACKAGE, VERSION, self.arch))
        self.assertEqual(r.stdout.strip().splitlines()[-1], os.path.realpath(deb))
        self.assertTrue(os.path.isfile(dbgsym), dbgsym)

        # Every library the build finds through install-deps.sh is a build
        # dependency of the package too (dpkg-buildpackage checks only those).
        with open(os.path.join(SOURCE_DIR, "scripts", "install-deps.sh")) as f:
            base = re.search(r"^packages=\(([^)]*)\)", f.read(), re.M).group(1).split()
        with open(os.path.join(SOURCE_DIR, "packaging", "debian", "control")) as f:
            build_depends = re.search(r"^Build-Depends:((?:.*\n)(?:[ \t].*\n)*)", f.read(),
                                      re.M).group(1)
        declared = {d.strip().split()[0] for d in build_depends.split(",") if d.strip()}
        self.assertEqual([p for p in base if (p.endswith("-dev") or p in ("cmake", "pkg-config"))
                          and p not in declared], [], "missing from Build-Depends")

        fields = {}
        for name in ("Package", "Version", "Architecture", "Depends", "Recommends"):
            fields[name] = run(["dpkg-deb", "-f", deb, name]).stdout.strip()
        self.assertEqual((fields["Package"], fields["Version"], fields["Architecture"]),
                         (PACKAGE, VERSION, self.arch))
        depends = [d.strip().split()[0] for d in re.split(r"[,|]", fields["Depends"])]
        for needed in ("python3", "python3-impacket", "openssh-client", "libc6", "libssh-4",
                       "libsqlite3-0", "libsodium23"):
            self.assertIn(needed, depends, fields["Depends"])
        self.assertNotIn("samba-common-bin", depends)
        for name in depends + [r.strip().split()[0] for r in fields["Recommends"].split(",") if r]:
            self.assertIsNone(UNWANTED.fullmatch(name), "%s in %s" % (name, fields))

        # Stripped, hardened binaries whose symbols are in the -dbgsym package.
        tree = os.path.join(WORK_DIR, "contents")
        run(["dpkg-deb", "-x", deb, tree])
        listing = run(["dpkg-deb", "-c", deb]).stdout
        self.assertNotIn("./var/", listing)
        self.assertNotIn("./usr/local/", listing)
        debug_files = run(["dpkg-deb", "-c", dbgsym]).stdout
        for binary in ("usr/sbin/kestresourcemon", "usr/bin/kestctl"):
            path = os.path.join(tree, binary)
            sections = run(["readelf", "-S", "-W", path]).stdout
            self.assertNotIn(".debug_info", sections, binary)
            self.assertNotIn(".symtab", sections, binary)
            self.assertIn("BIND_NOW", run(["readelf", "-d", "-W", path]).stdout, binary)
            self.assertIn("GNU_RELRO", run(["readelf", "-l", "-W", path]).stdout, binary)
            self.assertRegex(run(["readelf", "-h", path]).stdout, r"Type:\s+DYN", binary)
            build_id = re.search(r"Build ID: ([0-9a-f]+)", run(["readelf", "-n", path]).stdout)
            self.assertIsNotNone(build_id, binary)
            self.assertIn("./usr/lib/debug/.build-id/%s/%s.debug" % (
                build_id.group(1)[:2], build_id.group(1)[2:]), debug_files, binary)
        return deb, dbgsym

    def repack(self, deb):
        """A copy of the package with a higher version, for the upgrade."""
        unpacked = os.path.join(WORK_DIR, "repack")
        run(["dpkg-deb", "-R", deb, unpacked])
        control = os.path.join(unpacked, "DEBIAN", "control")
        with open(control) as f:
            text = f.read()
        text, n = re.subn(r"(?m)^Version: .*$", "Version: " + UPGRADE_VERSION, text)
        self.assertEqual(n, 1)
        with open(control, "w") as f:
            f.write(text)
        upgrade = os.path.join(WORK_DIR, "%s_%s_%s.deb" % (PACKAGE, UPGRADE_VERSION, self.arch))
        run(["dpkg-deb", "--root-owner-group", "-b", unpacked, upgrade])
        return upgrade

    def install(self, deb):
        # Services are asked for, recorded and refused.
        os.makedirs(self.path("/run/systemd/system"), exist_ok=True)
        policy = self.path("/usr/sbin/policy-rc.d")
        with open(policy, "w") as f:
            f.write("#!/bin/sh\n# The test's: records what is asked of services, runs none.\n"
                    "echo \"$*\" >> %s\nexit 101\n" % POLICY_LOG)
        os.chmod(policy, 0o755)
        os.makedirs(self.path(DEB_DIR), exist_ok=True)
        shutil.copy(deb, self.path(DEB_DIR))
        before = self.installed()
        self.assertNotIn(PACKAGE, before)
        self.apt("update")
        self.apt("install %s/%s" % (DEB_DIR, os.path.basename(deb)))
        added = self.installed() - before
        log("apt installed: " + " ".join(sorted(added)))
        self.assertIn(PACKAGE, added)
        for needed in ("python3-impacket", "openssh-client", "python3"):
            self.assertIn(needed, added | before)
        self.assertEqual([p for p in sorted(added) if UNWANTED.fullmatch(p)], [])
        self.assertNotIn("samba-common-bin", added)
        self.assertEqual(self.sh("dpkg-query -W -f '${Version}' " + PACKAGE).stdout, VERSION)

        # The files, and whatever packaging/prometheus/ holds for Prometheus
        # and Grafana.
        shipped = list(SHIPPED)
        prometheus = os.path.join(SOURCE_DIR, "packaging", "prometheus")
        for top, _, files in os.walk(prometheus):
            for name in files:
                if not name.endswith(".test.yml"):
                    rel = os.path.relpath(os.path.join(top, name), prometheus)
                    shipped.append("/usr/share/kestresourcemon/" + rel)
        missing = [p for p in shipped if not self.exists(p)]
        self.assertEqual(missing, [])
        for program in ("/usr/sbin/kestresourcemon", "/usr/bin/kestctl", "/usr/bin/kest-wmic"):
            self.assertTrue(os.access(self.path(program), os.X_OK), program)

        # The account: a system account with a locked password, the shell
        # /bin/sh and the home /var/lib/kest, and its group.
        passwd = self.account("kest")
        self.assertIsNotNone(passwd, "no account kest")
        self.assertLess(int(passwd[2]), 1000, passwd)
        self.assertEqual(passwd[5:7], [STATE, "/bin/sh"], passwd)
        self.assertTrue(self.account("kest", "/etc/shadow")[1].startswith("!"), "password locked")
        group = self.account("kest", "/etc/group")
        self.assertEqual(group[2], passwd[3])
        uid = int(passwd[2])
        for path, mode in ((STATE, 0o40700), (STATE + "/ssh", 0o40700),
                           (STATE + "/ssh/id_dsa", 0o100600)):
            st = os.lstat(self.path(path))
            self.assertEqual((st.st_uid, st.st_mode), (uid, mode), path)
        self.assertTrue(self.read(STATE + "/ssh/id_dsa.pub").startswith("ssh-ed25519 "))

        # The unit: valid, enabled, asked to start.
        r = self.sh("systemd-analyze verify %s 2>&1" % UNIT_PATH, check=False)
        log("systemd-analyze verify: %d %s" % (r.returncode, r.stdout.strip()))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertNotIn("kestresourcemon", r.stdout + r.stderr)
        self.assertEqual(os.readlink(self.path(ENABLE_LINK)), UNIT_PATH)
        self.assertEqual(self.policy_requests(), [UNIT + " start"])

        # The programs run: kestctl and kest-wmic say their release, the
        # WMI client finds its DCOM library, the daemon its libraries.
        self.assertEqual(self.sh("kestctl --version").stdout, "kestctl %s\n" % VERSION)
        self.assertEqual(self.sh("kest-wmic --version").stdout, "kest-wmic %s\n" % VERSION)
        self.sh("python3 -I -c 'import impacket.dcerpc.v5.dcom.wmi'")
        self.assertIn("Usage:", self.sh("kestresourcemon --help").stdout)
        self.assertEqual(self.complete(["device", ""]),
                         ["add", "list", "set", "forget-hostkey", "remove", "ignore", "unignore",
                          "--help"])
        self.check_documented_options()

    def complete(self, words):
        """What the installed bash completion offers for `kestctl WORDS`,
        the last word being the one completed."""
        script = ". /usr/share/bash-completion/completions/kestctl; COMP_WORDS=(kestctl %s); " \
                 "COMP_CWORD=%d; _kestctl; printf '%%s\\n' \"${COMPREPLY[@]}\"" % (
                     " ".join(shlex.quote(w) for w in words), len(words))
        return self.sh("bash -c %s" % shlex.quote(script)).stdout.split()

    def check_documented_options(self):
        """Every command and option the installed programs know (as their
        --help says) is in their man page, and kestctl's in its completion."""
        def man(name):
            with gzip.open(os.path.join(WORK_DIR, "contents", "usr/share/man", name), "rt") as f:
                text = f.read()
            return re.sub(r"\\f[BIRP]", "", text).replace("\\-", "-")

        def help_sections(words):
            text = self.sh("kestctl %s --help" % " ".join(words)).stdout
            sections, current = {}, None
            for line in text.splitlines():
                if re.fullmatch(r"[A-Z][a-z]+:", line):
                    current = sections.setdefault(line[:-1], [])
                elif current is not None and re.match(r"  \S", line):
                    current.append(line.split())
            return sections

        page = man("man8/kestctl.8.gz")
        missing, todo = [], [[]]
        while todo:
            words = todo.pop()
            sections = help_sections(words)
            subcommands = [entry[0] for entry in sections.get("Subcommands", [])]
            options = [o for entry in sections.get("Options", []) for o in entry[0].split(",")
                       if o.startswith("--")]
            # Positionals stand in as their first choice, or a word.
            positionals = []
            for entry in sections.get("Positionals", []):
                choices = re.search(r"\{([^,}]+)", entry[1]) if len(entry) > 1 else None
                positionals.append(choices.group(1) if choices else "x")
            offered = set(self.complete(words + [""]))
            offered |= set(self.complete(words + positionals + ["-"]))
            for name in subcommands + options:
                if name not in offered:
                    missing.append("completion of kestctl %s: %s" % (" ".join(words), name))
                if not re.search(r"(?<![\w-])%s(?![\w-])" % re.escape(name), page):
                    missing.append("kestctl(8): kestctl %s %s" % (" ".join(words), name))
            todo += [words + [sub] for sub in subcommands]
        wmic_usage = self.sh("kest-wmic --help").stdout.splitlines()[0]
        daemon_usage = self.sh("kestresourcemon --help").stdout
        for program, page, usage in (
                ("kest-wmic", man("man1/kest-wmic.1.gz"), wmic_usage + " --version"),
                ("kestresourcemon", man("man8/kestresourcemon.8.gz"), daemon_usage)):
            for option in sorted(set(re.findall(r"(?<![\w-])--?[A-Za-z][\w-]*", usage))):
                if not re.search(r"(?<![\w-])%s(?![\w-])" % re.escape(option), page):
                    missing.append("%s: %s" % (program, option))
        self.assertEqual(missing, [], "commands or options not documented or completed")

    def register(self, host):
        """The host, for key login as its unprivileged account; a second
        device with a password (ignored: never polled), which makes the
        store's key."""
        self.ctl("config set kestresourcemon pollintv %d" % POLL_SECONDS)
        device = self.ctl("device add --ip %s --os linux --user %s --name kest-pkg-host"
                          % (host.user_addr, host.user)).stdout.split()[0]
        other = self.sh("echo not-a-real-password | kestctl device add --ip %s --os linux "
                        "--user root --password-stdin" % host.root_addr).stdout.split()[0]
        self.ctl("device ignore " + other)
        self.assertTrue(self.exists(STATE + "/kest.db.key"))
        return device

    def upgrade(self, deb, before):
        shutil.copy(deb, self.path(DEB_DIR))
        self.apt("install %s/%s" % (DEB_DIR, os.path.basename(deb)))
        self.assertEqual(self.sh("dpkg-query -W -f '${Version}' " + PACKAGE).stdout,
                         UPGRADE_VERSION)
        # Restarted, never stopped.
        self.assertEqual(self.policy_requests(), [UNIT + " start", UNIT + " restart"])
        self.assertEqual(self.kept_state(), before)
        self.assertEqual(self.ctl("config get kestresourcemon pollintv").stdout.strip(),
                         str(POLL_SECONDS))
        self.assertEqual(os.readlink(self.path(ENABLE_LINK)), UNIT_PATH)

    def remove(self, before):
        self.apt("remove " + PACKAGE)
        self.assertEqual(self.policy_requests(),
                         [UNIT + " start", UNIT + " restart", UNIT + " stop"])
        status = self.sh("dpkg-query -W -f '${Status}' " + PACKAGE).stdout
        self.assertEqual(status, "deinstall ok config-files")
        gone = [p for p in ("/usr/sbin/kestresourcemon", "/usr/bin/kestctl", "/usr/bin/kest-wmic",
                            UNIT_PATH, "/usr/share/kestresourcemon") if self.exists(p)]
        self.assertEqual(gone, [])
        after = self.kept_state()
        self.assertEqual(after, before)
        self.assertIn(("kestresourcemon", "pollintv", str(POLL_SECONDS)), after["settings"])

    def purge(self):
        self.apt("purge " + PACKAGE)
        r = self.sh("dpkg-query -W -f '${Status}' %s" % PACKAGE, check=False)
        self.assertTrue(r.returncode != 0 or "not-installed" in r.stdout, r.stdout)
        self.assertFalse(self.exists(STATE), "purge leaves %s" % STATE)
        for database in ("/etc/passwd", "/etc/shadow", "/etc/group"):
            self.assertIsNone(self.account("kest", database), database)
        self.assertFalse(self.exists(ENABLE_LINK))
        self.assertFalse(self.exists("/usr/share/doc/kestresourcemon"))


def main():
    if os.geteuid() != 0:
        print("skipped: needs root (namespaces, apt in a tree)")
        return SKIP
    if debian_release() is None:
        print("skipped: not a Debian release (no VERSION_CODENAME in /etc/os-release)")
        return SKIP
    if not (SOURCE_DIR and WORK_DIR and VERSION):
        print(__doc__)
        return 2
    for tool in ("dpkg-buildpackage", "dh", "lintian", "mmdebstrap", "readelf"):
        if shutil.which(tool) is None:
            print("%s not found: make test-deps installs the packaging tools" % tool)
            return 1
    result = unittest.main(argv=[sys.argv[0], "-v"], exit=False).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
