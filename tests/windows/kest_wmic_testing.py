"""What the kest-wmic tests share: the program loaded as a module, and a
peer that accepts connections and never says a word."""
import importlib.machinery
import importlib.util
import os
import socket
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
PROGRAM = os.path.normpath(os.path.join(HERE, "..", "..", "tools", "kest-wmic", "kest-wmic"))


def load_kest_wmic():
    """kest-wmic as a module; the test is skipped (exit 77) without impacket."""
    try:
        import impacket.dcerpc.v5.dcom.wmi  # noqa: F401
    except ImportError as exc:
        print("skipped: impacket cannot be imported (%s)" % exc)
        sys.exit(77)
    loader = importlib.machinery.SourceFileLoader("kest_wmic", PROGRAM)
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader("kest_wmic", loader))
    loader.exec_module(module)
    return module


class SilentPeer:
    """A listener on address:port that accepts every connection and sends
    nothing. close() (also when the test ends) shuts it and every connection
    it accepted; `accepted` lists those."""

    def __init__(self, test, address, port=135):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((address, port))
        self.listener.listen(4)
        test.addCleanup(self.listener.close)
        self.accepted = []
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        try:
            while True:
                self.accepted.append(self.listener.accept()[0])
        except OSError:
            pass

    def close(self):
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.thread.join(5)
        for conn in self.accepted:
            conn.close()
