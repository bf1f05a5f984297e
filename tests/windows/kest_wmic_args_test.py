#!/usr/bin/python3
"""kest-wmic takes its command line and credentials as Samba's wmic did.

The options in every spelling popt allows, the two operands, and the
refusals; credentials from -U, -A files (blanks kept where Samba keeps
them), PASSWD_FD, PASSWD and the USER guess, ranked as Samba ranks them.
No network. Exits with 77 (skipped) when impacket is missing.
"""
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))

sys.path.insert(0, HERE)
from kest_wmic_testing import PROGRAM, load_kest_wmic  # noqa: E402

kest_wmic = load_kest_wmic()


class CommandLineTest(unittest.TestCase):
    def test_accepted(self):
        # argv -> (host, query, namespace, delimiter, credential options)
        cases = [
            (["-U", "CORP/admin%pw", "//10.0.0.5", "select Name from Win32_Service"],
             ("10.0.0.5", "select Name from Win32_Service", "root/cimv2", "|",
              [("user", "CORP/admin%pw")])),
            (["-UCORP/admin", "//h", "q"], ("h", "q", "root/cimv2", "|", [("user", "CORP/admin")])),
            (["--user=admin", "//h", "q"], ("h", "q", "root/cimv2", "|", [("user", "admin")])),
            (["--user", "admin", "//h", "q"], ("h", "q", "root/cimv2", "|", [("user", "admin")])),
            (["//h", "q", "-U", "admin"], ("h", "q", "root/cimv2", "|", [("user", "admin")])),
            (["--namespace=root/wmi", "--delimiter=,", "//h", "q"],
             ("h", "q", "root/wmi", ",", [])),
            (["--namespace", "root\\wmi", "--delimiter", "::", "//h", "q"],
             ("h", "q", "root\\wmi", "::", [])),
            (["-A", "/f", "-W", "DOM", "-U", "u", "//h", "q"],
             ("h", "q", "root/cimv2", "|", [("file", "/f"), ("domain", "DOM"), ("user", "u")])),
            (["--authentication-file=/f", "//h", "q"],
             ("h", "q", "root/cimv2", "|", [("file", "/f")])),
            (["-U", "u", "--", "//h", "-not an option"],
             ("h", "-not an option", "root/cimv2", "|", [("user", "u")])),
        ]
        for argv, (host, query, namespace, delimiter, creds) in cases:
            with self.subTest(argv=argv):
                opts = kest_wmic.parse_command_line(argv)
                self.assertEqual((opts.host, opts.query, opts.namespace, opts.delimiter,
                                  opts.credentials), (host, query, namespace, delimiter, creds))

    def test_refused(self):
        cases = [
            (["-X", "//h", "q"], "unknown option -X"),
            (["--password=pw", "//h", "q"], "unknown option --password=pw"),
            (["//h", "q", "-U"], "option -U needs a value"),
            (["//h"], "expected //HOST and one query"),
            (["h", "q"], "expected //HOST and one query"),
            (["//", "q"], "expected //HOST and one query"),
            (["//h", "q", "extra"], "expected //HOST and one query"),
            (["-N=1", "//h", "q"], "option -N takes no value"),
            (["--no-pass=1", "//h", "q"], "option --no-pass takes no value"),
            (["-d", "x", "//h", "q"], "debug level 'x' is not a number"),
            (["--namespace=", "//h", "q"], "the namespace is empty"),
        ]
        for argv, message in cases:
            with self.subTest(argv=argv):
                with self.assertRaises(kest_wmic.UsageError) as caught:
                    kest_wmic.parse_command_line(argv)
                self.assertEqual(str(caught.exception), message)

    def test_help(self):
        self.assertIsNone(kest_wmic.parse_command_line(["--help"]))


def password_pipe(data):
    """A descriptor to read `data` from, as the daemon hands it over."""
    r, w = os.pipe()
    os.write(w, data)
    os.close(w)
    return r


class CredentialsTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.fds = []

    def tearDown(self):
        for fd in self.fds:
            os.close(fd)
        self.dir.cleanup()

    def auth_file(self, text):
        path = os.path.join(self.dir.name, "auth%d" % len(os.listdir(self.dir.name)))
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    def fd(self, data):
        fd = password_pipe(data)
        self.fds.append(fd)
        return str(fd)

    def creds(self, argv, environ):
        opts = kest_wmic.parse_command_line(argv + ["//h", "q"])
        c = kest_wmic.read_credentials(opts, environ)
        return c.get("user"), c.get("domain"), c.get("password")

    def test_sources_and_ranks(self):
        blanks = self.auth_file("username = CORP/filer\n"
                                "Pass Word\t=\t  two  blanks after  \n"
                                "domain=IGNORED\n"
                                "no equals sign here\n")
        file_then_user = self.auth_file("username = x\npassword = from file\n")
        cases = [
            ("-U with domain and password",
             ["-U", "CORP/admin%s3 cret"], {}, ("admin", "CORP", "s3 cret")),
            ("backslash separates the domain too; % only at the first",
             ["-U", "CORP\\admin%a%b"], {}, ("admin", "CORP", "a%b")),
            ("PASSWD_FD byte for byte, blanks at both ends",
             ["-U", "CORP/admin"], {"PASSWD_FD": self.fd(b"  pw ' %  ")},
             ("admin", "CORP", "  pw ' %  ")),
            ("PASSWD_FD up to a newline", ["-U", "u"], {"PASSWD_FD": self.fd(b"pw\nrest")},
             ("u", None, "pw")),
            ("PASSWD_FD up to a zero byte", ["-U", "u"], {"PASSWD_FD": self.fd(b"pw\0rest")},
             ("u", None, "pw")),
            ("PASSWD_FD at most 127 bytes", ["-U", "u"], {"PASSWD_FD": self.fd(b"x" * 200)},
             ("u", None, "x" * 127)),
            ("a password on -U beats PASSWD_FD", ["-U", "u%given"],
             {"PASSWD_FD": self.fd(b"piped")}, ("u", None, "given")),
            ("PASSWD_FD beats PASSWD", ["-U", "u"],
             {"PASSWD_FD": self.fd(b"piped"), "PASSWD": "env"}, ("u", None, "piped")),
            ("PASSWD alone", ["-U", "u"], {"PASSWD": "env"}, ("u", None, "env")),
            ("PASSWD_FILE is read after PASSWD_FD", ["-U", "u"],
             {"PASSWD_FD": self.fd(b"piped"), "PASSWD_FILE": self.auth_file("filed\nrest")},
             ("u", None, "filed")),
            ("USER guessed, with its password", [], {"USER": "DOM/guess%gpw"},
             ("guess", "DOM", "gpw")),
            ("-U beats the USER guess", ["-U", "u%p"], {"USER": "guess%gpw"}, ("u", None, "p")),
            ("-A: key without regard to case or blanks, value's leading blanks dropped",
             ["-A", blanks], {}, ("filer", "IGNORED", "two  blanks after  ")),
            ("-A then -U: the later wins", ["-A", file_then_user, "-U", "u%p"], {},
             ("u", None, "p")),
            ("-U then -A: the later wins", ["-U", "u%p", "-A", file_then_user], {},
             ("x", None, "from file")),
            ("-W sets the domain", ["-U", "u%p", "-W", "DOM"], {}, ("u", "DOM", "p")),
            ("-N: an empty password, whatever else says", ["-N", "-U", "u%p"], {},
             ("u", None, "")),
            ("an empty password after %", ["-U", "CORP/u%"], {}, ("u", "CORP", "")),
        ]
        for what, argv, environ, want in cases:
            with self.subTest(what):
                self.assertEqual(self.creds(argv, environ), want)

    def test_unreadable_sources(self):
        cases = [
            (["-A", os.path.join(self.dir.name, "missing")], {},
             "ERROR: Unable to open credentials file %s: No such file or directory" %
             os.path.join(self.dir.name, "missing")),
            (["-U", "u"], {"PASSWD_FD": self.fd(b"")},
             "Error reading password from file descriptor %s: empty password" % self.fds[-1]),
            (["-U", "u"], {"PASSWD_FD": "999"},
             "Error reading password from file descriptor 999: Bad file descriptor"),
            (["-U", "u"], {"PASSWD_FD": "three"}, "PASSWD_FD='three' is not a descriptor"),
        ]
        for argv, environ, message in cases:
            with self.subTest(argv=argv, environ=environ):
                with self.assertRaises(kest_wmic.CredentialError) as caught:
                    self.creds(argv, environ)
                self.assertEqual(str(caught.exception), message)


def chained(outer, inner):
    """`outer` raised while handling `inner`, as the library wraps errors."""
    try:
        try:
            raise inner
        except BaseException:
            raise outer
    except BaseException as e:
        return e


class StatusLineTest(unittest.TestCase):
    """Why a call failed, in the words the daemon tells apart."""

    def test_status_lines(self):
        import errno
        import socket
        from impacket.dcerpc.v5.rpcrt import DCERPCException
        from impacket.dcerpc.v5.dcom.wmi import DCERPCSessionError
        cases = [
            ("refused connect, wrapped by the library",
             chained(DCERPCException("Could not connect: [Errno 111] Connection refused"),
                     ConnectionRefusedError(errno.ECONNREFUSED, "Connection refused")),
             "NT_STATUS_CONNECTION_REFUSED - Connection refused"),
            ("unreachable host", OSError(errno.EHOSTUNREACH, "No route to host"),
             "NT_STATUS_HOST_UNREACHABLE - Host unreachable"),
            ("the call's deadline", kest_wmic.Deadline(),
             "NT_STATUS_IO_TIMEOUT - NT_STATUS_IO_TIMEOUT"),
            ("a socket time-out", socket.timeout("timed out"),
             "NT_STATUS_IO_TIMEOUT - NT_STATUS_IO_TIMEOUT"),
            ("a fault the library names only in its text",
             DCERPCException("nca_s_fault_context_mismatch "),
             "NT_STATUS_RPC_SS_CONTEXT_MISMATCH - nca_s_fault_context_mismatch"),
            ("rpc_s_access_denied", DCERPCException("rpc_s_access_denied"),
             "NT_STATUS_ACCESS_DENIED - rpc_s_access_denied"),
            ("E_ACCESSDENIED of a DCOM call", DCERPCSessionError(error_code=0x80070005),
             "NT_STATUS_ACCESS_DENIED - 0x80070005"),
            ("nca_s_proto_error", DCERPCException("nca_s_proto_error"),
             "NT_STATUS_RPC_PROTOCOL_ERROR - nca_s_proto_error"),
            ("WBEM: no such class", DCERPCSessionError(error_code=0x80041010),
             "NT code 0x80041010 - WBEM_E_INVALID_CLASS"),
            ("WBEM: invalid query", DCERPCSessionError(error_code=0x80041017),
             "NT code 0x80041017 - WBEM_E_INVALID_QUERY"),
            ("an NTSTATUS", DCERPCSessionError(error_code=0xC000006D),
             "NT_STATUS_LOGON_FAILURE - The attempted logon is invalid"),
            ("no activator on the host",
             DCERPCException("Bind context 1 rejected: provider_rejection; "
                             "abstract_syntax_not_supported (this usually means ...)"),
             "NT_STATUS_RPC_UNKNOWN_IF - The host offers no WMI activation (Bind context 1 "
             "rejected: provider_rejection; abstract_syntax_not_supported (this usually "
             "means ...))"),
            ("anything else, on one line", ValueError("bad\nthing"),
             "NT_STATUS_UNSUCCESSFUL - bad thing"),
        ]
        for what, exc, line in cases:
            with self.subTest(what):
                self.assertEqual(kest_wmic.status_line(exc), line)


class ProgramTest(unittest.TestCase):
    """The program as the daemon runs it: exit status and what it says."""

    def run_program(self, argv, env=None, pass_fds=()):
        environ = {"PATH": "/usr/bin:/bin"}
        environ.update(env or {})
        return subprocess.run([PROGRAM] + argv, env=environ, pass_fds=pass_fds,
                              capture_output=True, text=True, timeout=30)

    def test_refusals_say_one_thing_and_exit_1(self):
        cases = [
            (["-X", "//h", "q"], "kest-wmic: unknown option -X\nUsage: kest-wmic "),
            (["-U", "u", "//h", "q"],
             "kest-wmic: no password (give -U USER%PASSWORD, -A FILE, PASSWD_FD or -N)\n"),
        ]
        for argv, err in cases:
            with self.subTest(argv=argv):
                r = self.run_program(argv)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stdout, "")
                self.assertTrue(r.stderr.startswith(err), r.stderr)

    def test_empty_password_descriptor_is_an_error(self):
        fd = password_pipe(b"")
        try:
            r = self.run_program(["-U", "u", "//h", "q"], {"PASSWD_FD": str(fd)}, (fd,))
        finally:
            os.close(fd)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr,
                         "Error reading password from file descriptor %d: empty password\n" % fd)

    def test_python_variables_of_the_environment_are_ignored(self):
        # The program runs isolated (-I): a PYTHONPATH in the daemon's
        # environment cannot put another "impacket" in front of Debian's.
        with tempfile.TemporaryDirectory() as planted:
            os.mkdir(os.path.join(planted, "impacket"))
            with open(os.path.join(planted, "impacket", "__init__.py"), "w") as f:
                f.write("raise SystemExit('planted module ran')\n")
            r = self.run_program(["--help"], {"PYTHONPATH": planted})
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotIn("planted", r.stdout + r.stderr)

    def test_help_goes_to_standard_output(self):
        r = self.run_program(["--help"])
        self.assertEqual(r.returncode, 0)
        self.assertTrue(r.stdout.startswith("Usage: kest-wmic "), r.stdout)


if __name__ == "__main__":
    unittest.main()
