"""Helpers of the operations tests: the repository's deploy/ files, and child processes of the
application on a database of their own (a SQLite file) or on the test database (PostgreSQL)."""
import os
import subprocess
from pathlib import Path

import pytest
from django.db import connection

ROOT = Path(__file__).resolve().parents[2]
DEPLOY = ROOT / "deploy"
PYTHON = "/usr/bin/python3"


def app_env(**extra):
    """The environment of an application process on the test's database: on PostgreSQL the
    test database itself, else the SQLite file of the `sqlite_app` fixture (set in `extra`)."""
    env = dict(os.environ)
    env["PYTHONPATH"] = str(ROOT)
    if connection.vendor == "postgresql":
        env["DJANGO_SETTINGS_MODULE"] = "host.settings"
        env["QUORVANE_DB"] = "postgres"
        env["QUORVANE_DB_NAME"] = connection.settings_dict["NAME"]
    else:
        env["DJANGO_SETTINGS_MODULE"] = "tests.ops.sqlite_settings"
    env.update({k: str(v) for k, v in extra.items()})
    return env


def run(argv, env, timeout=120, **kwargs):
    return subprocess.run([str(a) for a in argv], env=env, cwd=ROOT, capture_output=True, text=True,
                          timeout=timeout, **kwargs)


@pytest.fixture(scope="module")
def sqlite_app(tmp_path_factory):
    """A migrated SQLite database file of its own, as `make run` has one."""
    path = tmp_path_factory.mktemp("sqlite-app") / "db.sqlite3"
    env = app_env(QUORVANE_TEST_SQLITE=path)
    env["DJANGO_SETTINGS_MODULE"] = "tests.ops.sqlite_settings"
    done = run([PYTHON, "manage.py", "migrate", "--noinput", "-v0"], env)
    assert done.returncode == 0, done.stderr
    return path
