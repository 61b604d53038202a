"""Numbers too large for the database: integer fields refuse them with a field error and record
ids in paths answer 404, the same on SQLite and PostgreSQL (instead of an OverflowError)."""
import pytest
from django.urls import reverse

from apps.subscribers.models import IPv6DelegationPool, Plan, VoucherBatch

from .conftest import plan_data

pytestmark = [pytest.mark.django_db, pytest.mark.postgres]

BIG = ["2147483648", "9223372036854775808", "1" + "0" * 30]
PG_INTEGER = 2147483647
RADIUS_MINUTES = 4294967295 // 60  # sent to routers as 32-bit seconds

PLAN_BOUNDS = {
    "download_mbps": PG_INTEGER, "upload_mbps": PG_INTEGER, "shaping_rate_kbps": PG_INTEGER,
    "simultaneous_use": PG_INTEGER, "data_cap_gb": PG_INTEGER, "cap_slow_download_mbps": PG_INTEGER,
    "cap_slow_upload_mbps": PG_INTEGER, "session_timeout_minutes": RADIUS_MINUTES,
    "idle_timeout_minutes": RADIUS_MINUTES,
}
BATCH_BOUNDS = {
    "quantity": 10000, "duration_hours": 10 * 365 * 24, "data_cap_mb": PG_INTEGER, "simultaneous_use": PG_INTEGER,
}


def batch_data(plan, **changes):
    data = {"name": "Lobby", "plan": str(plan.pk), "quantity": "1", "code_prefix": "", "validity_kind": "first_use",
            "duration_hours": "24", "simultaneous_use": "1"}
    data.update({k: str(v) for k, v in changes.items()})
    return data


def pool_data(**changes):
    data = {"name": "Customers", "base_prefix": "2001:db8::/48", "delegation_length": "56", "is_active": "on"}
    data.update({k: str(v) for k, v in changes.items()})
    return data


def refused(response, field):
    assert response.status_code == 200, response.status_code
    return response.context["form"].errors[field]


@pytest.mark.parametrize("value", BIG + ["+1"])
@pytest.mark.parametrize("field", sorted(PLAN_BOUNDS))
def test_plan_fields_refuse_numbers_beyond_their_bound(owner_client, tenants, field, value):
    bound = PLAN_BOUNDS[field]
    if value == "+1":
        value = bound + 1
    response = owner_client.post(reverse("plan-create"), plan_data(tenants.org, **{field: value}))
    assert refused(response, field) == ["Ensure this value is less than or equal to %d." % bound]
    assert not Plan.objects.exists()


@pytest.mark.parametrize("value", BIG + ["+1"])
@pytest.mark.parametrize("field", sorted(BATCH_BOUNDS))
def test_batch_fields_refuse_numbers_beyond_their_bound(owner_client, plan, field, value):
    bound = BATCH_BOUNDS[field]
    if value == "+1":
        value = bound + 1
    response = owner_client.post(reverse("voucher-batch-create"), batch_data(plan, **{field: value}))
    assert refused(response, field) == ["Ensure this value is less than or equal to %d." % bound]
    assert not VoucherBatch.objects.exists()


@pytest.mark.parametrize("value", BIG + ["129"])
def test_pool_delegation_length_refuses_numbers_beyond_128(owner_client, value):
    response = owner_client.post(reverse("ipv6-pool-create"), pool_data(delegation_length=value))
    assert refused(response, "delegation_length") == [
        "Delegation length must be longer than the pool prefix (/48) and at most 128."]
    assert not IPv6DelegationPool.objects.exists()


def test_every_field_at_its_bound_is_stored(owner_client, tenants, plan):
    """And the plan's RADIUS rows can still be written: the minutes fit a 32-bit seconds value."""
    from apps.subscribers.models import Subscriber

    response = owner_client.post(reverse("plan-create"), plan_data(tenants.org, name="Edge", **PLAN_BOUNDS))
    assert response.status_code == 302
    edge = Plan.objects.get(name="Edge")
    assert {f: getattr(edge, f) for f in PLAN_BOUNDS} == PLAN_BOUNDS
    Subscriber.objects.create(organization=tenants.org, plan=edge, username="edgy").sync_to_radius()

    bounds = dict(BATCH_BOUNDS, quantity=2)  # the largest batch has its own benchmark
    assert owner_client.post(reverse("voucher-batch-create"), batch_data(plan, **bounds)).status_code == 302
    assert VoucherBatch.objects.get().data_cap_mb == PG_INTEGER

    assert owner_client.post(reverse("ipv6-pool-create"), pool_data(delegation_length=128)).status_code == 302


HUGE_IDS = [2 ** 63, 10 ** 30]


@pytest.mark.parametrize("pk", HUGE_IDS + [2 ** 63 - 1])
@pytest.mark.parametrize("method, name, args", [
    ("get", "plan-edit", ["pk"]),
    ("post", "plan-edit", ["pk"]),
    ("post", "plan-attribute-add", ["pk"]),
    ("post", "plan-attribute-delete", ["plan", "pk"]),
    ("post", "plan-attribute-delete", ["pk", "pk"]),
    ("get", "ipv6-pool-edit", ["pk"]),
    ("get", "voucher-batch-detail", ["pk"]),
    ("get", "voucher-sheet", ["pk"]),
    ("get", "voucher-sheet-csv", ["pk"]),
])
def test_record_ids_beyond_64_bits_are_not_found(owner_client, plan, method, name, args, pk):
    url = reverse(name, args=[plan.pk if a == "plan" else pk for a in args])
    assert getattr(owner_client, method)(url).status_code == 404
