"""The systemd units of deploy/systemd: every one verifies, and they run the same schedule as the
foreground runner (each periodic command every minute, the reload reaction and the requested
backup when their files change)."""
import configparser
import shutil
import subprocess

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
    ("quorvane-backup-request.path", run_schedule.DEFAULT_BACKUP_REQUEST,
     "/bin/bash /opt/quorvane/scripts/backup.sh --if-requested"),
])
def test_path_units_react_as_the_runner_does(settings, path_unit, watched, command):
    path = unit(path_unit)["Path"]
    assert path["PathChanged"] == getattr(settings, watched, watched)
    assert exec_start(path["Unit"]) == command
