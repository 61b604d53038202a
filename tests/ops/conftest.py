"""Helpers of the operations tests: the repository's deploy/ files, and child processes of the
application on a database of their own (a SQLite file) or on the test database (PostgreSQL)."""
import os
import shutil
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import pytest
from django.db import connection

from tests.peers import missing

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
    are collected as they come; `prefix` runs it under another program (unshare, say)."""

    def __init__(self, env, *args, prefix=()):
        self.lines = []
        self.errors = tempfile.TemporaryFile("w+")
        argv = list(prefix) + [PYTHON, "manage.py", "run_schedule", *map(str, args)]
        self.proc = subprocess.Popen(argv, env=env, cwd=ROOT, stdout=subprocess.PIPE, stderr=self.errors, text=True)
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


def private_node(state, hostname=None):
    """The argv prefix that runs a program with `state` as its /var/lib (where the directory
    configuration keeps its status file and router fingerprint), and under its own host name
    when one is given: a node of a cluster on this one machine. Needs root."""
    from tests.cluster.conftest import can_set_hostname

    if os.geteuid() != 0 or not shutil.which("unshare") or (hostname and not can_set_hostname()):
        missing("needs root and unshare (package util-linux) for a node's own /var/lib and host name")
    (state / "quorvane").mkdir(parents=True, exist_ok=True)
    script = 'mount --make-rprivate / && mount --bind "$0" /var/lib && exec "$@"'
    if hostname:
        script = 'hostname "$1" && shift && ' + script
        return ["unshare", "-m", "--uts", "sh", "-c", script, str(state), hostname]
    return ["unshare", "-m", "sh", "-c", script, str(state)]
