"""The sessions page: every open row of the Organization's user names, the newest 50 ended ones,
and the filters, which apply to the ended ones only."""
import datetime as dt
import zoneinfo

import pytest
from django.db import connection
from django.test.utils import CaptureQueriesContext
from django.urls import reverse

from apps.subscribers import lothmere
from tests.sessions.conftest import ago, messages_of, session

pytestmark = pytest.mark.clock

URL = reverse("session-list")


@pytest.fixture
def rendered(monkeypatch):
    """The context each render of the page gets, exactly as passed."""
    seen = []
    real = lothmere.render

    def spy(request, template, context):
        seen.append((template, context))
        return real(request, template, context)

    monkeypatch.setattr(lothmere, "render", spy)
    return seen


@pytest.fixture
def rows(names):
    """Open sessions of anna and eve (org B); ended sessions of Anna2, joanna1 and bob, bob's on
    10.0.0.2 and a day earlier."""
    return {
        "open": [session("anna", ago(hours=2)), session("eve", ago(hours=1))],
        "Anna2": session("Anna2", ago(hours=5), ago(hours=4)),
        "joanna1": session("joanna1", ago(hours=6), ago(hours=3)),
        "bob": session("bob", ago(days=1, hours=2), ago(days=1), nas="10.0.0.2"),
    }


def names_in(rows_):
    return sorted(r.username for r in rows_)


@pytest.mark.parametrize("query, ended", [
    ({}, ["Anna2", "bob", "joanna1"]),
    ({"username": "  anna "}, ["Anna2", "joanna1"]),
    ({"username": "   "}, ["Anna2", "bob", "joanna1"]),
    ({"nasip": "10.0.0.2"}, ["bob"]),
    ({"nasip": "10.0.0"}, []),
    ({"nasip": "abc"}, []),
    ({"username": "nobody"}, []),
])
def test_filters_narrow_the_ended_sessions_only(owner_client, rows, rendered, query, ended):
    response = owner_client.get(URL, query)
    assert response.status_code == 200
    template, context = rendered[0]
    assert template == "subscribers/session_list.html"
    assert list(context) == ["online_sessions", "recent_sessions", "filters"]
    assert names_in(context["recent_sessions"]) == ended
    assert names_in(context["online_sessions"]) == ["anna"]  # never filtered; eve is org B's
    assert set(context["filters"]) == {"username", "nasip", "date_from", "date_to"}
    assert all(value == value.strip() for value in context["filters"].values())


def test_date_filters(owner_client, rows, rendered):
    today = rows["Anna2"].acctstoptime.date().isoformat()
    yesterday = rows["bob"].acctstoptime.date().isoformat()
    cases = [
        ({"date_from": yesterday, "date_to": yesterday}, ["bob"]),
        ({"date_from": today, "date_to": yesterday}, []),
        ({"date_to": yesterday}, ["bob"]),
    ]
    for query, ended in cases:
        owner_client.get(URL, query)
        assert names_in(rendered[-1][1]["recent_sessions"]) == ended, query


@pytest.mark.parametrize("bad", ["2024-13-01", "2024-02-30", "abc", "20240101", "2024-W01-1"])
def test_a_date_that_is_no_date_is_not_applied_and_is_flashed(owner_client, rows, rendered, bad):
    response = owner_client.get(URL, {"date_from": bad, "username": "bob"})
    assert response.status_code == 200
    context = rendered[0][1]
    assert names_in(context["recent_sessions"]) == ["bob"]
    assert context["filters"]["date_from"] == bad
    assert messages_of(response) == [("warning", "The date %s is not a date in the form YYYY-MM-DD." % bad)]


def test_the_newest_fifty_ended_sessions(owner_client, names, rendered):
    made = [session("bob", ago(hours=100 - i, minutes=5), ago(hours=100 - i)) for i in range(60)]
    with CaptureQueriesContext(connection) as queries:
        owner_client.get(URL)
    recent = list(rendered[0][1]["recent_sessions"])
    assert [r.pk for r in recent] == [r.pk for r in reversed(made[10:])]
    assert any("LIMIT 50" in q["sql"] for q in queries.captured_queries)


def test_without_an_organization_both_lists_are_empty(client, rows, rendered, django_user_model):
    client.force_login(django_user_model.objects.create_user("loner", password="x"))
    client.get(URL, {"username": "x "})
    context = rendered[0][1]
    assert list(context["online_sessions"]) == [] and list(context["recent_sessions"]) == []
    assert context["filters"] == {"username": "x", "nasip": "", "date_from": "", "date_to": ""}


def test_signed_out_visitors_go_to_the_sign_in_page(client):
    response = client.get(URL)
    assert response.status_code == 302 and reverse("login") in response["Location"]


@pytest.mark.postgres
def test_on_postgresql_in_another_time_zone(owner_client, names, rendered, settings):
    if connection.vendor != "postgresql":
        pytest.skip("needs PostgreSQL (tools/with-postgres)")
    settings.TIME_ZONE = "America/Santiago"
    zone = zoneinfo.ZoneInfo("America/Santiago")
    just_after = dt.datetime(2024, 6, 10, 0, 0, 30, tzinfo=zone)   # 04:00:30 UTC
    just_before = dt.datetime(2024, 6, 9, 23, 59, 30, tzinfo=zone)  # 03:59:30 UTC
    session("bob", just_before - dt.timedelta(hours=1), just_before)
    session("joanna1", just_after - dt.timedelta(hours=1), just_after,
            acctinputoctets=None, acctoutputoctets=None)
    owner_client.get(URL, {"date_from": "2024-06-10", "date_to": "2024-06-10"})
    assert names_in(rendered[-1][1]["recent_sessions"]) == ["joanna1"]
    # An address column of type inet: a text that is no address must not reach it.
    response = owner_client.get(URL, {"nasip": "10.0.0"})
    assert response.status_code == 200 and names_in(rendered[-1][1]["recent_sessions"]) == []
