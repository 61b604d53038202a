"""A real SMTP server on 127.0.0.1 (Debian's python3-aiosmtpd), for tests that send mail.

`SmtpSink` accepts every message and keeps them as `email.message.Message` objects;
`refusing=True` makes it answer every RCPT TO with 550, as a server that will not relay does;
`refuse_after=N` accepts N messages and refuses the rest that way; `delay=S` takes S seconds over
each message before it accepts it (a slow server); `accepted(n)`, when given, is called in the
server's thread with the number of messages accepted so far, once each message is stored and
before the client hears that it was (what a test uses to act at that moment).
`wait_for(n, timeout)` waits until n messages were accepted.
`down_port()` gives a port on 127.0.0.1 that nothing listens on.
"""
import asyncio
import email
import email.policy
import socket
import threading
import time

from tests.peers import missing

try:
    from aiosmtpd.controller import Controller
except ImportError:  # the tests that need the server say so when they start it
    Controller = None


def free_tcp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def down_port():
    """A TCP port on 127.0.0.1 with no listener: connecting is refused at once."""
    return free_tcp_port()


class _Handler:
    def __init__(self, sink):
        self.sink = sink

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if self.sink.refusing or (
            self.sink.refuse_after is not None and len(self.sink.messages) >= self.sink.refuse_after
        ):
            return "550 5.7.1 Relaying denied"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        if self.sink.delay:
            await asyncio.sleep(self.sink.delay)
        msg = email.message_from_bytes(envelope.original_content or envelope.content, policy=email.policy.default)
        with self.sink.lock:
            self.sink.messages.append((list(envelope.rcpt_tos), msg))
            count = len(self.sink.messages)
        if self.sink.accepted is not None:
            self.sink.accepted(count)
        return "250 Message accepted for delivery"


class SmtpSink:
    def __init__(self, refusing=False, refuse_after=None, delay=0, accepted=None):
        self.refusing = refusing
        self.refuse_after = refuse_after
        self.delay = delay
        self.accepted = accepted
        self.messages = []
        self.lock = threading.Lock()
        if Controller is None:
            missing("needs aiosmtpd (package python3-aiosmtpd)")
        self.port = free_tcp_port()
        self.controller = Controller(_Handler(self), hostname="127.0.0.1", port=self.port)

    def __enter__(self):
        self.controller.start()
        return self

    def __exit__(self, *exc):
        self.controller.stop()

    def stop(self):
        self.controller.stop()

    def wait_for(self, n, timeout=30):
        deadline = time.monotonic() + timeout
        while len(self.messages) < n:
            assert time.monotonic() < deadline, "%d of %d messages" % (len(self.messages), n)
            time.sleep(0.05)

    @property
    def host(self):
        return "127.0.0.1"

    def env(self, security="none", sender="alerts@isp.example"):
        """QUORVANE_MAIL_* variables pointing this server's mail at the sink."""
        return {
            "QUORVANE_MAIL_HOST": self.host,
            "QUORVANE_MAIL_PORT": str(self.port),
            "QUORVANE_MAIL_SECURITY": security,
            "QUORVANE_MAIL_FROM": sender,
        }


# ---------------------------------------------------------------------------------------------
# Mail servers with TLS and AUTH, under a throwaway certificate authority.
#
# `mail_servers` (a fixture) starts three aiosmtpd servers on free ports of 127.0.0.1 in the
# test process: `starttls` (STARTTLS required, AUTH only after it), `tls` (TLS from the first
# byte, with AUTH) and `plain` (no encryption, no AUTH). Their certificate is signed by a test CA
# that the process trusts through SSL_CERT_FILE, so ssl.create_default_context() verifies it
# without test-only code in the mail module; `servers.distrust()` points SSL_CERT_FILE at a
# different CA instead. `closing_port()` accepts and closes at once; `stalled_port()` never
# completes a TCP connection.
import contextlib
import shutil
import ssl
import subprocess
from dataclasses import dataclass, field

import pytest
from aiosmtpd.smtp import AuthResult

MAIL_USERNAME = "mailer"
MAIL_PASSWORD = " pa55 word "  # blanks at both ends: a password is used unchanged


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class TestCA:
    """A CA certificate (`ca_file`) and a server certificate for localhost and 127.0.0.1 that it
    signed (`cert_file`, `key_file`), made with the openssl program in `directory`."""

    __test__ = False  # not a test class, whatever its name

    def __init__(self, directory, name="Quorvane test CA"):
        directory.mkdir(parents=True, exist_ok=True)
        self.ca_file = directory / "ca.pem"
        self.cert_file = directory / "server.pem"
        self.key_file = directory / "server-key.pem"
        _openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=" + name,
                 "-keyout", "ca-key.pem", "-out", "ca.pem", cwd=directory)
        _openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost",
                 "-keyout", "server-key.pem", "-out", "server.csr", cwd=directory)
        (directory / "san.ext").write_text("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
        _openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca-key.pem",
                 "-CAcreateserial", "-days", "2", "-extfile", "san.ext", "-out", "server.pem", cwd=directory)

    def server_context(self):
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(str(self.cert_file), str(self.key_file))
        return context


@dataclass
class Delivery:
    """One accepted message: the server it came through, the envelope, the parsed message and
    the login the client authenticated with (None when it did not)."""

    server: str
    mail_from: str
    rcpt_tos: list
    message: object
    login: object


class _TlsHandler:
    def __init__(self, servers, name):
        self.servers = servers
        self.name = name

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        if address in self.servers.refused_senders:
            return "553 5.7.1 Sender address not allowed"
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address in self.servers.refused_recipients:
            return "550 5.1.1 Mailbox unavailable"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        msg = email.message_from_bytes(envelope.original_content or envelope.content, policy=email.policy.default)
        login = session.auth_data.login.decode() if session.authenticated and session.auth_data else None
        with self.servers.lock:
            self.servers.deliveries.append(Delivery(self.name, envelope.mail_from, list(envelope.rcpt_tos), msg, login))
        return "250 Message accepted for delivery"


def _authenticator(server, session, envelope, mechanism, auth_data):
    ok = (mechanism in ("LOGIN", "PLAIN") and auth_data.login == MAIL_USERNAME.encode()
          and auth_data.password == MAIL_PASSWORD.encode())
    return AuthResult(success=ok, handled=False, auth_data=auth_data if ok else None)


@dataclass
class MailServers:
    ca: TestCA
    other_ca: TestCA
    monkeypatch: object
    refused_senders: set = field(default_factory=set)
    refused_recipients: set = field(default_factory=set)
    deliveries: list = field(default_factory=list)
    lock: object = field(default_factory=threading.Lock)
    ports: dict = field(default_factory=dict)
    host = "127.0.0.1"
    username = MAIL_USERNAME
    password = MAIL_PASSWORD

    def start(self):
        context = self.ca.server_context()
        kinds = {
            "starttls": dict(tls_context=context, require_starttls=True, auth_require_tls=True,
                             authenticator=_authenticator),
            # aiosmtpd 1.4 does not count TLS from the first byte as TLS for AUTH.
            "tls": dict(ssl_context=context, auth_require_tls=False, authenticator=_authenticator),
            "plain": dict(),
        }
        self._controllers = []
        for name, options in kinds.items():
            port = free_tcp_port()
            controller = Controller(_TlsHandler(self, name), hostname=self.host, port=port, **options)
            controller.start()
            self._controllers.append(controller)
            self.ports[name] = port
        self.monkeypatch.setenv("SSL_CERT_FILE", str(self.ca.ca_file))
        return self

    def stop(self):
        for controller in self._controllers:
            controller.stop()

    def distrust(self):
        """From now on this process trusts another CA only, not the one of these servers."""
        self.monkeypatch.setenv("SSL_CERT_FILE", str(self.other_ca.ca_file))

    def own(self, security, **changes):
        """The fields of a MailSettings row that sends through the server of `security` with
        the right login (no login on the plain server); `changes` replace single fields. The
        password is the caller's to store, enciphered."""
        name = {"starttls": "starttls", "tls": "tls", "none": "plain"}[security]
        values = dict(use_own_server=True, smtp_host=self.host, smtp_port=self.ports[name], smtp_security=security,
                      smtp_username=self.username if name != "plain" else "", from_address="noc@northwind.example")
        values.update(changes)
        return values


_CAS = []  # made once per test run: (trusted CA, another CA)


def _test_cas(tmp_path_factory):
    if not _CAS:
        if not shutil.which("openssl"):
            from tests.peers import missing

            missing("needs the openssl program (package openssl)")
        root = tmp_path_factory.mktemp("mail-ca")
        _CAS.extend([TestCA(root / "trusted"), TestCA(root / "other", name="Another test CA")])
    return _CAS


@pytest.fixture
def mail_servers(tmp_path_factory, monkeypatch):
    """The three servers of MailServers, trusted through SSL_CERT_FILE, stopped after the test."""
    servers = MailServers(*_test_cas(tmp_path_factory), monkeypatch).start()
    yield servers
    servers.stop()


@contextlib.contextmanager
def closing_port():
    """A port on 127.0.0.1 whose listener accepts each connection and closes it at once."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    listener.settimeout(0.1)
    stop = threading.Event()

    def serve():
        while not stop.is_set():
            try:
                conn, _ = listener.accept()
            except OSError:
                continue
            conn.close()

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    try:
        yield listener.getsockname()[1]
    finally:
        stop.set()
        thread.join()
        listener.close()


@contextlib.contextmanager
def stalled_port():
    """A port on 127.0.0.1 where a TCP connection is never completed: the listener's backlog
    is full and it never accepts, so the kernel drops further connection attempts."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    port = listener.getsockname()[1]
    fillers = []
    try:
        for _ in range(4):  # enough to fill the queue whatever the kernel adds to a backlog of 0
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", port))
            fillers.append(s)
        yield port
    finally:
        for s in fillers:
            s.close()
        listener.close()
