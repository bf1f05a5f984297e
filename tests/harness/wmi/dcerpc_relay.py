"""A loopback TCP relay that records what a DCE/RPC client sends, and a
reader of the connection-oriented PDUs in such a recording.

TcpRelay listens on one loopback address and port, connects each client it
accepts to the target, and keeps, per connection, every byte the client sent
(recorded before it is passed on). parse_pdus() splits one connection's
bytes into PDUs with impacket's own structures (MSRPCHeader, SEC_TRAILER).

With `rewrite`, a mapping of abstract syntaxes (an interface UUID and
version as they go on the wire, 20 bytes) to others of the same size, the
relay passes the client's bytes on PDU by PDU and, in each bind PDU, gives
every presentation context whose abstract syntax is a key of the mapping
the syntax it maps to. No length changes, and the recording keeps what the
client sent. {ACTIVATOR_SYNTAX: EPMAPPER_SYNTAX} lets Samba's endpoint
mapper, which has no DCOM activator, take the client's bind to the
activator, so the whole NTLM login (bind, auth3, a sealed request) reaches
it.
"""
import socket
import struct
import threading

from impacket.dcerpc.v5.rpcrt import MSRPCHeader, SEC_TRAILER
from impacket.uuid import uuidtup_to_bin

PTYPE_REQUEST = 0
PTYPE_BIND = 11
PTYPE_ALTER_CONTEXT = 14
PTYPE_AUTH3 = 16
HEADER_SIZE = 16
SYNTAX_SIZE = 20  # interface UUID and version (major, minor)
# Bind body: max_xmit_frag, max_recv_frag, assoc_group_id, n_context_elem
# and 3 bytes of padding; then the presentation contexts.
CONTEXTS_OFFSET = HEADER_SIZE + 12
CONTEXT_HEAD = 4  # p_cont_id, n_transfer_syn, reserved

# DCOM's activator (IRemoteSCMActivator, also named ISystemActivator).
ACTIVATOR_SYNTAX = uuidtup_to_bin(("000001A0-0000-0000-C000-000000000046", "0.0"))
EPMAPPER_SYNTAX = uuidtup_to_bin(("E1AF8308-5D1F-11C9-91A4-08002B14A0FA", "3.0"))


def _frag_length(head):
    """frag_length of the PDU header `head`, in its data representation."""
    return struct.unpack_from("<H" if head[4] & 0x10 else ">H", head, 8)[0]


def rewrite_bind(pdu, syntaxes):
    """Replaces, in place, the abstract syntaxes of the bind PDU `pdu` (a
    bytearray) that are keys of `syntaxes` by their values; returns how many
    it replaced."""
    count = 0
    end = len(pdu)
    if end < CONTEXTS_OFFSET:
        return 0
    offset = CONTEXTS_OFFSET
    for _ in range(pdu[CONTEXTS_OFFSET - 4]):
        syntax_at = offset + CONTEXT_HEAD
        next_context = syntax_at + SYNTAX_SIZE * (1 + pdu[offset + 2])
        if next_context > end:
            break
        new = syntaxes.get(bytes(pdu[syntax_at:syntax_at + SYNTAX_SIZE]))
        if new is not None:
            pdu[syntax_at:syntax_at + SYNTAX_SIZE] = new
            count += 1
        offset = next_context
    return count


class _BindRewriter:
    """Cuts a client's byte stream into PDUs and rewrites its binds; gives
    up framing (and passes the rest on as it is) at bytes that are no
    DCE/RPC 5 PDU."""

    def __init__(self, syntaxes):
        self.syntaxes = syntaxes
        self.pending = bytearray()
        self.framing = True

    def feed(self, data):
        """The bytes that may go on after `data` came in."""
        if not self.framing:
            return data
        self.pending += data
        out = bytearray()
        while len(self.pending) >= HEADER_SIZE:
            frag_length = _frag_length(self.pending)
            if self.pending[0] != 5 or frag_length < HEADER_SIZE:
                self.framing = False
                break
            if len(self.pending) < frag_length:
                break
            pdu = self.pending[:frag_length]
            del self.pending[:frag_length]
            if pdu[2] == PTYPE_BIND:
                rewrite_bind(pdu, self.syntaxes)
            out += pdu
        if not self.framing:
            out += self.pending
            self.pending.clear()
        return bytes(out)

    def rest(self):
        """What is left over at the end (a PDU cut short)."""
        out, self.pending = bytes(self.pending), bytearray()
        return out


class TcpRelay:
    def __init__(self, listen, target, rewrite=None):
        """Relays `listen` to `target`; `rewrite` maps abstract syntaxes in
        the client's binds (see the module's description)."""
        for old, new in (rewrite or {}).items():
            if len(old) != SYNTAX_SIZE or len(new) != SYNTAX_SIZE:
                raise ValueError("abstract syntaxes are %d bytes" % SYNTAX_SIZE)
        self.target = target
        self.rewrite = dict(rewrite or {})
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
                rewriter = _BindRewriter(self.rewrite) if self.rewrite else None
                for args in ((client, server, record, rewriter), (server, client, None, None)):
                    t = threading.Thread(target=self._pump, args=args, daemon=True)
                    self._pumps.append(t)
                    t.start()

    @staticmethod
    def _pump(src, dst, record, rewriter):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                if record is not None:
                    record += data
                if rewriter is not None:
                    data = rewriter.feed(data)
                dst.sendall(data)
            if rewriter is not None:
                dst.sendall(rewriter.rest())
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
