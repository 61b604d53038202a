"""An import as an operator runs it (`manage.py galdevor` in its own process), read by a real
FreeRADIUS on the same PostgreSQL database that takes its clients from the nas table: the
imported subscriber logs in through the imported router and gets the imported reply attributes,
and a move file carrying a back-quoted value never reaches the server."""
import os
import shutil
import subprocess
import sys

import pytest

from apps.accounts.models import Organization
from apps.importer import bundle
from apps.radius.models import RadCheck, RadReply
from tests.peers import missing, needs_postgres
from tests.peers.radius_sql import RadiusSql

pytestmark = [pytest.mark.postgres, pytest.mark.django_db(transaction=True)]

ROOT_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PASSPHRASE = "move-file passphrase"
ROUTER_SECRET = "imported-router-secret"
RADTEST = shutil.which("radtest", path="/usr/bin:/usr/sbin") or "/usr/bin/radtest"


@pytest.fixture
def database():
    from django.db import connection

    needs_postgres("FreeRADIUS's SQL module reads the PostgreSQL test database")
    if not os.path.exists(RADTEST) or not shutil.which("freeradius", path="/usr/sbin:/usr/bin"):
        missing("needs FreeRADIUS (packages freeradius, freeradius-utils, freeradius-postgresql)")
    return dict(connection.settings_dict)


def export(path, user, reply, nasname):
    header = ["username", "attribute", "op", "value"]
    bundle.write(path, PASSPHRASE, {
        "radgroupreply": (["groupname", "attribute", "op", "value"],
                          [["fiber", "Mikrotik-Rate-Limit", "=", "20M/100M"], ["fiber", "Session-Timeout", "=", "7200"]]),
        "radusergroup": (["username", "groupname", "priority"], [[user, "fiber", "1"]]),
        "radcheck": (header, [[user, "Cleartext-Password", ":=", user + "-pw"]]),
        "radreply": (header, [[user] + reply]),
        "nas": (["nasname", "shortname", "type", "secret"], [[nasname, "imported-router", "mikrotik", ROUTER_SECRET]]),
    }, facts={"server": "radius-old"}, cost=10)
    return path


def galdevor(db, path, org_name):
    env = {**os.environ, "QUORVANE_DB": "postgres", "QUORVANE_DB_HOST": db.get("HOST") or "127.0.0.1",
           "QUORVANE_DB_PORT": str(db.get("PORT") or 5432), "QUORVANE_DB_NAME": db["NAME"],
           "QUORVANE_DB_USER": db["USER"], "QUORVANE_DB_PASSWORD": db.get("PASSWORD") or "",
           "IMPORT_PASSPHRASE": PASSPHRASE}
    return subprocess.run([sys.executable, os.path.join(ROOT_DIR, "manage.py"), "galdevor", path, "--org-name", org_name],
                          capture_output=True, text=True, env=env, cwd=ROOT_DIR, timeout=120)


def radtest(server, user, password):
    r = subprocess.run([RADTEST, user, password, "127.0.0.1:%d" % server.auth_port, "0", ROUTER_SECRET],
                       capture_output=True, text=True, timeout=30)
    return r.stdout + r.stderr


def test_imported_subscriber_logs_in_through_the_imported_router(database, tmp_path):
    good = galdevor(database, export(str(tmp_path / "good.qvmove"), "imp-alice",
                                     ["Framed-IP-Address", "=", "100.64.7.7"], "127.0.0.1"), "Imported Co")
    assert good.returncode == 0, good.stderr
    assert good.stdout == "Imported into Organization 'Imported Co': 1 subscribers, 1 plans, 1 routers.\n"

    evil_value = "`%{sql:SELECT value FROM radcheck WHERE username='imp-alice'}`"
    evil = galdevor(database, export(str(tmp_path / "evil.qvmove"), "imp-evil",
                                     ["Reply-Message", "=", evil_value], "127.0.0.3"), "Evil Co")
    assert evil.returncode == 1
    assert evil.stderr == ("CommandError: The Reply-Message value of subscriber imp-evil is refused: Values wrapped "
                           "in back-quotes are not allowed.\n")  # a refusal, not a traceback
    assert not Organization.objects.filter(name="Evil Co").exists()
    assert not RadCheck.objects.filter(username="imp-evil").exists()
    assert not RadReply.objects.filter(username="imp-evil").exists()

    # Started after the import: the server reads its clients from the nas table when it starts.
    server = RadiusSql(tmp_path / "radius", database, read_clients=True, secret=ROUTER_SECRET).start()
    try:
        out = radtest(server, "imp-alice", "imp-alice-pw")
        assert "Received Access-Accept" in out, out + server.log()[-3000:]
        for line in ('Mikrotik-Rate-Limit = "20M/100M"', "Session-Timeout = 7200", "Framed-IP-Address = 100.64.7.7"):
            assert line in out
        assert "Received Access-Reject" in radtest(server, "imp-alice", "wrong")
        refused = radtest(server, "imp-evil", "imp-evil-pw")
        assert "Received Access-Reject" in refused and "imp-alice-pw" not in refused
    finally:
        server.stop()
