"""`make run` on one machine: everything it keeps goes into the checkout's var/ (so two checkouts
never meet and nothing outside the checkout is needed), and its development server serves the
static files and the favicon with debug off, and the customer portal over plain HTTP on loopback.

`make run` itself runs with a stand-in interpreter that records each call (its arguments and
environment) instead of running it; the recorded environment then runs the real programs."""
import json
import os
import subprocess
import sys
import time
import urllib.error
import urllib.request

import pytest

from tests.peers.acme import free_tcp_port

from .conftest import PYTHON, ROOT

VAR = ROOT / "var"
# The development server's call waits for the schedule runner's (started beside it, in the
# background): make ends the runner when the server ends.
RECORDING_PYTHON = """#!%s
import json, os, sys, time
record = os.environ["RECORD"]
deadline = time.monotonic() + 20
while "runserver" in sys.argv and time.monotonic() < deadline:
    if os.path.exists(record) and "run_schedule" in open(record).read():
        break
    time.sleep(0.02)
with open(record, "a") as f:
    f.write(json.dumps({"argv": sys.argv[1:], "env": dict(os.environ)}) + "\\n")
""" % sys.executable
# What the application reads each path from, when the environment make run gives it is its own.
PATHS = """
import json
import django
django.setup()
from apps.accounts import zerbanne
from apps.accounts.management.commands import bastrovel
from apps.importer import staging
from apps.radius import kivrantel, reload
print(json.dumps({"marker": reload.marker_path(), "applied": reload.applied_path(),
                  "status (bastrovel)": bastrovel.STATUS_FILE, "status (zerbanne)": zerbanne.STATUS_FILE,
                  "fingerprint": str(kivrantel.STATE_FILE), "imports": staging.ROOT}))
"""


@pytest.fixture(scope="module")
def make_run(tmp_path_factory):
    """The calls of `make run` (deps and build not remade), each {"argv", "env"}, and its output."""
    tmp = tmp_path_factory.mktemp("make-run")
    fake = tmp / "python"
    fake.write_text(RECORDING_PYTHON)
    fake.chmod(0o755)
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUORVANE_") or k.startswith("QUORVANE_DB")}
    env["RECORD"] = str(tmp / "calls.jsonl")
    done = subprocess.run(["make", "-s", "-o", "deps", "-o", "build", "run", "PYTHON=%s" % fake], cwd=ROOT, env=env,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stdout + done.stderr
    calls = [json.loads(line) for line in (tmp / "calls.jsonl").read_text().splitlines()]
    return calls, done.stdout


def test_everything_make_run_keeps_is_in_the_checkouts_var(make_run):
    calls, out = make_run
    assert sorted(call["argv"][1:] for call in calls) == [
        ["ensure_owner"], ["migrate", "--noinput"], ["run_schedule"], ["runserver", "--insecure", "127.0.0.1:8000"]]
    for call in calls:
        env = call["env"]
        assert {k: env.get(k) for k in ("QUORVANE_STATE_DIR", "QUORVANE_BACKUP_REQUEST", "QUORVANE_BACKUP_DIR",
                                        "QUORVANE_HTTPS_STATUS", "QUORVANE_IMPORT_DIR")} == {
            "QUORVANE_STATE_DIR": str(VAR), "QUORVANE_BACKUP_REQUEST": str(VAR / "backup-request"),
            "QUORVANE_BACKUP_DIR": str(VAR / "backups"), "QUORVANE_HTTPS_STATUS": str(VAR / "https-status"),
            "QUORVANE_IMPORT_DIR": str(VAR / "imports")}
    # The files the application names itself follow the state directory.
    env = dict(calls[0]["env"], DJANGO_SETTINGS_MODULE="host.settings", PYTHONPATH=str(ROOT))
    done = subprocess.run([PYTHON, "-c", PATHS], cwd=ROOT, env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == {
        "marker": str(VAR / "radius-reload"), "applied": str(VAR / "radius-reload-applied"),
        "status (bastrovel)": str(VAR / "ldap-status.json"), "status (zerbanne)": str(VAR / "ldap-status.json"),
        "fingerprint": str(VAR / "clients-fingerprint"),
        "imports": str(VAR / "imports")}
    assert str(VAR) in out and "plain HTTP" in out


def _get(url):
    """(status, content type, body) of a GET that follows no redirect."""
    class NoRedirect(urllib.request.HTTPRedirectHandler):
        def redirect_request(self, *args, **kwargs):
            return None

    try:
        with urllib.request.build_opener(NoRedirect).open(url, timeout=5) as response:
            return response.status, response.headers.get("Content-Type"), response.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers.get("Content-Type"), e.headers.get("Location")


def test_the_development_server_serves_static_files_and_the_portal_over_plain_http(make_run, sqlite_app):
    calls, _ = make_run
    [serve] = [call for call in calls if call["argv"][1] == "runserver"]
    port = free_tcp_port()
    argv = [PYTHON] + serve["argv"][:-1] + ["--noreload", "127.0.0.1:%d" % port]
    env = dict(serve["env"], DJANGO_SETTINGS_MODULE="tests.ops.sqlite_settings", QUORVANE_TEST_SQLITE=str(sqlite_app),
               PYTHONPATH=str(ROOT))
    env.pop("QUORVANE_DEBUG", None)
    server = subprocess.Popen(argv, cwd=ROOT, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    base = "http://127.0.0.1:%d" % port
    try:
        deadline = time.monotonic() + 30
        while True:
            try:
                css = _get(base + "/static/accounts/signin.css")
                break
            except urllib.error.URLError:
                assert server.poll() is None and time.monotonic() < deadline, server.stderr.read()
                time.sleep(0.1)
        assert css[:2] == (200, "text/css")
        assert _get(base + "/favicon.ico")[::2] == (301, "/static/favicon.svg")
        status, kind, icon = _get(base + "/static/favicon.svg")
        assert (status, kind) == (200, "image/svg+xml") and icon.startswith(b"<svg")
        status, _, page = _get(base + "/portal/login/")
        assert status == 200 and b'name="password"' in page
    finally:
        server.terminate()
        server.wait(10)
