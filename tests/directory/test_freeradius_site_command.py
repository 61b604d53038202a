"""`manage.py freeradius_site`: the README's set-up of a FreeRADIUS directory for this host."""
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest
from django.core.management import call_command
from django.core.management.base import CommandError

from apps.accounts import dorvanth
from apps.radius.freeradius_site import copy_debian_config
from tests.conftest import command_lines
from tests.peers.freeradius import FREERADIUS


@pytest.fixture
def raddb():
    d = Path(tempfile.mkdtemp(prefix="raddb-"))
    d.chmod(0o755)  # FreeRADIUS reads it as freerad
    try:
        yield copy_debian_config(d / "raddb")
    finally:
        shutil.rmtree(d)


@pytest.mark.postgres
def test_configures_a_copy_of_debians_directory(raddb, db):
    from django.conf import settings

    if settings.DATABASES["default"]["ENGINE"] != "django.db.backends.postgresql":
        pytest.skip("needs PostgreSQL")
    lines = command_lines("freeradius_site", raddb_dir=str(raddb), listen="127.0.0.1", auth_port=21812,
                          acct_port=21813)
    assert lines == ["Configured %s: site quorvane on 127.0.0.1 ports 21812/21813, sql on database %s." % (
        raddb, settings.DATABASES["default"]["NAME"])]
    for gone in ("sites-enabled/default", "sites-enabled/inner-tunnel", "mods-enabled/eap"):
        assert not (raddb / gone).exists()
    sql = (raddb / "mods-enabled/sql").read_text()
    assert "read_clients = yes" in sql and "%{Tmp-String-2}" in sql and "User-Password" not in sql
    assert "max = ${thread[pool].max_servers}" in sql
    # FreeRADIUS starts on it before bastrovel has ever run: the site's policies are there, as
    # bastrovel writes them while no Organization uses a directory.
    assert (raddb / dorvanth.SELECT_POLICY).read_text() == dorvanth.render_select_policy(set())
    assert (raddb / dorvanth.AUTH_POLICY).read_text() == dorvanth.render_auth_policy(set())
    assert oct((raddb / dorvanth.SELECT_POLICY).stat().st_mode & 0o777) == "0o640"
    r = subprocess.run([FREERADIUS, "-XC", "-d", str(raddb)], capture_output=True, text=True)
    assert r.returncode == 0, r.stdout[-3000:]
    # Policies that bastrovel installed since are kept when the site is written again.
    (raddb / dorvanth.SELECT_POLICY).write_text(dorvanth.render_select_policy({"7"}))
    call_command("freeradius_site", raddb_dir=str(raddb), listen="127.0.0.1")
    assert (raddb / dorvanth.SELECT_POLICY).read_text() == dorvanth.render_select_policy({"7"})
    assert not list(raddb.glob("policy.d/*.tmp"))


def test_needs_postgresql(raddb, settings, db):
    settings.DATABASES = {"default": dict(settings.DATABASES["default"], ENGINE="django.db.backends.sqlite3")}
    with pytest.raises(CommandError):
        call_command("freeradius_site", raddb_dir=str(raddb))
