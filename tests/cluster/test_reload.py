"""The reload signal: the cluster counter, this node's marker and its applied-version file."""
import json
import os
import stat
import time
from unittest import mock

import pytest
from django.db import DatabaseError

from apps.cluster.models import RadiusReloadSignal
from apps.radius import reload

from .conftest import needs_postgres, node_env, run_in_rounds

pytestmark = pytest.mark.clock

BUMP_FAILS = "Could not bump the cluster reload signal: %s"
READ_FAILS = "Could not read the cluster reload signal: %s"
RECORD_FAILS = "Could not record applied reload version (%s): %s"
SIGNAL_FAILS = "Could not signal FreeRADIUS to reload (%s): %s"


class Node:
    def __init__(self, marker, applied):
        self.marker, self.applied = marker, applied

    def applied_text(self):
        return self.applied.read_text() if self.applied.exists() else None

    def marker_mtime(self):
        return self.marker.stat().st_mtime_ns if self.marker.exists() else None

    def age_marker(self):
        """Puts the marker's modification time in the past, so a rewrite shows."""
        os.utime(self.marker, ns=(1, 1))


@pytest.fixture
def node(tmp_path, settings):
    settings.RADIUS_RELOAD_MARKER = str(tmp_path / "radius-reload")
    settings.RADIUS_RELOAD_APPLIED_MARKER = str(tmp_path / "radius-reload-applied")
    return Node(tmp_path / "radius-reload", tmp_path / "radius-reload-applied")


def warnings_of(caplog):
    return [(r.levelname, r.msg, r.args) for r in caplog.records if r.name == "apps.radius.reload"]


def fail(message="the database is down"):
    return mock.Mock(side_effect=DatabaseError(message))


def test_paths_come_from_the_settings_at_every_call(settings, tmp_path):
    del settings.RADIUS_RELOAD_MARKER
    del settings.RADIUS_RELOAD_APPLIED_MARKER
    assert reload.marker_path() == reload.DEFAULT_MARKER == "/var/lib/quorvane/radius-reload"
    assert reload.applied_path() == reload.DEFAULT_APPLIED == "/var/lib/quorvane/radius-reload-applied"
    settings.RADIUS_RELOAD_MARKER = marker = tmp_path / "m"  # used unchanged, not made a text
    settings.RADIUS_RELOAD_APPLIED_MARKER = "relative/applied"
    assert reload.marker_path() is marker
    assert reload.applied_path() == "relative/applied"
    assert reload.logger.name == "apps.radius.reload"


def test_settings_errors_other_than_a_missing_key_reach_the_caller():
    class Broken:
        def __getattr__(self, name):
            raise RuntimeError("settings are broken")

    with mock.patch.object(reload, "settings", Broken()):
        for call in (reload.marker_path, reload.applied_path, reload._touch_marker, reload._read_applied,
                     lambda: reload._write_applied(1)):
            with pytest.raises(RuntimeError):
                call()


@pytest.mark.parametrize(
    "content, version",
    [(b"7", 7), (b" 12\n", 12), (b"-3", -3), (b"+4\r\n", 4), (b"", 0), (b"  \n\t", 0), (b"1.5", 0),
     (b"seven", 0), (b"\xff\xfe", 0)],
)
def test_read_applied(node, content, version):
    node.applied.write_bytes(content)
    assert reload._read_applied() == version


def test_read_applied_is_zero_for_a_missing_or_unreadable_file(node, caplog):
    assert reload._read_applied() == 0
    node.applied.mkdir()  # a directory cannot be read as text
    assert reload._read_applied() == 0
    assert warnings_of(caplog) == []


def test_write_applied_and_touch_marker_rewrite_in_place(node):
    node.applied.write_text("123456789")
    node.marker.write_text("old content that is longer")
    assert reload._write_applied(8) is True
    assert reload._write_applied("9") is True  # anything int() takes
    assert node.applied.read_bytes() == b"9"
    inode = node.applied.stat().st_ino
    assert reload._write_applied(True) is True
    assert node.applied.read_bytes() == b"1"
    assert node.applied.stat().st_ino == inode  # same file: no temporary file and rename
    with mock.patch("time.time", return_value=1700000000.0):
        assert reload._touch_marker() is True
    assert node.marker.read_bytes() == b"1700000000.0"
    before = time.time()
    assert reload._touch_marker() is True
    assert before <= float(node.marker.read_text()) <= time.time()
    assert sorted(p.name for p in node.marker.parent.iterdir()) == ["radius-reload", "radius-reload-applied"]


def test_write_applied_raises_for_a_value_that_is_no_integer(node):
    node.applied.write_text("5")
    with pytest.raises(ValueError):
        reload._write_applied("five")
    assert node.applied.read_text() == "5"


def test_write_failures_are_warnings(settings, tmp_path, caplog):
    settings.RADIUS_RELOAD_MARKER = str(tmp_path / "gone" / "radius-reload")
    settings.RADIUS_RELOAD_APPLIED_MARKER = tmp_path / "gone" / "applied"
    assert reload._touch_marker() is False
    assert reload._write_applied(3) is False
    (marker_w, applied_w) = warnings_of(caplog)
    assert marker_w[:2] == ("WARNING", SIGNAL_FAILS)
    assert marker_w[2][0] == settings.RADIUS_RELOAD_MARKER
    assert isinstance(marker_w[2][1], FileNotFoundError)
    assert marker_w[2][1].filename == settings.RADIUS_RELOAD_MARKER
    assert applied_w[:2] == ("WARNING", RECORD_FAILS)
    assert applied_w[2][0] == settings.RADIUS_RELOAD_APPLIED_MARKER
    assert str(applied_w[2][1]) == "[Errno 2] No such file or directory: %r" % str(tmp_path / "gone" / "applied")
    assert not (tmp_path / "gone").exists()  # no directory is made


@pytest.mark.django_db
def test_request_bumps_records_and_signals(node, caplog):
    RadiusReloadSignal.bump()
    assert reload.request_radius_reload() is True
    assert RadiusReloadSignal.current() == 2
    assert node.applied_text() == "2"
    # Created with the process's default mode: nothing is set on these files.
    umask = os.umask(0)
    os.umask(umask)
    for path in (node.marker, node.applied):
        assert stat.S_IMODE(path.stat().st_mode) == 0o666 & ~umask
    # Signalled at once and not a second time.
    node.age_marker()
    assert reload.apply_pending() is None
    assert node.marker_mtime() == 1
    assert warnings_of(caplog) == []


@pytest.mark.django_db
def test_request_without_the_counter_signals_here_but_reports_false(node, caplog):
    with mock.patch.object(RadiusReloadSignal, "bump", fail()):
        assert reload.request_radius_reload() is False
    assert node.marker.exists()  # this node is still signalled
    assert node.applied_text() is None
    [(level, msg, args)] = warnings_of(caplog)
    assert (level, msg, str(args[0])) == ("WARNING", BUMP_FAILS, "the database is down")


@pytest.mark.django_db
def test_request_with_an_unwritable_marker_leaves_the_version_pending(node, settings, tmp_path, caplog):
    settings.RADIUS_RELOAD_MARKER = str(tmp_path / "gone" / "radius-reload")
    assert reload.request_radius_reload() is False
    assert RadiusReloadSignal.current() == 1  # the other nodes will learn of it
    assert node.applied_text() is None  # not recorded: this node still has it pending
    assert [w[1] for w in warnings_of(caplog)] == [SIGNAL_FAILS]
    settings.RADIUS_RELOAD_MARKER = str(node.marker)
    assert reload.apply_pending() == 1
    assert node.marker.exists() and node.applied_text() == "1"


@pytest.mark.django_db
def test_request_with_an_unwritable_applied_file_is_signalled_again_later(node, settings, tmp_path, caplog):
    settings.RADIUS_RELOAD_APPLIED_MARKER = str(tmp_path / "gone" / "applied")
    assert reload.request_radius_reload() is True
    assert [w[1] for w in warnings_of(caplog)] == [RECORD_FAILS]
    settings.RADIUS_RELOAD_APPLIED_MARKER = str(node.applied)
    node.age_marker()
    assert reload.apply_pending() == 1
    assert node.marker_mtime() != 1


@pytest.mark.django_db
def test_request_lets_interrupts_through(node):
    with mock.patch.object(RadiusReloadSignal, "bump", side_effect=KeyboardInterrupt):
        with pytest.raises(KeyboardInterrupt):
            reload.request_radius_reload()
    assert not node.marker.exists()


@pytest.mark.django_db
@pytest.mark.parametrize(
    "counter, recorded, result, written",
    [
        (0, None, None, False),  # nothing ever requested
        (3, None, 3, True),
        (3, "3", None, False),
        (3, "5", 3, True),  # a counter below the record (a restored database): a new start, applied
        (3, "99999999999999999999", 3, True),  # so is a record no counter ever reached
        (4, " 3\n", 4, True),
        (0, "-1", 0, True),  # version 0 counts as a version
    ],
)
def test_apply_pending(node, counter, recorded, result, written):
    RadiusReloadSignal.objects.create(pk=1, version=counter)
    if recorded is not None:
        node.applied.write_text(recorded)
    assert reload.apply_pending() == result
    if written:
        assert node.marker.exists()
        assert node.applied.read_bytes() == str(counter).encode()
    else:
        assert not node.marker.exists()
        assert node.applied_text() == recorded


@pytest.mark.django_db
def test_apply_pending_after_a_request_of_7(node):
    RadiusReloadSignal.objects.create(pk=1, version=6)
    assert reload.request_radius_reload() is True
    assert node.applied.read_bytes() == b"7"
    assert reload.apply_pending() is None
    assert RadiusReloadSignal.current() == 7


@pytest.mark.django_db
def test_apply_pending_without_the_counter(node, caplog):
    # The record is looked up at each call, inside the guard.
    with mock.patch("apps.cluster.models.RadiusReloadSignal", None):
        assert reload.apply_pending() is None
        assert reload.apply_pending_outcome() == (None, True)
        assert reload.request_radius_reload() is False
    with mock.patch.object(RadiusReloadSignal, "current", fail()):
        assert reload.apply_pending() is None
    assert [w[1] for w in warnings_of(caplog)] == [READ_FAILS, READ_FAILS, BUMP_FAILS, READ_FAILS]
    assert node.applied_text() is None


@pytest.mark.django_db
def test_apply_pending_with_an_unwritable_marker_tries_again(node, settings, tmp_path, caplog):
    RadiusReloadSignal.objects.create(pk=1, version=2)
    node.applied.write_text("1")
    settings.RADIUS_RELOAD_MARKER = str(tmp_path / "gone" / "radius-reload")
    assert reload.apply_pending_outcome() == (None, True)
    assert reload.apply_pending() is None
    assert node.applied_text() == "1"
    assert [w[1] for w in warnings_of(caplog)] == [SIGNAL_FAILS, SIGNAL_FAILS]
    settings.RADIUS_RELOAD_MARKER = str(node.marker)
    assert reload.apply_pending_outcome() == (2, False)


@pytest.mark.django_db
def test_apply_pending_with_an_unwritable_applied_file_signals_each_run(node, settings, tmp_path, caplog):
    RadiusReloadSignal.objects.create(pk=1, version=2)
    settings.RADIUS_RELOAD_APPLIED_MARKER = str(tmp_path / "gone" / "applied")
    for _ in range(2):
        node.marker.write_text("x")
        node.age_marker()
        assert reload.apply_pending_outcome() == (2, False)
        assert node.marker_mtime() != 1
    assert [w[1] for w in warnings_of(caplog)] == [RECORD_FAILS, RECORD_FAILS]


@pytest.mark.django_db
def test_comparison_errors_reach_the_caller(node):
    with mock.patch.object(RadiusReloadSignal, "current", return_value="3"):
        with pytest.raises(TypeError):
            reload.apply_pending()


# Every node bumps BUMPS times; the nodes are released into each bump together, connected and
# waiting.
NODES, BUMPS = 8, 10
BUMPER = """
import json
from django.db import connection
from apps.cluster.models import RadiusReloadSignal
connection.ensure_connection()
got = []
for r in range(%d):
    meet(r)
    got.append(RadiusReloadSignal.bump())
print(json.dumps(got))
""" % BUMPS


@pytest.mark.postgres
@pytest.mark.django_db(transaction=True)
def test_nodes_bumping_at_once_get_distinct_consecutive_versions():
    needs_postgres()
    versions = []
    for out, _ in run_in_rounds(BUMPER, [[]] * NODES, BUMPS, node_env()):
        got = json.loads(out)
        assert got == sorted(got)  # each node sees its own bumps rise
        versions += got
    assert sorted(versions) == list(range(1, NODES * BUMPS + 1))
    assert RadiusReloadSignal.current() == NODES * BUMPS
