"""Peers for the dynamic-authorization client: a real FreeRADIUS acting as a router's CoA port,
and a small scripted UDP peer for the answers a real server never gives (forged signatures,
malformed attributes, a bad answer followed by a good one)."""
import hashlib
import hmac
import socket
import struct
import threading

import pytest

from tests.peers.freeradius import free_udp_port, start_coa_router

SECRET = b"s3cret-test"


@pytest.fixture(scope="session")
def coa_router(tmp_path_factory):
    """FreeRADIUS on 127.0.0.1 with the CoA policy of tests.peers.freeradius; `.port`."""
    server = start_coa_router(tmp_path_factory.mktemp("freeradius"), SECRET.decode())
    yield server
    server.stop()


@pytest.fixture
def closed_port():
    return free_udp_port()


def reply_to(request, code, attrs=b"", secret=SECRET, message_authenticator=False, identifier=None,
             length=None, ma_authenticator=None):
    """An answer to `request` signed as RFC 5176 and RFC 3579 say, written independently of the
    module under test. `ma_authenticator` replaces the request's authenticator in the
    Message-Authenticator's input (to forge a wrong one); `length` overrides the Length field."""
    if message_authenticator:
        attrs += b"\x50\x12" + bytes(16)
    ident = request[1] if identifier is None else identifier
    n = 20 + len(attrs) if length is None else length
    header = struct.pack("!BBH", code, ident, n)
    if message_authenticator:
        mac = hmac.new(secret, header + (ma_authenticator or request[4:20]) + attrs, hashlib.md5).digest()
        attrs = attrs[:-16] + mac
    auth = hashlib.md5(header + request[4:20] + attrs + secret).digest()
    return header + auth + attrs


def error_cause(n):
    return struct.pack("!BBI", 101, 6, n)


class FakeRouter:
    """Answers the i-th datagram it receives with script[i](request): bytes to send back, or
    None for silence. Records every datagram received."""

    def __init__(self, script):
        self.script = list(script)
        self.received = []
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.1)
        self.port = self.sock.getsockname()[1]
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while not self._stop.is_set():
            try:
                data, peer = self.sock.recvfrom(65535)
            except socket.timeout:
                continue
            except OSError:
                return
            i = len(self.received)
            self.received.append(data)
            answer = self.script[i](data) if i < len(self.script) else None
            if answer is not None:
                self.sock.sendto(answer, peer)

    def close(self):
        self._stop.set()
        self._thread.join()
        self.sock.close()


@pytest.fixture
def fake_router():
    routers = []

    def make(*script):
        r = FakeRouter(script)
        routers.append(r)
        return r

    yield make
    for r in routers:
        r.close()
