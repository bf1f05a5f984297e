"""Shared parts of the stand-in `wmic` and `net` programs.

Credentials are taken the way Samba's clients take them:
  -U [DOMAIN/ or DOMAIN\\]USER[%PASSWORD]   (also --user=..., -UVALUE)
  -A FILE        lines "key = value": username, password, domain; the key
                 compared without regard to case, leading blanks and tabs of
                 the value dropped, trailing ones kept
  PASSWD         environment variable holding the password
  PASSWD_FD      environment variable naming a descriptor; the password is
                 read from it up to a newline, a zero byte or the end, at
                 most 127 bytes (an empty read is an error, as in Samba)
A password given with -U%... or in an -A file beats PASSWD_FD, which beats
PASSWD; of -U and -A the later on the command line wins.

Environment (all optional):
  KEST_FAKE_WMI_DATA      folder with index.tsv / services.txt (default: the
                          test data device folder beside this harness)
  KEST_FAKE_WMI_LOG       file to which every call appends one JSON line:
                          program, argv, pid, pgid, the descriptors open at
                          start, whether PASSWD was in the environment, and
                          the login with the source of each part
  KEST_FAKE_WMI_CONTROL   control file; each line "MODE [TEXT]": the first
                          line whose TEXT occurs in the call's arguments
                          (no TEXT: every call) sets the mode: fail (an
                          error of the query / service call), denied (access
                          denied), refused (connection refused), timeout
                          (the connection timed out), hang, garbage, big,
                          empty, nullcells (every data cell "(null)")
  KEST_FAKE_WMI_USER, KEST_FAKE_WMI_PASSWORD, KEST_FAKE_WMI_DOMAIN
                          credentials the device accepts (not checked when
                          unset)
"""
import fcntl
import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_DATA = os.path.normpath(os.path.join(HERE, "..", "..", "data", "windows", "device"))

# Samba's ranks of where a credential came from (enum credentials_obtained).
GUESS_ENV = 3
GUESS_FILE = 4
SPECIFIED = 6


def open_fds():
    """Descriptors open in this process. The one listdir() used for the
    listing is closed again when it returns, so fstat() weeds it out."""
    out = []
    for name in os.listdir("/proc/self/fd"):
        fd = int(name)
        try:
            os.fstat(fd)
        except OSError:
            continue
        out.append(fd)
    return sorted(out)


def data_dir():
    return os.environ.get("KEST_FAKE_WMI_DATA", DEFAULT_DATA)


class Login:
    def __init__(self):
        self.parts = {}  # name -> (value, source, rank)
        self.errors = []

    def set(self, name, value, source, rank):
        old = self.parts.get(name)
        if old is None or rank >= old[2]:
            self.parts[name] = (value, source, rank)

    def value(self, name):
        p = self.parts.get(name)
        return p[0] if p else None

    def as_dict(self):
        d = {}
        for name in ("user", "domain", "password"):
            p = self.parts.get(name)
            d[name] = p[0] if p else None
            d[name + "_from"] = p[1] if p else None
        return d

    def parse_user(self, value, source):
        """Samba's cli_credentials_parse_string for -U."""
        if "%" in value:
            value, password = value.split("%", 1)
            self.set("password", password, source, SPECIFIED)
        for sep in ("\\", "/"):
            if sep in value:
                domain, value = value.split(sep, 1)
                self.set("domain", domain, source, SPECIFIED)
                break
        self.set("user", value, source, SPECIFIED)

    def parse_file(self, path):
        try:
            with open(path, "rb") as f:
                lines = f.read().decode("utf-8", "replace").split("\n")
        except OSError as e:
            self.errors.append("ERROR: Unable to open credentials file %s: %s" % (path, e))
            return
        for line in lines:
            if "=" not in line:
                continue
            key, value = line.split("=", 1)
            value = value.lstrip(" \t")
            key = key.strip().lower()
            if key == "password":
                self.set("password", value, "-A", SPECIFIED)
            elif key == "username":
                self.parse_user(value, "-A")
            elif key == "domain":
                self.set("domain", value, "-A", SPECIFIED)

    def guess_from_environment(self):
        if "PASSWD" in os.environ:
            self.set("password", os.environ["PASSWD"], "PASSWD", GUESS_ENV)
        fd_text = os.environ.get("PASSWD_FD")
        if fd_text is not None:
            fd = int(fd_text)
            got = b""
            try:
                while len(got) < 127:
                    c = os.read(fd, 1)
                    if not c or c in (b"\n", b"\0"):
                        break
                    got += c
            except OSError as e:
                self.errors.append("Error reading password from file descriptor %d: %s" %
                                   (fd, e.strerror))
                return
            if not got:
                self.errors.append(
                    "Error reading password from file descriptor %d: empty password" % fd)
                return
            self.set("password", got.decode("utf-8", "replace"), "PASSWD_FD", GUESS_FILE)


def take_login(argv):
    """Credentials from argv and the environment; returns (login, rest of
    argv without the credential options)."""
    login = Login()
    login.guess_from_environment()
    rest = []
    i = 0
    while i < len(argv):
        a = argv[i]
        if a in ("-U", "--user") and i + 1 < len(argv):
            i += 1
            login.parse_user(argv[i], "-U")
        elif a.startswith("--user="):
            login.parse_user(a.split("=", 1)[1], "-U")
        elif a.startswith("-U") and len(a) > 2:
            login.parse_user(a[2:], "-U")
        elif a in ("-A", "--authentication-file") and i + 1 < len(argv):
            i += 1
            login.parse_file(argv[i])
        elif a.startswith("--authentication-file="):
            login.parse_file(a.split("=", 1)[1])
        else:
            rest.append(a)
        i += 1
    for e in login.errors:
        sys.stderr.write(e + "\n")
    return login, rest


def log_call(prog, argv, login, fds):
    path = os.environ.get("KEST_FAKE_WMI_LOG")
    if not path:
        return
    password = login.value("password")
    rec = {
        "prog": prog,
        "argv": argv,
        "pid": os.getpid(),
        "pgid": os.getpgid(0),
        "fds": fds,
        "env_PASSWD": "PASSWD" in os.environ,
        "env_PASSWD_FD": os.environ.get("PASSWD_FD"),
        "password_on_argv": bool(password) and any(password in a for a in argv),
        "login": login.as_dict(),
    }
    with open(path, "a", encoding="utf-8") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        f.write(json.dumps(rec) + "\n")
        f.flush()
        fcntl.flock(f, fcntl.LOCK_UN)


def mode_for(argv):
    path = os.environ.get("KEST_FAKE_WMI_CONTROL")
    if not path or not os.path.exists(path):
        return "normal"
    joined = " ".join(argv)
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line.strip():
                continue
            mode, _, text = line.partition(" ")
            if not text or text in joined:
                return mode
    return "normal"


def credentials_ok(login):
    """True when the login is the one the device accepts."""
    for part, env in (("user", "KEST_FAKE_WMI_USER"), ("password", "KEST_FAKE_WMI_PASSWORD"),
                      ("domain", "KEST_FAKE_WMI_DOMAIN")):
        want = os.environ.get(env)
        if want is not None and (login.value(part) or "") != want:
            return False
    return login.value("user") is not None and login.value("password") is not None


def hang():
    # Bounded: a leaked stand-in ends by itself.
    time.sleep(600)
    sys.exit(0)


def garbage():
    sys.stdout.buffer.write(b"\xff\xfe<<garbage>>|||\n\n|\x01\x02|\r\nno header here\n|||\n")
    sys.stdout.flush()
    sys.exit(0)


def big():
    out = sys.stdout
    out.write("CLASS: Win32_PerfRawData_PerfOS_Processor\n")
    out.write("Name|PercentProcessorTime\n")
    for i in range(20000):
        out.write("%d|%d\n" % (i, i * 7))
    out.flush()
    sys.exit(0)
