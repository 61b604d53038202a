"""A burst of logins through the host's FreeRADIUS site on PostgreSQL, as after a router restarts:
radclient with 32 and then 64 requests in flight, every answer checked against the subscriber's
state and password, and every answer recorded once in radpostauth with a reason the connection
log can read. A small version of bench/radius_load_bench.py."""
from collections import Counter

import pytest

from apps.radius.freeradius_site import REJECT_FOREIGN_ROUTER
from apps.radius.models import Nas, RadPostAuth
from apps.subscribers import reasons
from apps.subscribers.models import REJECT_CANCELLED, REJECT_SUSPENDED, Plan
from tests.peers.radius_ldap import host_site
from tests.peers.radius_load import Login, make_subscribers, send_logins

pytestmark = [pytest.mark.postgres, pytest.mark.django_db(transaction=True)]

SUBSCRIBERS = 3000
REQUESTS = 3000          # in each run
ROUTER_A, ROUTER_B = "127.0.0.1", "127.0.0.3"
SECRETS = {ROUTER_A: "secret-of-northwind", ROUTER_B: "secret-of-southpole"}

WRONG = "The password is not correct."
UNKNOWN = "Unknown username, or no password is set for it in Quorvane."
FOREIGN = "Sent through a router of another Organization."


@pytest.fixture
def site(transactional_db):
    with host_site(debug=False, reject_delay=0) as server:
        yield server


def plans_of(org, speeds):
    return [Plan.objects.create(organization=org, name="%d Mbps" % down, download_mbps=down, upload_mbps=up)
            for down, up in speeds]


def logins_for(ours, theirs):
    """REQUESTS logins, each with the answer it must get and the sentence its record explains:
    most through our router with the right password (accepted at the plan's rate, or refused
    with the suspended or cancelled tag), and some with a wrong password, an unknown name, our
    subscriber through the other Organization's router, theirs through their own."""
    out = []
    for k in range(REQUESTS):
        name, status, plan = ours[(k * 7919) % len(ours)]
        tag = {"suspended": REJECT_SUSPENDED, "cancelled": REJECT_CANCELLED}.get(status)
        if k % 13 == 0 and not tag:
            out.append((Login(name, "not-" + name, "Access-Reject"), WRONG))
        elif k % 13 == 0:  # refused for its state, whatever the password
            out.append((Login(name, "not-" + name, "Access-Reject", (("Reply-Message", tag),)), reasons.CODES[tag]))
        elif k % 31 == 1:
            out.append((Login("x%06d" % k, "pw", "Access-Reject"), UNKNOWN))
        elif k % 17 == 2:
            out.append((Login(name, "pw-" + name, "Access-Reject", (("Reply-Message", REJECT_FOREIGN_ROUTER),),
                              source=ROUTER_B), FOREIGN))
        elif k % 19 == 3:
            b_name, _, b_plan = theirs[k % len(theirs)]
            out.append((Login(b_name, "pw-" + b_name, "Access-Accept", (("Mikrotik-Rate-Limit", b_plan.rate()),),
                              source=ROUTER_B), ""))
        elif status == "active":
            out.append((Login(name, "pw-" + name, "Access-Accept", (("Mikrotik-Rate-Limit", plan.rate()),)), ""))
        else:
            out.append((Login(name, "pw-" + name, "Access-Reject", (("Reply-Message", tag),)), reasons.CODES[tag]))
    return out


def test_every_answer_is_right_with_32_and_64_in_flight(site, tenants, tmp_path):
    Nas.objects.create(nasname=ROUTER_A, shortname="northwind-gw", secret=SECRETS[ROUTER_A], organization=tenants.org)
    Nas.objects.create(nasname=ROUTER_B, shortname="southpole-gw", secret=SECRETS[ROUTER_B],
                       organization=tenants.other_org)
    ours = make_subscribers(tenants.org, plans_of(tenants.org, [(10, 2), (20, 4), (50, 10), (100, 20)]), SUBSCRIBERS)
    theirs = make_subscribers(tenants.other_org, plans_of(tenants.other_org, [(30, 6)]), 200, prefix="b",
                              statuses=("active",))
    logins = logins_for(ours, theirs)
    for router in SECRETS:
        assert len({login.username for login, _ in logins if login.source == router}) > 100, router

    with site.running():
        for in_flight in (32, 64):
            for router, secret in SECRETS.items():
                batch = [login for login, _ in logins if login.source == router]
                result = send_logins(site.auth_port, secret, batch, in_flight, tmp_path / ("%s-%d" % (router, in_flight)))
                assert result.wrong == 0, (in_flight, router, result.counts, site.log()[-3000:])

    # One record per answer, with the answer it got and one reason, escaped once.
    expected = Counter()
    for login, explanation in logins:
        expected[(login.username, login.source, login.code, explanation)] += 2
    recorded = Counter()
    for username, router, reply, reason in RadPostAuth.objects.values_list("username", "nasipaddress", "reply",
                                                                         "reason"):
        recorded[(username, router, reply, reasons.explain(reply, reason))] += 1
    assert recorded == expected
    raw = set(RadPostAuth.objects.values_list("reply", "reason"))
    assert raw == {("Access-Accept", ""), ("Access-Reject", REJECT_SUSPENDED), ("Access-Reject", REJECT_CANCELLED),
                   ("Access-Reject", "pap: Cleartext password does not match =22known good=22 password"),
                   ("Access-Reject", "No Auth-Type found: rejecting the user via Post-Auth-Type =3D Reject"),
                   ("Access-Reject", REJECT_FOREIGN_ROUTER)}
