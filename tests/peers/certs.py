"""A throw-away certificate authority for TLS peers on loopback (slapd, openssl s_server).

    ca = TestCA(tmp_path / "ca")                     # CA key and ca.pem (EC P-256, openssl)
    cert, key = ca.issue("server", ["localhost", socket.gethostname()])
    old, old_key = ca.issue("expired", ["localhost"], not_before="2020-01-01", not_after="2020-01-02")
    other = TestCA(tmp_path / "other", "Other CA")   # certificates nobody trusts

Keys are EC P-256 (milliseconds to make). Certificates with given validity dates are made with
GnuTLS's certtool (package gnutls-bin), which can back-date and future-date them; the others with
openssl. `ca.pem` is what a client is told to trust.
"""
import shutil
import subprocess
from pathlib import Path

from tests.peers import missing

OPENSSL = shutil.which("openssl", path="/usr/bin:/bin") or "openssl"
CERTTOOL = shutil.which("certtool", path="/usr/bin:/bin")


def _run(args, cwd):
    r = subprocess.run(args, cwd=cwd, capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError("%s failed:\n%s%s" % (args[0], r.stdout, r.stderr))


class TestCA:
    __test__ = False  # not a pytest test class

    def __init__(self, directory, name="Test CA"):
        self.dir = Path(directory)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.key = self.dir / "ca.key"
        self.pem = self.dir / "ca.pem"
        _run([OPENSSL, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
              "-keyout", str(self.key), "-out", str(self.pem), "-days", "2", "-subj", "/CN=" + name,
              "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"],
             self.dir)

    def issue(self, stem, names, not_before=None, not_after=None):
        """A server certificate for the DNS `names`, signed by this CA: (cert path, key path).
        With `not_before`/`not_after` ("YYYY-MM-DD", UTC) the validity is exactly those dates."""
        key = self.dir / (stem + ".key")
        cert = self.dir / (stem + ".pem")
        _run([OPENSSL, "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", str(key)], self.dir)
        if not_before or not_after:
            self._certtool(cert, key, names, not_before or "2020-01-01", not_after or "2099-01-01")
            return cert, key
        csr = self.dir / (stem + ".csr")
        ext = self.dir / (stem + ".ext")
        ext.write_text("subjectAltName=" + ",".join("DNS:" + n for n in names) +
                       "\nextendedKeyUsage=serverAuth\nkeyUsage=digitalSignature\n")
        _run([OPENSSL, "req", "-new", "-key", str(key), "-subj", "/CN=" + names[0], "-out", str(csr)], self.dir)
        _run([OPENSSL, "x509", "-req", "-in", str(csr), "-CA", str(self.pem), "-CAkey", str(self.key),
              "-CAcreateserial", "-days", "2", "-extfile", str(ext), "-out", str(cert)], self.dir)
        return cert, key

    def _certtool(self, cert, key, names, not_before, not_after):
        if not CERTTOOL:
            missing("needs certtool (package gnutls-bin)")
        template = self.dir / (cert.stem + ".tmpl")
        template.write_text(
            'cn = "%s"\n' % names[0]
            + "".join('dns_name = "%s"\n' % n for n in names)
            + 'activation_date = "%s 00:00:00 UTC"\nexpiration_date = "%s 00:00:00 UTC"\n' % (not_before, not_after)
            + "tls_www_server\nsigning_key\nserial = %d\n" % (abs(hash(cert.stem)) % 100000 + 2)
        )
        _run([CERTTOOL, "--generate-certificate", "--load-privkey", str(key), "--load-ca-certificate", str(self.pem),
              "--load-ca-privkey", str(self.key), "--template", str(template), "--outfile", str(cert)], self.dir)


class TlsServer:
    """`openssl s_server` on 127.0.0.1 at a free port serving one certificate (any handshake,
    no application data): `with TlsServer(cert, key) as srv: srv.port`."""

    def __init__(self, cert, key):
        import socket

        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        self.args = [OPENSSL, "s_server", "-accept", "127.0.0.1:%d" % self.port, "-cert", str(cert), "-key", str(key),
                     "-quiet"]
        self.process = None

    def __enter__(self):
        import socket
        import time

        self.process = subprocess.Popen(self.args, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return self
            except OSError:
                if self.process.poll() is not None:
                    break
                time.sleep(0.05)
        self.__exit__()
        raise RuntimeError("openssl s_server did not listen")

    def __exit__(self, *exc):
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait()
