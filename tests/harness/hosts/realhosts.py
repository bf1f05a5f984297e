"""Real Linux test hosts for the monitoring daemon: Debian (or busybox)
userlands in network, PID, mount and UTS namespaces of their own, reachable
over SSH from the root namespace.

Each host is a network namespace joined to the root namespace by a veth pair:

    root namespace                         host namespace (netns kest-rh-<pid>-<n>)
    krh<n>  198.18.<n>.1/24  <--veth-->    eth0  198.18.<n>.2/24 (root_addr)
                                                 198.18.<n>.3/24 (user_addr)

Nothing else is routed: the namespace has no default route, so a host can
reach the root namespace's end of its own link and nothing more.

Inside the namespaces, PID 1 is a small Python program (REAPER below), the
build machine's python3. It mounts the tree (an overlayfs view of a cached
tree, so the cached tree is never written), proc, sysfs, a small /dev and
tmpfs on /run, /tmp and /dev/shm, all in the host's private mount namespace,
so none of them is seen from the root namespace and all of them go away with
the host's last process. On a Debian host it then makes the tree its own
root (so that, as on a real host, PID 1 and every other process share one
root: systemctl and ischroot do not see a chroot) and starts the tree's
sshd and cron, the latter through the tree's own init script. A busybox
host's PID 1 stays outside the tree and starts the build machine's sshd.
PID 1 reaps every orphan (a stopped daemon must not linger as a zombie:
init scripts check a pid file's pid with kill -0). Its standard input is a
pipe from the test process: end of file there (the test process is gone or
is stopping the host) makes it kill everything in the host and exit, which
ends the PID namespace.

    DebianHost   mmdebstrap-built Debian (bullseye, trixie, ...) tree; the
                 tree's own sshd (UsePAM yes, Debian's defaults) and cron.
    BusyboxHost  a tree whose only userland is Debian's busybox-static; the
                 build machine's sshd serves it with ChrootDirectory.
    DebianChroot a plain Debian tree (plain_rootfs: minbase and the packages
                 named) in PID, mount and UTS namespaces of its own but in
                 the root network namespace, so that apt in it reaches the
                 archive and programs in it reach the hosts' addresses;
                 nothing is started in it. For installing packages into.

Both accept logins of root and of the unprivileged account kestmon, by key
only, on port 22 of both addresses. Everything runs as root.

Typical use:

    with DebianHost("trixie", 1, pubkey) as host:
        ssh kestmon@host.user_addr ...
        host.run("service cron status")

Environment:
    KEST_TEST_HOSTS_CACHE       where the built trees are kept
                                (default /var/cache/kestresourcemon/test-hosts)
    KEST_TEST_HOSTS_RUN         where running hosts keep their state
                                (default /run/kest-test-hosts; every component
                                must be root-owned and not group/other-writable,
                                sshd's ChrootDirectory and StrictModes rules)
    KEST_TEST_HOSTS_NO_OVERLAY  if set to 1, hosts copy their tree (cp -a)
                                instead of mounting an overlay over it
"""
import atexit
import contextlib
import fcntl
import glob
import hashlib
import json
import os
import pwd
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import weakref

__all__ = [
    "CACHE_DIR", "RUN_DIR", "MIRROR", "BASE_PACKAGES", "USER",
    "debian_rootfs", "plain_rootfs", "busybox_rootfs", "cleanup_stale",
    "DebianHost", "BusyboxHost", "DebianChroot", "wait_until",
]

CACHE_DIR = os.environ.get("KEST_TEST_HOSTS_CACHE", "/var/cache/kestresourcemon/test-hosts")
RUN_DIR = os.environ.get("KEST_TEST_HOSTS_RUN", "/run/kest-test-hosts")
MIRROR = "http://deb.debian.org/debian"
BASE_PACKAGES = ("openssh-server", "procps", "iproute2", "cron")
USER = "kestmon"
NETNS_PREFIX = "kest-rh-"

# The PATHs Debian's sshd gives a login: root's, and everyone else's.
ROOT_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
USER_PATH = "/usr/local/bin:/usr/bin:/bin:/usr/games"

# Bounds on every wait.
BUILD_TIMEOUT = 1200      # one mmdebstrap run
APT_TIMEOUT = 900         # one apt-get run
LOCK_TIMEOUT = BUILD_TIMEOUT + 300
MOUNT_TIMEOUT = 600       # the host's mounts (a cp -a of a tree when overlayfs is refused)
SERVICE_TIMEOUT = 60      # services started, init scripts run
SSH_TIMEOUT = 30          # sshd accepting on both addresses
STOP_TIMEOUT = 10         # the host's PID 1 ending everything
CMD_TIMEOUT = 120         # one helper command (ip, mount, ssh-keygen, ...)

# The device nodes bound into a host's /dev.
DEV_NODES = ("null", "zero", "full", "random", "urandom", "tty")


# ---------------------------------------------------------------------------
# Small helpers

def _tool(name):
    """Absolute path of a build machine program (searched in root's PATH)."""
    path = shutil.which(name, path=ROOT_PATH)
    if path is None:
        raise RuntimeError("%s not found on the build machine" % name)
    return path


def _env():
    """A clean environment for helper programs (proxy settings kept for the
    package downloads)."""
    env = {"PATH": ROOT_PATH, "LC_ALL": "C"}
    for name in ("http_proxy", "https_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY"):
        if name in os.environ:
            env[name] = os.environ[name]
    return env


def _cmd(argv, timeout=CMD_TIMEOUT, check=True):
    """Runs argv with stdin /dev/null and a clean environment, in a process
    group of its own that is killed whole if it outlives timeout; returns the
    CompletedProcess (text), raising with the output when it fails."""
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, errors="replace",
                            env=_env(), start_new_session=True)
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(proc.pid, signal.SIGKILL)
        proc.communicate(timeout=30)
        raise RuntimeError("%s: no end after %d s" % (" ".join(argv), timeout)) from None
    if check and proc.returncode != 0:
        raise RuntimeError("%s failed with status %d:\n%s%s" % (
            " ".join(argv), proc.returncode, out, err))
    return subprocess.CompletedProcess(argv, proc.returncode, out, err)


def _pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def _write(path, text, mode=0o644, uid=0, gid=0):
    """Writes a file atomically with the given mode and owner."""
    tmp = "%s.tmp-%d" % (path, os.getpid())
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
    try:
        os.write(fd, text.encode())
        os.fchown(fd, uid, gid)
        os.fchmod(fd, mode)
    finally:
        os.close(fd)
    os.rename(tmp, path)


def _read(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return None


def _mountpoints_under(path):
    """Mount points at or below path in this process's mount namespace,
    deepest first."""
    path = os.path.realpath(path)
    found = []
    with open("/proc/self/mountinfo") as f:
        for line in f:
            target = line.split()[4]
            # mountinfo escapes space, tab, newline and backslash as \ooo.
            target = re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)), target)
            if target == path or target.startswith(path.rstrip("/") + "/"):
                found.append(target)
    return sorted(set(found), key=len, reverse=True)


def _safe_rmtree(path):
    """Removes a tree that may have had mounts in it: detaches any mount
    still below it first, and never follows one."""
    if not os.path.lexists(path):
        return
    for target in _mountpoints_under(path):
        _cmd([_tool("umount"), "-l", target], check=False)
    left = _mountpoints_under(path)
    if left:
        raise RuntimeError("not removing %s: still mounted there: %s" % (path, ", ".join(left)))
    shutil.rmtree(path)


@contextlib.contextmanager
def _locked(path, timeout=LOCK_TIMEOUT):
    """Holds an exclusive flock on path (created if missing) for the
    duration of the block; gives up after timeout seconds."""
    fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
    try:
        deadline = time.monotonic() + timeout
        while True:
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except BlockingIOError:
                if time.monotonic() > deadline:
                    raise TimeoutError("lock %s still held after %d s" % (path, timeout)) from None
                time.sleep(0.25)
        yield
    finally:
        os.close(fd)


def _ensure_cache_dir():
    os.makedirs(CACHE_DIR, mode=0o755, exist_ok=True)


def _deb_installed(package):
    result = _cmd(["dpkg-query", "-W", "-f=${Status}", package], check=False)
    return result.returncode == 0 and result.stdout.endswith("install ok installed")


def _ensure_debs(packages):
    """Installs the Debian packages that are missing on the build machine,
    without letting their maintainer scripts start any service."""
    missing = [p for p in packages if not _deb_installed(p)]
    if not missing:
        return
    _ensure_cache_dir()
    with _locked(os.path.join(CACHE_DIR, ".apt.lock")):
        missing = [p for p in missing if not _deb_installed(p)]
        if not missing:
            return
        policy = "/usr/sbin/policy-rc.d"
        made_policy = not os.path.lexists(policy)
        if made_policy:
            _write(policy, "#!/bin/sh\nexit 101\n", mode=0o755)
        try:
            apt = ["apt-get", "-o", "DPkg::Lock::Timeout=300"]
            _cmd(apt + ["update", "-qq"], timeout=APT_TIMEOUT)
            env_argv = ["env", "DEBIAN_FRONTEND=noninteractive"]
            _cmd(env_argv + apt + ["install", "-y", "-qq", "--no-install-recommends"] + missing,
                 timeout=APT_TIMEOUT)
        finally:
            if made_policy:
                os.unlink(policy)


def _check_run_dir():
    """Creates RUN_DIR and checks that every component of it is root-owned
    and not writable by group or others (sshd refuses a ChrootDirectory or an
    AuthorizedKeysFile below anything else)."""
    os.makedirs(RUN_DIR, mode=0o755, exist_ok=True)
    path = os.path.realpath(RUN_DIR)
    while True:
        st = os.stat(path)
        if st.st_uid != 0 or st.st_mode & 0o022:
            raise RuntimeError(
                "%s: %s must be owned by root and not group/other-writable "
                "(set KEST_TEST_HOSTS_RUN elsewhere)" % (RUN_DIR, path))
        if path == "/":
            return
        path = os.path.dirname(path)


# ---------------------------------------------------------------------------
# Cached root filesystems

def _cached_tree(name, stamp, build):
    """The tree CACHE_DIR/name, built by build(tmpdir) unless the stamp file
    beside it records the same stamp. Built into a temporary directory beside
    it and renamed into place; a lock file keeps two processes from building
    it at once."""
    _ensure_cache_dir()
    path = os.path.join(CACHE_DIR, name)
    stamp_path = path + ".stamp"
    with _locked(path + ".lock"):
        if _read(stamp_path) == stamp and os.path.isdir(path):
            return path
        # Leftovers of builds that were interrupted (nobody else builds
        # this tree while the lock is held).
        for old in glob.glob(os.path.join(CACHE_DIR, ".%s.build-*" % name)) + \
                glob.glob(os.path.join(CACHE_DIR, ".%s.old-*" % name)):
            _safe_rmtree(old)
        tmp = tempfile.mkdtemp(dir=CACHE_DIR, prefix=".%s.build-" % name)
        try:
            build(tmp)
            os.chmod(tmp, 0o755)
            with contextlib.suppress(FileNotFoundError):
                os.unlink(stamp_path)
            if os.path.lexists(path):
                old = tempfile.mkdtemp(dir=CACHE_DIR, prefix=".%s.old-" % name)
                os.rename(path, os.path.join(old, "tree"))
                _safe_rmtree(old)
            os.rename(tmp, path)
        except BaseException:
            _safe_rmtree(tmp)
            raise
        _write(stamp_path, stamp)
    return path


def _checked_names(release, packages):
    """The package names sorted and without repeats, once the release and
    every name are checked to be plain words (they become tree names and
    mmdebstrap arguments)."""
    if not re.fullmatch(r"[a-z][a-z0-9-]*", release):
        raise ValueError("bad release name %r" % release)
    packages = sorted(set(packages))
    for p in packages:
        if not re.fullmatch(r"[a-z0-9][a-z0-9+.-]+", p):
            raise ValueError("bad package name %r" % p)
    return packages


def debian_rootfs(release, extra_packages=()):
    """Path of a minimal Debian userland of release ("bullseye", "trixie",
    ...), built with mmdebstrap (minbase, plus openssh-server, procps,
    iproute2, cron and the extra packages) from the Debian archive into
    CACHE_DIR/<release>[-<extras>], once, and reused. The tree carries no
    SSH host keys: hosts generate their own."""
    extras = _checked_names(release, extra_packages)
    include = list(BASE_PACKAGES) + [p for p in extras if p not in BASE_PACKAGES]
    name = "-".join([release] + extras)
    command = [
        "mmdebstrap", "--variant=minbase", "--include=" + ",".join(include),
        # Host keys are made per host start.
        "--customize-hook=rm -f \"$1\"/etc/ssh/ssh_host_*_key \"$1\"/etc/ssh/ssh_host_*_key.pub",
        release, "TARGET", MIRROR,
    ]
    return _mmdebstrap_tree(name, command)


def _mmdebstrap_tree(name, command):
    """The cached tree `name` that mmdebstrap's `command` (its target
    written "TARGET") builds; the command is the cache stamp."""
    stamp = json.dumps({"command": command}, indent=1) + "\n"

    def build(tmp):
        _ensure_debs(["mmdebstrap"])
        argv = [tmp if a == "TARGET" else a for a in command]
        _cmd(argv, timeout=BUILD_TIMEOUT)

    return _cached_tree(name, stamp, build)


def wait_until(what, predicate, timeout, explain=None):
    """predicate()'s first true value, asked until `timeout` seconds have
    passed; then an AssertionError naming `what` (and explain()'s text)."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            detail = "\n" + explain() if explain else ""
            raise AssertionError("timed out after %d s waiting for %s%s" % (timeout, what, detail))
        time.sleep(0.2)


def plain_rootfs(release, packages=()):
    """Path of a minimal Debian userland of release: mmdebstrap's minbase
    and the packages named, nothing of the test hosts' (no sshd, no procps),
    built into CACHE_DIR/<release>-plain[-<packages>] once and reused. Its
    package lists are kept, so that apt in it can install at once (after an
    `apt-get update` for lists that went stale)."""
    packages = _checked_names(release, packages)
    name = "-".join([release, "plain"] + packages)
    command = ["mmdebstrap", "--variant=minbase", "--skip=cleanup/apt/lists"]
    if packages:
        command.append("--include=" + ",".join(packages))
    command += [release, "TARGET", MIRROR]
    return _mmdebstrap_tree(name, command)


def _busybox_binary():
    _ensure_debs(["busybox-static"])
    for line in _cmd(["dpkg-query", "-L", "busybox-static"]).stdout.splitlines():
        if re.fullmatch(r"(/usr)?/s?bin/busybox", line) and os.path.isfile(line):
            return line
    raise RuntimeError("busybox-static installs no busybox binary")


def _ensure_build_account():
    """Creates the build machine account kestmon if missing (busybox hosts
    use the build machine's sshd, which resolves users there). Its password
    field is '*': no password login, but not locked, so key logins pass
    sshd's locked-account check."""
    _ensure_cache_dir()
    with _locked(os.path.join(CACHE_DIR, ".accounts.lock"), timeout=60):
        try:
            pwd.getpwnam(USER)
        except KeyError:
            _cmd(["useradd", "-M", "-U", "-s", "/bin/sh", USER])
            _cmd(["usermod", "-p", "*", USER])
        if _shadow_password(USER).startswith("!"):
            _cmd(["usermod", "-p", "*", USER])


def _shadow_password(name):
    with open("/etc/shadow") as f:
        for line in f:
            fields = line.rstrip("\n").split(":")
            if fields[0] == name:
                return fields[1]
    return ""


def _wrapper_shell():
    return ("#!/bin/sh\n"
            "# The login shell named in the account database: busybox's sh.\n"
            "exec /bin/sh \"$@\"\n")


def busybox_rootfs():
    """Path of a tree whose only userland is Debian's busybox-static:
    /bin/busybox and a symlink per applet in /bin, /etc/passwd and /etc/group
    for root and kestmon (with the build machine's uids, since the build
    machine's sshd logs them in), homes, and empty /proc /sys /dev /tmp /run.
    Its top directory is root-owned and not group/other-writable, as sshd's
    ChrootDirectory requires (hosts chroot to an overlay of it below
    RUN_DIR, whose every component is checked the same way). Rebuilt when
    the busybox binary or the accounts change."""
    binary = _busybox_binary()
    _ensure_build_account()
    with open(binary, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    accounts = []
    for name in ("root", USER):
        pw = pwd.getpwnam(name)
        accounts.append({"name": name, "uid": pw.pw_uid, "gid": pw.pw_gid,
                         "home": pw.pw_dir, "shell": pw.pw_shell or "/bin/sh"})
    applets = _cmd([binary, "--list"]).stdout.split()
    stamp = json.dumps({"busybox": digest, "accounts": accounts, "layout": 1}, indent=1) + "\n"

    def build(tmp):
        for d, mode in (("bin", 0o755), ("etc", 0o755), ("proc", 0o555), ("sys", 0o555),
                        ("dev", 0o755), ("tmp", 0o1777), ("run", 0o755), ("var", 0o755),
                        ("var/log", 0o755), ("home", 0o755)):
            os.mkdir(os.path.join(tmp, d))
            os.chmod(os.path.join(tmp, d), mode)
        shutil.copy2(binary, os.path.join(tmp, "bin", "busybox"))
        os.chmod(os.path.join(tmp, "bin", "busybox"), 0o755)
        for applet in applets:
            if applet != "busybox" and "/" not in applet:
                os.symlink("busybox", os.path.join(tmp, "bin", applet))
        passwd, group = [], ["root:x:0:", "tty:x:5:"]
        for a in accounts:
            passwd.append("%s:x:%d:%d:%s:%s:%s" % (a["name"], a["uid"], a["gid"], a["name"],
                                                  a["home"], a["shell"]))
            if a["gid"] != 0:
                group.append("%s:x:%d:" % (a["name"], a["gid"]))
            home = os.path.join(tmp, a["home"].lstrip("/"))
            os.makedirs(home, mode=0o755, exist_ok=True)
            os.chown(home, a["uid"], a["gid"])
            os.chmod(home, 0o700 if a["uid"] == 0 else 0o755)
            # The shell sshd execs must exist in the tree.
            shell = os.path.join(tmp, a["shell"].lstrip("/"))
            if not os.path.lexists(shell):
                os.makedirs(os.path.dirname(shell), mode=0o755, exist_ok=True)
                _write(shell, _wrapper_shell(), mode=0o755)
        _write(os.path.join(tmp, "etc", "passwd"), "\n".join(passwd) + "\n")
        _write(os.path.join(tmp, "etc", "group"), "\n".join(group) + "\n")
        _write(os.path.join(tmp, "etc", "hosts"), "127.0.0.1\tlocalhost\n")

    return _cached_tree("busybox", stamp, build)


# ---------------------------------------------------------------------------
# PID 1 of a host

# Runs as `python3 -I init.py init.json` (this text and the host's settings,
# written to its state directory) in the host's new PID, mount and UTS
# namespaces (and its network namespace). It mounts the host's tree and the
# file systems in it, then (if "enter_root") makes the tree its root. Talks to
# the test process over its standard input and output, a line at a time:
#   -> "mounted overlay" | "mounted copy"   the tree and its mounts are up
#   <- "start"                              the test process prepared the tree
#   -> "started"                            services up
#   -> "failed <message>"                   at any point; it then exits
# End of file on standard input, or SIGTERM/SIGINT/SIGHUP, at any point: it
# kills every process of the host and exits.
REAPER = r'''
import json, os, select, shutil, signal, socket, subprocess, sys, time

with open(sys.argv[1]) as f:
    cfg = json.load(f)
root = cfg["root"]
PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
ENV = {"PATH": PATH, "LC_ALL": "C"}
STOP_SIGNALS = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)

# Signals wake the select() below through this pipe, which carries their
# numbers.
wake_r, wake_w = os.pipe()
os.set_blocking(wake_w, False)
os.set_blocking(wake_r, False)
signal.set_wakeup_fd(wake_w)
for s in STOP_SIGNALS + (signal.SIGCHLD,):
    signal.signal(s, lambda *_: None)

stdin_buf = b""
stop_requested = False
logs = {}


def say(line):
    os.write(1, (line.replace("\n", " | ") + "\n").encode())


def run(argv, timeout=60):
    r = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, text=True, errors="replace",
                       timeout=timeout, env=ENV)
    if r.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (" ".join(argv), r.returncode, r.stdout.strip()))
    return r.stdout


def mount(*args):
    run([shutil.which("mount", path=PATH)] + list(args))


def reap():
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return False          # no children left
        if pid == 0:
            return True           # children left, none exited


def poll(timeout):
    """Waits for a line or end of file on stdin, or a signal; returns the
    line, "" on end of file or a stop signal, None on timeout or SIGCHLD."""
    global stdin_buf, stop_requested
    while True:
        if b"\n" in stdin_buf:
            line, stdin_buf = stdin_buf.split(b"\n", 1)
            return line.decode().strip()
        if stop_requested:
            return ""
        ready, _, _ = select.select([0, wake_r], [], [], timeout)
        if not ready:
            return None
        if wake_r in ready:
            try:
                got = os.read(wake_r, 4096)
            except BlockingIOError:
                got = b""
            if any(n in got for n in STOP_SIGNALS):
                stop_requested = True
                return ""
            if 0 not in ready:
                return None
        if 0 in ready:
            data = os.read(0, 4096)
            if not data:
                stop_requested = True
                return ""
            stdin_buf += data


def shutdown(status):
    """Ends every process of the host (kill(-1) from PID 1 reaches exactly
    the processes of this PID namespace) and exits."""
    for sig, grace in ((signal.SIGTERM, 3.0), (signal.SIGKILL, 5.0)):
        try:
            os.kill(-1, sig)
        except ProcessLookupError:
            pass
        deadline = time.monotonic() + grace
        while reap() and time.monotonic() < deadline:
            time.sleep(0.05)
    os._exit(status)


def setup():
    # Copies of the root namespace's network namespace mounts would keep
    # those namespaces (and their links) alive after they are deleted.
    if os.path.ismount("/run/netns"):
        subprocess.run(["umount", "-l", "/run/netns"], env=ENV,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    socket.sethostname(cfg["hostname"])
    # A proc of this PID namespace for the programs that run outside the
    # tree (the build machine's sshd of a busybox host, nsenter).
    mount("-t", "proc", "-o", "nosuid,nodev,noexec", "proc", "/proc")
    ov = cfg["overlay"]
    mode = "overlay"
    if cfg["use_overlay"]:
        try:
            mount("-t", "overlay", "-o", "lowerdir=%s,upperdir=%s,workdir=%s"
                  % (ov["lower"], ov["upper"], ov["work"]), "overlay", root)
        except RuntimeError as e:
            sys.stderr.write("overlayfs refused (%s); copying the tree\n" % e)
            mode = "copy"
    else:
        mode = "copy"
    if mode == "copy":
        run(["cp", "-a", ov["lower"] + "/.", root + "/"], timeout=cfg["copy_timeout"])
    # The tree's own proc (this PID namespace), sysfs (mounted from inside
    # the network namespace, so /sys/class/net lists the host's links).
    mount("-t", "proc", "-o", "nosuid,nodev,noexec", "proc", root + "/proc")
    mount("-t", "sysfs", "-o", "nosuid,nodev,noexec", "sysfs", root + "/sys")
    # A small /dev: a few nodes of the build machine, ptys, shared memory.
    dev = root + "/dev"
    mount("-t", "tmpfs", "-o", "mode=755,nosuid,noexec,size=1m", "dev", dev)
    for node in cfg["dev_nodes"]:
        open(os.path.join(dev, node), "w").close()
        mount("--bind", "/dev/" + node, os.path.join(dev, node))
    for name, target in (("fd", "/proc/self/fd"), ("stdin", "/proc/self/fd/0"),
                         ("stdout", "/proc/self/fd/1"), ("stderr", "/proc/self/fd/2"),
                         ("ptmx", "pts/ptmx")):
        os.symlink(target, os.path.join(dev, name))
    os.mkdir(dev + "/pts", 0o755)
    if cfg["pts"] == "new":
        mount("-t", "devpts", "-o", "newinstance,ptmxmode=0666,mode=0620,gid=5,nosuid,noexec",
              "devpts", dev + "/pts")
    else:
        # The build machine's ptys: its sshd allocates them outside the tree.
        mount("--bind", "/dev/pts", dev + "/pts")
    os.mkdir(dev + "/shm")
    mount("-t", "tmpfs", "-o", "mode=1777,nosuid,nodev", "shm", dev + "/shm")
    mount("-t", "tmpfs", "-o", "mode=755,nosuid,nodev", "run", root + "/run")
    for d, m in (("lock", 0o1777), ("sshd", 0o755)):
        os.mkdir(os.path.join(root, "run", d))
        os.chmod(os.path.join(root, "run", d), m)
    mount("-t", "tmpfs", "-o", "mode=1777,nosuid,nodev", "tmp", root + "/tmp")
    for d in cfg["outside_dirs"]:
        os.makedirs(d, mode=0o755, exist_ok=True)
    # The services' logs are outside the tree: opened before entering it.
    for path in [s["log"] for s in cfg["services"] + cfg["oneshots"]]:
        logs[path] = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND | os.O_CLOEXEC, 0o644)
    if cfg["enter_root"]:
        # This process's root becomes the tree, like a real host's init:
        # tools that compare their root with PID 1's (systemctl, ischroot)
        # do not take the host for a chroot.
        os.chroot(root)
        os.chdir("/")
    return mode


def serve(until=None):
    """Reaps children and reads the test's lines until `until` comes; the
    test closing its end stops the host."""
    while True:
        reap()
        line = poll(5.0)
        if line == "":
            shutdown(0)
        if until is not None and line == until:
            return


def main():
    try:
        say("mounted " + setup())
    except Exception as e:
        say("failed mounting: %s" % e)
        shutdown(1)
    serve(until="start")
    try:
        for svc in cfg["services"]:
            subprocess.Popen(svc["argv"], stdin=subprocess.DEVNULL, stdout=logs[svc["log"]],
                             stderr=subprocess.STDOUT, env=ENV)
        for job in cfg["oneshots"]:
            os.write(logs[job["log"]], run(job["argv"], timeout=job["timeout"]).encode())
        say("started")
    except Exception as e:
        say("failed starting: %s" % e)
        shutdown(1)
    serve()


main()
'''


# ---------------------------------------------------------------------------
# Hosts

# Hosts of this process still running, by network namespace name.
_live = weakref.WeakValueDictionary()


def _netns_exists(name):
    return os.path.lexists(os.path.join("/run/netns", name))


def _link_exists(name):
    return os.path.exists(os.path.join("/sys/class/net", name))


def _netns_pids(name):
    result = _cmd(["ip", "netns", "pids", name], check=False)
    return [int(p) for p in result.stdout.split() if p.isdigit()]


def _destroy_netns(name, veth):
    """Kills every process in the network namespace name, removes the veth
    pair whose root-side end is veth, and deletes the namespace."""
    deadline = time.monotonic() + STOP_TIMEOUT
    while _netns_exists(name):
        pids = _netns_pids(name)
        if not pids:
            break
        if time.monotonic() > deadline:
            raise RuntimeError("processes %s of %s do not end" % (pids, name))
        for pid in pids:
            # A host's PID 1 among them takes its whole PID namespace along.
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)
        time.sleep(0.1)
    if veth and _link_exists(veth):
        _cmd(["ip", "link", "del", veth], check=False)
    if _netns_exists(name):
        _cmd(["ip", "netns", "del", name])


def cleanup_stale():
    """Removes what hosts of test processes that are gone left behind:
    network namespaces kest-rh-<pid>-<index> (their processes and veth pairs
    with them) and state directories in RUN_DIR, whose creating pid is dead
    (or is this process, for hosts it no longer runs)."""
    me = os.getpid()

    def stale(pid, netns):
        if pid == me:
            return netns not in _live
        return not _pid_alive(pid)

    if os.path.isdir("/run/netns"):
        for name in os.listdir("/run/netns"):
            m = re.fullmatch(re.escape(NETNS_PREFIX) + r"(\d+)-(\d+)", name)
            if m and stale(int(m.group(1)), name):
                # Its veth pair goes with it (eth0, the other end, is in it).
                _destroy_netns(name, None)
    if os.path.isdir(RUN_DIR):
        for entry in os.listdir(RUN_DIR):
            m = re.fullmatch(r"(\d+)-(\d+)-.*", entry)
            if m and stale(int(m.group(1)), "%s%s-%s" % (NETNS_PREFIX, m.group(1), m.group(2))):
                _safe_rmtree(os.path.join(RUN_DIR, entry))


def _atexit_stop():
    for host in list(_live.values()):
        with contextlib.suppress(Exception):
            host.stop()


atexit.register(_atexit_stop)


class _LineReader:
    """Reads lines from a pipe with a deadline."""

    def __init__(self, fd):
        self.fd = fd
        self.buf = b""

    def readline(self, timeout):
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no answer within %d s" % timeout)
            ready, _, _ = select.select([self.fd], [], [], left)
            if ready:
                data = os.read(self.fd, 4096)
                if not data:
                    raise EOFError("the host's PID 1 ended")
                self.buf += data
        line, self.buf = self.buf.split(b"\n", 1)
        return line.decode(errors="replace")


class _Host:
    """What both kinds of host share: the network, PID 1, run(), stop()."""

    kind = "host"
    # False: the host shares the root namespace's network (no veth, no
    # addresses, no sshd to wait for).
    own_network = True

    def __init__(self, index, authorized_key):
        if not isinstance(index, int) or not 1 <= index <= 200:
            raise ValueError("index must be 1..200, not %r" % (index,))
        # None for a host no one logs in to (DebianChroot).
        key = None if authorized_key is None else authorized_key.strip()
        if key is not None and ("\n" in key or
                                not re.search(r"(^|\s)(ssh-|ecdsa-|sk-)\S+ \S+", key)):
            raise ValueError("authorized_key must be one OpenSSH public key line")
        self.index = index
        self.authorized_key = key
        self.netns = "%s%d-%d" % (NETNS_PREFIX, os.getpid(), index)
        self.veth = "krh%d" % index
        self.gateway_addr = "198.18.%d.1" % index
        self.root_addr = "198.18.%d.2" % index
        self.user_addr = "198.18.%d.3" % index
        self.prefix_len = 24
        self.user = USER
        self.port = 22
        self.hostname = "kesthost%d" % index
        self.init_pid = None
        self.root = None          # the host's tree, as a path in its mount namespace
        self.workdir = None
        self.mode = None          # "overlay" or "copy"
        self._proc = None
        self._reader = None
        self._pidns = None
        self._entered = False     # PID 1 has made the tree its root
        self._owned = False       # this object registered the netns name
        self._made_veth = False   # this object created the veth pair

    # -- context manager

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.stop(quiet=True)
            raise
        return self

    def __exit__(self, exc_type, exc, tb):
        self.stop(quiet=exc_type is not None)
        return False

    # -- pieces the kinds of host fill in

    def _lower_tree(self):
        raise NotImplementedError

    def _reaper_config(self):
        raise NotImplementedError

    def _prepare(self):
        """Prepares the mounted tree before the services start."""

    # -- start

    def start(self):
        if self.netns in _live:
            raise RuntimeError("a host with index %d is already running" % self.index)
        lower = self._lower_tree()
        cleanup_stale()
        _check_run_dir()
        _live[self.netns] = self
        self._owned = True
        self.workdir = tempfile.mkdtemp(dir=RUN_DIR, prefix="%d-%d-" % (os.getpid(), self.index))
        os.chmod(self.workdir, 0o755)
        self.root = os.path.join(self.workdir, "root")
        self._overlay = {"lower": lower, "upper": os.path.join(self.workdir, "upper"),
                         "work": os.path.join(self.workdir, "work")}
        for d in (self.root, self._overlay["upper"], self._overlay["work"]):
            os.mkdir(d, 0o755)
        for p in (lower, self.workdir):
            if re.search(r"[,:\s\\]", p):
                raise ValueError("path unusable in overlayfs options: %s" % p)
        if self.own_network:
            self._setup_network()
        self._launch()
        self._prepare()
        self._start_services()
        if self.own_network:
            self._wait_ssh()

    def _claim_veth_name(self):
        """Makes sure the root-side link name is free: a leftover whose host
        is gone is removed; one of a running host is an error."""
        if not _link_exists(self.veth):
            return
        info = json.loads(_cmd(["ip", "-d", "-j", "link", "show", self.veth]).stdout or "[]")
        nsid = info[0].get("link_netnsid") if info else None
        owner = None
        if nsid is not None:
            for ns in json.loads(_cmd(["ip", "-j", "netns", "list-id"]).stdout or "[]"):
                if ns.get("nsid") == nsid:
                    owner = ns.get("name")
        if owner and _netns_exists(owner):
            raise RuntimeError("link %s belongs to %s, a running host of another test "
                               "process: use another index" % (self.veth, owner))
        # Left by a host whose namespace is gone (or going: the kernel takes
        # a namespace's links down a moment after its deletion).
        _cmd(["ip", "link", "del", self.veth], check=False)
        deadline = time.monotonic() + STOP_TIMEOUT
        while _link_exists(self.veth):
            if time.monotonic() > deadline:
                raise RuntimeError("link %s cannot be removed" % self.veth)
            time.sleep(0.1)

    def _setup_network(self):
        self._claim_veth_name()
        _cmd(["ip", "netns", "add", self.netns])
        _cmd(["ip", "link", "add", self.veth, "type", "veth",
              "peer", "name", "eth0", "netns", self.netns])
        self._made_veth = True
        # The root side takes part in IPv4 only.
        with contextlib.suppress(OSError):
            with open("/proc/sys/net/ipv6/conf/%s/disable_ipv6" % self.veth, "w") as f:
                f.write("1")
        _cmd(["ip", "addr", "add", "%s/24" % self.gateway_addr, "dev", self.veth])
        _cmd(["ip", "link", "set", self.veth, "up"])
        ns = ["ip", "-n", self.netns]
        _cmd(ns + ["link", "set", "lo", "up"])
        _cmd(ns + ["addr", "add", "%s/24" % self.root_addr, "dev", "eth0"])
        _cmd(ns + ["addr", "add", "%s/24" % self.user_addr, "dev", "eth0"])
        _cmd(ns + ["link", "set", "eth0", "up"])

    def _launch(self):
        """Starts the host's PID 1 and waits for its mounts."""
        cfg = {
            "root": self.root,
            "hostname": self.hostname,
            "overlay": self._overlay,
            "use_overlay": os.environ.get("KEST_TEST_HOSTS_NO_OVERLAY") != "1",
            "copy_timeout": MOUNT_TIMEOUT - 30,
            "dev_nodes": list(DEV_NODES),
            "outside_dirs": [],
            "pts": "new",
            "enter_root": False,
            "services": [],
            "oneshots": [],
        }
        cfg.update(self._reaper_config())
        self._entered = cfg["enter_root"]
        self._init_log = open(os.path.join(self.workdir, "init.log"), "ab")
        # The program and its settings go to files, which keeps the host's
        # process list readable.
        program = os.path.join(self.workdir, "init.py")
        _write(program, REAPER)
        _write(os.path.join(self.workdir, "init.json"), json.dumps(cfg, indent=1) + "\n")
        argv = [_tool("ip"), "netns", "exec", self.netns] if self.own_network else []
        argv += [_tool("unshare"), "--pid", "--fork", "--mount", "--uts", "--propagation", "slave",
                 sys.executable, "-I", program, os.path.join(self.workdir, "init.json")]
        self._proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      stderr=self._init_log, env={"PATH": ROOT_PATH, "LC_ALL": "C"})
        self._reader = _LineReader(self._proc.stdout.fileno())
        # ip execs unshare, whose forked child is the host's PID 1.
        deadline = time.monotonic() + 10
        while self.init_pid is None:
            self.init_pid = self._child_of(self._proc.pid)
            if self.init_pid is None:
                if self._proc.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("the host's PID 1 did not start:\n" + self._logs())
                time.sleep(0.02)
        # unshare made the PID namespace before forking: the child is born in it.
        self._pidns = os.readlink("/proc/%d/ns/pid" % self.init_pid)
        if self._pidns == os.readlink("/proc/self/ns/pid"):
            raise RuntimeError("the host's PID 1 is not in a PID namespace of its own")
        line = self._answer(MOUNT_TIMEOUT)
        if not line.startswith("mounted "):
            raise RuntimeError("host %s: %s\n%s" % (self.netns, line, self._logs()))
        self.mode = line.split()[1]

    @staticmethod
    def _child_of(ppid):
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % entry, "rb") as f:
                    stat = f.read()
            except OSError:
                continue
            if int(stat[stat.rindex(b")") + 2:].split()[1]) == ppid:
                return int(entry)
        return None

    def _answer(self, timeout):
        try:
            return self._reader.readline(timeout)
        except (TimeoutError, EOFError) as e:
            raise RuntimeError("host %s: %s\n%s" % (self.netns, e, self._logs())) from None

    def _logs(self):
        out = []
        for name in sorted(glob.glob(os.path.join(self.workdir or "/nonexistent", "*.log"))):
            text = _read(name) or ""
            out.append("--- %s\n%s" % (os.path.basename(name), text[-3000:]))
        return "\n".join(out)

    def _start_services(self):
        try:
            self._proc.stdin.write(b"start\n")
            self._proc.stdin.flush()
        except BrokenPipeError:
            raise RuntimeError("host %s: its PID 1 ended\n%s"
                               % (self.netns, self._logs())) from None
        line = self._answer(SERVICE_TIMEOUT + 30)
        if line != "started":
            raise RuntimeError("host %s: %s\n%s" % (self.netns, line, self._logs()))

    def _wait_ssh(self):
        """Waits until sshd answers with its banner on both addresses."""
        deadline = time.monotonic() + SSH_TIMEOUT
        for addr in (self.root_addr, self.user_addr):
            while True:
                if self._proc.poll() is not None:
                    raise RuntimeError("host %s ended while starting:\n%s"
                                       % (self.netns, self._logs()))
                try:
                    with socket.create_connection((addr, self.port), timeout=1) as s:
                        s.settimeout(2)
                        if s.recv(64).startswith(b"SSH-"):
                            break
                except OSError:
                    pass
                if time.monotonic() > deadline:
                    raise RuntimeError("sshd of %s does not answer on %s:%d within %d s\n%s" % (
                        self.netns, addr, self.port, SSH_TIMEOUT, self._logs()))
                time.sleep(0.1)

    # -- inside the host

    def tree_path(self, path):
        """A path of the host's tree as reachable from the root namespace
        (through its PID 1's view of the mounts)."""
        if self._entered:
            return "/proc/%d/root/%s" % (self.init_pid, path.lstrip("/"))
        return "/proc/%d/root%s/%s" % (self.init_pid, self.root, path.lstrip("/"))

    def _account(self, user):
        """(uid, gid, supplementary gids, home) of user, read from the host's
        /etc/passwd and /etc/group at each call (a test may change them)."""
        entry = None
        for line in (_read(self.tree_path("/etc/passwd")) or "").splitlines():
            fields = line.split(":")
            if len(fields) >= 7 and fields[0] == user:
                entry = fields
        if entry is None:
            raise KeyError("no account %s in host %s" % (user, self.netns))
        uid, gid = int(entry[2]), int(entry[3])
        groups = [gid]
        for line in (_read(self.tree_path("/etc/group")) or "").splitlines():
            fields = line.split(":")
            if len(fields) >= 4 and user in fields[3].split(",") and int(fields[2]) not in groups:
                groups.append(int(fields[2]))
        return uid, gid, groups, entry[5]

    def _enter(self, cmd, user):
        """The argv and environment that run /bin/sh -c cmd inside the host
        as user (see run())."""
        if self.init_pid is None:
            raise RuntimeError("host %s is not running" % self.netns)
        uid, gid, groups, home = self._account(user)
        argv = [_tool("nsenter"), "-t", str(self.init_pid)]
        argv += ["-n", "-p", "-m", "-u"] if self.own_network else ["-p", "-m", "-u"]
        if self._entered:
            # PID 1's root and working directory are the tree's: its own chroot.
            argv += ["-r", "-w", "/usr/sbin/chroot"]
            tree = "/"
        else:
            argv += [_tool("chroot")]
            tree = self.root
        argv += ["--userspec=%d:%d" % (uid, gid), "--groups=" + ",".join(str(g) for g in groups),
                 tree, "/bin/sh", "-c", cmd]
        env = {"PATH": ROOT_PATH if uid == 0 else USER_PATH, "HOME": home,
               "USER": user, "LOGNAME": user, "SHELL": "/bin/sh"}
        return argv, env

    def run(self, cmd, user="root", timeout=60):
        """Runs /bin/sh -c cmd inside the host (its network, PID, mount and
        UTS namespaces and its tree) as user, with stdin /dev/null, the
        working directory / and an environment like an SSH login's (HOME,
        USER, LOGNAME, SHELL, Debian's PATH for root or for other users).
        Returns the CompletedProcess (text); raises TimeoutExpired after
        timeout seconds, the command's processes killed."""
        argv, env = self._enter(cmd, user)
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, errors="replace",
                                env=env, start_new_session=True)
        try:
            out, err = proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            # The process group holds nsenter and the command inside.
            with contextlib.suppress(ProcessLookupError):
                os.killpg(proc.pid, signal.SIGKILL)
            out, err = proc.communicate(timeout=10)
            raise subprocess.TimeoutExpired(argv, timeout, out, err) from None
        return subprocess.CompletedProcess(argv, proc.returncode, out, err)

    def spawn(self, cmd, user="root", stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL):
        """Starts /bin/sh -c cmd inside the host as run() does, without
        waiting for it; returns the Popen (of nsenter, in a process group of
        its own). Whatever it leaves running ends with the host."""
        argv, env = self._enter(cmd, user)
        return subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr,
                                env=env, start_new_session=True)

    def net_dev(self):
        """/proc/net/dev as the host's network namespace shows it."""
        with open("/proc/%d/net/dev" % self.init_pid) as f:
            return f.read()

    # -- stop

    def _pidns_members(self):
        members = []
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    if os.readlink("/proc/%s/ns/pid" % entry) == self._pidns:
                        members.append(int(entry))
                except OSError:
                    pass
        return members

    def stop(self, quiet=False):
        """Ends every process of the host, removes its veth pair, network
        namespace and state directory. Safe to call more than once. Raises
        (unless quiet) if something could not be removed, after trying all."""
        if not self._owned:
            return
        problems = []

        def attempt(what, fn):
            try:
                fn()
            except Exception as e:  # every step is tried whatever the others did
                problems.append("%s: %s" % (what, e))

        def end_init():
            if self._proc is None:
                return
            # End of file on its standard input makes PID 1 end the host.
            with contextlib.suppress(OSError):
                self._proc.stdin.close()
            try:
                self._proc.wait(timeout=STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                if self.init_pid is not None:
                    with contextlib.suppress(ProcessLookupError):
                        os.kill(self.init_pid, signal.SIGKILL)
                with contextlib.suppress(ProcessLookupError):
                    self._proc.kill()
                self._proc.wait(timeout=STOP_TIMEOUT)
            self._proc.stdout.close()

        def end_members():
            if self._pidns is None:
                return
            deadline = time.monotonic() + STOP_TIMEOUT
            while True:
                members = self._pidns_members()
                if not members:
                    return
                if time.monotonic() > deadline:
                    raise RuntimeError("processes %s of the host do not end" % members)
                for pid in members:
                    with contextlib.suppress(ProcessLookupError):
                        os.kill(pid, signal.SIGKILL)
                time.sleep(0.05)

        attempt("ending the host's processes", end_init)
        attempt("ending the host's processes", end_members)
        if self.own_network:
            attempt("removing the network",
                    lambda: _destroy_netns(self.netns, self.veth if self._made_veth else None))
        if getattr(self, "_init_log", None):
            self._init_log.close()
            self._init_log = None
        if self.workdir:
            attempt("removing " + self.workdir, lambda: _safe_rmtree(self.workdir))
        if not problems:
            self._proc = None
            self.init_pid = None
            self.workdir = None
            self._owned = self._made_veth = False
            _live.pop(self.netns, None)
        if problems and not quiet:
            raise RuntimeError("host %s: %s" % (self.netns, "; ".join(problems)))
        if problems:
            sys.stderr.write("realhosts: host %s: %s\n" % (self.netns, "; ".join(problems)))


class DebianHost(_Host):
    """A Debian host: the tree of debian_rootfs(release, extra_packages),
    copy-on-write, with its own sshd (Debian's sshd_config plus a drop-in
    with the two ListenAddress lines and key-only logins) and cron, started
    through the tree's init script. Accounts: root and kestmon (shell
    /bin/sh, home /home/kestmon), both with authorized_key in
    ~/.ssh/authorized_keys. sudoers, if given, goes to
    /etc/sudoers.d/kest-test."""

    kind = "debian"

    def __init__(self, release, index, authorized_key, extra_packages=(), sudoers=None):
        super().__init__(index, authorized_key)
        self.release = release
        self.extra_packages = tuple(extra_packages)
        self.sudoers = sudoers

    def _lower_tree(self):
        return debian_rootfs(self.release, self.extra_packages)

    def _reaper_config(self):
        if os.path.exists(os.path.join(self._overlay["lower"], "usr/sbin/service")):
            cron = ["service", "cron", "start"]
        else:
            cron = ["/etc/init.d/cron", "start"]
        return {
            "pts": "new",
            "enter_root": True,
            "services": [{"argv": ["/usr/sbin/sshd", "-D", "-e"],
                          "log": os.path.join(self.workdir, "sshd.log")}],
            "oneshots": [{"argv": cron, "timeout": SERVICE_TIMEOUT,
                          "log": os.path.join(self.workdir, "cron-start.log")}],
        }

    def _prepare(self):
        script = r"""
set -e
rm -f /etc/ssh/ssh_host_*_key /etc/ssh/ssh_host_*_key.pub
ssh-keygen -A >/dev/null
id -u %(user)s >/dev/null 2>&1 || useradd --create-home --shell /bin/sh --password '*' %(user)s
echo %(hostname)s >/etc/hostname
printf '%%s\t%%s\n' %(addr)s %(hostname)s >>/etc/hosts
""" % {"user": USER, "hostname": self.hostname, "addr": self.root_addr}
        r = self.run(script, timeout=CMD_TIMEOUT)
        if r.returncode != 0:
            raise RuntimeError("preparing host %s failed (%d):\n%s%s" % (
                self.netns, r.returncode, r.stdout, r.stderr))
        settings = (
            "# Test host %s: its addresses and key-only logins.\n"
            "ListenAddress %s\nListenAddress %s\n"
            "PubkeyAuthentication yes\nPasswordAuthentication no\n"
            "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n"
            % (self.hostname, self.root_addr, self.user_addr))
        main_config = _read(self.tree_path("/etc/ssh/sshd_config")) or ""
        if re.search(r"(?im)^\s*Include\s+/etc/ssh/sshd_config\.d/\*\.conf", main_config):
            os.makedirs(self.tree_path("/etc/ssh/sshd_config.d"), mode=0o755, exist_ok=True)
            _write(self.tree_path("/etc/ssh/sshd_config.d/kest-test.conf"), settings)
        else:
            # The first value of a keyword wins: ahead of Debian's lines.
            _write(self.tree_path("/etc/ssh/sshd_config"), settings + main_config)
        for user in ("root", USER):
            uid, gid, _, home = self._account(user)
            ssh_dir = self.tree_path(home + "/.ssh")
            os.makedirs(ssh_dir, mode=0o700, exist_ok=True)
            os.chown(ssh_dir, uid, gid)
            os.chmod(ssh_dir, 0o700)
            _write(os.path.join(ssh_dir, "authorized_keys"), self.authorized_key + "\n",
                   mode=0o600, uid=uid, gid=gid)
        if self.sudoers is not None:
            os.makedirs(self.tree_path("/etc/sudoers.d"), mode=0o755, exist_ok=True)
            text = self.sudoers if self.sudoers.endswith("\n") else self.sudoers + "\n"
            _write(self.tree_path("/etc/sudoers.d/kest-test"), text, mode=0o440)
            if os.path.exists(self.tree_path("/usr/sbin/visudo")):
                r = self.run("visudo -c -f /etc/sudoers.d/kest-test", timeout=CMD_TIMEOUT)
                if r.returncode != 0:
                    raise ValueError("sudoers for host %s rejected by visudo:\n%s%s" % (
                        self.netns, r.stdout, r.stderr))


class BusyboxHost(_Host):
    """A host whose only userland is busybox (the tree of busybox_rootfs(),
    copy-on-write). The build machine's sshd serves it from inside the
    host's namespaces with a configuration of its own (UsePAM no,
    ChrootDirectory the host's tree, key-only logins, keys in a root-owned
    file per user outside the homes); logins get busybox sh."""

    kind = "busybox"

    def __init__(self, index, authorized_key):
        super().__init__(index, authorized_key)

    def _lower_tree(self):
        _ensure_debs(["openssh-server"])
        return busybox_rootfs()

    def _reaper_config(self):
        w = self.workdir
        keys = os.path.join(w, "authorized_keys")
        os.mkdir(keys, 0o755)
        for user in ("root", USER):
            # sshd reads these as the user (StrictModes: root-owned, not writable by others).
            _write(os.path.join(keys, user), self.authorized_key + "\n", mode=0o644)
        host_keys = []
        for kind in ("rsa", "ecdsa", "ed25519"):
            path = os.path.join(w, "ssh_host_%s_key" % kind)
            _cmd(["ssh-keygen", "-q", "-t", kind, "-N", "", "-C", self.hostname, "-f", path])
            host_keys.append(path)
        config = os.path.join(w, "sshd_config")
        _write(config, "".join([
            "# Test host %s: the build machine's sshd serving a busybox tree.\n" % self.hostname,
            "Port %d\n" % self.port,
            "ListenAddress %s\nListenAddress %s\n" % (self.root_addr, self.user_addr),
            "".join("HostKey %s\n" % k for k in host_keys),
            "PidFile none\n",
            "UsePAM no\n",
            "PubkeyAuthentication yes\nPasswordAuthentication no\n",
            "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n",
            "StrictModes yes\n",
            "AuthorizedKeysFile %s/%%u\n" % keys,
            "ChrootDirectory %s\n" % self.root,
            "PrintMotd no\nPrintLastLog no\nX11Forwarding no\n",
            "AcceptEnv LANG LC_*\n",
            "Subsystem sftp internal-sftp\n",
        ]), mode=0o600)
        _cmd(["/usr/sbin/sshd", "-t", "-f", config])
        return {
            "pts": "bind",
            # sshd's privilege separation directory on the build machine.
            "outside_dirs": ["/run/sshd"],
            "services": [{"argv": ["/usr/sbin/sshd", "-D", "-e", "-f", config],
                          "log": os.path.join(w, "sshd.log")}],
        }


class DebianChroot(_Host):
    """A plain Debian tree (plain_rootfs(release, packages)), copy-on-write,
    in PID, mount and UTS namespaces of its own with PID 1 in it as its
    root, but in the root namespace's network: apt in it reaches the
    archive, and what runs in it reaches the test hosts' addresses. Nothing
    is started and no account is added; the build machine's resolv.conf is
    copied in. The index names its state and must differ from those of
    the hosts that run beside it."""

    kind = "chroot"
    own_network = False

    def __init__(self, release, index, packages=()):
        super().__init__(index, None)
        self.release = release
        self.packages = tuple(packages)

    def _lower_tree(self):
        return plain_rootfs(self.release, self.packages)

    def _reaper_config(self):
        return {"pts": "new", "enter_root": True, "services": [], "oneshots": []}

    def _prepare(self):
        resolv = self.tree_path("/etc/resolv.conf")
        if os.path.lexists(resolv):
            os.unlink(resolv)
        _write(resolv, _read("/etc/resolv.conf") or "")
