"""Shared parts of the stand-in `wmic` and `net` programs.

Environment (all optional):
  KEST_FAKE_WMI_DATA      folder with index.tsv / services.txt (default: the
                          test data device folder beside this harness)
  KEST_FAKE_WMI_LOG       file to which every call appends one JSON line:
                          program, argv, pid, and what the -A file held
  KEST_FAKE_WMI_CONTROL   control file; each line "MODE [TEXT]": the first
                          line whose TEXT occurs in the call's arguments
                          (no TEXT: every call) sets the mode: fail, denied,
                          hang, garbage, big, empty
  KEST_FAKE_WMI_USER, KEST_FAKE_WMI_PASSWORD, KEST_FAKE_WMI_DOMAIN
                          credentials the device accepts (not checked when
                          unset)
"""
import fcntl
import json
import os
import stat
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_DATA = os.path.normpath(os.path.join(HERE, "..", "..", "data", "windows", "device"))


def data_dir():
    return os.environ.get("KEST_FAKE_WMI_DATA", DEFAULT_DATA)


def read_auth_file(path):
    """What the -A file holds and whether it is private; None when absent."""
    info = {"path": path}
    try:
        st = os.lstat(path)
        dst = os.lstat(os.path.dirname(path) or ".")
    except OSError as e:
        info["error"] = str(e)
        return info
    info["file_mode"] = "%o" % stat.S_IMODE(st.st_mode)
    info["dir_mode"] = "%o" % stat.S_IMODE(dst.st_mode)
    info["regular"] = stat.S_ISREG(st.st_mode)
    values = {}
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            if "=" in line:
                k, v = line.split("=", 1)
                values[k.strip()] = v.strip()
    info["values"] = values
    return info


def log_call(prog, argv, auth):
    path = os.environ.get("KEST_FAKE_WMI_LOG")
    if not path:
        return
    rec = {"prog": prog, "argv": argv, "pid": os.getpid(), "pgid": os.getpgid(0), "auth": auth}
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


def credentials_ok(auth):
    """True when the -A file is private and holds the expected login."""
    if auth is None or "values" not in auth:
        return False
    if auth["file_mode"] != "600" or auth["dir_mode"] != "700" or not auth["regular"]:
        return False
    v = auth["values"]
    for key, env in (("username", "KEST_FAKE_WMI_USER"), ("password", "KEST_FAKE_WMI_PASSWORD"),
                     ("domain", "KEST_FAKE_WMI_DOMAIN")):
        want = os.environ.get(env)
        if want is not None and v.get(key, "") != want:
            return False
    return True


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
