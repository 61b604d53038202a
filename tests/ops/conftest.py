"""Helpers of the operations tests: the repository's deploy/ files, and child processes of the
application on a database of their own (a SQLite file) or on the test database (PostgreSQL)."""
import os
import subprocess
import tempfile
import threading
import time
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


class Runner:
    """`manage.py run_schedule ARGS` as a child process whose output lines (without their time)
    are collected as they come, optionally as a cluster node with its own host name."""

    def __init__(self, env, *args, hostname=None):
        from tests.cluster.conftest import node_argv

        self.lines = []
        self.errors = tempfile.TemporaryFile("w+")
        self.proc = subprocess.Popen(node_argv([PYTHON, "manage.py", "run_schedule", *map(str, args)], hostname),
                                     env=env, cwd=ROOT, stdout=subprocess.PIPE, stderr=self.errors, text=True)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line.rstrip("\n").split(" ", 1)[1])

    def wait_for(self, text, timeout=60):
        """Waits until a line starts with `text`; returns it."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = [line for line in self.lines if line.startswith(text)]
            if found:
                return found[0]
            assert self.proc.poll() is None or self._reader.is_alive(), "\n".join(self.lines) + self.stderr()
            time.sleep(0.05)
        raise AssertionError("no line %r within %ss:\n%s" % (text, timeout, "\n".join(self.lines)))

    def finish(self, timeout=120):
        """Waits for the end of the run; returns its lines."""
        try:
            self.proc.wait(timeout=timeout)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
        self._reader.join(10)
        assert self.proc.returncode == 0, "\n".join(self.lines) + self.stderr()
        return self.lines

    def stderr(self):
        self.errors.seek(0)
        return self.errors.read()

    def of(self, name):
        """The lines of one command, without its name."""
        return [line.split(": ", 1)[1] for line in self.lines if line.split(": ", 1)[0] == name]
