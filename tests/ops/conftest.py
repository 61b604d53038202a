"""Helpers of the operations tests: the repository's deploy/ files, and child processes of the
application on a database of their own (a SQLite file) or on the test database (PostgreSQL)."""
import os
import shutil
import socket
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
    done = run([PYTHON, "manage.py", "migrate", "--noinput", "-v0"], sqlite_env(path))
    assert done.returncode == 0, done.stderr
    return path


def sqlite_env(path):
    """The environment of an application process on the SQLite file `path`, whatever database
    the test run itself uses."""
    env = app_env(QUORVANE_TEST_SQLITE=path)
    env["DJANGO_SETTINGS_MODULE"] = "tests.ops.sqlite_settings"
    return env


class DevServer:
    """`manage.py runserver` (no reloader), as `make run` serves, on a free port of 127.0.0.1;
    its standard error goes to a file. Stop it with `stop()` (by its pid)."""

    def __init__(self, env, directory, timeout=30):
        from tests.peers.gunicorn import free_tcp_port

        self.port = free_tcp_port()
        self.url = "http://127.0.0.1:%d" % self.port
        self.errors_path = Path(directory) / ("runserver-%d.err" % self.port)
        with open(self.errors_path, "w") as errors:
            self.proc = subprocess.Popen([PYTHON, "manage.py", "runserver", "--noreload", "127.0.0.1:%d" % self.port],
                                         env=env, cwd=ROOT, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=errors)
        deadline = time.monotonic() + timeout
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                return
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    self.stop()
                    raise AssertionError("runserver did not listen:\n" + self.errors())
                time.sleep(0.05)

    def errors(self):
        return self.errors_path.read_text(errors="replace")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


@pytest.fixture
def dev_server(tmp_path):
    """Starts development servers on SQLite files, debug off: `dev_server(path)`; all stopped at
    the end."""
    started = []

    def start(path):
        env = sqlite_env(path)
        env.pop("QUORVANE_DEBUG", None)
        started.append(DevServer(env, tmp_path))
        return started[-1]

    yield start
    for server in started:
        server.stop()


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
