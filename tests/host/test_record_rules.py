"""Rules the records enforce themselves: prefix fields hold real prefixes, voucher batches say
when their vouchers end, and a batch is bounded in size."""
import datetime

import pytest
from django.core.exceptions import ValidationError
from django.utils import timezone

from apps.subscribers.models import Plan, Subscriber, VoucherBatch


@pytest.mark.parametrize("value, ok", [
    ("2001:db8:ab00::/56", True),
    ("", True),
    ("2001:db8:ab00::1/56", False),   # host bits set
    ("2001:db8:ab00::", False),       # no length
    ("10.0.0.0/8", False),
    ("not-a-prefix", False),
])
def test_prefix_fields_validate(tenants, value, ok):
    plan = Plan.objects.create(organization=tenants.org, name="P")
    sub = Subscriber(organization=tenants.org, plan=plan, username="p1", delegated_ipv6_prefix=value,
                     static_ipv6=value)
    if ok:
        sub.full_clean()
        return
    with pytest.raises(ValidationError) as err:
        sub.full_clean()
    assert err.value.message_dict["delegated_ipv6_prefix"] == [
        "Enter an IPv6 prefix with its length, such as 2001:db8:ab00::/56."]
    assert "static_ipv6" in err.value.message_dict


def test_prefix_fields_default_to_empty_text(tenants):
    plan = Plan.objects.create(organization=tenants.org, name="P")
    sub = Subscriber.objects.create(organization=tenants.org, plan=plan, username="p2")
    assert (sub.static_ipv6, sub.delegated_ipv6_prefix) == ("", "")


NOW = timezone.now()
HOUR = datetime.timedelta(hours=1)


@pytest.mark.parametrize("kind, hours, starts, ends, errors", [
    (VoucherBatch.Validity.FROM_FIRST_USE, 24, None, None, {}),
    (VoucherBatch.Validity.FROM_FIRST_USE, None, None, None, {"duration_hours"}),
    (VoucherBatch.Validity.FROM_FIRST_USE, 0, None, None, {"duration_hours"}),
    (VoucherBatch.Validity.WINDOW, None, NOW, NOW + HOUR, {}),
    (VoucherBatch.Validity.WINDOW, None, NOW, None, {"ends_at"}),
    (VoucherBatch.Validity.WINDOW, None, None, NOW, {"starts_at"}),
    (VoucherBatch.Validity.WINDOW, None, NOW, NOW, {"ends_at"}),
    (VoucherBatch.Validity.WINDOW, None, NOW, NOW - HOUR, {"ends_at"}),
])
def test_voucher_batch_validity(tenants, kind, hours, starts, ends, errors):
    plan = Plan.objects.create(organization=tenants.org, name="P")
    batch = VoucherBatch(organization=tenants.org, name="B", plan=plan, quantity=10, validity_kind=kind,
                         duration_hours=hours, starts_at=starts, ends_at=ends)
    if not errors:
        batch.full_clean()
        return
    with pytest.raises(ValidationError) as err:
        batch.full_clean()
    assert set(err.value.message_dict) == errors


def test_voucher_batch_quantity_is_bounded(tenants):
    plan = Plan.objects.create(organization=tenants.org, name="P")
    batch = VoucherBatch(organization=tenants.org, name="B", plan=plan, quantity=10001, duration_hours=1)
    with pytest.raises(ValidationError) as err:
        batch.full_clean()
    assert set(err.value.message_dict) == {"quantity"}


def test_directory_search_password_is_encrypted_at_rest(tenants):
    from django.db import connection

    from apps.accounts.models import LdapAuthConfig

    LdapAuthConfig.objects.create(organization=tenants.org, bind_password="hunter2")
    with connection.cursor() as cursor:
        cursor.execute("SELECT bind_password FROM accounts_ldapauthconfig")
        stored = cursor.fetchone()[0]
    assert stored and "hunter2" not in stored
    assert LdapAuthConfig.objects.get().bind_password == "hunter2"
