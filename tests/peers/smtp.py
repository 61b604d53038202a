"""A real SMTP server on 127.0.0.1 (Debian's python3-aiosmtpd), for tests that send mail.

`SmtpSink` accepts every message and keeps them as `email.message.Message` objects;
`refusing=True` makes it answer every RCPT TO with 550, as a server that will not relay does;
`refuse_after=N` accepts N messages and refuses the rest that way.
`down_port()` gives a port on 127.0.0.1 that nothing listens on.
"""
import email
import email.policy
import socket
import threading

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
        msg = email.message_from_bytes(envelope.original_content or envelope.content, policy=email.policy.default)
        with self.sink.lock:
            self.sink.messages.append((list(envelope.rcpt_tos), msg))
        return "250 Message accepted for delivery"


class SmtpSink:
    def __init__(self, refusing=False, refuse_after=None):
        self.refusing = refusing
        self.refuse_after = refuse_after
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
