#!/usr/bin/python3
"""The installed systemd unit: hardened, and still able to do the daemon's work.

    unit_hardening_test.py UNIT DAEMON

UNIT is the unit file as `make install` installs it (configured by CMake);
DAEMON the built daemon, which `systemd-analyze verify` needs to find at
ExecStart. Fails when the exposure rating of `systemd-analyze security
--offline=true` is above 2.0, or when the unit lost what the daemon needs:
its own account, no core dumps, the address families, the system calls of
the daemon and its children, exec of programs under /usr and /bin, outgoing
connections to any address. Exits 77 (skipped) where systemd-analyze is
missing.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

MAX_EXPOSURE = 2.0
SKIP = 77

# Outgoing TCP to any device (IPv4 and IPv6), a loopback listener for
# metrics, syslog on a Unix socket, getifaddrs() for the appliance address.
NEEDED_FAMILIES = {"AF_INET", "AF_INET6", "AF_UNIX", "AF_NETLINK"}

# What the daemon (libssh, SQLite, syslog, a listener) and the children it
# spawns (bash -o pipefail, wmic, net, awk) call. A filter that denies one
# of them breaks a feature, whatever the rating says.
NEEDED_SYSCALLS = {
    # sockets: SSH to devices, the metrics listener, syslog
    "socket", "connect", "bind", "listen", "accept4", "getsockopt", "setsockopt",
    "getsockname", "getpeername", "sendto", "recvfrom", "sendmsg", "recvmsg", "shutdown",
    "poll", "ppoll", "epoll_create1", "epoll_ctl", "epoll_wait",
    # children: posix_spawn in a process group, password pipe, wait, kill
    "clone", "clone3", "vfork", "execve", "wait4", "waitid", "kill", "setpgid",
    "pipe2", "dup2", "dup3", "close_range", "rt_sigaction", "rt_sigprocmask",
    # store, key, SSH directory
    "openat", "read", "write", "pread64", "pwrite64", "fcntl", "fsync", "fdatasync",
    "fchmod", "chmod", "mkdir", "rename", "unlink", "newfstatat", "statx", "getrandom",
    # threads and time
    "futex", "nanosleep", "clock_nanosleep", "mmap", "mprotect", "munmap",
}

# Child programs live here; exec of them must stay possible.
CHILD_PROGRAMS = ["/bin/bash", "/usr/bin/awk", "/usr/bin/net", "/usr/bin/wmic"]


def fail(errors, message):
    errors.append(message)


def service_settings(path):
    """Every Key=Value of [Service], in order (a key may repeat)."""
    settings = []
    section = None
    with open(path, encoding="utf-8") as f:
        for raw in f:
            line = raw.strip()
            if not line or line[0] in "#;":
                continue
            if line.startswith("[") and line.endswith("]"):
                section = line[1:-1]
                continue
            if section == "Service" and "=" in line:
                key, value = line.split("=", 1)
                settings.append((key.strip(), value.strip()))
    return settings


def values(settings, key):
    return [v for k, v in settings if k == key]


def last(settings, key):
    found = values(settings, key)
    return found[-1] if found else None


def combine(assignments, expand):
    """systemd's list semantics: the first assignment decides allow list or
    deny list ("~"); later ones add to or take from it; an empty one resets.
    Returns (allow, deny): allow is None when there is no allow list."""
    allow, deny = None, set()
    for value in assignments:
        if value == "":
            allow, deny = None, set()
            continue
        inverted = value.startswith("~")
        names = set()
        for word in value.lstrip("~").split():
            names |= expand(word)
        if allow is None and not deny and not inverted:
            allow = names
        elif allow is not None:
            allow = allow - names if inverted else allow | names
        else:
            deny = deny | names if inverted else deny - names
    return allow, deny


def syscall_group(analyze, name, cache={}):
    """The system calls of @name, groups expanded; {name} for a plain call."""
    if not name.startswith("@"):
        return {name.split(":")[0]}
    if name not in cache:
        out = subprocess.run([analyze, "syscall-filter", "--no-pager", name],
                             capture_output=True, text=True, check=True).stdout
        calls = set()
        for line in out.splitlines()[1:]:
            word = line.strip()
            if not word or word.startswith("#"):
                continue
            calls |= syscall_group(analyze, word)
        cache[name] = calls
    return cache[name]


def check_exposure(analyze, unit, errors):
    run = subprocess.run([analyze, "security", "--offline=true", "--no-pager", unit],
                         capture_output=True, text=True)
    overall = [l for l in run.stdout.splitlines() if "Overall exposure level" in l]
    print("\n".join(overall) if overall else run.stdout)
    if run.stderr.strip():
        fail(errors, "systemd-analyze security complained:\n" + run.stderr.strip())
    if run.returncode != 0 or not overall:
        fail(errors, f"systemd-analyze security failed (exit {run.returncode})")
        return
    m = re.search(r":\s*([0-9]+(?:\.[0-9]+)?)\s", overall[-1])
    if not m:
        fail(errors, "no rating in: " + overall[-1])
    elif float(m.group(1)) > MAX_EXPOSURE:
        fail(errors, f"exposure {m.group(1)} is above {MAX_EXPOSURE}; the items marked "
                     "with their exposure:\n" +
             "\n".join(l for l in run.stdout.splitlines() if l.startswith("✗")))


def check_verify(analyze, unit, daemon, errors):
    """verify checks that ExecStart exists, so a copy names the built daemon."""
    with tempfile.TemporaryDirectory() as tmp:
        copy = os.path.join(tmp, os.path.basename(unit))
        with open(unit, encoding="utf-8") as f:
            text = f.read()
        text = re.sub(r"^ExecStart=\S+", f"ExecStart={daemon}", text, flags=re.M)
        with open(copy, "w", encoding="utf-8") as f:
            f.write(text)
        run = subprocess.run([analyze, "verify", "--man=no", copy],
                             capture_output=True, text=True)
    # verify exits 0 on unknown keys and values it ignores: any word is a fault.
    said = (run.stdout + run.stderr).strip()
    if run.returncode != 0 or said:
        fail(errors, f"systemd-analyze verify (exit {run.returncode}):\n{said}")


def check_needs(analyze, settings, errors):
    if last(settings, "User") != "kest":
        fail(errors, f"User= is {last(settings, 'User')!r}, not 'kest'")
    if last(settings, "DynamicUser") in ("yes", "true", "1", "on"):
        fail(errors, "DynamicUser: the appliance logs in to itself as kest, sshd must know it")
    if last(settings, "LimitCORE") != "0":
        fail(errors, f"LimitCORE= is {last(settings, 'LimitCORE')!r}, not 0 (core dumps hold passwords)")
    if "kest" not in " ".join(values(settings, "StateDirectory")).split():
        fail(errors, "StateDirectory= does not name kest (the store is written there)")
    if last(settings, "PrivateNetwork") in ("yes", "true", "1", "on"):
        fail(errors, "PrivateNetwork: devices could not be reached")

    allow, deny = combine(values(settings, "RestrictAddressFamilies"), lambda w: {w})
    if allow is None and not deny:
        fail(errors, "no RestrictAddressFamilies=")
    blocked = {f for f in NEEDED_FAMILIES if (allow is not None and f not in allow) or f in deny}
    if "none" in (allow or set()) or blocked:
        fail(errors, f"address families the daemon needs are not allowed: {sorted(blocked) or 'none'}")

    filters = values(settings, "SystemCallFilter")
    if not filters:
        fail(errors, "no SystemCallFilter=")
    else:
        allow, deny = combine(filters, lambda w: syscall_group(analyze, w))
        missing = sorted(c for c in NEEDED_SYSCALLS
                         if (allow is not None and c not in allow) or c in deny)
        if missing:
            fail(errors, f"system calls the daemon or its children need are filtered: {missing}")

    anywhere = {"any", "0.0.0.0/0", "::/0"}
    deny_ip = set(" ".join(values(settings, "IPAddressDeny")).split())
    allow_ip = set(" ".join(values(settings, "IPAddressAllow")).split())
    if deny_ip & anywhere and not allow_ip & anywhere:
        fail(errors, "IPAddressDeny= blocks addresses devices may have")

    no_exec = " ".join(values(settings, "NoExecPaths")).split()
    exec_ok = " ".join(values(settings, "ExecPaths")).split()
    under = lambda path, dirs: any(path == d or path.startswith(d.rstrip("/") + "/") for d in dirs)
    for program in CHILD_PROGRAMS:
        if under(program, [p.lstrip("-") for p in no_exec]) and not under(program, exec_ok):
            fail(errors, f"NoExecPaths= forbids running {program}")


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    unit, daemon = sys.argv[1], os.path.abspath(sys.argv[2])
    analyze = shutil.which("systemd-analyze")
    if analyze is None:
        print("SKIP: systemd-analyze is not installed (Debian package systemd)")
        return SKIP
    errors = []
    check_exposure(analyze, unit, errors)
    check_needs(analyze, service_settings(unit), errors)
    check_verify(analyze, unit, daemon, errors)
    for e in errors:
        print("FAIL:", e)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
