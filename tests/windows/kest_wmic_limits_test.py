#!/usr/bin/python3
"""kest-wmic bounds every call whatever KEST_WMI_TIMEOUT_MS holds, and keeps
its password out of core dumps and other processes' reach.

- The time-out: every value (huge, negative, not a number, empty) gives a
  time-out from one second to one day, and the program run with it ends
  with one NTSTATUS line, never a traceback. With root, a peer that never
  answers on 127.0.0.6 port 135 shows a negative value bounding the call
  to about a second.
- The program makes itself non-dumpable before it reads its password: while
  it waits for the password on PASSWD_FD, its /proc entries belong to root
  (the kernel's mark of a non-dumpable process), though it runs as an
  ordinary user.

Traffic goes to loopback only. Exits with 77 (skipped) when impacket is
missing.
"""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))

sys.path.insert(0, HERE)
from kest_wmic_testing import PROGRAM, SilentPeer, load_kest_wmic  # noqa: E402

kest_wmic = load_kest_wmic()

STATUS_LINE = re.compile(r"^NTSTATUS: (NT_STATUS_[A-Z_]+|NT code 0x[0-9a-f]{8}) - .+$")
QUERY = "SELECT Name FROM Win32_OperatingSystem"
DAY_MS = 86400 * 1000
# value of KEST_WMI_TIMEOUT_MS (None: unset) -> the time-out taken, ms
TIMEOUT_CASES = [
    (None, 60000),
    ("", 60000),
    ("   ", 60000),
    ("abc", 60000),
    ("5000ms", 60000),
    ("12.5", 60000),
    ("1e30", 60000),
    ("0x10", 60000),
    ("1_000", 60000),
    ("\u0665\u0660\u0660\u0660", 60000),  # 5000 in Arabic-Indic digits
    ("5000", 5000),
    (" 5000\n", 5000),
    ("+5000", 5000),
    ("0005000", 5000),
    ("1000", 1000),
    ("999", 1000),
    ("0", 1000),
    ("-5", 1000),
    ("-0", 1000),
    ("-" + "9" * 5000, 1000),
    (str(DAY_MS), DAY_MS),
    (str(DAY_MS + 1), DAY_MS),
    (str(10 ** 30), DAY_MS),
    ("9" * 5000, DAY_MS),  # more digits than int() takes from a text
]


def program_env(timeout):
    env = {"PATH": "/usr/bin:/bin"}
    if timeout is not None:
        env["KEST_WMI_TIMEOUT_MS"] = timeout
    return env


class TimeOutTest(unittest.TestCase):
    def test_every_value_gives_a_bounded_time_out(self):
        for value, ms in TIMEOUT_CASES:
            with self.subTest(value=(value or "")[:20]):
                environ = {} if value is None else {"KEST_WMI_TIMEOUT_MS": value}
                self.assertEqual(kest_wmic._timeout_ms(environ), ms)
                seconds = kest_wmic._timeout_seconds(environ)
                # Said a little before the daemon's kill at the full time.
                self.assertLess(seconds, ms / 1000.0)
                self.assertGreaterEqual(seconds, 0.9)
                # The alarm takes it (a value too large for it was a
                # traceback).
                signal.setitimer(signal.ITIMER_REAL, seconds)
                signal.setitimer(signal.ITIMER_REAL, 0)

    def test_program_says_one_status_line_whatever_the_value(self):
        # Nothing listens on 127.0.0.3: refused at once, after the alarm
        # was set from the value.
        with self.assertRaises(ConnectionRefusedError, msg="something listens on 127.0.0.3:135"):
            socket.create_connection(("127.0.0.3", 135), timeout=2).close()
        for value in [None, "", "abc", "-5", str(10 ** 30), "9" * 5000, "-" + "9" * 5000]:
            with self.subTest(value=(value or "")[:20]):
                proc = subprocess.run(
                    ["/usr/bin/python3", PROGRAM, "-U", "CORP/admin%pw", "//127.0.0.3", QUERY],
                    env=program_env(value), stdin=subprocess.DEVNULL, capture_output=True,
                    text=True, timeout=60)
                self.assertEqual(proc.returncode, 1, proc.stderr)
                self.assertNotIn("Traceback", proc.stderr)
                lines = [line for line in proc.stderr.splitlines() if line.startswith("NTSTATUS:")]
                self.assertEqual(len(lines), 1, proc.stderr)
                self.assertRegex(lines[0], STATUS_LINE)
                self.assertTrue(lines[0].startswith("NTSTATUS: NT_STATUS_CONNECTION_REFUSED"),
                                lines[0])

    @unittest.skipUnless(os.geteuid() == 0, "needs root (a listener on port 135)")
    def test_negative_value_bounds_the_call_to_a_second(self):
        peer = SilentPeer(self, "127.0.0.6")
        start = time.monotonic()
        proc = subprocess.run(
            ["/usr/bin/python3", PROGRAM, "-U", "CORP/admin%pw", "//127.0.0.6", QUERY],
            env=program_env("-5"), stdin=subprocess.DEVNULL, capture_output=True, text=True,
            timeout=60)
        elapsed = time.monotonic() - start
        peer.close()
        self.assertTrue(peer.accepted, "the client never connected to the silent peer")
        self.assertEqual(proc.returncode, 1, proc.stderr)
        self.assertNotIn("Traceback", proc.stderr)
        self.assertIn("NTSTATUS: NT_STATUS_IO_TIMEOUT - ", proc.stderr)
        # One second, not the default minute (a wide margin for a loaded
        # machine: the program's start alone takes a tenth of a second).
        self.assertLess(elapsed, 20.0)


class DumpableTest(unittest.TestCase):
    def start(self, argv, user):
        """Starts argv as `user` with an empty password pipe that stays open
        (PASSWD_FD): kest-wmic waits on it. Returns the process and the
        pipe's write end."""
        r, w = os.pipe()
        env = program_env(None)
        env["PASSWD_FD"] = str(r)
        extra = {"user": user, "group": user, "extra_groups": []} if os.geteuid() == 0 else {}
        try:
            proc = subprocess.Popen(argv, env=env, pass_fds=(r,), stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, **extra)
        finally:
            os.close(r)
        return proc, w

    def test_not_dumpable_while_waiting_for_its_password(self):
        # As root the programs run as nobody: root's own processes' /proc
        # entries belong to root either way. From a copy every user can read.
        user = 65534 if os.geteuid() == 0 else os.geteuid()
        self.assertNotEqual(user, 0)
        copy_dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, copy_dir)
        os.chmod(copy_dir, 0o755)
        program = os.path.join(copy_dir, "kest-wmic")
        shutil.copy(PROGRAM, program)
        os.chmod(program, 0o755)
        # name, argv, the owner of its /proc entries while it waits
        cases = [
            ("an ordinary program reading the pipe",
             ["/usr/bin/python3", "-I", "-c", "import os; os.read(3, 1)"], user),
            ("kest-wmic", ["/usr/bin/python3", "-I", program, "-U", "CORP/admin", "//127.0.0.3",
                           QUERY], 0),
        ]
        for name, argv, owner in cases:
            with self.subTest(name):
                proc, w = self.start(argv, user)
                seen = None
                try:
                    # kest-wmic becomes non-dumpable once it has loaded
                    # (a tenth of a second); wait for that with a wide bound.
                    deadline = time.monotonic() + 30
                    while proc.poll() is None:
                        seen = os.stat("/proc/%d/status" % proc.pid).st_uid
                        if seen == owner or time.monotonic() > deadline:
                            break
                        time.sleep(0.05)
                    alive = proc.poll() is None
                finally:
                    os.close(w)  # an empty password: kest-wmic gives up
                    _, err = proc.communicate(timeout=60)
                self.assertTrue(alive, "it ended before it was checked: %r" % err)
                self.assertEqual(seen, owner)
        self.assertIn("empty password", err.decode(errors="replace"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
