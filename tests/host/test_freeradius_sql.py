"""A real FreeRADIUS, with its SQL module and its stock PostgreSQL queries, on our tables:
it reads the rows that sync_to_radius writes and writes accounting and login records that
the records read back."""
import pytest

from apps.radius.models import RadAcct, RadPostAuth
from apps.subscribers.models import Plan, Subscriber
from tests.peers.radius_sql import radius_sql, radius_sql_server  # noqa: F401 (fixtures)

pytestmark = [pytest.mark.postgres, pytest.mark.django_db(transaction=True)]


@pytest.fixture
def alice(tenants):
    plan = Plan.objects.create(organization=tenants.org, name="Home", download_mbps=50, upload_mbps=10,
                               session_timeout_minutes=60)
    sub = Subscriber.objects.create(organization=tenants.org, plan=plan, username="alice",
                                    static_ipv4="100.64.0.9", delegated_ipv6_prefix="2001:db8:ab00::/56")
    sub.set_password("pw-alice")
    sub.sync_to_radius()
    return sub


def test_login_reads_our_rows_and_writes_the_attempt(radius_sql, alice):
    out = radius_sql.auth("alice", "pw-alice").output
    assert "Received Access-Accept" in out, out + radius_sql.log()[-3000:]
    for line in ('Mikrotik-Rate-Limit = "10M/50M"', "Session-Timeout = 3600",
                 "Framed-IP-Address = 100.64.0.9", "Delegated-IPv6-Prefix = 2001:db8:ab00::/56"):
        assert line in out
    wrong = radius_sql.auth("alice", "nope").output
    assert "Received Access-Reject" in wrong
    assert sorted(RadPostAuth.objects.filter(username="alice").values_list("reply", flat=True)) == [
        "Access-Accept", "Access-Reject"]


def test_suspended_subscriber_is_refused_with_the_reason(radius_sql, alice):
    alice.status = Subscriber.Status.SUSPENDED
    alice.save()
    alice.sync_to_radius()
    out = radius_sql.auth("alice", "pw-alice").output
    assert "Received Access-Reject" in out
    assert 'Reply-Message = "quorvane: account suspended"' in out


def test_accounting_rows_land_in_radacct(radius_sql, alice):
    common = dict(session_id="sess-1", nas_ip="127.0.0.1", Framed_IP_Address="100.64.0.9")
    assert "Received Accounting-Response" in radius_sql.acct("alice", "Start", **common).output
    open_row = RadAcct.objects.get(username="alice")
    assert open_row.acctstoptime is None and open_row.nasipaddress == "127.0.0.1"
    assert open_row.framedipaddress == "100.64.0.9"
    stop = radius_sql.acct("alice", "Stop", session_time=120, input_octets=1000, output_octets=5000,
                           Acct_Terminate_Cause="User-Request", **common)
    assert "Received Accounting-Response" in stop.output
    row = RadAcct.objects.get(username="alice")
    assert row.acctstoptime is not None
    assert (row.acctsessiontime, row.acctinputoctets, row.acctoutputoctets, row.acctterminatecause) == (
        120, 1000, 5000, "User-Request")


def test_login_records_keep_the_reason_and_never_the_typed_password(radius_sql, alice):
    radius_sql.auth("alice", "pw-alice")
    alice.status = Subscriber.Status.SUSPENDED
    alice.save()
    alice.sync_to_radius()
    radius_sql.auth("alice", "pw-alice")
    rows = list(RadPostAuth.objects.filter(username="alice").order_by("id").values_list("reply", "reason"))
    assert rows == [("Access-Accept", ""), ("Access-Reject", "quorvane: account suspended")]
    assert not any("pw-alice" in str(v) for row in RadPostAuth.objects.values() for v in row.values())
