"""The two actions on an open session: disconnect through the live-action layer, and marking a
stuck session as ended in the database."""
import datetime as dt

import pytest
from django.urls import reverse
from django.utils import timezone

from apps.audit.who import Who
from apps.radius.models import RadAcct
from apps.subscribers import lothmere
from tests.sessions.conftest import ago, messages_of, session

pytestmark = pytest.mark.clock

LIST = reverse("session-list")


def close_url(row):
    return reverse("session-close", args=[row.pk])


def disconnect_url(row):
    return reverse("session-disconnect", args=[row.pk])


@pytest.fixture
def calls(monkeypatch):
    """Replaces the live layer's disconnect; answers with `calls.answer`."""

    class Calls(list):
        answer = (True, "anna was disconnected from core.")

    seen = Calls()

    def disconnect_session(*args, **kwargs):
        seen.append((args, kwargs))
        return seen.answer

    monkeypatch.setattr("apps.subscribers.live.disconnect_session", disconnect_session)
    return seen


def test_close_marks_the_session_as_ended(owner_client, names):
    row = session("anna", ago(hours=1, minutes=30, seconds=0.9))
    response = owner_client.post(close_url(row))
    assert response.status_code == 302 and response["Location"] == LIST
    assert messages_of(response) == [("success", "Marked session for anna as ended.")]
    row.refresh_from_db()
    assert row.acctterminatecause == "Admin-Reset"
    assert row.acctsessiontime == 5400
    assert timezone.now() - row.acctstoptime < dt.timedelta(seconds=30)
    assert owner_client.post(close_url(row)).status_code == 404  # closed: no longer an open session


@pytest.mark.parametrize("start, stored, expected", [
    (None, 77, 77),                           # no start: the stored time stays
    ("future", None, 0),                      # a start after now: never a negative time
])
def test_close_session_time(owner_client, names, start, stored, expected):
    begin = timezone.now() + dt.timedelta(minutes=10) if start == "future" else None
    row = session("anna", begin, acctsessiontime=stored)
    owner_client.post(close_url(row))
    row.refresh_from_db()
    assert (row.acctsessiontime, row.acctterminatecause) == (expected, "Admin-Reset")


def test_close_never_overwrites_a_stop_recorded_meanwhile(owner_client, names, monkeypatch):
    row = session("anna", ago(hours=1))
    stop = ago(minutes=1)
    real = lothmere.get_object_or_404

    def found_then_stopped(*args, **kwargs):
        found = real(*args, **kwargs)
        # FreeRADIUS's own Accounting-Stop lands between the lookup and the close.
        RadAcct.objects.filter(pk=found.pk).update(acctstoptime=stop, acctterminatecause="User-Request",
                                                   acctsessiontime=3540, acctinputoctets=9)
        return found

    monkeypatch.setattr(lothmere, "get_object_or_404", found_then_stopped)
    assert owner_client.post(close_url(row)).status_code == 404
    row.refresh_from_db()
    assert (row.acctstoptime, row.acctterminatecause, row.acctsessiontime, row.acctinputoctets) == (
        stop, "User-Request", 3540, 9)


@pytest.mark.parametrize("ok, level", [(True, "success"), (False, "error")])
def test_disconnect_flashes_the_live_layers_text(owner_client, names, calls, ok, level):
    row = session("anna", ago(minutes=5))
    calls.answer = (ok, "Router said something.")
    response = owner_client.post(disconnect_url(row))
    assert response.status_code == 302 and response["Location"] == LIST
    assert messages_of(response) == [(level, "Router said something.")]
    (args, kwargs), = calls
    assert kwargs == {} and args[0].pk == row.pk
    assert isinstance(args[1], Who) and args[1][:2] == ("olivia", "staff")
    row.refresh_from_db()
    assert row.acctstoptime is None  # the row waits for the router's own stop


@pytest.mark.parametrize("url", [close_url, disconnect_url])
def test_who_may_act_on_which_row(owner_client, reader_client, outsider_client, names, calls, url):
    mine = session("anna", ago(minutes=5))
    ended = session("bob", ago(hours=2), ago(hours=1))
    foreign = session("eve", ago(minutes=5))
    unknown = session("stranger", ago(minutes=5))
    assert owner_client.get(url(mine)).status_code == 302                 # GET: back to the list, nothing done
    assert reader_client.post(url(mine)).status_code == 403
    assert outsider_client.post(url(mine)).status_code == 404
    for row in (ended, foreign, unknown):
        assert owner_client.post(url(row)).status_code == 404
    assert owner_client.post(reverse("session-close", args=[987654321])).status_code == 404
    assert calls == []
    mine.refresh_from_db()
    assert mine.acctstoptime is None
