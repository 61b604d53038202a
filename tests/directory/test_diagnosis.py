"""The connection diagnosis: its steps classified in order with replaceable steps, and each
sentence provoked by a real endpoint on loopback (openssl s_server with bad certificates, a closed
port, a full backlog, a silent listener, slapd's plain port). No name leaves the machine: a name
that does not resolve is the resolver's error, injected."""
import socket
import ssl

import pytest

from apps.accounts import dorvanth
from tests.directory.conftest import settings
from tests.peers.certs import TestCA, TlsServer
from tests.peers.slapd import free_tcp_port, slapd  # noqa: F401 (fixture)

H = "ldap.example.test"


class Sock:
    closed = False

    def close(self):
        self.closed = True


def raising(error):
    def step(*args, **kwargs):
        raise error

    return step


def run(security="ldaps", resolve=None, connect=None, handshake=None, **changes):
    calls = []
    sock = Sock()

    def default_connect(address, timeout):
        calls.append(("connect", address, timeout))
        return sock

    def default_handshake(s, host, cafile, verify):
        calls.append(("handshake", s is sock, host, cafile, verify))

    result = dorvanth.diagnose_connection(
        settings(security=security, **changes), "/tmp/w/ca.pem",
        resolve=resolve or (lambda host, port, **kw: calls.append(("resolve", host, port, kw["type"]))),
        connect=connect or default_connect, handshake=handshake or default_handshake)
    return result, calls, sock


def test_steps_in_order_and_what_they_are_given():
    result, calls, sock = run(port="636")
    assert result is None
    assert calls == [("resolve", H, 636, socket.SOCK_STREAM), ("connect", (H, 636), 5),
                     ("handshake", True, H, "/tmp/w/ca.pem", True)]
    assert sock.closed
    for security in ("starttls", "none"):
        result, calls, sock = run(security=security, verify_certificate=False)
        assert result is None and [c[0] for c in calls] == ["resolve", "connect"] and sock.closed


def unreached(host, port):
    return ("Could not reach a directory at %s on port %d: the connection was refused or not answered in time. Check "
            "the server name, the port (usually 636 for LDAPS, or 389 for StartTLS or no encryption) and any "
            "firewall." % (host, port))


@pytest.mark.parametrize("step, error, sentence", [
    ("resolve", socket.gaierror(-2, "Name or service not known"),
     "The server name 'ldap.example.test' could not be found. Check the spelling, and that this server can look it "
     "up (its DNS settings, or an entry in /etc/hosts)."),
    # a closed port and a silent one read alike
    ("connect", ConnectionRefusedError(111, "Connection refused"), unreached("ldap.example.test", 636)),
    ("connect", socket.timeout("timed out"), unreached("ldap.example.test", 636)),
    ("connect", OSError(101, "Network is unreachable"),
     "Could not connect to ldap.example.test on port 636: Network is unreachable."),
    ("connect", OSError("no route at all"), "Could not connect to ldap.example.test on port 636: no route at all."),
    ("handshake", ssl.SSLCertVerificationError(1, "x"), None),  # filled in below
    ("handshake", TimeoutError("_ssl.c:990: The handshake operation timed out"),
     "ldap.example.test accepted the connection on port 636 but did not complete an encrypted handshake within 5 "
     "seconds. Check this is the LDAPS port (usually 636)."),
    ("handshake", ssl.SSLError(1, "wrong version number"),
     "ldap.example.test answered on port 636, but not with an encrypted LDAPS connection. LDAPS normally uses port "
     "636; port 389 is for StartTLS or no encryption."),
    ("handshake", ConnectionResetError(104, "reset"),
     "ldap.example.test answered on port 636, but not with an encrypted LDAPS connection. LDAPS normally uses port "
     "636; port 389 is for StartTLS or no encryption."),
])
def test_each_failing_step_names_itself(step, error, sentence):
    if sentence is None:
        error.verify_code, error.verify_message = 10, "certificate has expired"
        sentence = dorvanth.MSG_CERT_EXPIRED
    result, calls, sock = run(**{step: raising(error)})
    assert result == sentence
    assert sock.closed or step != "handshake"
    if step == "resolve":
        assert calls == []


@pytest.mark.parametrize("code, message, sentence", [
    (62, "Hostname mismatch, certificate is not valid for 'ldap.example.test'.", dorvanth.msg_name_mismatch(H)),
    (19, "self-signed certificate in certificate chain", dorvanth.MSG_WRONG_CA),
    (23, "certificate revoked", "The directory's certificate could not be checked: certificate revoked"),
    (23, "", "The directory's certificate could not be checked: [SSL] x"),
])
def test_certificate_verdicts(code, message, sentence):
    error = ssl.SSLCertVerificationError(1, "[SSL] x")
    error.verify_code, error.verify_message = code, message
    assert run(handshake=raising(error))[0] == sentence


def test_other_errors_pass_after_the_socket_is_closed():
    with pytest.raises(KeyError):
        run(handshake=raising(KeyError("bug")))
    sock = Sock()
    with pytest.raises(KeyError):
        dorvanth.diagnose_connection(settings(), "ca.pem", resolve=lambda *a, **k: None,
                                     connect=lambda a, t: sock, handshake=raising(KeyError("bug")))
    assert sock.closed


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    d = tmp_path_factory.mktemp("diagnosis-certs")
    ca, other = TestCA(d / "ca"), TestCA(d / "other", "Other CA")
    return dict(
        ca=ca.pem,
        expired=ca.issue("expired", ["localhost"], not_before="2020-01-01", not_after="2020-01-02"),
        future=ca.issue("future", ["localhost"], not_before="2098-01-01", not_after="2099-01-01"),
        other=other.issue("other", ["localhost"]),
        wrong_name=ca.issue("wrong-name", ["ldap.example.test"]),
        good=ca.issue("good", ["localhost"]),
    )


def real(port, security="ldaps", cafile=None, verify=True, timeout=1):
    s = settings(server_host="localhost", port=port, security=security, verify_certificate=verify)
    return dorvanth.diagnose_connection(s, str(cafile), timeout=timeout)


@pytest.mark.parametrize("cert, sentence", [
    ("expired", dorvanth.MSG_CERT_EXPIRED),
    ("future", dorvanth.MSG_CERT_NOT_YET),
    ("other", dorvanth.MSG_WRONG_CA),
    ("wrong_name", dorvanth.msg_name_mismatch("localhost")),
    ("good", None),
])
def test_real_certificates(certs, cert, sentence):
    with TlsServer(*certs[cert]) as srv:
        assert real(srv.port, cafile=certs["ca"]) == sentence
        assert real(srv.port, cafile="/nonexistent", verify=False) is None  # checking off accepts anything


def test_real_ports(slapd):
    closed = free_tcp_port()
    assert real(closed) == unreached("localhost", closed)
    assert real(slapd.ldap_port, cafile=slapd.ca.pem) == (
        "localhost answered on port %d, but not with an encrypted LDAPS connection. LDAPS normally uses port 636; "
        "port 389 is for StartTLS or no encryption." % slapd.ldap_port)
    assert real(slapd.ldaps_port, cafile=slapd.ca.pem) is None
    assert real(slapd.ldap_port, security="starttls") is None

    with socket.socket() as silent:  # accepts (the kernel does) and never speaks
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)
        port = silent.getsockname()[1]
        assert real(port, cafile=slapd.ca.pem) == (
            "localhost accepted the connection on port %d but did not complete an encrypted handshake within 1 "
            "seconds. Check this is the LDAPS port (usually 636)." % port)

    with socket.socket() as full, socket.socket() as queued:  # a backlog that takes no more connections
        full.bind(("127.0.0.1", 0))
        full.listen(0)
        port = full.getsockname()[1]
        queued.connect(("127.0.0.1", port))
        assert real(port) == unreached("localhost", port)


def test_a_name_that_does_not_resolve(monkeypatch):
    def no_such_name(host, port, *args, **kwargs):
        raise socket.gaierror(socket.EAI_NONAME, "Name or service not known")

    monkeypatch.setattr(socket, "getaddrinfo", no_such_name)
    s = settings(server_host="nosuchhost.invalid")
    assert dorvanth.diagnose_connection(s, "ca.pem").startswith("The server name 'nosuchhost.invalid' could not be found.")
