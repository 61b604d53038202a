"""Plan list, create and edit pages: tenancy, the save transaction, audit entries, speed push."""
import pytest
from django.db import connection
from django.db.models.query import QuerySet
from django.http import Http404
from django.test import RequestFactory
from django.urls import reverse

from apps.audit.models import AuditEvent
from apps.subscribers.models import Plan, Subscriber

from .conftest import messages_of, plan_data, plan_data_of


def subscriber(org, plan, username, **fields):
    return Subscriber.objects.create(organization=org, plan=plan, username=username, **fields)


# --- who reaches which page -------------------------------------------------------------------

@pytest.mark.parametrize("name, method", [
    ("plan-create", "get"), ("plan-create", "post"), ("plan-edit", "get"), ("plan-edit", "post"),
])
def test_read_only_members_are_refused(reader_client, plan, name, method):
    url = reverse(name, args=[plan.pk] if name == "plan-edit" else [])
    response = getattr(reader_client, method)(url, plan_data(plan.organization, name="Changed"))
    assert response.status_code == 403
    assert Plan.objects.get().name == "Home 50/10" and not AuditEvent.objects.exists()


@pytest.mark.parametrize("method", ["get", "post"])
def test_plan_of_another_organization_is_not_found(outsider_client, plan, speed_calls, method):
    response = getattr(outsider_client, method)(reverse("plan-edit", args=[plan.pk]),
                                                plan_data(plan.organization, name="Taken over"))
    assert response.status_code == 404
    assert Plan.objects.get().name == "Home 50/10" and not AuditEvent.objects.exists() and not speed_calls


def test_signed_out_visitors_are_sent_to_sign_in(client, plan):
    for url in (reverse("plan-list"), reverse("plan-create"), reverse("plan-edit", args=[plan.pk])):
        response = client.get(url)
        assert response.status_code == 302 and response["Location"].startswith(reverse("login"))


# --- list -------------------------------------------------------------------------------------

def test_list_shows_only_the_organizations_plans(owner_client, reader_client, tenants, plan, other_plan):
    for client in (owner_client, reader_client):  # reading needs no write access
        response = client.get(reverse("plan-list"))
        assert response.status_code == 200
        assert response.context["organization"] == tenants.org
        assert isinstance(response.context["plans"], QuerySet)
        assert list(response.context["plans"]) == [plan]
        assert b"Home 50/10" in response.content and b"Far away" not in response.content
        assert reverse("plan-edit", args=[plan.pk]).encode() in response.content


def test_list_without_an_organization_is_empty(client, django_user_model, plan):
    client.force_login(django_user_model.objects.create_user("loner"))
    response = client.get(reverse("plan-list"))
    assert response.status_code == 200
    assert response.context["organization"] is None and response.context["plans"] == []


# --- create -----------------------------------------------------------------------------------

def test_create_form(owner_client, tenants):
    response = owner_client.get(reverse("plan-create"))
    assert response.status_code == 200
    assert response.context["organization"] == tenants.org
    assert response.context["form"].initial["organization"] == tenants.org
    assert "editing" not in response.context
    assert not Plan.objects.exists()


@pytest.mark.parametrize("posted_org", ["other", "999999", ""])
def test_create_stores_the_plan_in_the_staff_members_organization(owner_client, tenants, sync_calls, posted_org):
    # Whatever the hidden field says (another tenant, no such Organization, nothing), the form
    # validates and saves in the staff member's own Organization.
    org_value = {"other": tenants.other_org.pk, "999999": 999999, "": ""}[posted_org]
    response = owner_client.post(reverse("plan-create"), plan_data(tenants.org, organization=org_value))
    plan = Plan.objects.get()
    assert response.status_code == 302 and response["Location"] == reverse("plan-edit", args=[plan.pk])
    assert plan.organization == tenants.org and sync_calls == [plan.pk]
    assert messages_of(response) == [
        ("success", 'Plan "Home 50/10" created. You can add advanced attributes to it now.')]
    entry = AuditEvent.objects.get()
    assert (entry.organization, entry.event, entry.target, entry.summary, entry.actor_name) == (
        tenants.org, "plan.created", "Home 50/10", "Added plan Home 50/10", "olivia")
    labels = dict((row[0], row[2]) for row in entry.changes)
    assert labels["Name"] == "Home 50/10" and labels["Download speed (Mbps)"] == 50
    assert "Organization" not in labels


def test_invalid_create_shows_the_errors_and_stores_nothing(owner_client, tenants, sync_calls):
    data = plan_data(tenants.org, vendor="cisco", data_cap_gb=100, cap_action="slow")
    response = owner_client.post(reverse("plan-create"), data)
    assert response.status_code == 200
    form = response.context["form"]
    assert form.errors["cap_action"] == ["Slowing down is only available on MikroTik plans for now; choose Cut off."]
    assert b"Slowing down is only available on MikroTik plans" in response.content
    assert "editing" not in response.context
    assert not Plan.objects.exists() and not AuditEvent.objects.exists() and not sync_calls
    assert messages_of(response) == []


def test_create_without_an_organization_is_not_found(db, django_user_model):
    # The guard already turns such users away; the page itself must not store an orphan plan.
    from apps.subscribers import sorrelix

    request = RequestFactory().post(reverse("plan-create"), {"name": "Orphan", "vendor": "mikrotik"})
    request.user = django_user_model.objects.create_user("loner")
    request.session = {}
    with pytest.raises(Http404):
        sorrelix.plan_create.__wrapped__(request)
    assert not Plan.objects.exists()


# --- edit -------------------------------------------------------------------------------------

def test_edit_form(owner_client, tenants, plan):
    from apps.subscribers.forms import PlanAttributeForm
    from apps.subscribers.models import PlanAttribute

    row = PlanAttribute.objects.create(plan=plan, attribute="Session-Timeout", value="3600")
    response = owner_client.get(reverse("plan-edit", args=[plan.pk]))
    assert response.status_code == 200
    ctx = response.context
    assert ctx["editing"] == plan and ctx["organization"] == tenants.org
    assert ctx["form"].instance == plan and not ctx["form"].is_bound
    assert list(ctx["extra_attributes"]) == [row]
    assert isinstance(ctx["attribute_form"], PlanAttributeForm) and not ctx["attribute_form"].is_bound
    page = response.content.decode()
    assert reverse("plan-attribute-add", args=[plan.pk]) in page
    assert reverse("plan-attribute-delete", args=[plan.pk, row.pk]) in page


def test_edit_with_the_same_rate_pushes_nothing(owner_client, tenants, plan, speed_calls, sync_calls):
    data = plan_data_of(plan, name="Home 50/10 plus", organization=tenants.other_org.pk, session_timeout_minutes=60)
    response = owner_client.post(reverse("plan-edit", args=[plan.pk]), data)
    assert response.status_code == 302 and response["Location"] == reverse("plan-edit", args=[plan.pk])
    plan.refresh_from_db()
    assert plan.name == "Home 50/10 plus" and plan.organization == tenants.org and sync_calls == [plan.pk]
    assert speed_calls == []
    assert messages_of(response) == [("success", 'Plan "Home 50/10 plus" updated and re-synced to RADIUS.')]
    entry = AuditEvent.objects.get()
    assert (entry.event, entry.target) == ("plan.edited", "Home 50/10 plus")
    # The posted Organization shows no change: the page keeps the plan in its own tenant.
    assert entry.changes == [["Name", "Home 50/10", "Home 50/10 plus"],
                             ["Session timeout (minutes)", "", 60]]
    assert entry.summary == "Changed plan Home 50/10 plus: name, session timeout (minutes)"


def test_edit_that_changes_nothing_is_still_recorded(owner_client, plan, speed_calls):
    response = owner_client.post(reverse("plan-edit", args=[plan.pk]), plan_data_of(plan))
    assert response.status_code == 302 and speed_calls == []
    entry = AuditEvent.objects.get()
    assert (entry.changes, entry.summary) == ([], "Saved plan Home 50/10 (nothing changed)")


@pytest.mark.parametrize("answer, level", [((True, "Speeds changed."), "success"),
                                           ((False, "1 could not be changed."), "error")])
def test_edit_with_a_new_rate_pushes_it_to_active_uncapped_subscribers(
        owner_client, tenants, plan, other_plan, speed_calls, answer, level):
    import datetime

    org = tenants.org
    subscriber(org, plan, "zed")
    subscriber(org, plan, "amy")
    subscriber(org, plan, "sus", status=Subscriber.Status.SUSPENDED)
    subscriber(org, plan, "gone", status=Subscriber.Status.CANCELLED)
    subscriber(org, plan, "capped", capped_period=datetime.date(2026, 12, 1))
    other_here = Plan.objects.create(organization=org, name="Other")
    subscriber(org, other_here, "elsewhere")
    subscriber(tenants.other_org, other_plan, "far")
    speed_calls.answer = answer

    response = owner_client.post(reverse("plan-edit", args=[plan.pk]), plan_data_of(plan, download_mbps=100))

    assert response.status_code == 302 and response["Location"] == reverse("plan-edit", args=[plan.pk])
    [call] = speed_calls
    assert call["organization"] == org and sorted(call["usernames"]) == ["amy", "zed"]
    assert call["rate"] == "10M/100M" and call["reason"] == "plan speed change"
    assert call["headline"] == 'Plan "Home 50/10" updated.'
    assert (call["actor"].name, call["actor"].kind) == ("olivia", "staff")
    assert messages_of(response) == [(level, answer[1])]
    assert Plan.objects.get(pk=plan.pk).download_mbps == 100


def test_new_rate_without_active_subscribers_still_calls_the_live_layer(owner_client, plan, speed_calls):
    speed_calls.answer = (True, 'Plan "Home 50/10" updated. Nobody on it is online.')
    owner_client.post(reverse("plan-edit", args=[plan.pk]), plan_data_of(plan, upload_mbps=20))
    [call] = speed_calls
    assert call["usernames"] == [] and call["rate"] == "20M/50M"


def test_invalid_edit_shows_the_errors(owner_client, plan, speed_calls, sync_calls):
    response = owner_client.post(reverse("plan-edit", args=[plan.pk]),
                                 plan_data_of(plan, name="", data_cap_gb=10, cap_action="slow"))
    assert response.status_code == 200
    errors = response.context["form"].errors
    assert "name" in errors and errors["cap_slow_download_mbps"] == ["Enter the speed to slow down to, in Mbps."]
    assert response.context["editing"].pk == plan.pk and "attribute_form" in response.context
    assert Plan.objects.get().name == "Home 50/10"
    assert not AuditEvent.objects.exists() and not speed_calls and not sync_calls and messages_of(response) == []


# --- transaction --------------------------------------------------------------------------------

@pytest.mark.postgres
@pytest.mark.django_db(transaction=True)
def test_speed_push_runs_after_the_commit(tenants, owner_client, plan, speed_calls):
    subscriber(tenants.org, plan, "amy")
    owner_client.post(reverse("plan-edit", args=[plan.pk]), plan_data_of(plan, download_mbps=80))
    [call] = speed_calls
    assert call["in_transaction"] is False and call["usernames"] == ["amy"]


@pytest.mark.postgres
@pytest.mark.django_db(transaction=True)
@pytest.mark.parametrize("page", ["create", "edit"])
@pytest.mark.parametrize("failing", ["resync", "after_audit_entry"])
def test_failure_in_the_transaction_rolls_back_plan_and_audit_entry(tenants, owner_client, plan, speed_calls,
                                                                     sync_calls, monkeypatch, page, failing):
    from apps.audit import record

    if failing == "resync":
        sync_calls.fail = True
    else:
        written = record.record

        def write_then_fail(*args, **kwargs):
            written(*args, **kwargs)
            assert AuditEvent.objects.count() == 1
            raise RuntimeError("RADIUS tables unavailable")

        monkeypatch.setattr(record, "record", write_then_fail)
    if page == "create":
        url, data = reverse("plan-create"), plan_data(tenants.org, name="Brand new")
    else:
        url, data = reverse("plan-edit", args=[plan.pk]), plan_data_of(plan, name="Renamed", download_mbps=99)
    with pytest.raises(RuntimeError, match="RADIUS tables unavailable"):
        owner_client.post(url, data)
    assert sync_calls  # the failure happened inside the page's transaction
    assert list(Plan.objects.values_list("name", "download_mbps")) == [("Home 50/10", 50)]
    assert not AuditEvent.objects.exists() and not speed_calls
    assert not connection.in_atomic_block
