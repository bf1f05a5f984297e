#!/usr/bin/python3
"""Simulated Linux device behind a test sshd (ForceCommand).

    device_sim.py SIMDIR                 run as the forced command of a session
    device_sim.py --add FIXDIR COMMAND   store standard input as COMMAND's output

SIMDIR layout (made by the SshServer test harness):
  fixtures/<sha256 of the command line>.out  standard output, verbatim bytes
  fixtures/<sha256>.err                      standard error (optional)
  fixtures/<sha256>.rc                       exit status (optional, default 0)
  fixtures/index.tsv                         "<sha256>\t<command>" lines, for people
  faults      one rule a line: "<fault> [<number>]" optionally followed by a
              tab and the exact command line it applies to (none: every
              command); the first matching rule wins
  commands.log  every command line received, hex-encoded, one a line
  pids/       one file per running simulator or frozen sshd, for clean-up

Faults:
  hang [s]       sleep s seconds (default 300) without output
  freeze         stop (SIGSTOP) this session's sshd: the peer stops answering
  drop           print part of the answer, then kill this session's sshd
  oversize [n]   print n bytes (default 50000) of the oversize pattern
  garbage        print binary garbage with a zero byte inside
  fail           print nothing on stdout, a message on stderr, exit 1

A command line without fixture and fault prints a message on stderr and
exits 127, as a shell does for an unknown command.
"""
import hashlib
import os
import signal
import sys
import time


def command_hash(command: bytes) -> str:
    return hashlib.sha256(command).hexdigest()


def oversize_pattern(size: int) -> bytes:
    # 100-byte numbered lines, so a cut shows exactly where it happened.
    out = bytearray()
    i = 0
    while len(out) < size:
        out += b"%07d " % i + b"x" * 91 + b"\n"
        i += 1
    return bytes(out[:size])


GARBAGE = b"\xff\xfe\x1b[31mgarbage\x01\x02\x03\xc3(" + bytes(range(1, 256)) + b"\x00after-zero\n"


def add_fixture(fixdir: str, command: str) -> int:
    os.makedirs(fixdir, exist_ok=True)
    cmd = command.encode()
    h = command_hash(cmd)
    with open(os.path.join(fixdir, h + ".out"), "wb") as f:
        f.write(sys.stdin.buffer.read())
    with open(os.path.join(fixdir, "index.tsv"), "a", encoding="utf-8") as f:
        f.write(h + "\t" + command.replace("\\", "\\\\").replace("\n", "\\n").replace("\t", "\\t") + "\n")
    return 0


def find_fault(simdir: str, command: bytes):
    try:
        with open(os.path.join(simdir, "faults"), "rb") as f:
            lines = f.read().split(b"\n")
    except OSError:
        return None, None
    for line in lines:
        if not line.strip():
            continue
        rule, _, target = line.partition(b"\t")
        words = rule.split()
        if target and target != command:
            continue
        arg = int(words[1]) if len(words) > 1 else None
        return words[0].decode(), arg
    return None, None


def sshd_ancestor() -> int:
    """The pid of the sshd process that serves this session."""
    pid = os.getppid()
    while pid > 1:
        try:
            with open("/proc/%d/stat" % pid, "rb") as f:
                stat = f.read()
        except OSError:
            break
        comm = stat[stat.index(b"(") + 1:stat.rindex(b")")]
        if comm.startswith(b"sshd"):
            return pid
        pid = int(stat[stat.rindex(b")") + 2:].split()[1])
    return os.getppid()


def note_pid(simdir: str, pid: int) -> str:
    path = os.path.join(simdir, "pids", str(pid))
    try:
        with open(path, "w") as f:
            f.write(str(pid))
    except OSError:
        pass
    return path


def write_out(data: bytes) -> None:
    sys.stdout.buffer.write(data)
    sys.stdout.buffer.flush()


def serve(simdir: str) -> int:
    command = os.environb.get(b"SSH_ORIGINAL_COMMAND")
    if command is None:
        sys.stderr.write("device_sim: interactive sessions are not simulated\n")
        return 1
    try:
        fd = os.open(os.path.join(simdir, "commands.log"), os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o666)
        os.write(fd, command.hex().encode() + b"\n")
        os.close(fd)
    except OSError:
        pass

    fault, arg = find_fault(simdir, command)
    if fault == "hang":
        own = note_pid(simdir, os.getpid())
        time.sleep(arg if arg is not None else 300)
        os.unlink(own)
        return 0
    if fault == "freeze":
        parent = sshd_ancestor()
        note_pid(simdir, parent)
        os.kill(parent, signal.SIGSTOP)
        return 0
    if fault == "drop":
        write_out(b"partial output before the connection drops\n")
        time.sleep(0.2)
        os.kill(sshd_ancestor(), signal.SIGKILL)
        return 0
    if fault == "oversize":
        write_out(oversize_pattern(arg if arg is not None else 50000))
        return 0
    if fault == "garbage":
        write_out(GARBAGE)
        return 0
    if fault == "fail":
        sys.stderr.write("device_sim: injected failure\n")
        return 1

    base = os.path.join(simdir, "fixtures", command_hash(command))
    try:
        with open(base + ".out", "rb") as f:
            out = f.read()
    except OSError:
        sys.stderr.write("device_sim: no fixture for this command line\n")
        return 127
    try:
        with open(base + ".err", "rb") as f:
            sys.stderr.buffer.write(f.read())
            sys.stderr.buffer.flush()
    except OSError:
        pass
    rc = 0
    try:
        with open(base + ".rc", "rb") as f:
            rc = int(f.read().strip() or b"0")
    except (OSError, ValueError):
        pass
    write_out(out)
    return rc


def main(argv) -> int:
    if len(argv) == 4 and argv[1] == "--add":
        return add_fixture(argv[2], argv[3])
    if len(argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    return serve(argv[1])


if __name__ == "__main__":
    sys.exit(main(sys.argv))
