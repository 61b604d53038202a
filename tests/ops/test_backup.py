"""The backup script end to end: SQLite's online backup and pg_dump of the running database, the
request file of the settings page, the bounded number of backups, and failures recorded as
failed runs."""
import socket
import sqlite3
import subprocess

import pytest
from django.db import connection

from tests.peers import needs_postgres

from .conftest import DEPLOY, app_env, run

BACKUP = ["/bin/bash", DEPLOY / "backup.sh"]


def backup(env, *args):
    return run(BACKUP + list(args), env)


def sqlite_runs(path):
    with sqlite3.connect(path) as db:
        return db.execute("SELECT ok, host, tables, size, message FROM accounts_backuprun ORDER BY id").fetchall()


def tables_in(path):
    with sqlite3.connect(path) as db:
        return db.execute("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'"
                          ).fetchone()[0]


def size_text(path):
    return subprocess.run(["numfmt", "--to=iec-i", "--suffix=B", str(path.stat().st_size)], capture_output=True,
                          text=True).stdout.strip()


@pytest.fixture
def sqlite_env(sqlite_app, tmp_path):
    with sqlite3.connect(sqlite_app) as db:
        db.execute("DELETE FROM accounts_backuprun")
    return app_env(QUORVANE_TEST_SQLITE=sqlite_app, QUORVANE_BACKUP_DIR=tmp_path / "backups",
                   QUORVANE_BACKUP_REQUEST=tmp_path / "backup-request")


def test_sqlite_is_copied_online_and_the_run_recorded(sqlite_env, sqlite_app, tmp_path):
    done = backup(sqlite_env)
    assert done.returncode == 0, done.stderr
    (copy,) = (tmp_path / "backups").glob("quorvane-*.sqlite3")
    assert done.stdout == "Backed up %d tables (%s) to %s.\n" % (tables_in(sqlite_app), size_text(copy), copy)
    assert tables_in(copy) == tables_in(sqlite_app) > 30
    with sqlite3.connect(copy) as db:
        assert db.execute("PRAGMA integrity_check").fetchone() == ("ok",)
    assert sqlite_runs(sqlite_app) == [(1, socket.gethostname(), tables_in(copy), size_text(copy),
                                        "Saved as %s." % copy)]
    assert not list((tmp_path / "backups").glob("*.tmp"))


def test_only_a_new_request_makes_a_requested_backup(sqlite_env, sqlite_app, tmp_path):
    request = tmp_path / "backup-request"
    lines = []
    for step in ("none yet", "request", "same request", "new request"):
        if step == "request":
            request.write_text("1718000000.25\n")
        elif step == "new request":
            request.write_text("1718000060.5\n")
        done = backup(sqlite_env, "--if-requested")
        assert done.returncode == 0, done.stderr
        lines.append(done.stdout.split(" tables ")[0])
    assert lines == ["No backup has been requested.\n", "Backed up %d" % tables_in(sqlite_app),
                     "No new backup request.\n", "Backed up %d" % tables_in(sqlite_app)]
    assert [ok for ok, *_ in sqlite_runs(sqlite_app)] == [1, 1]


def test_only_the_newest_backups_are_kept(sqlite_env, tmp_path):
    sqlite_env["QUORVANE_BACKUP_KEEP"] = "2"
    made = []
    for _ in range(3):
        done = backup(sqlite_env)
        assert done.returncode == 0, done.stderr
        made.append(done.stdout.rsplit(" to ", 1)[1].strip().rstrip("."))
    assert sorted(str(p) for p in (tmp_path / "backups").glob("quorvane-*")) == made[1:]


def test_a_failed_sqlite_backup_is_recorded_as_failed(sqlite_env, sqlite_app, tmp_path):
    (tmp_path / "a-file").write_text("")
    sqlite_env["QUORVANE_BACKUP_DIR"] = str(tmp_path / "a-file" / "backups")
    message = "Cannot create the backup directory %s." % sqlite_env["QUORVANE_BACKUP_DIR"]
    done = backup(sqlite_env)
    assert done.returncode == 1 and message in done.stderr
    assert sqlite_runs(sqlite_app) == [(0, socket.gethostname(), 0, "", message)]


@pytest.mark.postgres
@pytest.mark.django_db(transaction=True)
def test_postgresql_is_dumped_and_a_failing_dump_recorded(tmp_path):
    from apps.accounts.models import BackupRun, Organization

    needs_postgres("pg_dump of the PostgreSQL test database")
    Organization.objects.create(name="Dumped Org", slug="dumped")
    env = app_env(QUORVANE_BACKUP_DIR=tmp_path / "backups")
    done = backup(env)
    assert done.returncode == 0, done.stderr
    (dump,) = (tmp_path / "backups").glob("quorvane-*.dump")
    with connection.cursor() as cursor:
        cursor.execute("SELECT count(*) FROM information_schema.tables WHERE table_schema = 'public'")
        (tables,) = cursor.fetchone()
    run_ = BackupRun.objects.get()
    assert (run_.ok, run_.host, run_.tables, run_.size, run_.message) == (
        True, socket.gethostname(), tables, size_text(dump), "Saved as %s." % dump)
    restored = run(["pg_restore", "--data-only", "--table=accounts_organization", "--file=-", dump], env)
    assert "Dumped Org" in restored.stdout

    # A table the application's role may not read: pg_dump fails, and says why.
    import os
    import psycopg2

    admin = psycopg2.connect(host=os.environ["QUORVANE_DB_SOCKET_DIR"], port=os.environ["QUORVANE_DB_PORT"],
                             user="postgres", dbname=connection.settings_dict["NAME"])
    admin.autocommit = True
    try:
        with admin.cursor() as cursor:
            cursor.execute("CREATE TABLE not_ours (x int)")
        failed = backup(env)
    finally:
        with admin.cursor() as cursor:
            cursor.execute("DROP TABLE not_ours")
        admin.close()
    assert failed.returncode == 1
    last = BackupRun.objects.order_by("-id").first()
    assert (last.ok, last.tables, last.size) == (False, 0, "")
    assert last.message.startswith("pg_dump failed: pg_dump: error: ")
    assert "permission denied for table not_ours" in last.message
    assert len(list((tmp_path / "backups").glob("quorvane-*"))) == 1  # no partial dump is left


def request(env, text):
    with open(env["QUORVANE_BACKUP_REQUEST"], "w") as f:
        f.write(text)


def test_manual_backups_never_push_scheduled_ones_out(sqlite_env, sqlite_app, tmp_path):
    from .conftest import PYTHON

    made = run([PYTHON, "manage.py", "shell", "-c", "from apps.accounts.models import Organization as O; "
                "O.objects.filter(pk=7).delete(); O.objects.create(pk=7, name='Alpha', slug='alpha')"], sqlite_env)
    assert made.returncode == 0, made.stderr
    sqlite_env.update(QUORVANE_BACKUP_KEEP="2", QUORVANE_BACKUP_KEEP_MANUAL="1")
    scheduled = []
    for _ in range(2):
        done = backup(sqlite_env)
        assert done.returncode == 0, done.stderr
        scheduled.append(done.stdout.rsplit(" to ", 1)[1].strip().rstrip("."))
    manual = []
    for n in range(3):  # an owner presses "Back up now" again and again
        request(sqlite_env, "17180000%02d.5 7\n" % n)
        done = backup(sqlite_env, "--if-requested")
        assert done.returncode == 0, done.stderr
        manual.append(done.stdout.rsplit(" to ", 1)[1].strip().rstrip("."))
    assert all("/quorvane-manual-" in m for m in manual)
    assert sorted(str(p) for p in (tmp_path / "backups").glob("quorvane-*")) == sorted(scheduled + manual[-1:])
    with sqlite3.connect(sqlite_app) as c:
        assert c.execute("SELECT requested_by_id FROM accounts_backuprun ORDER BY id").fetchall() == [
            (None,), (None,), (7,), (7,), (7,)]


@pytest.fixture
def full_disk(tmp_path):
    """A small tmpfs at tmp_path/full, filled up."""
    import os
    import shutil

    from tests.peers import missing

    if os.geteuid() != 0 or not shutil.which("mount"):
        missing("needs root to mount a small tmpfs")
    where = tmp_path / "full"
    where.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k,mode=0700", "tmpfs", str(where)], check=True)
    try:
        fd = os.open(where / "filler", os.O_WRONLY | os.O_CREAT, 0o600)
        try:
            while os.write(fd, b"\0" * 4096):
                pass
        except OSError:
            pass
        finally:
            os.close(fd)
        yield where
    finally:
        subprocess.run(["umount", str(where)], check=True)


def test_a_request_that_failed_on_a_full_disk_does_not_run_again(sqlite_env, sqlite_app, full_disk):
    sqlite_env["QUORVANE_BACKUP_DIR"] = str(full_disk)
    request(sqlite_env, "1718000000.25\n")
    first = backup(sqlite_env, "--if-requested")
    assert first.returncode == 1 and "The SQLite backup failed" in first.stderr
    again = backup(sqlite_env, "--if-requested")
    assert (again.returncode, again.stdout) == (0, "No new backup request.\n")
    assert [ok for ok, *_ in sqlite_runs(sqlite_app)] == [0]
