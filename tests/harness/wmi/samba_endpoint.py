"""Samba's DCE/RPC endpoint mapper on 127.0.0.1 port 135, as a real peer for
the WMI client's DCOM calls.

samba-dcerpcd runs standalone ("rpc start on demand helpers = no") with a
configuration, password database and state of its own in a temporary folder,
serving only rpcd_epmapper, which listens on ncacn_ip_tcp port 135 of every
interface ("interfaces = 127.0.0.1", "bind interfaces only = yes"). It knows
the endpoint mapper but no DCOM activator. One Samba user (root, with the
password given) is in the private password database, so NTLM logins can
succeed.

The server runs in a session of its own (its workers stay in its process
group); stop() signals the whole group and reaps every member, the workers
included: this process becomes a child subreaper, so the workers are
handed to it, not to init, when samba-dcerpcd exits before them.
"""
import ctypes
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

DCERPCD = "/usr/libexec/samba/samba-dcerpcd"
EPMAPPER = "/usr/libexec/samba/rpcd_epmapper"
SMBPASSWD = "/usr/bin/smbpasswd"
HOST = "127.0.0.1"
PORT = 135
USER = "root"

PR_SET_CHILD_SUBREAPER = 36


def port_open(host, port, timeout=1.0):
    """Whether something accepts TCP connections on host:port."""
    try:
        with socket.create_connection((host, port), timeout=timeout):
            return True
    except OSError:
        return False


def group_members(pgid):
    """Pids of the processes (zombies too) in process group pgid."""
    out = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name, "rb") as f:
                stat = f.read()
        except OSError:
            continue
        # The fields after the command name, which is in parentheses.
        fields = stat[stat.rindex(b")") + 2:].split()
        if int(fields[2]) == pgid:
            out.append(int(name))
    return out


def processes_naming(text):
    """Pids of the processes whose command line contains text."""
    out = []
    needle = text.encode()
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % name, "rb") as f:
                if needle in f.read():
                    out.append(int(name))
        except OSError:
            continue
    return out


class SambaEndpointMapper:
    def __init__(self, password):
        self.password = password
        self.dir = None
        self.conf = None
        self.proc = None
        self.log = None

    def start(self, timeout=20.0):
        """Writes the configuration, adds the user and starts samba-dcerpcd;
        raises RuntimeError when the port is taken or the server does not come
        up in time."""
        if port_open(HOST, PORT):
            raise RuntimeError("port %d on %s is already taken: stop whatever listens there"
                               % (PORT, HOST))
        self.dir = tempfile.mkdtemp(prefix="kest-epmapper-")
        for sub in ("private", "lock", "state", "cache", "pid", "log"):
            os.mkdir(os.path.join(self.dir, sub), 0o700)
        # samba-dcerpcd insists on 0755 for its socket folder.
        os.mkdir(os.path.join(self.dir, "ncalrpc"))
        os.chmod(os.path.join(self.dir, "ncalrpc"), 0o755)
        d = self.dir
        self.conf = os.path.join(d, "smb.conf")
        with open(self.conf, "w") as f:
            f.write("[global]\n"
                    "  workgroup = KESTTEST\n"
                    "  netbios name = KESTRPC\n"
                    "  server role = standalone server\n"
                    "  interfaces = %s\n"
                    "  bind interfaces only = yes\n"
                    "  private dir = %s/private\n"
                    "  lock directory = %s/lock\n"
                    "  state directory = %s/state\n"
                    "  cache directory = %s/cache\n"
                    "  pid directory = %s/pid\n"
                    "  ncalrpc dir = %s/ncalrpc\n"
                    "  log file = %s/log/%%m.log\n"
                    "  passdb backend = tdbsam:%s/private/passdb.tdb\n"
                    "  rpc start on demand helpers = no\n"
                    "  load printers = no\n"
                    % ((HOST,) + (d,) * 8))
        secret = self.password.encode() + b"\n"
        added = subprocess.run([SMBPASSWD, "-c", self.conf, "-s", "-a", USER],
                               input=secret * 2, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, timeout=30)
        if added.returncode != 0:
            raise RuntimeError("smbpasswd could not add %s: %s"
                               % (USER, added.stdout.decode(errors="replace")))
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
        self.log = open(os.path.join(d, "log", "dcerpcd.out"), "wb")
        # --no-process-group: the new session already is a process group.
        self.proc = subprocess.Popen(
            [DCERPCD, "-F", "--no-process-group", "-s", self.conf, "--debug-stdout", "-d", "1",
             EPMAPPER],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT,
            start_new_session=True)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("samba-dcerpcd exited with status %d: %s"
                                   % (self.proc.returncode, self.output()))
            if port_open(HOST, PORT, timeout=0.5):
                return
            time.sleep(0.1)
        raise RuntimeError("samba-dcerpcd did not listen on %s:%d within %g s: %s"
                           % (HOST, PORT, timeout, self.output()))

    def output(self):
        """What samba-dcerpcd printed so far."""
        if self.dir is None:
            return ""
        try:
            with open(os.path.join(self.dir, "log", "dcerpcd.out"), "rb") as f:
                return f.read().decode(errors="replace")[-4000:]
        except OSError:
            return ""

    def _reap_group(self, pgid, timeout):
        """Reaps the members of pgid until none is left; whether that
        happened within timeout."""
        deadline = time.monotonic() + timeout
        while True:
            self.proc.poll()
            members = group_members(pgid)
            for pid in members:
                if pid == self.proc.pid:
                    continue
                try:
                    os.waitpid(pid, os.WNOHANG)
                except ChildProcessError:
                    pass  # not this process's child (yet)
            if self.proc.returncode is not None and not members:
                return True
            if time.monotonic() >= deadline:
                return False
            time.sleep(0.05)

    def stop(self, timeout=15.0):
        """Ends the server and its workers and removes the folder. Returns
        the pids of processes still there afterwards (none, normally)."""
        left = []
        if self.proc is not None:
            pgid = self.proc.pid
            for sig in (signal.SIGTERM, signal.SIGKILL):
                try:
                    os.killpg(pgid, sig)
                except ProcessLookupError:
                    pass
                if self._reap_group(pgid, timeout):
                    break
            left = group_members(pgid) + processes_naming(self.conf)
            self.proc = None
        if self.log is not None:
            self.log.close()
            self.log = None
        if self.dir is not None:
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None
        return sorted(set(left))
