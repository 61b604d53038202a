"""The top users report and the connection log: the Organization's rows only, the database doing
the grouping and the cut, router names from one query, every refusal explained."""
import datetime as dt

import pytest
from django.db import connection
from django.test.utils import CaptureQueriesContext
from django.urls import reverse
from django.utils import timezone

from apps.radius.models import Nas, RadPostAuth
from apps.subscribers import ombrisca
from tests.sessions.conftest import ago, session

pytestmark = pytest.mark.clock


@pytest.fixture
def rendered(monkeypatch):
    seen = []
    real = ombrisca.render

    def spy(request, template, context):
        seen.append((template, context))
        return real(request, template, context)

    monkeypatch.setattr(ombrisca, "render", spy)
    return seen


@pytest.mark.postgres
def test_top_users(owner_client, names, rendered):
    gb = 2 ** 30
    session("anna", ago(hours=3), ago(hours=2), acctinputoctets=gb // 2, acctoutputoctets=gb // 2, acctsessiontime=5400)
    session("anna", ago(hours=1), None, acctinputoctets=3 * gb, acctoutputoctets=2 * gb, acctsessiontime=None)
    session("bob", ago(hours=3), ago(hours=2), acctinputoctets=0, acctoutputoctets=0, acctsessiontime=0)
    session("joanna1", ago(hours=3), ago(hours=2), acctinputoctets=None, acctoutputoctets=7, acctsessiontime=180)
    session("eve", ago(hours=3), ago(hours=2), acctinputoctets=9 * gb, acctoutputoctets=0, acctsessiontime=9999)
    with CaptureQueriesContext(connection) as queries:
        response = owner_client.get(reverse("top-users"))
    assert response.status_code == 200
    template, context = rendered[0]
    assert (template, list(context)) == ("subscribers/top_users.html", ["by_bandwidth", "by_time"])
    assert context["by_bandwidth"] == [
        {"username": "anna", "total_bytes": 6 * gb, "total_gb": 6.0},   # open sessions count too; past 32 bits
        {"username": "bob", "total_bytes": 0, "total_gb": 0.0},          # 0 is not empty
    ]                                                                     # joanna1's only row lacks a counter
    assert context["by_time"] == [
        {"username": "anna", "total_seconds": 5400, "total_hours": 1.5},
        {"username": "joanna1", "total_seconds": 180, "total_hours": 0.1},
        {"username": "bob", "total_seconds": 0, "total_hours": 0.0},
    ]
    sql = [q["sql"] for q in queries.captured_queries if "radacct" in q["sql"]]
    assert len(sql) == 2 and all("LIMIT 20" in q for q in sql)


@pytest.mark.parametrize("seconds, hours", [(180, 0.1), (540, 0.1), (1260, 0.3), (5400, 1.5)])
def test_hours_round_as_python_rounds_a_float(owner_client, names, rendered, seconds, hours):
    session("anna", ago(hours=3), ago(hours=2), acctsessiontime=seconds)
    owner_client.get(reverse("top-users"))
    assert rendered[0][1]["by_time"][0]["total_hours"] == hours == round(seconds / 3600, 1)


def test_top_users_without_an_organization(client, django_user_model, rendered):
    client.force_login(django_user_model.objects.create_user("loner", password="x"))
    client.get(reverse("top-users"))
    assert rendered[0][1] == {"by_bandwidth": [], "by_time": []}


def attempt(username, nas, reply="Access-Reject", reason="", minutes=1):
    return RadPostAuth.objects.create(username=username, nasipaddress=nas, reply=reply, reason=reason,
                                      authdate=timezone.now() - dt.timedelta(minutes=minutes))


@pytest.mark.postgres
def test_connection_log(owner_client, names, rendered):
    org, other = names.org, names.other_org
    Nas.objects.create(nasname="10.0.0.1", shortname="core", secret="s", organization=org)
    Nas.objects.create(nasname="10.0.0.2", shortname="", secret="s", organization=org)   # empty name shown empty
    Nas.objects.create(nasname="10.9.0.1", shortname="shared", secret="s", organization=None)
    Nas.objects.create(nasname="10.8.0.1", shortname="theirs", secret="s", organization=other)
    Nas.objects.create(nasname="router.example.net", shortname="by name", secret="s", organization=org)
    attempt("anna", "10.0.0.1", "Access-Accept", "quorvane: account suspended", minutes=1)
    attempt("stranger", "10.0.0.2", reason="quorvane: not in directory", minutes=2)  # foreign name, own router
    attempt("bob", "10.9.0.1", reason="=20quorvane: account cancelled=20", minutes=3)
    attempt("joanna1", "10.8.0.1", reason="", minutes=4)
    attempt("Anna2", None, reason="Invalid credentials: data 775", minutes=5)
    attempt("stranger", "10.9.0.1", minutes=6)   # neither the name nor the router is theirs
    attempt("eve", "10.8.0.1", minutes=7)        # another Organization's
    with CaptureQueriesContext(connection) as queries:
        owner_client.get(reverse("connection-log"))
    template, context = rendered[0]
    assert (template, list(context)) == ("subscribers/connection_log.html", ["results", "organization"])
    assert context["organization"] == org
    rows = [(r["attempt"].username, r["router"], r["reason"]) for r in context["results"]]
    assert rows == [
        ("anna", "core", ""),
        ("stranger", "", "Not found in the directory."),
        ("bob", "shared", "The account is cancelled."),
        ("joanna1", "10.8.0.1", "No reason was recorded."),
        ("Anna2", "", rows[4][2]),
    ]
    assert rows[4][2].endswith(".") and rows[4][2] != "No reason was recorded."
    assert all(list(r) == ["attempt", "router", "reason"] for r in context["results"])
    assert len([q for q in queries.captured_queries if "nas" in q["sql"] or "radpostauth" in q["sql"]]) <= 3


def test_connection_log_keeps_the_newest_hundred(owner_client, names, rendered):
    RadPostAuth.objects.bulk_create([
        RadPostAuth(username="anna", reply="Access-Accept", authdate=timezone.now() - dt.timedelta(seconds=i))
        for i in range(120)])
    owner_client.get(reverse("connection-log"))
    results = rendered[0][1]["results"]
    assert len(results) == 100
    assert [r["attempt"].authdate for r in results] == sorted((r["attempt"].authdate for r in results), reverse=True)


def test_connection_log_without_an_organization(client, django_user_model, names, rendered):
    attempt("anna", "10.0.0.1")
    client.force_login(django_user_model.objects.create_user("loner", password="x"))
    client.get(reverse("connection-log"))
    assert rendered[0][1] == {"results": [], "organization": None}


def test_reports_need_a_sign_in(client):
    for name in ("top-users", "connection-log"):
        assert client.get(reverse(name)).status_code == 302
