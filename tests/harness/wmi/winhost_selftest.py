#!/usr/bin/python3
"""Checks winhost (the stand-in Windows host) against the WMI client it
stands in for: impacket's DCOM client making the calls kest-wmic makes
(DCOMConnection at packet privacy, RemoteCreateInstance of
CLSID_WbemLevel1Login, NTLMLogin, RemRelease, ExecQuery, Next in batches),
and kest-wmic itself with the password on PASSWD_FD.

winhost listens on 127.0.0.77 and 127.0.0.78, port 135 (DCOM's activator
port), so this needs root and both addresses free on port 135; without
them, or without impacket, it exits 77 (skipped) and says why.
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
WINHOST = os.path.join(HERE, "winhost")
# WINHOST_KEST_WMIC: another copy of the client to run (one being mended, say).
KEST_WMIC = os.environ.get("WINHOST_KEST_WMIC") or os.path.normpath(
    os.path.join(HERE, "..", "..", "..", "tools", "kest-wmic", "kest-wmic"))
ADDRESSES = ("127.0.0.77", "127.0.0.78")
DOMAIN, USER = "WINHOST", "kest"
# Blanks at both ends, a quote, a percent sign and a non-ASCII letter.
PASSWORD = " wmi pw'7% \u00e9 "
OS_NAME = "Microsoft Windows Server 2019 Standard|C:\\Windows|\\Device\\Harddisk0\\Partition2"

try:
    from impacket.dcerpc.v5 import rpcrt
    from impacket.dcerpc.v5.dcom import wmi
    from impacket.dcerpc.v5.dcomrt import DCOMConnection, INTERFACE
    MISSING = None
except ImportError as e:
    MISSING = e

WBEM_S_FALSE = 1


def port_taken(address, port):
    s = socket.socket()
    try:
        s.settimeout(0.5)
        return s.connect_ex((address, port)) == 0
    finally:
        s.close()


def query(address, wql, password=PASSWORD, batch=16):
    """Runs `wql` the way kest-wmic does; returns the instances as
    (class name, {property: value}) and the (count, status) of every Next."""
    dcom = DCOMConnection(address, USER, password, DOMAIN, "", "", oxidResolver=True,
                          authLevel=rpcrt.RPC_C_AUTHN_LEVEL_PKT_PRIVACY)
    try:
        iface = dcom.CoCreateInstanceEx(wmi.CLSID_WbemLevel1Login, wmi.IID_IWbemLevel1Login)
        login = wmi.IWbemLevel1Login(iface)
        services = login.NTLMLogin("//./root/cimv2", wmi.NULL, wmi.NULL)
        login.RemRelease()
        enum = services.ExecQuery(wql, wmi.WBEM_FLAG_RETURN_IMMEDIATELY | wmi.WBEM_FLAG_FORWARD_ONLY)
        found, nexts = [], []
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
        try:
            dcom.disconnect()
        except Exception:
            pass


def run_kest_wmic(address, wql, password=PASSWORD):
    env = {k: v for k, v in os.environ.items() if not k.startswith("PASSWD")}
    env["KEST_WMI_TIMEOUT_MS"] = "20000"
    r, w = os.pipe()
    os.write(w, password.encode() + b"\n")
    os.close(w)
    env["PASSWD_FD"] = str(r)
    try:
        return subprocess.run(["/usr/bin/python3", KEST_WMIC, "-U", "%s/%s" % (DOMAIN, USER),
                               "//" + address, wql], env=env, pass_fds=(r,),
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    finally:
        os.close(r)


class WinhostTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # impacket's disconnect leaves the object port's socket to the collector
        warnings.simplefilter("ignore", ResourceWarning)
        cls.dir = tempfile.mkdtemp(prefix="winhost-selftest-")
        cls.log = os.path.join(cls.dir, "log")
        pwfile = os.path.join(cls.dir, "password")
        with open(pwfile, "w", encoding="utf-8") as f:
            f.write(PASSWORD + "\n")
        args = [WINHOST, "--user", "%s/%s" % (DOMAIN, USER), "--password-file", pwfile,
                "--log", cls.log]
        for a in ADDRESSES:
            args += ["--address", a]
        cls.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        ready = []
        for _ in ADDRESSES:
            line = cls.proc.stdout.readline().decode()
            if not line.startswith("READY"):
                cls.proc.kill()
                raise RuntimeError("winhost did not start: %r %s" % (
                    line, cls.proc.stderr.read().decode(errors="replace")))
            ready.append(line.split())
        cls.ready = ready

    @classmethod
    def tearDownClass(cls):
        cls.proc.terminate()
        try:
            cls.proc.wait(5)
        except subprocess.TimeoutExpired:
            cls.proc.kill()
            cls.proc.wait()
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

    def test_kest_wmic_wrong_password(self):
        proc = run_kest_wmic(ADDRESSES[0], "SELECT Name FROM Win32_OperatingSystem", "wrong")
        self.assertEqual(proc.returncode, 1)
        self.assertEqual(proc.stdout, b"")
        self.assertIn("NTSTATUS: NT_STATUS_ACCESS_DENIED", proc.stderr.decode())


def main():
    if MISSING is not None:
        print("skipped: impacket is missing for %s: %s" % (sys.executable, MISSING))
        return 77
    if os.geteuid() != 0:
        print("skipped: port 135 needs root")
        return 77
    for a in ADDRESSES:
        if port_taken(a, 135):
            print("skipped: something already listens on %s:135" % a)
            return 77
    result = unittest.main(argv=[sys.argv[0]] + sys.argv[1:], exit=False).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    code = main()
    sys.stdout.flush()
    sys.stderr.flush()
    # impacket's DCOM keep-alive timer thread must not hold the process
    os._exit(code)
