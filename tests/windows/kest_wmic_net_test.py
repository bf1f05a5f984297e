#!/usr/bin/python3
"""The WMI client (tools/kest-wmic/kest-wmic) against peers on loopback
addresses, all on port 135 (DCOM's endpoint mapper and activator):

- 127.0.0.1: Samba's own endpoint mapper (samba-dcerpcd serving
  rpcd_epmapper), a real DCE/RPC peer that has no DCOM activator;
- 127.0.0.5: a relay to it that records what the client sends and, in the
  client's bind, puts the endpoint mapper's interface for the activator's,
  so Samba takes the bind and the whole NTLM login goes through: to check
  the authentication the client uses (NTLMSSP, packet privacy), that its
  request is sealed and that the password never goes out;
- 127.0.0.3: nothing listening (connection refused);
- 127.0.0.4: a listener that accepts and never answers (time-out).

Needs root (port 135) and impacket for /usr/bin/python3; without them it
exits 77 (skipped) and says why.
"""
import os
import re
import socket
import subprocess
import sys
import time
import unittest
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from kest_wmic_testing import PROGRAM, SilentPeer  # noqa: E402
sys.path.insert(0, os.path.normpath(os.path.join(HERE, "..", "harness", "wmi")))
try:
    import dcerpc_relay  # imports impacket
    import samba_endpoint
    MISSING = None
except ImportError as e:
    MISSING = e

STATUS_LINE = re.compile(r"^NTSTATUS: (NT_STATUS_[A-Z_]+|NT code 0x[0-9a-f]{8}) - .+$")
QUERY = "SELECT Name FROM Win32_OperatingSystem"
# Blanks at both ends, a quote, a percent sign.
PASSWORD = " kest wmi pw'7% "
RPC_C_AUTHN_WINNT = 10
RPC_C_AUTHN_LEVEL_PKT_PRIVACY = 6
RELAY = ("127.0.0.5", 135)
# Bytes of the activation request (IRemoteSCMActivator::RemoteCreateInstance)
# that are there in the clear unless the stub is sealed: the OBJREF
# signature of its activation properties, the class and the interface asked
# for. (The query itself goes out only later, to WMI.)
ACTIVATION_CLEAR_TEXT = {
    "OBJREF signature": b"MEOW",
    "CLSID_WbemLevel1Login": uuid.UUID("8BC3F05E-D86B-11D0-A075-00C04FB68820").bytes_le,
    "IID_IWbemLevel1Login": uuid.UUID("F309AD18-D86A-11D0-A075-00C04FB68820").bytes_le,
}


def run_wmic(host, timeout_ms, password=PASSWORD):
    """Runs the client as root against //host, the password on PASSWD_FD;
    returns the finished process and its wall time in seconds."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("PASSWD")}
    env["KEST_WMI_TIMEOUT_MS"] = str(timeout_ms)
    r, w = os.pipe()
    os.write(w, password.encode() + b"\n")
    os.close(w)
    env["PASSWD_FD"] = str(r)
    start = time.monotonic()
    try:
        proc = subprocess.run(["/usr/bin/python3", PROGRAM, "-U", "root", "//" + host, QUERY],
                              env=env, pass_fds=(r,), stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=timeout_ms / 1000 + 30)
    finally:
        os.close(r)
    return proc, time.monotonic() - start


class ClientTestCase(unittest.TestCase):
    def assert_one_status(self, proc):
        """Exit status 1, no traceback, exactly one well-formed NTSTATUS
        line on standard error; returns that line."""
        err = proc.stderr.decode(errors="replace")
        self.assertEqual(proc.returncode, 1, err)
        self.assertNotIn("Traceback", err)
        lines = [line for line in err.splitlines() if line.startswith("NTSTATUS:")]
        self.assertEqual(len(lines), 1, err)
        self.assertRegex(lines[0], STATUS_LINE)
        return lines[0]


class AgainstSambaEndpointMapper(ClientTestCase):
    @classmethod
    def setUpClass(cls):
        cls.samba = samba_endpoint.SambaEndpointMapper(PASSWORD)
        try:
            cls.samba.start()
        except BaseException:
            cls.samba.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        conf = cls.samba.conf
        left = cls.samba.stop()
        if left:
            raise AssertionError("processes of samba-dcerpcd (%s) left: %s" % (conf, left))
        if samba_endpoint.port_open(samba_endpoint.HOST, samba_endpoint.PORT):
            raise AssertionError("port 135 on 127.0.0.1 still answers after samba-dcerpcd ended")

    def test_peer_without_activator_gives_one_status_line(self):
        proc, elapsed = run_wmic("127.0.0.1", 10000)
        self.assert_one_status(proc)
        # Samba answers at once: no waiting for the time-out.
        self.assertLess(elapsed, 5.0)

    def rewriting_relay(self):
        """A relay on RELAY to Samba that passes the client's bind to the
        activator on as one to the endpoint mapper."""
        with self.assertRaises(ConnectionRefusedError, msg="something listens on %s:%d" % RELAY):
            socket.create_connection(RELAY, timeout=2).close()
        relay = dcerpc_relay.TcpRelay(
            RELAY, (samba_endpoint.HOST, samba_endpoint.PORT),
            rewrite={dcerpc_relay.ACTIVATOR_SYNTAX: dcerpc_relay.EPMAPPER_SYNTAX})
        self.addCleanup(relay.close)
        return relay

    def login_pdus(self, relay):
        """The PDUs of the one connection the client made through relay."""
        streams = relay.connections()
        self.assertEqual(len(streams), 1, "connections through the relay")
        return streams[0], dcerpc_relay.parse_pdus(streams[0])

    def test_login_is_ntlm_at_packet_privacy_sealed_and_keeps_the_password(self):
        relay = self.rewriting_relay()
        proc, _ = run_wmic(RELAY[0], 10000)
        self.assert_one_status(proc)
        stream, pdus = self.login_pdus(relay)
        for encoded in (PASSWORD.encode(), PASSWORD.encode("utf-16-le")):
            self.assertNotIn(encoded, stream)
        ptypes = [pdu.ptype for pdu in pdus]
        self.assertEqual(ptypes[:2], [dcerpc_relay.PTYPE_BIND, dcerpc_relay.PTYPE_AUTH3], ptypes)
        self.assertIn(dcerpc_relay.PTYPE_REQUEST, ptypes[2:], ptypes)
        for pdu in pdus:
            self.assertIsNotNone(pdu.trailer, "PDU type %d without auth" % pdu.ptype)
            self.assertEqual(pdu.trailer["auth_type"], RPC_C_AUTHN_WINNT, pdu.ptype)
            self.assertEqual(pdu.trailer["auth_level"], RPC_C_AUTHN_LEVEL_PKT_PRIVACY, pdu.ptype)
        bind, auth3 = pdus[:2]
        # What the client sent, before the relay's rewriting: a bind to the
        # activator.
        self.assertIn(dcerpc_relay.ACTIVATOR_SYNTAX, bind.raw)
        self.assertEqual(bind.token[:12], b"NTLMSSP\0\x01\0\0\0")   # NEGOTIATE
        self.assertEqual(auth3.token[:12], b"NTLMSSP\0\x03\0\0\0")  # AUTHENTICATE
        for pdu in pdus[2:]:
            if pdu.ptype != dcerpc_relay.PTYPE_REQUEST:
                continue
            # Its verifier is an NTLMSSP message signature (version 1).
            self.assertEqual((len(pdu.token), pdu.token[:4]), (16, b"\x01\0\0\0"))
            for name, clear in ACTIVATION_CLEAR_TEXT.items():
                self.assertNotIn(clear, pdu.raw, "%s in the clear" % name)

    def test_wrong_password_after_the_whole_login_gives_one_status_line(self):
        relay = self.rewriting_relay()
        proc, elapsed = run_wmic(RELAY[0], 10000, password="not" + PASSWORD)
        self.assert_one_status(proc)
        self.assertLess(elapsed, 5.0)
        _, pdus = self.login_pdus(relay)
        self.assertIn(dcerpc_relay.PTYPE_AUTH3, [pdu.ptype for pdu in pdus])


class AgainstNoPeer(ClientTestCase):
    def test_closed_port_is_connection_refused(self):
        with self.assertRaises(ConnectionRefusedError, msg="something listens on 127.0.0.3:135"):
            socket.create_connection(("127.0.0.3", 135), timeout=2).close()
        proc, elapsed = run_wmic("127.0.0.3", 10000)
        line = self.assert_one_status(proc)
        self.assertTrue(line.startswith("NTSTATUS: NT_STATUS_CONNECTION_REFUSED - "), line)
        self.assertLess(elapsed, 5.0)

    def test_SilentPeer_times_out(self):
        peer = SilentPeer(self, "127.0.0.4")

        proc, elapsed = run_wmic("127.0.0.4", 3000)
        peer.close()
        line = self.assert_one_status(proc)
        self.assertTrue(line.startswith("NTSTATUS: NT_STATUS_IO_TIMEOUT - "), line)
        self.assertTrue(peer.accepted, "the client never connected to the silent peer")
        # Waits for most of the 3 s, not much longer.
        self.assertGreater(elapsed, 1.5)
        self.assertLess(elapsed, 8.0)


def main():
    if os.geteuid() != 0:
        sys.stderr.write("skipped: needs root (listeners on port 135)\n")
        return 77
    if MISSING is not None:
        sys.stderr.write("skipped: impacket is missing for %s (%s; apt-get install "
                         "python3-impacket)\n" % (sys.executable, MISSING))
        return 77
    program = unittest.main(exit=False, verbosity=2)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
