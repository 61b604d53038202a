"""OpenLDAP's slapd, unprivileged, on 127.0.0.1: a plain port (with StartTLS) and an LDAPS port,
its certificate issued by a test CA to "localhost" and to this machine's host name (libldap
replaces "localhost" by the host name before it checks the certificate, so both are needed).

    from tests.peers.slapd import slapd  # noqa: F401 (fixture)

    def test_search(slapd):
        s = OrgLdap(org_id=7, server_host="localhost", port=slapd.ldaps_port, security="ldaps",
                    ca_certificate=slapd.ca_text, verify_certificate=True, bind_dn=slapd.search_dn,
                    bind_password=slapd.search_password, search_base=slapd.people,
                    username_attribute="uid")

One server runs for the whole test session (`slapd` is session-scoped); tests only read from it.
The tree below `dc=example,dc=test` (`slapd.base`):

- `cn=search,ou=svc,...` (`search_dn`, `search_password`): the search account; it can read
  everything except `ou=hidden`.
- `ou=people,...` (`people`): `uid=alice` and `uid=bob` with passwords in `slapd.passwords`;
  `uid=o'brien`; `JOERG_DN` (`cn=Jörg Müller-Lüdenscheidt\\, Jr.`) with `uid=joerg`: a non-ASCII
  DN with an escaped comma, which ldapsearch prints as a folded base64 `dn::` line.
- two entries with `uid=twin` (in `ou=people` and in `ou=staff`).
- `ou=hidden,...`: readable by the root DN only (OpenLDAP reports it as "no such object").

`slapd.uri("ldaps")` / `uri("starttls")` / `uri("none")` give the URIs, `slapd.ca` is the
`TestCA` (tests/peers/certs.py) whose `ca.pem` (`ca_text`) a client trusts. `start_slapd(dir)`
starts a private one for a test that needs to stop it.
"""
import os
import shutil
import socket
import subprocess
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path

import pytest

from tests.peers import missing
from tests.peers.certs import TestCA

SLAPD = shutil.which("slapd", path="/usr/sbin:/usr/bin")
SLAPADD = shutil.which("slapadd", path="/usr/sbin:/usr/bin")
LDAPSEARCH = shutil.which("ldapsearch", path="/usr/bin:/usr/sbin")
SCHEMA = "/etc/ldap/schema"
BASE = "dc=example,dc=test"


def free_tcp_port():
    """A TCP port on 127.0.0.1 that nothing is bound to right now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# A non-ASCII DN holding an escaped comma.
JOERG_DN = "cn=J\u00f6rg M\u00fcller-L\u00fcdenscheidt\\, Jr.,ou=people," + BASE


def _tree(passwords):
    p = passwords
    joerg_dn = _b64(JOERG_DN)
    joerg_cn = _b64("J\u00f6rg M\u00fcller-L\u00fcdenscheidt, Jr.")
    joerg_sn = _b64("M\u00fcller")
    p_obrien = p["o'brien"]
    return f"""dn: {BASE}
objectClass: top
objectClass: dcObject
objectClass: organization
o: Example
dc: example

dn: ou=svc,{BASE}
objectClass: organizationalUnit
ou: svc

dn: cn=search,ou=svc,{BASE}
objectClass: person
objectClass: simpleSecurityObject
cn: search
sn: search
userPassword: {p['search']}

dn: ou=people,{BASE}
objectClass: organizationalUnit
ou: people

dn: ou=staff,{BASE}
objectClass: organizationalUnit
ou: staff

dn: ou=hidden,{BASE}
objectClass: organizationalUnit
ou: hidden

dn: uid=alice,ou=people,{BASE}
objectClass: inetOrgPerson
uid: alice
cn: Alice
sn: Liddell
userPassword: {p['alice']}

dn: uid=bob,ou=people,{BASE}
objectClass: inetOrgPerson
uid: bob
cn: Bob
sn: Builder
userPassword: {p['bob']}

dn: uid=o'brien,ou=people,{BASE}
objectClass: inetOrgPerson
uid: o'brien
cn: Pat O'Brien
sn: O'Brien
userPassword: {p_obrien}

dn:: {joerg_dn}
objectClass: inetOrgPerson
uid: joerg
cn:: {joerg_cn}
sn:: {joerg_sn}
userPassword: {p['joerg']}

dn: uid=twin,ou=people,{BASE}
objectClass: inetOrgPerson
uid: twin
cn: Twin One
sn: Twin

dn: uid=twin,ou=staff,{BASE}
objectClass: inetOrgPerson
uid: twin
cn: Twin Two
sn: Twin
"""


def _b64(text):
    import base64

    return base64.b64encode(text.encode("utf-8")).decode("ascii")


def _conf(d, ca, cert, key, root_password):
    schemas = "".join(f"include {SCHEMA}/{s}.schema\n" for s in ("core", "cosine", "inetorgperson"))
    return f"""{schemas}
modulepath /usr/lib/ldap
moduleload back_mdb
pidfile {d}/slapd.pid
argsfile {d}/slapd.args
TLSCACertificateFile {ca}
TLSCertificateFile {cert}
TLSCertificateKeyFile {key}

database mdb
maxsize 10485760
suffix "{BASE}"
rootdn "cn=admin,{BASE}"
rootpw {root_password}
directory {d}/db

access to dn.subtree="ou=hidden,{BASE}"
    by * none
access to attrs=userPassword
    by self read
    by anonymous auth
    by * none
access to *
    by dn.exact="cn=search,ou=svc,{BASE}" read
    by self read
    by anonymous auth
    by * none
"""


@dataclass
class Slapd:
    dir: Path
    ca: TestCA
    ldap_port: int
    ldaps_port: int
    passwords: dict
    pid: int = 0
    base: str = BASE
    search_dn: str = "cn=search,ou=svc," + BASE
    people: str = "ou=people," + BASE
    hidden: str = "ou=hidden," + BASE
    log: list = field(default_factory=list)

    @property
    def search_password(self):
        return self.passwords["search"]

    @property
    def ca_text(self):
        return self.ca.pem.read_text()

    def uri(self, security="none"):
        if security == "ldaps":
            return "ldaps://localhost:%d" % self.ldaps_port
        return "ldap://localhost:%d" % self.ldap_port

    def port(self, security):
        return self.ldaps_port if security == "ldaps" else self.ldap_port

    def ldaps_settings(self, **changes):
        """An Organization's directory settings for this server over LDAPS, searching the people
        with the search account: LdapAuthConfig(organization=org, **slapd.ldaps_settings())."""
        return dict(dict(server_host="localhost", port=self.ldaps_port, security="ldaps", ca_certificate=self.ca_text,
                         bind_dn=self.search_dn, bind_password=self.search_password, search_base=self.people),
                    **changes)

    def running(self):
        if not self.pid:
            return False
        try:
            os.kill(self.pid, 0)
            return True
        except OSError:
            return False

    def stop(self):
        if not self.pid:
            return
        try:
            os.kill(self.pid, 15)
        except ProcessLookupError:
            pass
        deadline = time.monotonic() + 10
        while self.running() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.pid = 0


def _as_slapd_user(args):
    """slapd and slapadd run as nobody when the tests run as root."""
    if os.geteuid() == 0:
        return ["runuser", "-u", "nobody", "--"] + args
    return args


def start_slapd(directory, ca=None):
    """Makes the CA (unless given), the server certificate, the tree, and starts slapd."""
    for program, package in ((SLAPD, "slapd"), (SLAPADD, "slapd"), (LDAPSEARCH, "ldap-utils")):
        if not program:
            missing("needs %s (package %s)" % (os.path.basename(program or package), package))
    import secrets

    d = Path(directory)
    (d / "db").mkdir(parents=True, exist_ok=True)
    ca = ca or TestCA(d / "ca")
    cert, key = ca.issue("slapd", ["localhost", socket.gethostname()])
    passwords = {name: "pw-" + secrets.token_hex(8) for name in ("search", "alice", "bob", "o'brien", "joerg")}
    root_password = secrets.token_hex(16)
    (d / "slapd.conf").write_text(_conf(d, ca.pem, cert, key, root_password))
    (d / "tree.ldif").write_text(_tree(passwords))
    if os.geteuid() == 0:
        shutil.chown(d, "nobody", "nogroup")
        for p in list(d.rglob("*")):
            shutil.chown(p, "nobody", "nogroup")
        # The CA directory may be shared with other peers; only its key must stay private.
        os.chmod(d, 0o755)
    conf = str(d / "slapd.conf")
    r = subprocess.run(_as_slapd_user([SLAPADD, "-f", conf, "-l", str(d / "tree.ldif")]), capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError("slapadd failed:\n" + r.stdout + r.stderr)
    server = Slapd(d, ca, free_tcp_port(), free_tcp_port(), passwords)
    urls = "ldap://127.0.0.1:%d/ ldaps://127.0.0.1:%d/" % (server.ldap_port, server.ldaps_port)
    r = subprocess.run(_as_slapd_user([SLAPD, "-f", conf, "-h", urls]), capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError("slapd did not start:\n" + r.stdout + r.stderr)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            server.pid = int((d / "slapd.pid").read_text().split()[0])
            with socket.create_connection(("127.0.0.1", server.ldap_port), timeout=1), \
                    socket.create_connection(("127.0.0.1", server.ldaps_port), timeout=1):
                return server
        except (OSError, ValueError, IndexError):
            time.sleep(0.05)
    server.stop()
    raise RuntimeError("slapd did not listen on its ports")


@pytest.fixture(scope="session")
def slapd():
    """The session's slapd (see the module's docstring)."""
    # Not under pytest's own temporary directory: that is private to root, and slapd runs as nobody.
    directory = tempfile.mkdtemp(prefix="slapd-")
    try:
        server = start_slapd(directory)
        yield server
        server.stop()
    finally:
        shutil.rmtree(directory, ignore_errors=True)
