"""The allowance cap against a real FreeRADIUS reading and writing our tables.

A subscriber logs in -> FreeRADIUS writes its accounting (Start, Interim-Update past 4 GiB with
Gigawords, Stop) into radacct -> the allowance check caps it and cuts its session through the
router (a FreeRADIUS CoA listener) -> the next Access-Request is rejected -> in the next billing
period the cap is lifted and the login is accepted again.
"""
import datetime

import pytest

from tests.conftest import command_lines
from tests.peers.radius_sql import add_router
from tests.peers.radius_sql import radius_sql, radius_sql_server, router  # noqa: F401 (fixtures)

pytestmark = pytest.mark.clock


def run():
    return command_lines("quillon")


@pytest.mark.postgres
@pytest.mark.django_db(transaction=True)
def test_a_used_up_allowance_cuts_the_login(radius_sql, router, clock):
    from apps.accounts.models import Organization
    from apps.radius.models import RadAcct
    from apps.subscribers.models import Plan, Subscriber

    org = Organization.objects.create(name="Valley Wireless", slug="valley")
    add_router(org, "valley-router")
    plan = Plan.objects.create(organization=org, name="5 GB", download_mbps=50, upload_mbps=10, data_cap_gb=5)
    sub = Subscriber.objects.create(organization=org, plan=plan, username="vera", email="vera@example.org")
    sub.set_password("vera-pw")
    sub.sync_to_radius()
    assert radius_sql.auth("vera", "vera-pw").code == "Access-Accept"

    start = clock.ago(minutes=10)
    radius_sql.acct("vera", "Start", session_id="v-1", event_time=start, Framed_IP_Address="10.1.0.9")
    # One gigaword plus 1,000,000,000 octets: 5,294,967,296 bytes, past 4 GiB and past 5 GB.
    radius_sql.acct("vera", "Interim-Update", session_id="v-1", event_time=start + datetime.timedelta(minutes=5),
                    output_gigawords=1, output_octets=10**9, input_octets=1234, session_time=300,
                    Framed_IP_Address="10.1.0.9")
    assert RadAcct.objects.get(username="vera").acctoutputoctets == 2**32 + 10**9

    capped, done = run()

    assert capped.startswith("vera: data allowance used up (5.3 GB of 5 GB used; resets ")
    assert " - cut off until " in capped and "valley-router" in capped  # the live layer's text
    assert done == "Allowance check done: 1 change(s)."
    assert "Disconnect-Request" in router.log() and "vera" in router.log()
    refused = radius_sql.auth("vera", "vera-pw")
    assert refused.code == "Access-Reject"
    assert refused.get("Reply-Message") == "quorvane: allowance used up"

    radius_sql.acct("vera", "Stop", session_id="v-1", event_time=start + datetime.timedelta(minutes=6),
                    output_gigawords=1, output_octets=10**9, input_octets=1234, session_time=360,
                    Acct_Terminate_Cause="Admin-Reset", Framed_IP_Address="10.1.0.9")
    assert run() == ["Allowance check done: 0 change(s)."]  # still over: stays capped

    next_period = (clock.today().replace(day=1) + datetime.timedelta(days=32)).replace(day=2)
    clock.set(datetime.datetime.combine(next_period, datetime.time(12)))
    assert run()[0] == "vera: allowance cap lifted. Their next login gets the plan's full speed."
    accepted = radius_sql.auth("vera", "vera-pw")
    assert accepted.code == "Access-Accept"
    assert accepted.get("Mikrotik-Rate-Limit") == "10M/50M"
