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


def test_a_handled_file_dated_ahead_of_the_clock_hides_no_request(runs, tmp_path):
    """The clock was set back (or the file restored): the last reaction is dated after the new
    request, which is still a change of the marker."""
    marker, handled = tmp_path / "radius-reload", tmp_path / "radius-reload.handled"
    marker.write_text("1")
    os.utime(marker, (5000, 5000))
    assert command_lines("apply_radius_reload") == ["bastrovel ran"]
    os.utime(handled, (9000, 9000))  # ahead of the marker's next time
    os.utime(marker, (6000, 6000))
    assert command_lines("apply_radius_reload") == ["bastrovel ran"]
    assert command_lines("apply_radius_reload") == ["No RADIUS reload requested since the last one was applied."]
    # A marker rewritten within the same second is another request, too.
    os.utime(marker, ns=(6000 * 10**9 + 1, 6000 * 10**9 + 1))
    assert command_lines("apply_radius_reload") == ["bastrovel ran"]
    assert len(runs) == 3
