"""The host's reaction to this node's RADIUS reload marker: bastrovel --apply once per change."""
import os

import pytest
from django.core.management import call_command
from django.core.management.base import CommandError

from apps.accounts.management.commands import bastrovel
from tests.conftest import command_lines


@pytest.fixture
def runs(settings, tmp_path, monkeypatch, db):
    settings.RADIUS_RELOAD_MARKER = str(tmp_path / "radius-reload")
    calls = []

    def handle(self, *args, **options):
        calls.append((options["apply"], options["raddb_dir"]))
        self.stdout.write("bastrovel ran")
        if calls[-1][1] == "/failing":
            raise SystemExit(3)

    monkeypatch.setattr(bastrovel.Command, "handle", handle)
    return calls


def test_runs_bastrovel_once_per_marker_change(runs, settings, tmp_path):
    marker = tmp_path / "radius-reload"
    assert command_lines("apply_radius_reload") == ["No RADIUS reload has been requested on this node."]
    marker.write_text("1")
    os.utime(marker, (1000, 1000))
    assert command_lines("apply_radius_reload", raddb_dir="/srv/raddb") == ["bastrovel ran"]
    assert runs == [(True, "/srv/raddb")]
    assert command_lines("apply_radius_reload") == ["No RADIUS reload requested since the last one was applied."]
    os.utime(marker, (2000, 2000))  # a newer request
    assert command_lines("apply_radius_reload") == ["bastrovel ran"]
    assert runs == [(True, "/srv/raddb"), (True, os.environ.get("QUORVANE_RADDB_DIR", "/etc/raddb"))]


def test_a_failing_run_is_reported_and_not_repeated(runs, tmp_path):
    marker = tmp_path / "radius-reload"
    marker.write_text("1")
    with pytest.raises(CommandError) as e:
        call_command("apply_radius_reload", raddb_dir="/failing")
    assert e.value.returncode == 3
    assert command_lines("apply_radius_reload", raddb_dir="/failing") == [
        "No RADIUS reload requested since the last one was applied."]
    assert len(runs) == 1
