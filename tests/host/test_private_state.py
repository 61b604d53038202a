"""var/ and what the settings keep in it are private to the application's user: the directory
0700, the secret key and the SQLite database (clear-text subscriber passwords) 0600, also once
SQLite has written to it, and also where an earlier version left them readable."""
import os
import shutil
import stat
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]

# A copy of the host's package (its settings, SQLite engine and formats) in a directory of its own,
# so its var/ is the test's; SQLite writes in
# a transaction (journal and all) under a umask that would leave new files readable.
WRITE = """
import os
os.umask(0o022)
import django
django.setup()
from django.db import connection, transaction
with transaction.atomic():
    with connection.cursor() as c:
        c.execute("CREATE TABLE t (x text)")
        c.execute("INSERT INTO t VALUES ('secret')")
"""


def mode(path):
    return stat.S_IMODE(path.stat().st_mode)


@pytest.mark.parametrize("left_before", [False, True], ids=["first start", "readable from before"])
def test_var_the_key_and_the_database_are_private(tmp_path, left_before):
    shutil.copytree(ROOT / "host", tmp_path / "host", ignore=shutil.ignore_patterns("__pycache__"))
    var = tmp_path / "var"
    if left_before:
        var.mkdir(mode=0o755)
        os.chmod(var, 0o755)
        for name in ("secret_key", "db.sqlite3"):
            (var / name).write_text("k\n" if name == "secret_key" else "")
            os.chmod(var / name, 0o644)
    env = dict(os.environ, PYTHONPATH="%s:%s" % (tmp_path, ROOT), DJANGO_SETTINGS_MODULE="host.settings")
    env.pop("QUORVANE_DB", None)
    done = subprocess.run([sys.executable, "-c", WRITE], cwd=tmp_path, env=env, capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    assert mode(var) == 0o700
    assert {p.name: mode(p) for p in var.iterdir()} == {"secret_key": 0o600, "db.sqlite3": 0o600}
    assert (var / "db.sqlite3").stat().st_size > 0
