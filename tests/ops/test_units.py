"""The systemd units of deploy/systemd: every one verifies, and they run the same schedule as the
foreground runner (each periodic command every minute, the reload reaction and the requested
backup when their files change)."""
import configparser
import os
import shutil
import subprocess
import time

import pytest

from apps.cluster.management.commands import run_schedule
from tests.peers import missing

from .conftest import DEPLOY

UNITS = sorted((DEPLOY / "systemd").iterdir())
MANAGE = "/usr/bin/python3 /opt/quorvane/app/manage.py "


def unit(name):
    parser = configparser.ConfigParser(strict=False, interpolation=None)
    parser.optionxform = str
    parser.read(DEPLOY / "systemd" / name)
    return parser


def exec_start(name):
    return " ".join(unit(name)["Service"]["ExecStart"].replace("\\\n", " ").split())


def test_every_unit_verifies():
    analyze = shutil.which("systemd-analyze")
    if analyze is None:
        missing("needs systemd-analyze (package systemd)")
    done = subprocess.run([analyze, "verify", *map(str, UNITS)], capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stdout + done.stderr) == (0, "")


def test_every_periodic_command_has_a_minutely_timer():
    timers = {p.stem for p in UNITS if p.suffix == ".timer"}
    for command in run_schedule.PERIODIC:
        name = "quorvane-%s" % command
        assert name in timers
        assert unit(name + ".timer")["Timer"]["OnCalendar"] == "*-*-* *:*:00"
        assert exec_start(name + ".service") == MANAGE + command
    # Every timer and path unit starts a unit that exists.
    for trigger in (p for p in UNITS if p.suffix in (".timer", ".path")):
        section = unit(trigger.name)[trigger.suffix[1:].capitalize()]
        assert (DEPLOY / "systemd" / section.get("Unit", trigger.stem + ".service")).exists()


@pytest.mark.parametrize("path_unit, watched, command", [
    ("quorvane-radius-reload.path", "RADIUS_RELOAD_MARKER", MANAGE + run_schedule.RELOAD_REACTION),
    ("quorvane-backup-request.path", "BACKUP_REQUEST_FILE",
     "/bin/bash /opt/quorvane/scripts/backup.sh --if-requested"),
])
def test_path_units_react_as_the_runner_does(settings, path_unit, watched, command):
    path = unit(path_unit)["Path"]
    assert path["PathChanged"] == getattr(settings, watched, watched)
    assert exec_start(path["Unit"]) == command


def test_the_application_unit_serves_the_portal_securely_only_through_the_proxy(sqlite_app, tmp_path):
    """gunicorn as quorvane.service starts it, on a free port: a request that the front server
    on 127.0.0.1 marks as HTTPS reaches the portal, a plain one is refused; a script name that
    a request names in a SCRIPT_NAME header is not taken, from the proxy's address either."""
    import urllib.error
    import urllib.request

    from tests.peers.acme import free_tcp_port

    from .conftest import ROOT, app_env

    argv = exec_start("quorvane.service").split()
    assert argv[:3] == ["/usr/bin/gunicorn", "--chdir", "/opt/quorvane/app"] and "--forwarded-allow-ips" in argv
    if not os.path.exists(argv[0]):
        missing("needs gunicorn (package gunicorn)")
    port = free_tcp_port()
    argv[argv.index("--chdir") + 1] = str(ROOT)
    argv[argv.index("--bind") + 1] = "127.0.0.1:%d" % port
    argv[argv.index("--workers") + 1] = "1"
    argv[argv.index("--config") + 1] = argv[argv.index("--config") + 1].replace("/opt/quorvane/app", str(ROOT))
    env = app_env(QUORVANE_TEST_SQLITE=sqlite_app)
    env.pop("QUORVANE_PORTAL_ALLOW_HTTP", None)
    server = subprocess.Popen(argv, env=env, cwd=tmp_path, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                              text=True)

    def status(headers, path="/portal/login/"):
        request = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), headers=headers)
        try:
            with urllib.request.urlopen(request, timeout=5) as response:
                return response.status
        except urllib.error.HTTPError as e:
            return e.code

    try:
        for _ in range(100):
            try:
                first = status({})
                break
            except urllib.error.URLError:
                assert server.poll() is None, server.stderr.read()
                time.sleep(0.1)
        assert first == 403
        https = {"X-Forwarded-Proto": "https"}
        assert status(https) == 200
        assert status(dict(https, SCRIPT_NAME="/static/x"), "/static/x/portal/login/") == 404
    finally:
        server.terminate()
        server.wait(10)
