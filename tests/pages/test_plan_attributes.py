"""Adding and removing a plan's extra RADIUS attributes."""
import pytest
from django.urls import reverse

from apps.audit.models import AuditEvent
from apps.radius.models import RadReply
from apps.subscribers.models import Plan, PlanAttribute, Subscriber

from .conftest import messages_of


@pytest.fixture
def row(plan):
    return PlanAttribute.objects.create(plan=plan, attribute="Session-Timeout", value="3600")


def add_url(plan):
    return reverse("plan-attribute-add", args=[plan.pk])


def delete_url(plan, row):
    return reverse("plan-attribute-delete", args=[plan.pk, row.pk])


VALID = {"attribute": "Idle-Timeout", "value": "900"}


@pytest.mark.parametrize("handler", ["add", "delete"])
@pytest.mark.parametrize("who, status", [("reader", 403), ("outsider", 404)])
def test_refusals(request, plan, row, handler, who, status):
    client = request.getfixturevalue(who + "_client")
    url = add_url(plan) if handler == "add" else delete_url(plan, row)
    assert client.post(url, VALID).status_code == status
    assert list(PlanAttribute.objects.all()) == [row] and not AuditEvent.objects.exists()


def test_row_of_another_plan_is_not_found(owner_client, tenants, plan, row):
    second = Plan.objects.create(organization=tenants.org, name="Second")
    assert owner_client.post(delete_url(second, row)).status_code == 404
    assert PlanAttribute.objects.filter(pk=row.pk).exists()


def test_add(owner_client, tenants, plan, sync_calls):
    Subscriber.objects.create(organization=tenants.org, plan=plan, username="amy")
    response = owner_client.post(add_url(plan), VALID)
    assert response.status_code == 302 and response["Location"] == reverse("plan-edit", args=[plan.pk])
    added = PlanAttribute.objects.get()
    assert (added.plan, added.attribute, added.value) == (plan, "Idle-Timeout", "900")
    assert sync_calls == [plan.pk]
    # The re-sync put the attribute into the subscriber's reply rows.
    assert RadReply.objects.filter(username="amy", attribute="Idle-Timeout", value="900").exists()
    assert messages_of(response) == [("success", "Added Idle-Timeout to Home 50/10.")]
    entry = AuditEvent.objects.get()
    assert (entry.organization, entry.event, entry.target, entry.summary) == (
        tenants.org, "plan.attribute_added", "Home 50/10", "Added attribute Idle-Timeout to plan Home 50/10")
    assert ["Attribute", "", "Idle-Timeout"] in entry.changes and ["Value", "", "900"] in entry.changes


@pytest.mark.parametrize("method, data", [
    ("get", VALID),                                          # only POST adds
    ("post", {"attribute": "Cisco-AVPair", "value": "x"}),   # not among the choices
    ("post", {"attribute": "Idle-Timeout", "value": ""}),    # value required
    ("post", {"attribute": "Session-Timeout", "value": "abc"}),  # not a number FreeRADIUS reads
    ("post", {"attribute": "Reply-Message", "value": '"a\\nb"'}),  # unquoted by FreeRADIUS
])
def test_add_that_does_nothing_still_redirects_without_a_message(owner_client, plan, sync_calls, method, data):
    response = getattr(owner_client, method)(add_url(plan), data)
    assert response.status_code == 302 and response["Location"] == reverse("plan-edit", args=[plan.pk])
    assert not PlanAttribute.objects.exists() and not AuditEvent.objects.exists() and not sync_calls
    assert messages_of(response) == []


def test_delete(owner_client, tenants, plan, row, sync_calls):
    response = owner_client.post(delete_url(plan, row))
    assert response.status_code == 302 and response["Location"] == reverse("plan-edit", args=[plan.pk])
    assert not PlanAttribute.objects.exists() and sync_calls == [plan.pk]
    assert messages_of(response) == [("success", "Attribute removed.")]
    entry = AuditEvent.objects.get()
    assert (entry.event, entry.target, entry.summary) == (
        "plan.attribute_removed", "Home 50/10", "Removed attribute Session-Timeout from plan Home 50/10")
    # Removal rows: each value in the old column, the new column empty.
    assert ["Attribute", "Session-Timeout", ""] in entry.changes and ["Value", "3600", ""] in entry.changes
    assert all(r[2] == "" for r in entry.changes)


def test_get_on_delete_only_redirects(owner_client, plan, row, sync_calls):
    response = owner_client.get(delete_url(plan, row))
    assert response.status_code == 302 and response["Location"] == reverse("plan-edit", args=[plan.pk])
    assert PlanAttribute.objects.filter(pk=row.pk).exists() and not sync_calls and messages_of(response) == []


@pytest.mark.postgres
@pytest.mark.django_db(transaction=True)
@pytest.mark.parametrize("handler", ["add", "delete"])
def test_failing_resync_undoes_the_change(owner_client, plan, row, sync_calls, handler):
    sync_calls.fail = True
    url = add_url(plan) if handler == "add" else delete_url(plan, row)
    with pytest.raises(RuntimeError):
        owner_client.post(url, VALID)
    assert list(PlanAttribute.objects.values_list("attribute", flat=True)) == ["Session-Timeout"]
    assert not AuditEvent.objects.exists()
