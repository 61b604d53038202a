"""corventa: one line for the outcome, or a command error when a pending reload could not be applied."""
import io
from unittest import mock

import pytest
from django.core.management import call_command, get_commands, load_command_class
from django.core.management.base import BaseCommand, CommandError
from django.db import DatabaseError

from apps.cluster.models import RadiusReloadSignal

pytestmark = pytest.mark.clock

NOTHING = "No pending reload for this node.\n"
FAILED = "Could not apply the cluster reload on this node; see the warning from apps.radius.reload."


@pytest.fixture
def node(tmp_path, settings):
    settings.RADIUS_RELOAD_MARKER = str(tmp_path / "radius-reload")
    settings.RADIUS_RELOAD_APPLIED_MARKER = str(tmp_path / "radius-reload-applied")
    return tmp_path


def corventa():
    out = io.StringIO()
    call_command("corventa", stdout=out)
    return out.getvalue()


def reload_warnings(caplog):
    return [r.msg for r in caplog.records if r.name == "apps.radius.reload"]


def test_the_command_is_found_and_described():
    assert get_commands()["corventa"] == "apps.cluster"
    command = load_command_class("apps.cluster", "corventa")
    assert isinstance(command, BaseCommand)
    assert command.help == "Apply any pending cluster-wide FreeRADIUS reload on this node (HA W1)."


@pytest.mark.django_db
def test_nothing_pending_writes_one_line_and_no_file(node):
    assert corventa() == NOTHING
    assert list(node.iterdir()) == []


@pytest.mark.django_db
def test_a_pending_version_is_signalled_once(node):
    RadiusReloadSignal.objects.create(pk=1, version=5)
    (node / "radius-reload-applied").write_text("4")
    assert corventa() == "Signalled local FreeRADIUS reload for version 5.\n"
    assert (node / "radius-reload").exists()
    assert (node / "radius-reload-applied").read_text() == "5"
    assert corventa() == NOTHING


@pytest.mark.django_db
def test_version_zero_is_a_version(node):
    (node / "radius-reload-applied").write_text("-1")
    assert corventa() == "Signalled local FreeRADIUS reload for version 0.\n"


@pytest.mark.django_db
@pytest.mark.parametrize("broken", ["counter", "marker"])
def test_a_reload_that_could_not_be_applied_is_an_error(node, settings, caplog, broken):
    RadiusReloadSignal.objects.create(pk=1, version=2)
    out = io.StringIO()
    with mock.patch.object(RadiusReloadSignal, "current", side_effect=DatabaseError("down")) \
            if broken == "counter" else mock.patch.object(settings, "RADIUS_RELOAD_MARKER", str(node / "gone" / "m")):
        with pytest.raises(CommandError) as raised:
            call_command("corventa", stdout=out)
    assert str(raised.value) == FAILED
    assert out.getvalue() == ""  # never "No pending reload" while one is pending
    assert len(reload_warnings(caplog)) == 1
    assert not (node / "radius-reload-applied").exists()
    # The next run, with the fault gone, applies it.
    assert corventa() == "Signalled local FreeRADIUS reload for version 2.\n"


@pytest.mark.django_db
def test_an_unrecorded_version_is_signalled_again(node, settings, caplog):
    RadiusReloadSignal.objects.create(pk=1, version=3)
    settings.RADIUS_RELOAD_APPLIED_MARKER = str(node / "gone" / "applied")
    for _ in range(2):
        assert corventa() == "Signalled local FreeRADIUS reload for version 3.\n"
    assert reload_warnings(caplog) == ["Could not record applied reload version (%s): %s"] * 2


@pytest.mark.django_db
def test_errors_escaping_the_reload_module_reach_the_runner(node):
    with mock.patch.object(RadiusReloadSignal, "current", return_value=None):
        with pytest.raises(TypeError):
            corventa()
