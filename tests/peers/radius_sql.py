"""Debian's FreeRADIUS 3.2 authenticating and accounting from our own tables.

The server's SQL module (rlm_sql_postgresql) is the host's own block on the pytest-django test
database: logins are checked against radcheck/radreply (through the host's check query, which
refuses another Organization's login through an Organization's router), accounting goes into
radacct, every answer into radpostauth (with the host's post-auth query: no typed password, and
the reason of a refusal). Clients are not read from the nas table: the one client is 127.0.0.1
with the secret `SECRET`.

Use it from a test that commits its rows, so that FreeRADIUS sees them:

    from tests.peers.radius_sql import radius_sql, radius_sql_server  # noqa: F401 (fixtures)

    @pytest.mark.postgres
    @pytest.mark.django_db(transaction=True)
    def test_login(radius_sql):
        ...
        assert radius_sql.auth("LOBBY-ABCD", "secret").code == "Access-Accept"
        radius_sql.acct("LOBBY-ABCD", "Start", session_id="s1", event_time=start)

On SQLite the fixtures skip the test. One server runs for the whole test session; each test
gets it through `radius_sql`, which also gives the test a transactional database.

A test that checks what reaches a router also takes `router` (a CoA listener the CoA layer is
pointed at) and gives its Organization that router with `add_router(org, "shortname")`.
"""
import datetime as dt
import os
import re
import shutil
import subprocess
from dataclasses import dataclass, field

import pytest

from tests.peers import missing, needs_postgres
from tests.peers.freeradius import FreeRadius, free_udp_port, start_coa_router, write_config

SECRET = "sql-peer-secret"
ROUTER_SECRET = "router-coa-secret"
RADCLIENT = shutil.which("radclient", path="/usr/bin:/usr/sbin") or "/usr/bin/radclient"
RADTEST = shutil.which("radtest", path="/usr/bin:/usr/sbin") or "/usr/bin/radtest"
QUERIES = "/etc/freeradius/3.0/mods-config/sql/main/postgresql/queries.conf"
SQL_DRIVER = "/usr/lib/freeradius/rlm_sql_postgresql.so"


def _quote(value):
    text = str(value)
    if any(c in text for c in "\r\n"):
        raise ValueError("attribute values must be one line")
    return '"%s"' % text.replace("\\", "\\\\").replace('"', '\\"')


def sql_module(db, read_clients=False):
    """The sql { } module block for the database described by a Django settings dict: the host's
    own block (apps/radius/freeradius_site.py), whose queries are Debian's stock ones with the
    host's check query and its post-auth query (the stock one would store every typed password).
    With `read_clients`, the server also takes its clients from the nas table when it starts."""
    from apps.radius.freeradius_site import queries_text, sql_instance

    return "\n" + sql_instance(db, queries_text(QUERIES), read_clients=read_clients, pool_start=1) + """
pap {
    normalise = yes
}

# tolower, md5 and the like, used by the stock queries and the session id policy.
expr {
}
"""


def sections(auth_port, acct_port):
    """Auth and accounting listeners on 127.0.0.1 and the virtual server behind them."""
    return f"""
listen {{
    type = auth
    ipaddr = 127.0.0.1
    port = {auth_port}
    virtual_server = subscribers
}}
listen {{
    type = acct
    ipaddr = 127.0.0.1
    port = {acct_port}
    virtual_server = subscribers
}}

server subscribers {{
    authorize {{
        sql
        pap
    }}
    authenticate {{
        Auth-Type PAP {{
            pap
        }}
    }}
    preacct {{
        update request {{
            &Acct-Unique-Session-Id := "%{{md5:%{{User-Name}},%{{Acct-Session-ID}},%{{%{{NAS-IPv6-Address}}:-%{{NAS-IP-Address}}}},%{{NAS-Identifier}},%{{NAS-Port-ID}},%{{NAS-Port}}}}"
        }}
    }}
    accounting {{
        sql
    }}
    post-auth {{
        sql
        Post-Auth-Type REJECT {{
            sql
        }}
    }}
}}
"""


@dataclass
class Reply:
    code: object  # "Access-Accept", "Access-Reject", "Accounting-Response", or None (no answer)
    attributes: list = field(default_factory=list)  # [(name, value text)] of the answer
    output: str = ""

    def get(self, name):
        return next((v for n, v in self.attributes if n == name), None)


def _epoch(value):
    if isinstance(value, dt.datetime):
        if value.tzinfo is None:
            raise ValueError("event_time must be an aware datetime")
        return int(value.timestamp())
    return int(value)


class RadiusSql:
    """A running server and a radclient-based client for it.

    With `read_clients`, the routers are the rows of the nas table as they are when the server
    starts (the fixed client moves to 127.0.0.2), and `secret` is a router's secret to send with.
    """

    def __init__(self, directory, db, read_clients=False, secret=SECRET):
        self.directory = directory
        self.auth_port = free_udp_port()
        self.acct_port = free_udp_port()
        self.secret = secret
        write_config(directory, sections(self.auth_port, self.acct_port), SECRET,
                     modules=sql_module(db, read_clients), client_address="127.0.0.2" if read_clients else "127.0.0.1")
        self.server = FreeRadius(directory)

    def start(self):
        self.server.check()
        self.server.start()
        return self

    def stop(self):
        self.server.stop()

    def log(self):
        return self.server.log()

    def send(self, port, kind, attributes, timeout=3):
        """Sends one request with radclient; returns the Reply."""
        body = "\n".join("%s = %s" % (name, value) for name, value in attributes) + "\n"
        r = subprocess.run(
            [RADCLIENT, "-x", "-r", "1", "-t", str(timeout), "127.0.0.1:%d" % port, kind, self.secret],
            input=body, capture_output=True, text=True, timeout=timeout + 10,
        )
        out = r.stdout + r.stderr
        m = re.search(r"^Received (\S+) Id", out, re.M)
        if not m:
            return Reply(None, [], out)
        attrs = re.findall(r"^\s+([A-Za-z0-9-]+) = (.*)$", out[m.end():].split("\nSent ")[0], re.M)
        return Reply(m.group(1), [(n, v.strip().strip('"')) for n, v in attrs], out)

    def radtest(self, username, password, timeout=10):
        """A PAP login as `radtest` makes it; returns the Reply, whose output holds radclient's
        report of the answer ("Received Access-Accept Id 7 from ... length 26", one attribute
        per line)."""
        # The NAS address is given, or radtest would resolve this machine's host name.
        r = subprocess.run([RADTEST, username, password, "127.0.0.1:%d" % self.auth_port, "0", self.secret,
                            "", "127.0.0.1"], capture_output=True, text=True, timeout=timeout)
        out = r.stdout + r.stderr
        m = re.search(r"^Received (\S+) Id", out, re.M)
        return Reply(m.group(1) if m else None, [], out)

    def auth(self, username, password, nas_ip="127.0.0.1", **extra):
        """An Access-Request with User-Password (PAP)."""
        attrs = [("User-Name", _quote(username)), ("User-Password", _quote(password)),
                 ("NAS-IP-Address", nas_ip)]
        attrs += [(k.replace("_", "-"), _quote(v)) for k, v in extra.items()]
        return self.send(self.auth_port, "auth", attrs)

    def acct(self, username, status, session_id, event_time=None, input_octets=0, output_octets=0,
             input_gigawords=0, output_gigawords=0, session_time=None, nas_ip="127.0.0.1", **extra):
        """An Accounting-Request (status "Start", "Interim-Update" or "Stop"); raises when the
        server does not answer it."""
        attrs = [("User-Name", _quote(username)), ("Acct-Status-Type", status),
                 ("Acct-Session-Id", _quote(session_id)), ("NAS-IP-Address", nas_ip),
                 ("Acct-Input-Octets", int(input_octets)), ("Acct-Output-Octets", int(output_octets)),
                 ("Acct-Input-Gigawords", int(input_gigawords)), ("Acct-Output-Gigawords", int(output_gigawords))]
        if event_time is not None:
            attrs.append(("Event-Timestamp", _epoch(event_time)))
        if session_time is not None:
            attrs.append(("Acct-Session-Time", int(session_time)))
        attrs += [(k.replace("_", "-"), _quote(v)) for k, v in extra.items()]
        reply = self.send(self.acct_port, "acct", attrs)
        if reply.code != "Accounting-Response":
            raise RuntimeError("accounting request not answered:\n" + reply.output + "\n" + self.log()[-3000:])
        return reply


@pytest.fixture(scope="session")
def radius_sql_server(django_db_setup, tmp_path_factory):
    """The session's FreeRADIUS with its SQL module on the PostgreSQL test database."""
    from django.db import connection

    needs_postgres("FreeRADIUS's SQL module reads the PostgreSQL test database")
    if not (os.path.exists(RADCLIENT) and os.path.exists(SQL_DRIVER)):
        missing("needs radclient and FreeRADIUS's PostgreSQL driver (packages freeradius-utils, "
                "freeradius-postgresql)")
    server = RadiusSql(tmp_path_factory.mktemp("radius-sql"), dict(connection.settings_dict))
    server.start()
    yield server
    server.stop()


@pytest.fixture
def radius_sql(radius_sql_server, transactional_db):
    """The running server, for a test whose rows are committed (transactional database)."""
    return radius_sql_server


@pytest.fixture
def router(tmp_path, settings):
    """A router's CoA port: FreeRADIUS on 127.0.0.1 with ROUTER_SECRET, and settings.COA_PORT
    pointed at it; `.log()` shows the requests it got."""
    server = start_coa_router(tmp_path / "router", ROUTER_SECRET)
    settings.COA_PORT = server.port
    yield server
    server.stop()


def add_router(org, shortname):
    """Gives org the router at 127.0.0.1 (the `router` fixture's listener) as its Nas row."""
    from apps.radius.models import Nas

    return Nas.objects.create(nasname="127.0.0.1", shortname=shortname, type="mikrotik", secret=ROUTER_SECRET,
                              organization=org)
