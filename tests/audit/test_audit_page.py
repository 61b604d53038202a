"""The audit log page and its CSV export: signed-in staff only, one Organization's entries."""
import csv
import datetime
import io
import re

import pytest
from django.test import Client
from django.urls import reverse

from apps.audit import changes
from apps.audit import record as audit
from apps.audit.models import AuditEvent

pytestmark = pytest.mark.clock


@pytest.fixture
def entries(tenants, settings):
    """Two entries of org A (one by a page behind the local proxy, one by a command) and one of org B."""
    from django.test import RequestFactory

    settings.AUDIT_TRUSTED_PROXIES = ["127.0.0.1"]
    request = RequestFactory().post("/plans/1/", REMOTE_ADDR="127.0.0.1", HTTP_X_REAL_IP="203.0.113.9")
    request.user = tenants.owner
    rows = changes.diff({"name": "Basic", "smtp_password": "hunter2", "note": ""},
                        {"name": "=Gold,Plus", "smtp_password": "s3cret", "note": "two\nlines"}, {"name": "Name"})
    audit.record(request, tenants.org, "plan.edited", "+Gold", changes.summary("plan", "Gold", rows), rows)
    audit.record(None, tenants.org, "voucher.expired", "V-1", "Expired voucher V-1",
                 actor="the voucher check", actor_kind=AuditEvent.ActorKind.SYSTEM)
    audit.record(None, tenants.other_org, "plan.created", "Secret plan", "Added plan Southpole-only")


@pytest.mark.parametrize("name", ["audit-list", "audit-export"])
def test_sign_in_required(db, name):
    response = Client().get(reverse(name))
    assert response.status_code == 302 and "/accounts/login/" in response["Location"]


def test_list_shows_only_the_current_organizations_entries(entries, reader_client):
    response = reader_client.get(reverse("audit-list"))
    assert response.status_code == 200
    assert [e["summary"] for e in response.context["entries"]] == [
        "Expired voucher V-1", "Changed plan Gold: name, smtp password, note"]
    page = response.content.decode()
    assert "Southpole-only" not in page and "hunter2" not in page and "s3cret" not in page
    assert "olivia" in page and "203.0.113.9" in page and "the voucher check" in page
    assert reverse("audit-export") in page


def test_outsider_sees_their_own_organization_only(entries, outsider_client):
    response = outsider_client.get(reverse("audit-list"))
    assert [e["summary"] for e in response.context["entries"]] == ["Added plan Southpole-only"]
    read = list(csv.reader(io.StringIO(outsider_client.get(reverse("audit-export")).content.decode())))
    assert [row[3] for row in read[1:]] == ["Added plan Southpole-only"]


def test_export_is_a_guarded_csv_that_parses(entries, owner_client):
    response = owner_client.get(reverse("audit-export"))
    assert response.status_code == 200
    assert response["Content-Type"] == "text/csv; charset=utf-8"
    assert response["Content-Disposition"] == 'attachment; filename="audit-northwind.csv"'
    text = response.content.decode("utf-8")
    read = list(csv.reader(io.StringIO(text)))
    assert read[0] == changes.CSV_HEADER
    assert len(read) == 3 and all(len(row) == 7 for row in read)
    voucher, plan = read[1], read[2]
    assert voucher[1:] == ["the voucher check", "voucher", "Expired voucher V-1", "V-1", "", ""]
    assert plan[1:5] == ["olivia", "plan", "Changed plan Gold: name, smtp password, note", "'+Gold"]
    assert plan[5] == "Name: Basic -> =Gold,Plus; Smtp password: (changed); Note: two\nlines"
    assert plan[6] == "203.0.113.9"
    assert datetime.datetime.fromisoformat(plan[0]).utcoffset() is not None
    assert "hunter2" not in text and "s3cret" not in text and "Southpole" not in text


def semicolon_cells(text):
    """The cells a spreadsheet whose list separator is ";" makes of a comma-separated file: it
    splits at every ";" and ends a row at every line break, whatever the quotes."""
    return re.split(r"[;\r\n]", text)


def formulas_in(text):
    return [cell for cell in semicolon_cells(text) if cell.lstrip('"')[:1] in ("=", "+", "-", "@", "\t")]


def test_export_starts_no_formula_where_semicolons_split_it(tenants, owner_client):
    rows = changes.diff({"name": "Basic", "note": ""}, {"name": "x;=1+2", "note": "a\n@SUM(A1)"},
                        {"name": "Name", "note": "Note"})
    audit.record(None, tenants.org, "plan.edited", 'p;"=2"', changes.summary("plan", "x;=1+2", rows), rows)
    text = owner_client.get(reverse("audit-export")).content.decode()
    assert formulas_in(text) == []
    cells = list(csv.reader(io.StringIO(text)))[1]
    assert cells[3:6] == ["Changed plan x;'=1+2: name, note", "p;'\"=2\"", "Name: Basic -> x;'=1+2; Note: a\n'@SUM(A1)"]


def test_user_without_organization_gets_empty_pages(db):
    from django.contrib.auth import get_user_model

    AuditEvent.objects.create(event="plan.created", summary="No organization's entry")
    client = Client()
    client.force_login(get_user_model().objects.create_user("loner", password="x"))
    assert client.get(reverse("audit-list")).context["entries"] == []
    assert client.get(reverse("audit-export")).content.decode() == ",".join(changes.CSV_HEADER) + "\r\n"


def test_list_is_paged(tenants, owner_client):
    for n in range(51):
        AuditEvent.objects.create(organization=tenants.org, event="plan.edited", summary="entry %d" % n)
    first = owner_client.get(reverse("audit-list"))
    assert len(first.context["entries"]) == 50 and first.context["page_obj"].has_next()
    assert len(owner_client.get(reverse("audit-list"), {"page": 2}).context["entries"]) == 1


def test_list_names_kinds_in_words_and_writes_times_as_the_pages_do(tenants, owner_client, settings):
    settings.TIME_ZONE = "Europe/Berlin"
    when = datetime.datetime(2026, 3, 5, 13, 7, 30, tzinfo=datetime.timezone.utc)
    for kind in ("voucher_batch", "ipv6pool", "plan", "subscriber", "api", "something_new"):
        AuditEvent.objects.create(organization=tenants.org, event=kind + ".created", object_kind=kind, created_at=when)
    entries = owner_client.get(reverse("audit-list")).context["entries"]
    assert sorted(e["kind"] for e in entries) == [
        "API keys", "IPv6 pools", "Plans", "Something new", "Subscribers", "Voucher batches"]
    assert {e["when"] for e in entries} == {"5 Mar 2026 14:07"}
    # The export keeps the stored kind and the ISO time.
    read = list(csv.reader(io.StringIO(owner_client.get(reverse("audit-export")).content.decode())))
    assert {row[0] for row in read[1:]} == {"2026-03-05 14:07:30+01:00"} and "voucher_batch" in {r[2] for r in read}
