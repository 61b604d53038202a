"""The stand-in served by Debian's gunicorn on 127.0.0.1, against the PostgreSQL test database,
with the settings of deploy/gunicorn.conf.py.

    from tests.peers.gunicorn import serve  # noqa: F401 (fixture)

    @pytest.mark.postgres
    @pytest.mark.django_db(transaction=True)
    def test_over_http(serve):
        server = serve()                    # or serve(script_name="/isp"), serve(workers=4)
        requests.get(server.url + "/api/v1/plans/", ...)

The server sees the rows a transactional test commits; `serve(database={"PORT": ...})` points it
at another database address instead (one where nothing listens: a database outage). Each server
is stopped by its pid when the test ends; `.log()` gives what it logged (access and errors).
"""
import os
import shutil
import signal
import socket
import subprocess
import time
from dataclasses import dataclass
from pathlib import Path

import pytest

from tests.peers import missing

ROOT = Path(__file__).resolve().parents[2]
GUNICORN = shutil.which("gunicorn", path="/usr/bin:/usr/sbin") or "/usr/bin/gunicorn"


def free_tcp_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@dataclass
class Server:
    url: str        # scheme, host and port, and the script prefix when there is one
    port: int
    process: subprocess.Popen
    log_path: Path

    def log(self):
        return self.log_path.read_text(errors="replace") if self.log_path.exists() else ""


def _start(directory, db, script_name=None, timeout=20.0, workers=2, extra_env=None):
    port = free_tcp_port()
    log_path = Path(directory) / ("gunicorn-%d.log" % port)
    env = dict(os.environ, QUORVANE_DB="postgres", QUORVANE_DB_HOST=db.get("HOST") or "127.0.0.1",
               QUORVANE_DB_PORT=str(db.get("PORT") or 5432), QUORVANE_DB_NAME=db["NAME"],
               QUORVANE_DB_USER=db["USER"], QUORVANE_DB_PASSWORD=db.get("PASSWORD") or "",
               DJANGO_SETTINGS_MODULE="host.settings")
    command = [GUNICORN, "--bind", "127.0.0.1:%d" % port, "--workers", str(workers), "--chdir", str(ROOT),
               "--config", str(ROOT / "deploy" / "gunicorn.conf.py"),
               "--access-logfile", str(log_path), "--error-logfile", str(log_path), "--log-level", "info"]
    if script_name:
        env["SCRIPT_NAME"] = script_name
    env.update(extra_env or {})
    process = subprocess.Popen(command + ["host.wsgi:application"], env=env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    server = Server("http://127.0.0.1:%d%s" % (port, script_name or ""), port, process, log_path)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError("gunicorn ended at start:\n" + server.log()[-3000:])
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return server
        except OSError:
            time.sleep(0.1)
    _stop(server)
    raise RuntimeError("gunicorn did not listen:\n" + server.log()[-3000:])


def _stop(server):
    if server.process.poll() is None:
        os.kill(server.process.pid, signal.SIGTERM)
        try:
            server.process.wait(10)
        except subprocess.TimeoutExpired:
            os.kill(server.process.pid, signal.SIGKILL)
            server.process.wait()


@pytest.fixture
def serve(transactional_db, tmp_path):
    """Starts servers on free ports (a script prefix, another database address and the number
    of workers optional); stops them after the test."""
    from django.db import connection

    if connection.vendor != "postgresql":
        pytest.skip("needs PostgreSQL")
    if not os.path.exists(GUNICORN):
        missing("needs gunicorn (package gunicorn)")
    started = []

    def start(script_name=None, database=None, workers=2):
        db = dict(connection.settings_dict, **(database or {}))
        server = _start(tmp_path, db, script_name, workers=workers)
        started.append(server)
        return server

    yield start
    for server in started:
        _stop(server)
