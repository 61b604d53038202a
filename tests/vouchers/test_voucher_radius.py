"""A voucher's whole life against a real FreeRADIUS reading and writing our tables.

Generated batch -> the code and password log in -> the first session's accounting activates
the voucher at the next check -> accounting uses its data up -> the check ends it, sends a
Disconnect-Request to the router (a FreeRADIUS CoA listener) -> the next login is refused.
"""
import pytest
from django.utils import timezone

from tests.conftest import command_lines
from tests.peers.radius_sql import add_router
from tests.peers.radius_sql import radius_sql, radius_sql_server, router  # noqa: F401 (fixtures)

pytestmark = pytest.mark.clock


def run():
    return command_lines("mornivet")


@pytest.mark.postgres
@pytest.mark.django_db(transaction=True)
def test_voucher_life_through_freeradius(radius_sql, router):
    from apps.accounts.models import Organization
    from apps.radius.models import RadAcct, RadPostAuth
    from apps.subscribers.models import Plan, Voucher, VoucherBatch

    org = Organization.objects.create(name="Harbour Cafe", slug="harbour", vouchers_enabled=True)
    add_router(org, "cafe-router")
    plan = Plan.objects.create(organization=org, name="Guest", download_mbps=10, upload_mbps=2)
    batch = VoucherBatch.objects.create(organization=org, plan=plan, name="Saturday", quantity=2,
                                        code_prefix="CAFE-", validity_kind=VoucherBatch.Validity.FROM_FIRST_USE,
                                        duration_hours=24, data_cap_mb=5)
    made = batch.generate()
    assert len(made) == 2
    v, spare = sorted(made, key=lambda x: x.code)

    ok = radius_sql.auth(v.code, v.password)
    assert ok.code == "Access-Accept", ok.output + radius_sql.log()[-3000:]
    assert ok.get("Mikrotik-Rate-Limit") == "2M/10M"
    assert radius_sql.auth(v.code, "wrong-password").code == "Access-Reject"

    start = timezone.now().replace(microsecond=0) - timezone.timedelta(minutes=10)
    radius_sql.acct(v.code, "Start", session_id="cafe-1", event_time=start, Framed_IP_Address="10.9.0.7")
    row = RadAcct.objects.get(username=v.code)
    assert row.acctstarttime == start and row.acctstoptime is None

    lines = run()
    expires = start + timezone.timedelta(hours=24)
    assert lines == ["%s: activated (expires %s)." % (v.code, expires), "Voucher check done: 1 change(s)."]
    v.refresh_from_db()
    assert (v.state, v.activated_at, v.expires_at) == ("active", start, expires)

    # 4,000,000 down and 1,200,000 up: 5.2 MB, over the 5 MB limit.
    radius_sql.acct(v.code, "Interim-Update", session_id="cafe-1", event_time=start + timezone.timedelta(minutes=5),
                    output_octets=4_000_000, input_octets=1_200_000, session_time=300, Framed_IP_Address="10.9.0.7")
    used_up, done = run()
    # the detail is the live layer's own wording of the router's answer
    assert used_up.startswith("%s: used up its data. " % v.code) and "cafe-router" in used_up
    assert "Refused at next login." not in used_up
    assert done == "Voucher check done: 1 change(s)."
    v.refresh_from_db()
    assert (v.state, v.data_used_mb) == (Voucher.State.USED_UP, 5)
    assert "Disconnect-Request" in router.log() and v.code in router.log()

    refused = radius_sql.auth(v.code, v.password)
    assert refused.code == "Access-Reject"
    assert refused.get("Reply-Message") == "quorvane: voucher used up"
    assert list(RadPostAuth.objects.filter(username=v.code).order_by("id").values_list("reply", flat=True)) == [
        "Access-Accept", "Access-Reject", "Access-Reject"]
    assert radius_sql.auth(spare.code, spare.password).code == "Access-Accept"  # the unused one still works

