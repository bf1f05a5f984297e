#!/usr/bin/python3
"""kest-wmic over the network against winhost (the stand-in Windows host)
loaded with the stand-in `wmic`'s recorded answers: for every query the
stand-in answers (in root/cimv2), kest-wmic must print byte for byte what
the stand-in prints, with the same exit status, and nothing on standard
error. The queries run in the order of index.tsv, once each, so that a
counter the recordings read twice (the network interface's) moves on as
it did between them.

winhost listens on 127.0.0.79 port 135 (DCOM's activator port): this needs
root, impacket for /usr/bin/python3 and that address free on port 135;
without them it exits 77 (skipped) and says why.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
HARNESS = os.path.normpath(os.path.join(HERE, "..", "harness", "wmi"))
STANDIN_WMIC = os.path.join(HARNESS, "wmic")
sys.path.insert(0, HARNESS)
import winhost_client  # noqa: E402
try:
    import impacket.dcerpc.v5.dcom.wmi  # noqa: F401  (winhost and kest-wmic need it)
    import recorded_answers
    MISSING = None
except ImportError as e:
    MISSING = e

ADDRESS = "127.0.0.79"
DOMAIN, USER = "WIN-TEST01", "kest"
PASSWORD = "wire pw'7% \u00e9"
TIMEOUT_MS = 20000


def clean_env():
    """The environment without passwords or the stand-in's controls."""
    return {k: v for k, v in os.environ.items()
            if not k.startswith("PASSWD") and not k.startswith("KEST_FAKE_WMI")}


def run_standin(query):
    return subprocess.run(["/usr/bin/python3", STANDIN_WMIC, "-U",
                           "%s/%s%%%s" % (DOMAIN, USER, PASSWORD), "//" + ADDRESS, query],
                          env=clean_env(), stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=60)


def run_kest_wmic(query):
    return winhost_client.run_kest_wmic(ADDRESS, query, "%s/%s" % (DOMAIN, USER), PASSWORD,
                                        TIMEOUT_MS, clean_env())


class WireTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        warnings.simplefilter("ignore", ResourceWarning)
        cls.dir = tempfile.mkdtemp(prefix="kest-wmic-wire-")
        cls.log = os.path.join(cls.dir, "log")
        data = os.path.join(cls.dir, "classes.json")
        recorded_answers.main(["--data-dir", recorded_answers.DEFAULT_DATA, "-o", data])
        cls.proc = winhost_client.start_winhost(cls.dir, [ADDRESS], "%s/%s" % (DOMAIN, USER),
                                                PASSWORD, "--data", data)[0]

    @classmethod
    def tearDownClass(cls):
        winhost_client.stop_winhost(cls.proc)
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_every_recorded_query(self):
        entries = [(name, query) for name, ns, query in
                   recorded_answers.read_index(recorded_answers.DEFAULT_DATA)
                   if ns.lower() == recorded_answers.NAMESPACE]
        self.assertGreater(len(entries), 10)
        answered = 0
        for name, query in entries:
            with self.subTest(answer=name or "(nothing)", query=query):
                expected = run_standin(query)
                got = run_kest_wmic(query)
                self.assertEqual(got.stderr.decode(errors="replace"), "")
                self.assertEqual(got.stdout, expected.stdout)
                self.assertEqual(got.returncode, expected.returncode)
                answered += bool(expected.stdout)
        self.assertGreater(answered, 10)  # not a comparison of empty answers

    def test_winhost_filtered_on_the_host(self):
        # The log shows each query as the host received it.
        run_kest_wmic("select DeviceID from Win32_DiskDrive where mediatype LIKE 'Removable%'")
        with open(self.log) as f:
            log = f.read()
        self.assertIn("ExecQuery \"select DeviceID from Win32_DiskDrive where mediatype LIKE "
                      "'Removable%'\"", log)
        self.assertIn("IEnumWbemClassObject::Next 16 -> 1", log)


if __name__ == "__main__":
    winhost_client.run_tests(unittest, MISSING, [ADDRESS])
