"""Debian's FreeRADIUS 3.2 with the host's site (apps/radius/freeradius_site.py) in a scratch copy
of Debian's configuration, its `sql` module on the PostgreSQL test database, for the directory
modules and policies that the system renders.

    from tests.peers.radius_ldap import radius_ldap  # noqa: F401 (fixture)
    from tests.peers.slapd import slapd  # noqa: F401 (fixture)

    @pytest.mark.postgres
    @pytest.mark.django_db(transaction=True)
    def test_login(radius_ldap, slapd, tenants):
        ...                                            # Organization, LdapAuthConfig, Nas, Subscriber
        radius_ldap.install(dorvanth_texts)            # {relative path: text}, as the system installs them
        assert radius_ldap.check().returncode == 0     # freeradius -XC -d <raddb>
        with radius_ldap.running():                    # freeradius -X in the foreground
            reply = radius_ldap.radtest("alice", pw, secret)   # through the router 127.0.0.1
        assert reply.code == "Access-Accept"
        radius_ldap.reasons("bob")                     # radpostauth.reason of bob's attempts
        radius_ldap.last_reason()                      # that of the latest attempt
        radius_ldap.auth("bob", pw, secret, source="127.0.0.3")  # radclient, from another router

`host_site(debug=False, reject_delay=0)` gives the same server with its thread pool and no delay
of its refusals, for many requests at once (tests.peers.radius_load).

Each test gets a fresh configuration directory (`radius_ldap.raddb`): one server on 127.0.0.1 at
free ports, no proxy socket, the stock sites and eap removed; routers are the committed `Nas` rows
(FreeRADIUS reads them when it starts, so add them before `running()`). The directory is not under
pytest's private temporary directory: FreeRADIUS reads some files (a module's CA file) only after it
has given up root for the freerad user. On SQLite the fixture skips the test.
"""
import contextlib
import os
import re
import shutil
import subprocess
import tempfile
from dataclasses import dataclass, field
from pathlib import Path

import pytest

from tests.peers import missing, needs_postgres
from tests.peers.freeradius import FREERADIUS, FreeRadius, free_udp_port
from tests.peers.radius_sql import RADCLIENT, _quote

RADTEST = shutil.which("radtest", path="/usr/bin:/usr/sbin") or "/usr/bin/radtest"
RLM_LDAP = "/usr/lib/freeradius/rlm_ldap.so"


@dataclass
class Reply:
    code: object  # "Access-Accept", "Access-Reject", or None (no answer)
    attributes: list = field(default_factory=list)
    output: str = ""

    def get(self, name):
        return next((v for n, v in self.attributes if n == name), None)


def parse_reply(out):
    m = re.search(r"^Received (\S+) Id", out, re.M)
    if not m:
        return Reply(None, [], out)
    attrs = re.findall(r"^\s+([A-Za-z0-9-]+) = (.*)$", out[m.end():], re.M)
    return Reply(m.group(1), [(n, v.strip().strip('"')) for n, v in attrs], out)


def group_readable(path, group="freerad"):
    """Mode 0640, owner root, the FreeRADIUS group: how installed files must look."""
    os.chmod(path, 0o640)
    if os.geteuid() == 0:
        shutil.chown(path, "root", group)


class RadiusLdap:
    """`debug=False` runs the daemon with its thread pool (see FreeRadius); `reject_delay`
    replaces Debian's one-second delay of every Access-Reject (0 for a test of many requests)."""

    def __init__(self, raddb, db, debug=True, reject_delay=None):
        from apps.radius import freeradius_site

        self.raddb = Path(raddb)
        self.auth_port = free_udp_port()
        self.acct_port = free_udp_port()
        freeradius_site.copy_debian_config(self.raddb)
        self.run_dir = self.raddb / "run"
        self.run_dir.mkdir(exist_ok=True)
        freeradius_site.configure(self.raddb, db, ipaddr="127.0.0.1", auth_port=self.auth_port,
                                  acct_port=self.acct_port, run_dir=self.run_dir, log_dir=self.run_dir)
        if os.geteuid() == 0:
            shutil.chown(self.run_dir, "freerad", "freerad")
        if reject_delay is not None:
            conf = self.raddb / "radiusd.conf"
            conf.write_text(re.sub(r"^(\s*)reject_delay\s*=.*$", r"\g<1>reject_delay = %d" % int(reject_delay),
                                   conf.read_text(), count=1, flags=re.M))
        self.server = FreeRadius(self.raddb, debug=debug)

    def install(self, texts):
        """Writes {relative path: text} into the configuration, as the installation leaves them."""
        for rel, text in texts.items():
            p = self.raddb / rel
            p.parent.mkdir(parents=True, exist_ok=True)
            p.write_text(text)
            group_readable(p)

    def check(self):
        """`freeradius -XC -d <raddb>`: the CompletedProcess (text output)."""
        return subprocess.run([FREERADIUS, "-XC", "-d", str(self.raddb)], capture_output=True, text=True)

    @contextlib.contextmanager
    def running(self):
        self.server.start()
        try:
            yield self
        finally:
            self.server.stop()

    def log(self):
        return self.server.log()

    def radtest(self, username, password, secret, chap=False, timeout=3):
        """One Access-Request from 127.0.0.1 (the router whose Nas row has that address)."""
        args = [RADTEST, "-x"] + (["-t", "chap"] if chap else []) + [
            username, password, "127.0.0.1:%d" % self.auth_port, "0", secret]
        r = subprocess.run(args, capture_output=True, text=True, timeout=timeout + 20)
        return parse_reply(r.stdout + r.stderr)

    def auth(self, username, password, secret, source="127.0.0.1", timeout=3):
        """One PAP Access-Request sent from `source` (another loopback address is another router)."""
        body = "User-Name = %s\nUser-Password = %s\nPacket-Src-IP-Address = %s\n" % (
            _quote(username), _quote(password), source)
        r = subprocess.run([RADCLIENT, "-x", "-r", "1", "-t", str(timeout), "127.0.0.1:%d" % self.auth_port, "auth",
                            secret], input=body, capture_output=True, text=True, timeout=timeout + 20)
        return parse_reply(r.stdout + r.stderr)

    @staticmethod
    def reasons(username):
        """The reasons of `username`'s login records, oldest first. FreeRADIUS's SQL escaping
        writes a character outside its safe_characters as "=XX" ("*" is "=2A")."""
        from apps.radius.models import RadPostAuth

        return list(RadPostAuth.objects.filter(username=username).order_by("id").values_list("reason", flat=True))

    @staticmethod
    def last_reason():
        """The reason of the latest login record."""
        from apps.radius.models import RadPostAuth

        return RadPostAuth.objects.order_by("-id").values_list("reason", flat=True).first()


@contextlib.contextmanager
def host_site(**options):
    """A configured (not yet started) RadiusLdap on the PostgreSQL test database, removed
    afterwards; `options` go to RadiusLdap."""
    from django.db import connection

    needs_postgres("FreeRADIUS's SQL module reads the PostgreSQL test database")
    if not os.path.exists(FREERADIUS):
        missing("needs freeradius (package freeradius)")
    if not os.path.exists(RLM_LDAP):
        missing("needs FreeRADIUS's ldap module (package freeradius-ldap)")
    directory = tempfile.mkdtemp(prefix="radius-ldap-")
    os.chmod(directory, 0o755)
    server = RadiusLdap(Path(directory) / "raddb", dict(connection.settings_dict), **options)
    try:
        yield server
    finally:
        server.server.stop()
        shutil.rmtree(directory, ignore_errors=True)


@pytest.fixture
def radius_ldap(transactional_db):
    """A configured (not yet started) FreeRADIUS for this test; see the module's docstring."""
    with host_site() as server:
        yield server
