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
        if calls[-1][1].endswith("/failing"):
            raise SystemExit(3)

    monkeypatch.setattr(bastrovel.Command, "handle", handle)
    return calls


def test_runs_bastrovel_once_per_marker_change(runs, settings, tmp_path, monkeypatch):
    marker = tmp_path / "radius-reload"
    given, from_environment = tmp_path / "raddb", tmp_path / "freeradius"
    given.mkdir()
    from_environment.mkdir()
    monkeypatch.setenv("QUORVANE_RADDB_DIR", str(from_environment))
    assert command_lines("apply_radius_reload") == ["No RADIUS reload has been requested on this node."]
    marker.write_text("1")
    os.utime(marker, (1000, 1000))
    assert command_lines("apply_radius_reload", raddb_dir=str(given)) == ["bastrovel ran"]
    assert runs == [(True, str(given))]
    assert command_lines("apply_radius_reload") == ["No RADIUS reload requested since the last one was applied."]
    os.utime(marker, (2000, 2000))  # a newer request
    assert command_lines("apply_radius_reload") == ["bastrovel ran"]
    assert runs == [(True, str(given)), (True, str(from_environment))]


def test_a_failing_run_is_reported_and_not_repeated(runs, tmp_path):
    marker = tmp_path / "radius-reload"
    marker.write_text("1")
    failing = tmp_path / "failing"
    failing.mkdir()
    with pytest.raises(CommandError) as e:
        call_command("apply_radius_reload", raddb_dir=str(failing))
    assert e.value.returncode == 3
    assert command_lines("apply_radius_reload", raddb_dir=str(failing)) == [
        "No RADIUS reload requested since the last one was applied."]
    assert len(runs) == 1


def test_a_node_without_freeradius_has_nothing_to_apply(runs, tmp_path, monkeypatch):
    """A developer's machine whose FreeRADIUS is not set up: no run, no error, and the request
    counts as handled, so the next tick stays quiet."""
    (tmp_path / "radius-reload").write_text("1")
    monkeypatch.setenv("QUORVANE_RADDB_DIR", str(tmp_path / "raddb"))
    assert command_lines("apply_radius_reload") == [
        "There is no FreeRADIUS configuration directory %s on this node, so there is nothing to apply "
        "(QUORVANE_RADDB_DIR names it)." % (tmp_path / "raddb")]
    assert command_lines("apply_radius_reload") == ["No RADIUS reload requested since the last one was applied."]
    assert runs == []


def test_a_handled_file_dated_ahead_of_the_clock_hides_no_request(runs, tmp_path, monkeypatch):
    """The clock was set back (or the file restored): the last reaction is dated after the new
    request, which is still a change of the marker."""
    marker, handled = tmp_path / "radius-reload", tmp_path / "radius-reload.handled"
    (tmp_path / "raddb").mkdir()
    monkeypatch.setenv("QUORVANE_RADDB_DIR", str(tmp_path / "raddb"))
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
