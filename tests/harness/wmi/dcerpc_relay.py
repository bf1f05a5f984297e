"""A loopback TCP relay that records what a DCE/RPC client sends, and a
reader of the connection-oriented PDUs in such a recording.

TcpRelay listens on one loopback address and port, connects each client it
accepts to the target, and keeps, per connection, every byte the client sent
(recorded before it is passed on). parse_pdus() splits one connection's
bytes into PDUs with impacket's own structures (MSRPCHeader, SEC_TRAILER).
"""
import socket
import threading

from impacket.dcerpc.v5.rpcrt import MSRPCHeader, SEC_TRAILER

PTYPE_BIND = 11
PTYPE_ALTER_CONTEXT = 14
PTYPE_AUTH3 = 16
HEADER_SIZE = 16


class TcpRelay:
    def __init__(self, listen, target):
        self.target = target
        self._server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._server.bind(listen)
        self._server.listen(8)
        self._lock = threading.Lock()
        self._sent = []      # per connection: bytearray of client -> server bytes
        self._pumps = []
        self._sockets = []
        self._stopping = False
        self._acceptor = threading.Thread(target=self._accept, daemon=True)
        self._acceptor.start()

    def _accept(self):
        while True:
            try:
                client, _ = self._server.accept()
            except OSError:
                return
            try:
                server = socket.create_connection(self.target, timeout=5)
                server.settimeout(None)
            except OSError:
                client.close()
                continue
            record = bytearray()
            with self._lock:
                if self._stopping:
                    client.close()
                    server.close()
                    return
                self._sent.append(record)
                self._sockets += [client, server]
                for src, dst, rec in ((client, server, record), (server, client, None)):
                    t = threading.Thread(target=self._pump, args=(src, dst, rec), daemon=True)
                    self._pumps.append(t)
                    t.start()

    @staticmethod
    def _pump(src, dst, record):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                if record is not None:
                    record += data
                dst.sendall(data)
        except OSError:
            pass
        for s in (dst, src):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def connections(self, timeout=5.0):
        """Each connection's client -> server bytes, once every connection
        has ended (or timeout passed)."""
        with self._lock:
            pumps = list(self._pumps)
        for t in pumps:
            t.join(timeout)
        with self._lock:
            return [bytes(r) for r in self._sent]

    def close(self):
        with self._lock:
            self._stopping = True
            socks = list(self._sockets)
        try:
            self._server.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._server.close()
        for s in socks:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()
        self._acceptor.join(5)
        for t in self._pumps:
            t.join(5)


class Pdu:
    """One PDU: its header fields, and the sec trailer and token when it has
    an auth verifier (auth_length > 0)."""

    def __init__(self, raw):
        self.raw = raw
        self.header = MSRPCHeader(raw)
        self.ptype = self.header["type"]
        self.version = (self.header["ver_major"], self.header["ver_minor"])
        self.auth_length = self.header["auth_len"]
        self.trailer = None
        self.token = b""
        if self.auth_length:
            self.trailer = SEC_TRAILER(self.header["sec_trailer"])
            self.token = self.header["auth_data"]


def parse_pdus(stream):
    """The PDUs in one connection's bytes; raises ValueError when the bytes
    are not a whole number of well-formed PDU fragments."""
    pdus = []
    offset = 0
    while offset < len(stream):
        if len(stream) - offset < HEADER_SIZE:
            raise ValueError("%d stray bytes at offset %d" % (len(stream) - offset, offset))
        head = MSRPCHeader(stream[offset:offset + HEADER_SIZE])
        if (head["ver_major"], head["ver_minor"]) != (5, 0):
            raise ValueError("not a DCE/RPC 5.0 PDU at offset %d" % offset)
        frag_length = head["frag_len"]
        if frag_length < HEADER_SIZE or offset + frag_length > len(stream):
            raise ValueError("bad frag_length %d at offset %d" % (frag_length, offset))
        pdus.append(Pdu(stream[offset:offset + frag_length]))
        offset += frag_length
    return pdus
