"""The HTTPS set-up script run into a scratch directory: the status text it writes, read back by
the dashboard's HTTPS card, the nginx site checked by nginx itself, certificates from an
authority of our own, and Let's Encrypt through certbot against an ACME server on loopback."""
import datetime as dt
import os
import shutil
import subprocess

import pytest

from apps.dashboard import summaries
from tests.peers import missing
from tests.peers.acme import acme  # noqa: F401 (fixture)

from .conftest import DEPLOY

NAME = "portal.example.test"
RENEW = summaries.SETUP + " renew --force"


class Setup:
    def __init__(self, base, extra=None):
        self.base = base
        self.status = base / "https-status"
        self.tls = base / "tls"
        self.site = base / "nginx" / "quorvane.conf"
        self.env = dict(os.environ, QUORVANE_HTTPS_STATUS=str(self.status), QUORVANE_TLS_DIR=str(self.tls),
                        QUORVANE_NGINX_SITE=str(self.site), QUORVANE_ACME_WEBROOT=str(base / "acme-webroot"),
                        QUORVANE_CERTBOT_DIR=str(base / "letsencrypt"), **(extra or {}))

    def __call__(self, *args):
        return subprocess.run(["/bin/bash", str(DEPLOY / "https-setup.sh"), *map(str, args)], env=self.env,
                              capture_output=True, text=True, timeout=120)

    def card(self, now=None):
        status = summaries.parse_https_status(self.status.read_text())
        return status, summaries.https_card(status, now or dt.datetime.now(dt.timezone.utc))

    def nginx_accepts_the_site(self):
        nginx = shutil.which("nginx", path="/usr/sbin:/usr/bin")
        if nginx is None:
            missing("needs nginx (package nginx)")
        wrapper = self.base / "nginx-test.conf"
        wrapper.write_text("pid %s/nginx.pid;\nerror_log %s/nginx-error.log;\nevents {}\n"
                           "http { access_log off; include %s; }\n" % (self.base, self.base, self.site))
        done = subprocess.run([nginx, "-t", "-q", "-c", str(wrapper), "-p", str(self.base)], capture_output=True,
                              text=True)
        assert done.returncode == 0, done.stderr
        return True


def openssl(*args, cwd):
    subprocess.run(["openssl", *map(str, args)], cwd=cwd, check=True, capture_output=True)


@pytest.fixture
def authority(tmp_path):
    """A certificate authority of our own ("Example Test CA"), making certificates with it."""
    ca = tmp_path / "ca"
    ca.mkdir()
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30", "-keyout", "ca-key.pem",
            "-out", "ca.pem", "-subj", "/O=Example Test CA/CN=Example Test Root", cwd=ca)

    def issue(key, days=60, name=NAME):
        openssl("req", "-new", "-key", key, "-subj", "/CN=" + name, "-out", "req.pem", cwd=ca)
        (ca / "ext.cnf").write_text("subjectAltName=DNS:%s\n" % name)
        openssl("x509", "-req", "-in", "req.pem", "-CA", "ca.pem", "-CAkey", "ca-key.pem", "-CAcreateserial",
                "-days", days, "-extfile", "ext.cnf", "-out", "cert.pem", cwd=ca)
        return ca / "cert.pem"

    issue.chain = ca / "ca.pem"
    return issue


def test_without_a_certificate_the_card_proposes_a_set_up(tmp_path):
    setup = Setup(tmp_path)
    done = setup("status")
    assert (done.returncode, done.stdout) == (0, "MODE=none\n")
    status, card = setup.card()
    assert (card["title"], card["command"]) == (
        "No secure address (https)", summaries.SETUP + " letsencrypt --name <name> --email <email> --agree-tos")


def test_a_self_signed_certificate_then_one_from_our_authority(tmp_path, authority):
    setup = Setup(tmp_path)
    done = setup("self-signed", "--name", NAME, "--name", "www.example.test")
    assert done.returncode == 0, done.stderr
    status, card = setup.card()
    assert {k: status[k] for k in ("MODE", "NAMES", "SOURCE")} == {
        "MODE": "self-signed", "NAMES": NAME + " www.example.test", "SOURCE": "self-signed"}
    until = dt.datetime.now(dt.timezone.utc) + dt.timedelta(days=365)
    assert abs(summaries._utc(status["NOT_AFTER"]) - until) < dt.timedelta(minutes=5)
    assert card == summaries.card("warn", "Secure address: %s (self-signed)" % NAME,
                                  "For a lab only: every browser warns, so customers should not be sent here. "
                                  "Valid until %s." % summaries.day_text(summaries._utc(status["NOT_AFTER"])))
    assert (setup.tls / "privkey.pem").stat().st_mode & 0o777 == 0o600
    assert setup.nginx_accepts_the_site()
    site = setup.site.read_text()
    assert "server_name %s www.example.test;" % NAME in site
    assert "proxy_set_header X-Forwarded-Proto $scheme;" in site and "proxy_pass http://127.0.0.1:8001;" in site

    # A certificate for the key now installed, issued by our own authority.
    cert = authority(setup.tls / "privkey.pem", days=60)
    done = setup("install", "--cert", cert, "--chain", authority.chain)
    assert done.returncode == 0, done.stderr
    assert done.stdout.endswith("The certificate for %s from Example Test CA is in place.\n" % NAME)
    status, card = setup.card()
    day = summaries.day_text(summaries._utc(status["NOT_AFTER"]))
    assert (status["MODE"], status["SOURCE"], status["ISSUER"]) == ("certificate", "own", "Example Test CA")
    assert card == summaries.card("ok", "Secure address: " + NAME,
                                  "Valid until %s, from Example Test CA. Renew it before then." % day)
    assert setup.tls.joinpath("fullchain.pem").read_text() == cert.read_text() + authority.chain.read_text()
    assert setup.nginx_accepts_the_site()
    # Near its end the card proposes installing the next one.
    _, soon = setup.card(now=summaries._utc(status["NOT_AFTER"]) - dt.timedelta(days=10))
    assert (soon["title"], soon["command"]) == (
        "Certificate expires in 10 days", summaries.SETUP + " install --cert <file> --chain <CA file>")


def test_a_wildcard_certificate_from_our_authority(tmp_path, authority):
    setup = Setup(tmp_path)
    key = tmp_path / "key.pem"
    openssl("genpkey", "-algorithm", "RSA", "-out", key, cwd=tmp_path)
    done = setup("install", "--cert", authority(key, name="*.example.test"), "--chain", authority.chain, "--key", key)
    assert done.returncode == 0, done.stderr
    status, card = setup.card()
    assert (status["NAMES"], card["title"]) == ("*.example.test", "Secure address: *.example.test")
    assert "server_name *.example.test;" in setup.site.read_text() and setup.nginx_accepts_the_site()


@pytest.mark.parametrize("case, message", [
    ("other key", "the certificate does not belong to the private key"),
    ("expired", "the certificate has already expired"),
    ("other authority", "the certificate is not issued by the chain"),
    ("bad name", "not a host name: portal.example.test;"),
])
def test_refused_set_ups_leave_the_installed_certificate(tmp_path, authority, case, message):
    setup = Setup(tmp_path)
    assert setup("self-signed", "--name", NAME).returncode == 0
    before = (setup.tls / "fullchain.pem").read_text(), setup.status.read_text(), setup.site.read_text()
    if case == "bad name":
        done = setup("self-signed", "--name", NAME + "; include /etc/passwd")
    else:
        key = setup.tls / "privkey.pem"
        if case == "other key":
            key = tmp_path / "other-key.pem"
            openssl("genpkey", "-algorithm", "RSA", "-out", key, cwd=tmp_path)
        cert = authority(key, days=-1 if case == "expired" else 30)
        chain = authority.chain
        if case == "other authority":
            chain = tmp_path / "other-ca.pem"
            openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30", "-keyout", "other-ca-key.pem",
                    "-out", chain, "-subj", "/O=Another CA", cwd=tmp_path)
        done = setup("install", "--cert", cert, "--chain", chain)
    assert done.returncode == 1 and message in done.stderr
    assert ((setup.tls / "fullchain.pem").read_text(), setup.status.read_text(), setup.site.read_text()) == before


LABEL = "a" * 63
HOST_NAMES = [
    "portal.example.test", "a", "A1-b.c", "192.0.2.1", "xn--bcher-kva.example", LABEL + ".test",
    ".".join([LABEL] * 3 + ["a" * 61]),  # 253 characters
    "a" * 64 + ".test", ".".join([LABEL] * 3 + ["a" * 62]), "-a.test", "a-.test", "a..b", ".a", "a.", "a_b",
    "a b", "a:b", "::1", "*.example.test", "\u00e9.example", "\uff45xample.test", "", "a\tb",
    NAME + "; include /etc/passwd",
]


@pytest.mark.parametrize("locale", ["C", "C.UTF-8"])
def test_the_script_takes_the_host_names_the_application_takes(tmp_path, locale):
    from apps.accounts import velmira

    setup = Setup(tmp_path, {"LC_ALL": locale})
    verdicts = []
    for name in HOST_NAMES:
        # Names are checked first; a name that passes stops at the missing e-mail address.
        done = setup("letsencrypt", "--name", name)
        assert done.returncode == 1
        verdicts.append("not a host name: %s\n" % name not in done.stderr)
    assert verdicts == [velmira.HOSTNAME.match(name) is not None for name in HOST_NAMES]
    assert verdicts.count(True) == 7


def test_lets_encrypt_obtains_renews_and_reports_a_failed_renewal(tmp_path, acme):  # noqa: F811
    setup = Setup(tmp_path, acme.env)
    done = setup("letsencrypt", "--name", NAME, "--email", "ops@example.test")
    assert done.returncode == 1 and "--agree-tos" in done.stderr
    done = setup("letsencrypt", "--name", NAME, "--email", "ops@example.test", "--agree-tos")
    assert done.returncode == 0, done.stderr
    status, card = setup.card()
    assert (status["MODE"], status["SOURCE"], status["NAMES"], status["RESULT"]) == (
        "certificate", "letsencrypt", NAME, "ok")
    assert card == summaries.card("ok", "Secure address: " + NAME, "Valid until %s; renews automatically with "
                                  "Let's Encrypt." % summaries.day_text(summaries._utc(status["NOT_AFTER"])))
    assert setup.nginx_accepts_the_site()
    first = (setup.tls / "fullchain.pem").read_text()

    done = setup("renew", "--force")
    assert done.returncode == 0, done.stderr
    assert (setup.tls / "fullchain.pem").read_text() != first
    assert setup.card()[0]["RESULT"] == "ok"

    acme.stop()
    done = setup("renew", "--force")
    assert done.returncode == 1
    status, card = setup.card()
    assert (status["RESULT"], card["level"], card["title"], card["command"]) == (
        "failed", "warn", "Certificate renewal failed", RENEW)
    assert status["DETAIL"].startswith("Failed to renew certificate quorvane with error: ")
    assert "Connection refused" in card["detail"] and "journalctl -u quorvane-certrenew" in card["detail"]
    # The certificate in place still works.
    assert (setup.tls / "fullchain.pem").read_text() != first and setup.nginx_accepts_the_site()
