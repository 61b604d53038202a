"""A real FreeRADIUS, with its SQL module and its stock PostgreSQL queries, on our tables:
it reads the rows that sync_to_radius writes and writes accounting and login records that
the records read back."""
import subprocess

import pytest
from django.db import connection

from apps.radius.models import RadAcct, RadPostAuth
from apps.subscribers.models import Plan, Subscriber
from tests.peers.freeradius import FreeRadius, free_udp_port, write_config

pytestmark = [pytest.mark.postgres, pytest.mark.django_db(transaction=True)]

SECRET = "s3cret-sql"
QUERIES = "/etc/freeradius/3.0/mods-config/sql/main/postgresql/queries.conf"


def _modules(db):
    return f"""
sql {{
    dialect = "postgresql"
    driver = "rlm_sql_postgresql"
    server = "{db['HOST']}"
    port = {db['PORT']}
    login = "{db['USER']}"
    password = "{db['PASSWORD']}"
    radius_db = "{db['NAME']}"
    acct_table1 = "radacct"
    acct_table2 = "radacct"
    postauth_table = "radpostauth"
    authcheck_table = "radcheck"
    groupcheck_table = "radgroupcheck"
    authreply_table = "radreply"
    groupreply_table = "radgroupreply"
    usergroup_table = "radusergroup"
    client_table = "nas"
    read_clients = no
    delete_stale_sessions = yes
    group_attribute = "SQL-Group"
    pool {{
        start = 1
        min = 1
        max = 4
        spare = 1
        uses = 0
        retry_delay = 30
        lifetime = 0
        idle_timeout = 60
    }}
    $INCLUDE {QUERIES}
}}
pap {{
    normalise = yes
}}
# The string functions (tolower, md5) that the stock queries use.
expr {{
}}
"""


def _sections(auth_port, acct_port):
    return f"""
server default {{
    listen {{
        type = auth
        ipaddr = 127.0.0.1
        port = {auth_port}
    }}
    listen {{
        type = acct
        ipaddr = 127.0.0.1
        port = {acct_port}
    }}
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
            &Acct-Unique-Session-Id := "%{{md5:%{{User-Name}},%{{Acct-Session-Id}},%{{NAS-IP-Address}}}}"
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


@pytest.fixture
def radius_server(tmp_path):
    if connection.vendor != "postgresql":
        pytest.skip("needs PostgreSQL (tools/with-postgres)")
    auth_port, acct_port = free_udp_port(), free_udp_port()
    write_config(tmp_path, _sections(auth_port, acct_port), SECRET, modules=_modules(connection.settings_dict))
    server = FreeRadius(tmp_path)
    server.auth_port, server.acct_port = auth_port, acct_port
    server.start()
    yield server
    server.stop()


def radclient(port, kind, attributes):
    r = subprocess.run(["radclient", "-x", "-r", "1", "-t", "3", "127.0.0.1:%d" % port, kind, SECRET],
                       input=attributes, capture_output=True, text=True, timeout=20)
    return r.stdout + r.stderr


@pytest.fixture
def alice(tenants):
    plan = Plan.objects.create(organization=tenants.org, name="Home", download_mbps=50, upload_mbps=10,
                               session_timeout_minutes=60)
    sub = Subscriber.objects.create(organization=tenants.org, plan=plan, username="alice",
                                    static_ipv4="100.64.0.9", delegated_ipv6_prefix="2001:db8:ab00::/56")
    sub.set_password("pw-alice")
    sub.sync_to_radius()
    return sub


def test_login_reads_our_rows_and_writes_the_attempt(radius_server, alice):
    out = radclient(radius_server.auth_port, "auth", 'User-Name = "alice", User-Password = "pw-alice"')
    assert "Received Access-Accept" in out, out + radius_server.log()[-3000:]
    for line in ('Mikrotik-Rate-Limit = "10M/50M"', "Session-Timeout = 3600",
                 "Framed-IP-Address = 100.64.0.9", "Delegated-IPv6-Prefix = 2001:db8:ab00::/56"):
        assert line in out
    wrong = radclient(radius_server.auth_port, "auth", 'User-Name = "alice", User-Password = "nope"')
    assert "Received Access-Reject" in wrong
    assert sorted(RadPostAuth.objects.filter(username="alice").values_list("reply", flat=True)) == [
        "Access-Accept", "Access-Reject"]


def test_suspended_subscriber_is_refused_with_the_reason(radius_server, alice):
    alice.status = Subscriber.Status.SUSPENDED
    alice.save()
    alice.sync_to_radius()
    out = radclient(radius_server.auth_port, "auth", 'User-Name = "alice", User-Password = "pw-alice"')
    assert "Received Access-Reject" in out
    assert 'Reply-Message = "quorvane: account suspended"' in out


def test_accounting_rows_land_in_radacct(radius_server, alice):
    common = ('User-Name = "alice", Acct-Session-Id = "sess-1", NAS-IP-Address = 127.0.0.1, '
              "Framed-IP-Address = 100.64.0.9")
    assert "Received Accounting-Response" in radclient(radius_server.acct_port, "acct",
                                                       common + ", Acct-Status-Type = Start")
    open_row = RadAcct.objects.get(username="alice")
    assert open_row.acctstoptime is None and open_row.nasipaddress == "127.0.0.1"
    assert open_row.framedipaddress == "100.64.0.9"
    stop = common + (", Acct-Status-Type = Stop, Acct-Session-Time = 120, Acct-Input-Octets = 1000, "
                     "Acct-Output-Octets = 5000, Acct-Terminate-Cause = User-Request")
    assert "Received Accounting-Response" in radclient(radius_server.acct_port, "acct", stop)
    row = RadAcct.objects.get(username="alice")
    assert row.acctstoptime is not None
    assert (row.acctsessiontime, row.acctinputoctets, row.acctoutputoctets, row.acctterminatecause) == (
        120, 1000, 5000, "User-Request")
