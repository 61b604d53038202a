"""The audit recorder: one entry inside the caller's transaction, actors from the request,
snapshots, labels, change rows with secrets masked, and the 13-month retention."""
import datetime
import threading

import pytest
from django import forms
from django.db import transaction
from django.test import RequestFactory
from django.utils import timezone

from apps.audit import record as audit
from apps.audit import retention
from apps.audit import who
from apps.audit.models import AuditEvent
from tests.peers import needs_postgres

pytestmark = pytest.mark.clock


class Boom(Exception):
    pass


def _page_request(user, remote="127.0.0.1", real_ip=None):
    extra = {"REMOTE_ADDR": remote}
    if real_ip is not None:
        extra["HTTP_X_REAL_IP"] = real_ip
    request = RequestFactory().post("/plans/1/", **extra)
    request.user = user
    return request


@pytest.mark.postgres
@pytest.mark.parametrize("fails", [True, False])
def test_entry_commits_or_rolls_back_with_the_callers_transaction(tenants, fails):
    from apps.subscribers.models import Plan

    try:
        with transaction.atomic():
            plan = Plan.objects.create(organization=tenants.org, name="Gold")
            audit.record(_page_request(tenants.owner), tenants.org, "plan.created", plan.name, "Added plan Gold",
                         audit.initial(plan))
            if fails:
                raise Boom
    except Boom:
        pass
    assert Plan.objects.count() == AuditEvent.objects.count() == (0 if fails else 1)


@pytest.mark.postgres
@pytest.mark.django_db(transaction=True)
def test_entry_is_invisible_to_other_connections_until_the_commit(tenants):
    needs_postgres("a server database that another connection can read concurrently")
    seen = []

    def count_from_another_connection():
        from django.db import connections

        seen.append(AuditEvent.objects.count())
        connections.close_all()

    def look():
        thread = threading.Thread(target=count_from_another_connection)
        thread.start()
        thread.join()

    with pytest.raises(Boom):
        with transaction.atomic():
            audit.record(None, tenants.org, "settings.edited", "Org", "Changed settings Org: name")
            look()
            raise Boom
    with transaction.atomic():
        audit.record(None, tenants.org, "settings.edited", "Org", "Changed settings Org: name")
        look()
    look()
    assert seen == [0, 0, 1]


@pytest.mark.parametrize("real_ip, address", [
    ("203.0.113.9", "203.0.113.9"),
    ("203.0.113.9'); DROP TABLE audit_auditevent; --", "127.0.0.1"),
    (None, "127.0.0.1"),
])
def test_a_pages_entry_names_the_staff_member_and_client_address(tenants, settings, real_ip, address):
    settings.AUDIT_TRUSTED_PROXIES = ["127.0.0.1"]  # the page came through the proxy on this machine
    audit.record(_page_request(tenants.owner, real_ip=real_ip), tenants.org, "plan.edited", "Gold",
                 "Changed plan Gold: name", [["Name", "Basic", "Gold"]])
    entry = AuditEvent.objects.get()
    assert (entry.actor_name, entry.actor_kind, entry.address) == ("olivia", "staff", address)
    assert (entry.organization, entry.event, entry.object_kind, entry.target, entry.summary, entry.changes) == (
        tenants.org, "plan.edited", "plan", "Gold", "Changed plan Gold: name", [["Name", "Basic", "Gold"]])


def test_actor_comes_from_the_who_module(tenants, monkeypatch):
    monkeypatch.setattr(who, "staff", lambda request: who.Who("patched", who.STAFF, "192.0.2.99"))
    audit.record(_page_request(tenants.owner), tenants.org, "plan.edited", "Gold", "s", [])
    assert AuditEvent.objects.values_list("actor_name", "address").get() == ("patched", "192.0.2.99")


@pytest.mark.parametrize("keywords, actor", [
    ({"actor": "the allowance check", "actor_kind": AuditEvent.ActorKind.SYSTEM},
     ("the allowance check", "system", None)),
    ({"by": who.Who("API key Billing", who.API, "192.0.2.5")}, ("API key Billing", "api", "192.0.2.5")),
    ({"by": "importer"}, ("importer", "system", None)),
    ({"by": None}, ("the importer", "system", None)),
    ({}, ("system", "system", None)),
])
def test_entries_without_a_request(tenants, keywords, actor):
    audit.record(None, tenants.org, "voucher.expired", "V-1", "Expired voucher V-1", **keywords)
    entry = AuditEvent.objects.get()
    assert (entry.actor_name, entry.actor_kind, entry.address) == actor
    assert entry.changes == []


def test_values_are_stored_as_json_can_hold_them(tenants):
    import decimal

    audit.record(None, tenants.org, "plan.edited", "Gold", "s",
                 [["Hours", decimal.Decimal("1.5"), None], ["On", datetime.date(2026, 1, 2), True]])
    assert AuditEvent.objects.get().changes == [["Hours", "1.5", None], ["On", "2026-01-02", True]]


def _router(tenants, **fields):
    from apps.radius.models import Nas

    values = dict(organization=tenants.org, nasname="192.0.2.1", shortname="core-1", type="mikrotik",
                  secret="hunter2", description="")
    values.update(fields)
    return Nas.objects.create(**values)


def test_snapshot_holds_stored_values_with_foreign_keys_as_keys(tenants):
    router = _router(tenants)
    snap = audit.snapshot(router)
    assert snap["organization"] == tenants.org.pk and snap["secret"] == "hunter2"
    assert snap["nasname"] == "192.0.2.1" and snap["ports"] is None and snap["id"] == router.pk
    from apps.radius.models import Nas

    assert audit.changed(snap, Nas.objects.get(pk=router.pk), {name: name for name in snap}) == []


def test_labels_of_a_bound_form():
    class RouterForm(forms.Form):
        shortname = forms.CharField(label="Router name")
        data_cap_gb = forms.IntegerField()

    assert audit.labels_of(RouterForm(data={})) == {"shortname": "Router name", "data_cap_gb": "Data cap gb"}


def test_initial_rows_describe_a_new_record_with_secrets_masked(tenants):
    router = _router(tenants, ports=1812)
    rows = audit.initial(router)
    assert rows == [["Address", "", "192.0.2.1"], ["Name", "", "core-1"], ["Type", "", "mikrotik"],
                    ["Ports", "", 1812], ["Secret", "", "(changed)"]]
    assert audit.initial(router, {"shortname": "Router", "secret": "Shared secret"}, ("shortname", "secret")) == [
        ["Router", "", "core-1"], ["Shared secret", "", "(changed)"]]
    # The removal idiom: each row moves its value to the old column.
    removal = [[label, new, ""] for label, old, new in rows]
    assert removal[0] == ["Address", "192.0.2.1", ""] and "hunter2" not in repr(removal)


def test_changed_rows_of_the_fields_that_differ(tenants):
    router = _router(tenants)
    labels = {"shortname": "Router name", "secret": "Shared secret", "ports": "Ports"}
    before = audit.snapshot(router)
    assert audit.changed(before, router, labels) == []
    router.shortname, router.secret, router.ports, router.nasname = "core-2", "s3cret", 1700, "192.0.2.2"
    rows = audit.changed(before, router, labels)
    # Only labelled fields are compared (the address has no label here).
    assert rows == [["Router name", "core-1", "core-2"], ["Ports", "", 1700], ["Shared secret", "", "(changed)"]]
    assert "hunter2" not in repr(rows) and "s3cret" not in repr(rows)
    assert audit.changed(before, router, labels, only=("ports",)) == [["Ports", "", 1700]]
    # A snapshot merged into a larger mapping still compares with diff.
    from apps.audit import changes

    merged = dict(before, extra_token="old")
    assert changes.diff(merged, dict(audit.snapshot(router), extra_token="new"), labels)[-1] == [
        "Extra token", "", "(changed)"]


def test_change_rows_come_from_the_changes_module(tenants, monkeypatch):
    from apps.audit import changes

    router = _router(tenants)
    monkeypatch.setattr(changes, "is_secret", lambda name: name == "type")
    assert ["Type", "", "(changed)"] in audit.initial(router) and ["Secret", "", "hunter2"] in audit.initial(router)
    monkeypatch.setattr(changes, "diff", lambda before, after, labels: [["from", "the", "module"]])
    assert audit.changed(audit.snapshot(router), router, {"type": "Type"}) == [["from", "the", "module"]]


def test_prune_removes_entries_older_than_thirteen_months(tenants):
    now = timezone.now()
    # 13 months are 393 to 397 days, whatever the month: 390 days is always younger, 400 older.
    for days in (0, 390, 400, 800):
        AuditEvent.objects.create(organization=tenants.org, event="plan.edited",
                                  created_at=now - datetime.timedelta(days=days))
    assert retention.prune() == 2
    assert sorted((now - e.created_at).days for e in AuditEvent.objects.all()) == [0, 390]
    assert retention.prune() == 0


def test_change_rows_write_flags_as_on_off_and_none_as_empty_text(tenants):
    from apps.accounts.models import MailSettings

    row = MailSettings.objects.create(organization=tenants.org, smtp_port=None, smtp_password_encrypted="c1pher")
    rows = audit.initial(row)
    assert ["Use our own mail server", "", "off"] in rows and ["SMTP password", "", "(changed)"] in rows
    assert not [r for r in rows if r[0] == "SMTP port"]  # no value, no row
    before = audit.snapshot(row)
    row.use_own_server, row.smtp_port, row.smtp_password_encrypted = True, 25, "c2pher"
    labels = {"use_own_server": "Own server", "smtp_port": "Port", "smtp_password_encrypted": "Password",
              "smtp_username": "Username"}
    rows = audit.changed(before, row, labels)
    assert rows == [["Own server", "off", "on"], ["Port", "", 25], ["Password", "", "(changed)"]]
    rows[0][1] = "relabelled"  # rows are the caller's to change in place
    assert rows[0] == ["Own server", "relabelled", "on"]
    assert "c1pher" not in repr(rows) and "c2pher" not in repr(rows)


def test_change_rows_name_a_choice_by_the_label_the_form_shows(tenants):
    from apps.subscribers.models import Plan, PlanAttribute

    plan = Plan.objects.create(organization=tenants.org, name="Gold", vendor="mikrotik", cap_counts=True)
    assert audit.initial(plan, only=("vendor", "cap_counts", "cap_action")) == [
        ["Router platform", "", "MikroTik"], ["What counts towards the data allowance", "", "Downloads and uploads"],
        ["When an allowance is used up", "", "Cut off until the allowance resets"]]
    before = audit.snapshot(plan)
    plan.vendor, plan.cap_action, plan.cap_counts = "cisco", Plan.CapAction.SLOW, False
    plan.save()
    labels = {"vendor": "Router platform", "cap_action": "When used up", "cap_counts": "Counts"}
    assert audit.changed(before, Plan.objects.get(pk=plan.pk), labels) == [
        ["Router platform", "MikroTik", "Cisco"], ["Counts", "Downloads and uploads", "Downloads only"],
        ["When used up", "Cut off until the allowance resets", "Slow down until the allowance resets"]]
    assert Plan.objects.filter(pk=plan.pk, vendor="cisco", cap_action="slow").exists()  # stored as it was
    # A choice whose label begins with its value (a RADIUS attribute and its description) keeps the value.
    row = PlanAttribute.objects.create(plan=plan, attribute="Session-Timeout", value="3600")
    assert audit.initial(row, only=("attribute", "value")) == [
        ["Attribute", "", "Session-Timeout"], ["Value", "", "3600"]]
