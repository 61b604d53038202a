"""Debian's pebble, a small ACME server (the protocol of Let's Encrypt), on 127.0.0.1, for
certbot to obtain and renew certificates from.

Challenges are not fetched (PEBBLE_VA_ALWAYS_VALID): validating one would need the name to
resolve, and no name is ever resolved by a test. Each start makes a new root and intermediate
authority. `acme.env` is what certbot needs to reach it: REQUESTS_CA_BUNDLE trusts the server's
own TLS certificate.
"""
import json
import shutil
import socket
import ssl
import subprocess
import time
import urllib.request

import pytest

from tests.peers import missing


def free_tcp_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Acme:
    def __init__(self, directory):
        self.dir = directory
        self.port = free_tcp_port()
        self.url = "https://127.0.0.1:%d/dir" % self.port
        self.cert = directory / "tls-cert.pem"
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                        "-keyout", str(directory / "tls-key.pem"), "-out", str(self.cert)],
                       check=True, capture_output=True)
        config = {"pebble": {
            "listenAddress": "127.0.0.1:%d" % self.port,
            "managementListenAddress": "127.0.0.1:%d" % free_tcp_port(),
            "certificate": str(self.cert), "privateKey": str(directory / "tls-key.pem"),
            "httpPort": free_tcp_port(), "tlsPort": free_tcp_port(),
            "ocspResponderURL": "", "externalAccountBindingRequired": False,
        }}
        (directory / "pebble.json").write_text(json.dumps(config))
        self.env = {"REQUESTS_CA_BUNDLE": str(self.cert), "QUORVANE_ACME_SERVER": self.url}
        self.proc = None

    def start(self):
        env = {"PATH": "/usr/bin:/bin", "PEBBLE_VA_ALWAYS_VALID": "1", "PEBBLE_VA_NOSLEEP": "1",
               "PEBBLE_WFE_NONCEREJECT": "0", "PEBBLE_AUTHZREUSE": "0"}
        self.log = open(self.dir / "pebble.log", "w")
        self.proc = subprocess.Popen([shutil.which("pebble"), "-config", str(self.dir / "pebble.json")],
                                     env=env, stdout=self.log, stderr=subprocess.STDOUT)
        context = ssl.create_default_context(cafile=str(self.cert))
        deadline = time.monotonic() + 20
        while True:
            try:
                with urllib.request.urlopen(self.url, context=context, timeout=2):
                    return self
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("pebble did not start:\n" + (self.dir / "pebble.log").read_text())
                time.sleep(0.1)

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)
        self.log.close()


@pytest.fixture
def acme(tmp_path):
    if not (shutil.which("pebble") and shutil.which("certbot")):
        missing("needs pebble and certbot (packages pebble, certbot)")
    directory = tmp_path / "acme"
    directory.mkdir()
    server = Acme(directory).start()
    yield server
    server.stop()
