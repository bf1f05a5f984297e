#!/usr/bin/python3
"""Checks winhost (the stand-in Windows host) against the WMI client it
stands in for: impacket's DCOM client making the calls kest-wmic makes
(DCOMConnection at packet privacy, RemoteCreateInstance of
CLSID_WbemLevel1Login, NTLMLogin, RemRelease, ExecQuery, Next in batches),
and kest-wmic itself with the password on PASSWD_FD.

Also its WQL: WHERE clauses filter the instances, a query it cannot read
is refused as a Windows host refuses it; its wire: a request with a wrong
signature is refused, requests and answers in several fragments; its fault
modes (--hang, --drop-after-login, --garbage), against which kest-wmic must
end with one NTSTATUS line within its time-out, and the same aimed at one
call (--fault-call, --fault-class, --fault-skip, --fault-times); and an
--address range serving a host on every address in it.

winhost listens on 127.0.0.77 and 127.0.0.78 (and, one fault mode each,
127.0.0.81 to 127.0.0.83, aimed faults on 127.0.0.84 to 127.0.0.90, a range
on 127.0.0.91 to 127.0.0.94), port 135 (DCOM's activator port), so this
needs root and those addresses free on port 135; without them, or without
impacket, it exits 77 (skipped) and says why.
"""
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import warnings
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
ADDRESSES = ("127.0.0.77", "127.0.0.78")
FAULT_ADDRESSES = {"hang": "127.0.0.81", "drop-after-login": "127.0.0.82",
                   "garbage": "127.0.0.83"}
RANGE = ("127.0.0.94", "127.0.0.91-127.0.0.93")  # --address arguments: four hosts
RANGE_HOSTS = ("127.0.0.94", "127.0.0.91", "127.0.0.92", "127.0.0.93")
SPARE_ADDRESS = "127.0.0.95"  # where a command line winhost refuses would have listened
DOMAIN, USER = "WINHOST", "kest"
# Blanks at both ends, a quote, a percent sign and a non-ASCII letter.
PASSWORD = " wmi pw'7% \u00e9 "
OS_NAME = "Microsoft Windows Server 2019 Standard|C:\\Windows|\\Device\\Harddisk0\\Partition2"

sys.path.insert(0, HERE)
import winhost_client  # noqa: E402
from winhost_client import KEST_WMIC, WINHOST  # noqa: E402,F401
try:
    import wql
    from impacket.dcerpc.v5 import dcomrt, rpcrt, transport
    from impacket.dcerpc.v5.dcom import wmi
    from impacket.dcerpc.v5.dcomrt import DCOMConnection, INTERFACE
    MISSING = None
except ImportError as e:
    MISSING = e

WBEM_S_FALSE = 1


def _recv_or_closed(self, forceRecv=0, count=0):
    """impacket's TCP transport, reading `count` bytes, reads on for ever
    once the host has closed the connection (recv gives b"" again and
    again); this client takes the end of the stream as the closed
    connection it is."""
    sock = self.get_socket()
    if not count:
        data = sock.recv(8192)
        if not data:
            raise ConnectionResetError("the host closed the connection")
        return data
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            raise ConnectionResetError("the host closed the connection")
        data += chunk
    return data


if MISSING is None:
    transport.TCPTransport.recv = _recv_or_closed


def query(address, wql, password=PASSWORD, batch=16, timeout=None, nexts=None):
    """Runs `wql` the way kest-wmic does; returns the instances as
    (class name, {property: value}) and the (count, status) of every Next.
    `timeout`: seconds any answer may take (else impacket's); `nexts`: a
    list that gets each Next's (count, status) as it comes."""
    dcom = DCOMConnection(address, USER, password, DOMAIN, "", "", oxidResolver=True,
                          authLevel=rpcrt.RPC_C_AUTHN_LEVEL_PKT_PRIVACY)
    objects = None  # the connection to the object port
    try:
        if timeout is not None:
            dcom.get_dce_rpc().get_rpc_transport().get_socket().settimeout(timeout)
        iface = dcom.CoCreateInstanceEx(wmi.CLSID_WbemLevel1Login, wmi.IID_IWbemLevel1Login)
        login = wmi.IWbemLevel1Login(iface)
        login.connect(wmi.IID_IWbemLevel1Login)
        objects = login.get_dce_rpc().get_rpc_transport()
        if timeout is not None:
            objects.get_socket().settimeout(timeout)
        services = login.NTLMLogin("//./root/cimv2", wmi.NULL, wmi.NULL)
        login.RemRelease()
        enum = services.ExecQuery(wql, wmi.WBEM_FLAG_RETURN_IMMEDIATELY | wmi.WBEM_FLAG_FORWARD_ONLY)
        found = []
        nexts = [] if nexts is None else nexts
        while True:
            request = wmi.IEnumWbemClassObject_Next()
            request["lTimeout"] = wmi.WBEM_INFINITE
            request["uCount"] = batch
            request["ORPCthis"] = enum.get_cinstance().get_ORPCthis()
            request["ORPCthis"]["flags"] = 0
            enum.connect(wmi.IID_IEnumWbemClassObject)
            resp = enum.get_dce_rpc().request(request, enum.get_iPid(), checkError=False)
            nexts.append((resp["puReturned"], resp["ErrorCode"]))
            for item in resp["apObjects"]:
                obj = wmi.IWbemClassObject(
                    INTERFACE(enum.get_cinstance(), b"".join(item["abData"]),
                              enum.get_ipidRemUnknown(), oxid=enum.get_oxid(),
                              target=enum.get_target()), services)
                props = obj.getProperties()
                found.append((obj.getClassName(), {k: v["value"] for k, v in props.items()},
                              {k: v["qualifiers"] for k, v in props.items()}))
            if resp["ErrorCode"] != 0 or not resp["apObjects"]:
                break
        return found, nexts
    finally:
        if objects is not None:
            objects.disconnect()
        activator = dcom.get_dce_rpc().get_rpc_transport()
        try:
            dcom.disconnect()
        except Exception:
            pass
        activator.disconnect()


def exporter_call(address, tamper=None):
    """IObjectExporter::ServerAlive2 on a connection of its own to the
    activator port, NTLM at packet privacy; `tamper` changes the request's
    bytes on their way out."""
    rpc = transport.DCERPCTransportFactory("ncacn_ip_tcp:%s[135]" % address)
    rpc.set_credentials(USER, PASSWORD, DOMAIN)
    dce = rpc.get_dce_rpc()
    dce.set_auth_type(rpcrt.RPC_C_AUTHN_WINNT)
    dce.set_auth_level(rpcrt.RPC_C_AUTHN_LEVEL_PKT_PRIVACY)
    dce.connect()
    try:
        dce.bind(dcomrt.IID_IObjectExporter)
        if tamper is not None:
            send = rpc.send
            rpc.send = lambda data, *args, **kwargs: send(tamper(data), *args, **kwargs)
        return dce.request(dcomrt.ServerAlive2())
    finally:
        dce.disconnect()


def run_kest_wmic(address, query, password=PASSWORD, timeout_ms=20000):
    return winhost_client.run_kest_wmic(address, query, "%s/%s" % (DOMAIN, USER), password,
                                        timeout_ms)


def start_winhost(directory, addresses, *extra):
    return winhost_client.start_winhost(directory, addresses, "%s/%s" % (DOMAIN, USER), PASSWORD,
                                        *extra)


class WinhostTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # impacket's disconnect leaves the object port's socket to the collector
        warnings.simplefilter("ignore", ResourceWarning)
        cls.dir = tempfile.mkdtemp(prefix="winhost-selftest-")
        cls.log = os.path.join(cls.dir, "log")
        cls.proc, cls.ready = start_winhost(cls.dir, ADDRESSES)

    @classmethod
    def tearDownClass(cls):
        winhost_client.stop_winhost(cls.proc)
        shutil.rmtree(cls.dir, ignore_errors=True)

    def log_lines(self):
        with open(self.log) as f:
            return f.read().splitlines()

    def test_ready_lines(self):
        self.assertEqual([r[1] for r in self.ready], list(ADDRESSES))
        for r in self.ready:
            self.assertEqual(r[2], "135")
            self.assertNotEqual(r[3], "135")

    def test_one_instance_one_property(self):
        found, nexts = query(ADDRESSES[0], "SELECT Name FROM Win32_OperatingSystem")
        self.assertEqual(len(found), 1)
        name, values, qualifiers = found[0]
        self.assertEqual(name, "Win32_OperatingSystem")
        self.assertEqual(values, {"Name": OS_NAME})
        self.assertIn("key", qualifiers["Name"])
        self.assertEqual(nexts, [(1, WBEM_S_FALSE)])

    def test_all_properties_typed(self):
        found, _ = query(ADDRESSES[0], "SELECT * FROM Win32_OperatingSystem")
        values = found[0][1]
        self.assertEqual(values["FreePhysicalMemory"], 2097152)
        self.assertEqual(values["NumberOfProcesses"], 40)
        self.assertEqual(values["Version"], "10.0.17763")
        self.assertEqual(values["LastBootUpTime"], "20261201083000.500000+000")

    def test_batches_and_short_last_batch(self):
        found, nexts = query(ADDRESSES[0], "SELECT Name, ProcessId FROM Win32_Process")
        self.assertEqual(len(found), 40)
        self.assertEqual(nexts, [(16, 0), (16, 0), (8, WBEM_S_FALSE)])
        self.assertEqual(found[1][1]["Name"], "System")
        self.assertEqual(found[1][1]["ProcessId"], 4)
        self.assertEqual(set(found[1][1]), {"Handle", "Name", "ProcessId"})  # the key too

    def test_exact_batch_then_empty_one(self):
        _, nexts = query(ADDRESSES[0], "SELECT Name FROM Win32_Process", batch=20)
        self.assertEqual(nexts, [(20, 0), (20, 0), (0, WBEM_S_FALSE)])

    def test_second_address(self):
        found, _ = query(ADDRESSES[1], "SELECT Name FROM Win32_OperatingSystem")
        self.assertEqual(found[0][1], {"Name": OS_NAME})

    def test_unknown_class(self):
        with self.assertRaises(Exception) as cm:
            query(ADDRESSES[0], "SELECT Name FROM Win32_NoSuchClass")
        self.assertIn("WBEM_E_INVALID_CLASS", str(cm.exception))

    def test_wrong_password_refused(self):
        with self.assertRaises(rpcrt.DCERPCException) as cm:
            query(ADDRESSES[0], "SELECT Name FROM Win32_OperatingSystem", password="wrong")
        self.assertIn("rpc_s_access_denied", str(cm.exception))
        self.assertTrue(any("login %s\\%s" % (DOMAIN, USER) in l and l.endswith("access denied")
                            for l in self.log_lines()))

    def test_log_has_logins_and_calls(self):
        query(ADDRESSES[0], "SELECT Name FROM Win32_OperatingSystem")
        lines = self.log_lines()
        for what in ("login %s\\%s (IRemoteSCMActivator) port 135: ok" % (DOMAIN, USER),
                     "call IRemoteSCMActivator::RemoteCreateInstance",
                     "call IWbemLevel1Login::NTLMLogin //./root/cimv2",
                     "call IRemUnknown::RemRelease",
                     "call IWbemServices::ExecQuery 'SELECT Name FROM Win32_OperatingSystem'",
                     "call IEnumWbemClassObject::Next 16 -> 1"):
            self.assertTrue(any(what in l for l in lines), what)

    def test_kest_wmic_query(self):
        proc = run_kest_wmic(ADDRESSES[0], "SELECT Name FROM Win32_OperatingSystem")
        self.assertEqual(proc.stderr.decode(errors="replace"), "")
        self.assertEqual(proc.stdout.decode(), "CLASS: Win32_OperatingSystem\nName\n%s\n" % OS_NAME)
        self.assertEqual(proc.returncode, 0)

    def pids(self, where):
        found, _ = query(ADDRESSES[0], "SELECT ProcessId FROM Win32_Process WHERE " + where)
        return [v["ProcessId"] for _, v, _ in found]

    def test_where_number(self):
        self.assertEqual(self.pids("ProcessId = 8"), [8])
        self.assertEqual(self.pids("ProcessId=8"), [8])
        self.assertEqual(self.pids("8 = ProcessId"), [8])
        self.assertEqual(self.pids("ProcessId = '8'"), [8])  # a quoted number is a number
        self.assertEqual(self.pids("ProcessId > 150"), [152, 156])
        self.assertEqual(self.pids("150 < ProcessId"), [152, 156])
        self.assertEqual(self.pids("ProcessId = 9"), [])

    def test_where_string_without_regard_to_case(self):
        self.assertEqual(self.pids("Name = 'SVCHOST.EXE'"), [28, 68, 108, 148])
        self.assertEqual(self.pids('Name = "svchost.exe"'), [28, 68, 108, 148])
        self.assertEqual(self.pids("Name != 'svchost.exe' AND ProcessId < 12"), [0, 4, 8])
        self.assertEqual(self.pids("Name <> 'svchost.exe' AND ProcessId < 12"), [0, 4, 8])

    def test_where_like(self):
        self.assertEqual(self.pids("Name LIKE 'SVC%' AND ProcessId > 100"), [108, 148])
        self.assertEqual(self.pids("Name LIKE 'lsas_.exe' AND ProcessId < 40"), [24])
        self.assertEqual(self.pids("Name LIKE '[a-c]%' AND ProcessId < 40"), [12])
        self.assertEqual(self.pids("Name LIKE '[^s-z]%' AND ProcessId < 40"), [12, 24, 32])
        self.assertEqual(self.pids("Name NOT LIKE '%s%' AND ProcessId < 40"), [16, 32])
        self.assertEqual(self.pids("Name LIKE '[[]%'"), [])

    def test_where_or_not_and_parentheses(self):
        self.assertEqual(self.pids("NOT (ProcessId < 150) OR ProcessId = 0"), [0, 152, 156])
        self.assertEqual(self.pids("(ProcessId = 4 OR ProcessId = 8) AND Name = 'smss.exe'"), [8])
        self.assertEqual(self.pids("Name IS NOT NULL AND ProcessId < 5"), [0, 4])
        self.assertEqual(self.pids("Name IS NULL"), [])

    def test_where_escaped_string(self):
        # as the daemon writes a literal: the quote and the backslash escaped
        escaped = OS_NAME.replace("\\", "\\\\")
        for q in ('"', "'"):
            found, _ = query(ADDRESSES[0], "SELECT Name FROM Win32_OperatingSystem WHERE Name = "
                             "%s%s%s" % (q, escaped, q))
            self.assertEqual(len(found), 1)
        found, _ = query(ADDRESSES[0], "SELECT Name FROM Win32_OperatingSystem WHERE Name = "
                         "'it\\'s \\\\ \\\" %'")
        self.assertEqual(found, [])

    def test_invalid_queries(self):
        for wql_text in ("SELECT Name FROM Win32_Process WHERE ProcessId = 'abc'",
                         "SELECT Name FROM Win32_Process WHERE NoSuchProperty = 1",
                         "SELECT Name FROM Win32_Process WHERE Name LIKE '[abc'",
                         "SELECT Name FROM Win32_Process WHERE Name = 'open",
                         "SELECT Name FROM Win32_Process WHERE Name =",
                         "SELECT Name FROM Win32_Process WHERE",
                         "SELECT Name FROM Win32_Process WHERE Name = 'a' junk",
                         "SELECT Name FROM Win32_Process WHERE ProcessId LIKE '1%'",
                         "SELECT Name FROM Win32_Process WHERE Name = 1",
                         "SELECT Name FROM Win32_Process WHERE Name = 'a' && ProcessId = 4",
                         "SELECT Name, FROM Win32_Process",
                         "SELECT NoSuchProperty FROM Win32_Process",
                         "SELECT Name Win32_Process"):
            with self.subTest(wql_text):
                with self.assertRaises(Exception) as cm:
                    query(ADDRESSES[0], wql_text)
                self.assertIn("WBEM_E_INVALID_QUERY", str(cm.exception))
        # an unknown class in a query that reads well
        with self.assertRaises(Exception) as cm:
            query(ADDRESSES[0], "SELECT Name FROM Win32_NoSuchClass WHERE Name = 'a'")
        self.assertIn("WBEM_E_INVALID_CLASS", str(cm.exception))

    def test_kest_wmic_where(self):
        proc = run_kest_wmic(ADDRESSES[0], "SELECT Name FROM Win32_Process WHERE ProcessId=4 "
                             "AND Name LIKE \"Sys%\"")
        self.assertEqual(proc.stderr.decode(errors="replace"), "")
        self.assertEqual(proc.stdout.decode(), "CLASS: Win32_Process\nHandle|Name\n4|System\n")
        proc = run_kest_wmic(ADDRESSES[0], "SELECT Name FROM Win32_Process WHERE ProcessId=5")
        self.assertEqual((proc.returncode, proc.stdout, proc.stderr), (0, b"", b""))

    def test_kest_wmic_invalid_query(self):
        proc = run_kest_wmic(ADDRESSES[0], "SELECT Name FROM Win32_Process WHERE ProcessId='x'")
        self.assertEqual(proc.returncode, 1)
        self.assertEqual(proc.stdout, b"")
        self.assertEqual(proc.stderr.decode(), "ERROR: WMI query execute.\n"
                         "NTSTATUS: NT code 0x80041017 - WBEM_E_INVALID_QUERY\n")

    def test_kest_wmic_wrong_password(self):
        proc = run_kest_wmic(ADDRESSES[0], "SELECT Name FROM Win32_OperatingSystem", "wrong")
        self.assertEqual(proc.returncode, 1)
        self.assertEqual(proc.stdout, b"")
        self.assertIn("NTSTATUS: NT_STATUS_ACCESS_DENIED", proc.stderr.decode())

    def test_bad_signature_refused(self):
        def flip(at):
            def tamper(data):
                if data[2] != rpcrt.MSRPC_REQUEST:
                    return data
                data = bytearray(data)
                data[at] ^= 0x01
                return bytes(data)
            return tamper

        self.assertEqual(exporter_call(ADDRESSES[0])["ErrorCode"], 0)  # as signed: answered
        # The request ends with its NTLM signature: version (4 bytes),
        # checksum (8), sequence number (4).
        for what, at in (("checksum", -9), ("sequence number", -2)):
            with self.subTest(what):
                before = len(self.log_lines())
                with self.assertRaises(rpcrt.DCERPCException) as cm:
                    exporter_call(ADDRESSES[0], flip(at))
                self.assertIn("rpc_s_access_denied", str(cm.exception))
                new = self.log_lines()[before:]
                self.assertEqual(
                    [l.split(" ", 2)[2] for l in new if "IObjectExporter" not in l or "call" in l],
                    ["call with a bad signature refused (%s\\%s, seq 0)" % (DOMAIN, USER)])

    def test_request_in_fragments(self):
        # Every request goes out in fragments of 50 stub bytes (padded to 52).
        fragment = 50
        sent = []  # (flags, stub length) of every request fragment
        send = transport.TCPTransport.send

        def recording(rpc, data, *args, **kwargs):
            if data[2] == rpcrt.MSRPC_REQUEST:
                frag_len, auth_len = struct.unpack_from("<HH", data, 8)
                header = 24 + (16 if data[3] & rpcrt.PFC_OBJECT_UUID else 0)
                sent.append((data[3], frag_len - header - 8 - auth_len))
            return send(rpc, data, *args, **kwargs)

        wql_text = ("SELECT Name, ProcessId FROM Win32_Process WHERE Name LIKE 'svc%' "
                    "AND ProcessId > 100")
        with mock.patch.object(transport.TCPTransport, "send", recording), \
                mock.patch.object(rpcrt.DCERPC_v5, "set_default_max_fragment_size",
                                  lambda dce: dce.set_max_fragment_size(fragment)):
            found, nexts = query(ADDRESSES[0], wql_text)
        self.assertEqual([v["ProcessId"] for _, v, _ in found], [108, 148])
        self.assertEqual(nexts, [(2, WBEM_S_FALSE)])
        self.assertTrue(all(0 < n <= fragment + 2 for _, n in sent), sent)
        calls = [0]  # fragments per call
        for flags, _ in sent:
            calls[-1] += 1
            if flags & rpcrt.PFC_LAST_FRAG:
                calls.append(0)
        # RemoteCreateInstance, NTLMLogin, RemRelease, ExecQuery in pieces
        self.assertGreaterEqual(len([n for n in calls if n > 1]), 4, calls)
        self.assertTrue(any("call IWbemServices::ExecQuery %r" % wql_text in l
                            for l in self.log_lines()))

    def test_answer_in_fragments(self):
        # The client takes fragments of at most 1999 bytes: the host's answers
        # come in pieces that size (every one but the last full, within the
        # 8 bytes its stub is aligned to), and decrypt and decode.
        limit = 1999
        received = []  # (flags, frag_len) of every response fragment

        bind, header = rpcrt.MSRPCBind, rpcrt.MSRPCRespHeader

        class SmallerFragments(bind):
            def __init__(self, data=None, alignment=0):
                bind.__init__(self, data, alignment)
                if data is None:
                    self["max_rfrag"] = limit

        class Recording(header):
            def __init__(self, data=None, alignment=0):
                header.__init__(self, data, alignment)
                if data is not None and self["type"] == rpcrt.MSRPC_RESPONSE:
                    received.append((self["flags"], self["frag_len"]))

        with mock.patch.object(rpcrt, "MSRPCBind", SmallerFragments), \
                mock.patch.object(rpcrt, "MSRPCRespHeader", Recording):
            found, nexts = query(ADDRESSES[0], "SELECT * FROM Win32_Process")
        self.assertEqual(nexts, [(16, 0), (16, 0), (8, WBEM_S_FALSE)])
        self.assertEqual([v["Name"] for _, v, _ in found[:3]],
                         ["System Idle Process", "System", "smss.exe"])
        self.assertEqual(found[39][1]["WorkingSetSize"], 40 * 1048576)
        self.assertTrue(all(n <= limit for _, n in received), received)
        middle = [n for flags, n in received if not flags & rpcrt.PFC_LAST_FRAG]
        self.assertGreaterEqual(len(middle), 9, received)  # three Next answers of ~10 kB
        self.assertTrue(all(n > limit - 8 for n in middle), received)


class WqlTest(unittest.TestCase):
    """winhost's WQL reading on its own."""

    def test_object_paths_compare_as_paths(self):
        a = wql.object_path('\\\\WIN-TEST01\\root\\cimv2:Win32_DiskDrive.DeviceID='
                            '"\\\\\\\\.\\\\PHYSICALDRIVE0"')
        b = wql.object_path("win32_diskdrive.deviceid='\\\\\\\\.\\\\physicaldrive0'")
        self.assertEqual(a, b)
        self.assertEqual(a, ("win32_diskdrive", (("deviceid", "\\\\.\\physicaldrive0"),)))
        self.assertNotEqual(a, wql.object_path("Win32_DiskDrive.DeviceID='x'"))
        self.assertEqual(wql.object_path("Win32_A.K2=2,K1='x'"),
                         wql.object_path("Win32_A.K1=\"x\",K2=2"))

    def test_like(self):
        self.assertTrue(wql.like_regex("[[]x%").match("[xyz"))
        self.assertTrue(wql.like_regex("a_c").match("ABC"))
        self.assertFalse(wql.like_regex("a_c").match("abbc"))
        self.assertTrue(wql.like_regex("100[%]").match("100%"))
        self.assertTrue(wql.like_regex("a.b*").match("A.B*"))

    def test_tokens(self):
        self.assertEqual(wql.tokens("a='x\\'y'"),
                         [("name", "a"), ("op", "="), ("string", "x'y")])
        with self.assertRaises(wql.WqlError):
            wql.tokens("a = 'x")
        with self.assertRaises(wql.WqlError):
            wql.tokens("a ; b")


class FaultModeTest(unittest.TestCase):
    """kest-wmic against a host that breaks after the login: one NTSTATUS
    line on standard error, no traceback, exit 1, within its time-out."""
    TIMEOUT_MS = 3000

    @classmethod
    def setUpClass(cls):
        warnings.simplefilter("ignore", ResourceWarning)
        cls.dir = tempfile.mkdtemp(prefix="winhost-faults-")
        cls.procs = {}
        for mode, address in FAULT_ADDRESSES.items():
            d = os.path.join(cls.dir, mode)
            os.mkdir(d)
            cls.procs[mode] = start_winhost(d, [address], "--" + mode)[0]

    @classmethod
    def tearDownClass(cls):
        for proc in cls.procs.values():
            winhost_client.stop_winhost(proc)
        shutil.rmtree(cls.dir, ignore_errors=True)

    def log_lines(self, mode):
        with open(os.path.join(self.dir, mode, "log")) as f:
            return f.read().splitlines()

    def run_fault(self, mode):
        start = time.monotonic()
        proc = run_kest_wmic(FAULT_ADDRESSES[mode], "SELECT Name FROM Win32_OperatingSystem",
                             timeout_ms=self.TIMEOUT_MS)
        took = time.monotonic() - start
        err = proc.stderr.decode(errors="replace")
        self.assertEqual(proc.returncode, 1, err)
        self.assertEqual(proc.stdout, b"")
        self.assertNotIn("Traceback", err)
        lines = err.splitlines()
        status = [l for l in lines if l.startswith("NTSTATUS: ")]
        self.assertEqual(len(status), 1, err)
        self.assertEqual(lines[-1], status[0], err)
        self.assertRegex(status[0], r"^NTSTATUS: (NT_STATUS_[A-Z_]+|NT code 0x[0-9a-f]{8}) - .+$")
        self.assertLess(took, self.TIMEOUT_MS / 1000.0 + 1.0)  # Python's start included
        # the host got as far as the login
        self.assertTrue(any("call IWbemLevel1Login::NTLMLogin" in l for l in self.log_lines(mode)))
        return status[0], took

    def test_hang(self):
        status, took = self.run_fault("hang")
        self.assertEqual(status, "NTSTATUS: NT_STATUS_IO_TIMEOUT - NT_STATUS_IO_TIMEOUT")
        self.assertGreater(took, 2.0)  # it did wait for the host
        self.assertTrue(any(re.search(r"fault: call .* left unanswered", l)
                            for l in self.log_lines("hang")))

    def test_drop_after_login(self):
        status, _ = self.run_fault("drop-after-login")
        self.assertEqual(status,
                         "NTSTATUS: NT_STATUS_CONNECTION_DISCONNECTED - Connection disconnected")
        self.assertTrue(any("fault: connection closed after NTLMLogin" in l
                            for l in self.log_lines("drop-after-login")))

    def test_garbage(self):
        status, _ = self.run_fault("garbage")
        self.assertEqual(status, "NTSTATUS: NT_STATUS_RPC_PROTOCOL_ERROR - The host's answer is no "
                                 "DCE/RPC message")
        self.assertTrue(any("answered with garbage" in l for l in self.log_lines("garbage")))


PROCESSES = "SELECT Name FROM Win32_Process"          # 40 instances: Next 16, 16, 8
SYSTEM = "SELECT Name FROM Win32_OperatingSystem"     # 1 instance


class TargetedFaultTest(unittest.TestCase):
    """Fault modes aimed at some calls: on each host the queries run in
    turn, and each comes to a number of instances, to "hang" after the
    Next answers listed (no answer within the client's time-out), or to
    "broken" (the connection closed, or garbage: an error well within the
    time-out). The log has the fault lines counted and no other."""
    TIMEOUT = 1.0  # seconds the client waits for an answer
    CASES = (
        # address, options, [(query, outcome), ...], the fault lines, how many
        ("127.0.0.84",
         ("--hang", "--fault-call", "Next", "--fault-class", "win32_PROCESS", "--fault-skip", "1"),
         [(SYSTEM, 1), (PROCESSES, ("hang", [(16, 0)])), (SYSTEM, 1), (PROCESSES, ("hang", []))],
         r"fault: call IEnumWbemClassObject::Next of Win32_Process left unanswered", 2),
        ("127.0.0.85",
         ("--hang", "--fault-call", "Next", "--fault-class", "Win32_Process", "--fault-skip", "1",
          "--fault-times", "1"),
         [(PROCESSES, ("hang", [(16, 0)])), (PROCESSES, 40)],
         r"fault: call IEnumWbemClassObject::Next of Win32_Process left unanswered", 1),
        ("127.0.0.86", ("--garbage", "--fault-class", "Win32_OperatingSystem"),
         [(PROCESSES, 40), (SYSTEM, "broken"), (SYSTEM, "broken")],
         r"fault: call IWbemServices::ExecQuery of Win32_OperatingSystem answered with garbage", 2),
        ("127.0.0.87", ("--drop-after-login", "--fault-call", "RemRelease", "--fault-times", "1"),
         [(SYSTEM, "broken"), (SYSTEM, 1)],
         r"fault: call IRemUnknown::RemRelease dropped with its connection", 1),
        ("127.0.0.88", ("--hang", "--fault-call", "RemoteCreateInstance", "--fault-skip", "1",
                        "--fault-times", "1"),
         [(SYSTEM, 1), (SYSTEM, ("hang", [])), (SYSTEM, 1)],
         r"fault: call IRemoteSCMActivator::RemoteCreateInstance left unanswered", 1),
        ("127.0.0.89", ("--garbage", "--fault-call", "ntlmlogin", "--fault-times", "1"),
         [(SYSTEM, "broken"), (SYSTEM, 1)],
         r"fault: call IWbemLevel1Login::NTLMLogin answered with garbage", 1),
        # Aimed at no call: the calls after the login, RemRelease the first.
        ("127.0.0.90", ("--hang", "--fault-skip", "1", "--fault-times", "1"),
         [(SYSTEM, ("hang", [])), (SYSTEM, 1)],
         r"fault: call IWbemServices::ExecQuery of Win32_OperatingSystem left unanswered", 1),
    )
    ADDRESSES = tuple(c[0] for c in CASES)

    @classmethod
    def setUpClass(cls):
        warnings.simplefilter("ignore", ResourceWarning)
        cls.dir = tempfile.mkdtemp(prefix="winhost-aimed-")
        cls.procs = {}
        started = {}

        def start(address, options):
            d = os.path.join(cls.dir, address)
            os.mkdir(d)
            try:
                started[address] = start_winhost(d, [address], *options)[0]
            except Exception as e:  # noqa: BLE001 (said below)
                started[address] = e

        threads = [threading.Thread(target=start, args=(c[0], c[1])) for c in cls.CASES]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        cls.procs = {a: p for a, p in started.items() if not isinstance(p, Exception)}
        failed = [p for p in started.values() if isinstance(p, Exception)]
        if failed:
            cls.tearDownClass()
            raise failed[0]

    @classmethod
    def tearDownClass(cls):
        for proc in cls.procs.values():
            winhost_client.stop_winhost(proc)
        shutil.rmtree(cls.dir, ignore_errors=True)

    def outcome(self, address, wql_text):
        nexts = []
        start = time.monotonic()
        try:
            found, _ = query(address, wql_text, timeout=self.TIMEOUT, nexts=nexts)
        except socket.timeout:
            return ("hang", nexts)
        except Exception:  # noqa: BLE001 (any error will do, if quick)
            self.assertLess(time.monotonic() - start, self.TIMEOUT)
            return "broken"
        return len(found)

    def test_aimed_faults(self):
        for address, options, steps, pattern, faults in self.CASES:
            with self.subTest(" ".join(options)):
                got = [(wql_text, self.outcome(address, wql_text)) for wql_text, _ in steps]
                self.assertEqual(got, steps)
                with open(os.path.join(self.dir, address, "log")) as f:
                    lines = [l for l in f.read().splitlines() if " fault: " in l]
                self.assertEqual(len(lines), faults, lines)
                for line in lines:
                    self.assertRegex(line, pattern)


class AddressRangeTest(unittest.TestCase):
    """--address FIRST-LAST: a host on every address of the range, and
    what it refuses."""

    def test_range_and_single_address(self):
        d = tempfile.mkdtemp(prefix="winhost-range-")
        try:
            proc, ready = start_winhost(d, RANGE)
            try:
                self.assertEqual([r[1] for r in ready], list(RANGE_HOSTS))
                self.assertEqual({r[2] for r in ready}, {"135"})
                for address in RANGE_HOSTS:
                    found, _ = query(address, SYSTEM)
                    self.assertEqual(found[0][1], {"Name": OS_NAME}, address)
            finally:
                winhost_client.stop_winhost(proc)
            with open(os.path.join(d, "log")) as f:
                lines = f.read().splitlines()
            for address in RANGE_HOSTS:
                self.assertEqual(sum(1 for l in lines if l.split(" ")[1] == address and
                                     "call IWbemServices::ExecQuery" in l), 1, address)
        finally:
            shutil.rmtree(d, ignore_errors=True)

    def test_usage_errors(self):
        cases = (
            (("--address", "127.0.0.93-127.0.0.91"), "the last address comes before the first"),
            (("--address", "127.0.4.0-127.0.8.0"), "1025 addresses, at most 1024 in one range"),
            (("--address", "127.0.0.91-128.0.0.1"), "only loopback addresses (127.0.0.0/8)"),
            (("--address", "10.0.0.1"), "only loopback addresses (127.0.0.0/8)"),
            (("--address", "127.0.0.91-"), "'' is no IPv4 address"),
            (("--address", "127.0.0.91-127.0.0.92-127.0.0.93"),
             "'127.0.0.92-127.0.0.93' is no IPv4 address"),
            (("--address", "127.0.0.92", "--address", "127.0.0.91-127.0.0.93"),
             "127.0.0.92 is given twice"),
            (("--address", SPARE_ADDRESS, "--fault-call", "Next"), "needs a fault mode"),
            (("--address", SPARE_ADDRESS, "--hang", "--fault-call", "Reset"),
             "argument --fault-call: 'Reset' is none of"),
            (("--address", SPARE_ADDRESS, "--hang", "--fault-call", "RemRelease",
              "--fault-class", "Win32_Process"), "--fault-class goes with --fault-call ExecQuery"),
            (("--address", SPARE_ADDRESS, "--hang", "--fault-times", "0"),
             "argument --fault-times: 0 is less than 1"),
            (("--address", SPARE_ADDRESS, "--garbage", "--fault-skip", "-1"),
             "argument --fault-skip: -1 is less than 0"),
        )
        d = tempfile.mkdtemp(prefix="winhost-usage-")
        try:
            pwfile = os.path.join(d, "password")
            with open(pwfile, "w") as f:
                f.write(PASSWORD + "\n")
            procs = [subprocess.Popen([WINHOST, "--user", "%s/%s" % (DOMAIN, USER),
                                       "--password-file", pwfile] + list(args),
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                     for args, _ in cases]
            for (args, message), proc in zip(cases, procs):
                with self.subTest(" ".join(args)):
                    try:
                        out, err = proc.communicate(timeout=30)
                    except subprocess.TimeoutExpired:
                        winhost_client.stop_winhost(proc)
                        self.fail("winhost ran")
                    err = err.decode(errors="replace")
                    self.assertEqual((proc.returncode, out), (2, b""), err)
                    self.assertIn("usage: winhost", err)
                    self.assertIn("winhost: error: ", err)
                    self.assertIn(message, err)
                    self.assertNotIn("Traceback", err)
        finally:
            shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    winhost_client.run_tests(unittest, MISSING, ADDRESSES + tuple(FAULT_ADDRESSES.values()) +
                             TargetedFaultTest.ADDRESSES + RANGE_HOSTS + (SPARE_ADDRESS,))
