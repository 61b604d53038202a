"""The backup run recorder: one row per run with its texts cut, the oldest rows pruned to the
newest 300, nothing written, and a bad command line refused before anything is recorded."""
import datetime
import os
import subprocess
from pathlib import Path

import pytest
from django.core.management import call_command
from django.db import connection
from django.test.utils import CaptureQueriesContext
from django.utils import timezone

from apps.accounts.models import BackupRun

pytestmark = pytest.mark.clock

ROOT = Path(__file__).resolve().parents[2]


def record(*argv):
    call_command("sallowine", *argv)
    return BackupRun.objects.order_by("-id").first()


@pytest.mark.parametrize("argv, stored", [
    (["--ok"], dict(ok=True, host="", tables=0, size="", message="")),
    (["--failed", "--message", "disk full"], dict(ok=False, message="disk full")),
    (["--ok", "--tables", "-5"], dict(tables=0)),
    (["--ok", "--tables", "0"], dict(tables=0)),
    (["--ok", "--tables", "12"], dict(tables=12)),
    (["--ok", "--host", "h" * 150], dict(host="h" * 100)),
    (["--ok", "--host", "é" * 120], dict(host="é" * 100)),  # characters, not bytes
    (["--ok", "--message", "m" * 300], dict(message="m" * 300)),
    (["--ok", "--message", "m" * 301], dict(message="m" * 300)),
    (["--ok", "--size", "1.2 GB compressed, 4.8 GB raw"], dict(size="1.2 GB compressed, 4")),
])
def test_a_run_is_recorded(db, argv, stored):
    row = record(*argv)
    assert {k: getattr(row, k) for k in stored} == stored and row.created_at is not None


def test_keyword_options_like_the_backup_script_passes(db):
    call_command("sallowine", ok=True, host="db-1", tables=7, size="3 MB", message="fine")
    row = BackupRun.objects.get()
    assert (row.ok, row.host, row.tables, row.size, row.message) == (True, "db-1", 7, "3 MB", "fine")


def _stored(n):
    now = timezone.now()
    BackupRun.objects.bulk_create(
        [BackupRun(ok=True, host="old-%d" % i) for i in range(n)])
    # Oldest first: old-0 is the oldest run.
    for i, run in enumerate(BackupRun.objects.order_by("id")):
        BackupRun.objects.filter(pk=run.pk).update(created_at=now - datetime.timedelta(hours=n - i))


@pytest.mark.postgres
@pytest.mark.parametrize("before, after, oldest_left", [(10, 11, "old-0"), (300, 300, "old-1"), (301, 300, "old-2")])
def test_pruning_keeps_the_newest_300(db, before, after, oldest_left):
    from apps.accounts.management.commands import sallowine

    assert sallowine.KEEP_ROWS == 300
    _stored(before)
    with CaptureQueriesContext(connection) as queries:
        call_command("sallowine", "--ok", "--host", "new")
    assert BackupRun.objects.count() == after
    assert BackupRun.objects.filter(host="new").exists()
    assert BackupRun.objects.order_by("created_at").first().host == oldest_left
    deletes = [q["sql"] for q in queries if q["sql"].startswith("DELETE")]
    assert len(deletes) == (0 if before < 300 else 1)
    listing = next(q["sql"] for q in queries if "ORDER BY" in q["sql"] and '"id"' in q["sql"])
    assert "OFFSET 300" in listing


def _run(*argv, tmp_path):
    env = dict(os.environ, DJANGO_SETTINGS_MODULE="tests.settings.process_settings", PYTHONPATH=str(ROOT),
               QUORVANE_TEST_SQLITE=str(tmp_path / "no-database.sqlite3"))
    if connection.vendor == "postgresql":
        env.update(QUORVANE_DB="postgres", QUORVANE_DB_NAME=connection.settings_dict["NAME"])
    return subprocess.run(["/usr/bin/python3", "manage.py", "sallowine", *argv], cwd=ROOT, env=env,
                          capture_output=True, text=True, timeout=60)


@pytest.mark.parametrize("argv", [[], ["--ok", "--failed"], ["--ok", "--tables", "many"], ["--host", "db-1"]])
def test_a_bad_command_line_exits_2_and_records_nothing(tmp_path, argv, db):
    done = _run(*argv, tmp_path=tmp_path)
    assert done.returncode == 2 and done.stdout == "" and done.stderr.startswith("usage: manage.py sallowine")
    assert not BackupRun.objects.exists()
    assert not (tmp_path / "no-database.sqlite3").exists()  # refused before any database was opened


@pytest.mark.postgres
@pytest.mark.django_db(transaction=True)
def test_a_real_run_writes_nothing(tmp_path):
    if connection.vendor != "postgresql":
        pytest.skip("needs PostgreSQL (tools/with-postgres): the process shares the test database")
    done = _run("--ok", "--host", "db-1", "--tables", "42", "--size", "12 MB", tmp_path=tmp_path)
    assert (done.returncode, done.stdout, done.stderr) == (0, "", "")
    row = BackupRun.objects.get()
    assert (row.ok, row.host, row.tables, row.size, row.message) == (True, "db-1", 42, "12 MB", "")
