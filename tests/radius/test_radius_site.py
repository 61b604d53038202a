"""The host's FreeRADIUS site (manage.py freeradius_site) in a real FreeRADIUS on PostgreSQL:
which router may log in whom, and the one readable reason each answer leaves in radpostauth."""
import pytest

from apps.radius.models import Nas, RadPostAuth
from apps.subscribers import reasons
from apps.subscribers.models import Plan, Subscriber, VoucherBatch
from tests.peers.radius_ldap import radius_ldap  # noqa: F401 (fixture)

pytestmark = [pytest.mark.postgres, pytest.mark.django_db(transaction=True)]

ROUTER_A, ROUTER_B, SHARED = "127.0.0.1", "127.0.0.3", "127.0.0.4"
SECRETS = {ROUTER_A: "secret-of-northwind", ROUTER_B: "secret-of-southpole", SHARED: "secret-of-the-hall"}


def subscriber(org, username, status=Subscriber.Status.ACTIVE):
    plan = Plan.objects.create(organization=org, name="Home %s" % username, download_mbps=20, upload_mbps=4)
    sub = Subscriber.objects.create(organization=org, plan=plan, username=username, status=status)
    sub.set_password("pw-" + username)
    sub.sync_to_radius()
    return sub


def voucher(org, prefix):
    plan = Plan.objects.create(organization=org, name="Guest " + prefix, download_mbps=5, upload_mbps=1)
    batch = VoucherBatch.objects.create(organization=org, plan=plan, name="Day", quantity=1, code_prefix=prefix,
                                        validity_kind=VoucherBatch.Validity.FROM_FIRST_USE, duration_hours=24)
    return batch.generate()[0]


@pytest.fixture
def two_routers(tenants):
    """Northwind's router, Southpole's router and one shared by all, each with a subscriber and
    a voucher of its own where it has an Organization."""
    Nas.objects.create(nasname=ROUTER_A, shortname="northwind-gw", secret=SECRETS[ROUTER_A], organization=tenants.org)
    Nas.objects.create(nasname=ROUTER_B, shortname="southpole-gw", secret=SECRETS[ROUTER_B],
                       organization=tenants.other_org)
    Nas.objects.create(nasname=SHARED, shortname="town-hall", secret=SECRETS[SHARED])
    subscriber(tenants.org, "anna")
    subscriber(tenants.other_org, "bert")
    return dict(voucher_a=voucher(tenants.org, "NW-"), voucher_b=voucher(tenants.other_org, "SP-"))


def test_a_router_logs_in_only_its_own_organizations_subscribers(radius_ldap, two_routers):
    foreign = "quorvane: router of another organization"
    va, vb = two_routers["voucher_a"], two_routers["voucher_b"]
    cases = [
        # (user name, password, router, answer, recorded reason)
        ("anna", "pw-anna", ROUTER_A, "Access-Accept", ""),
        ("anna", "pw-anna", ROUTER_B, "Access-Reject", foreign),
        ("bert", "pw-bert", ROUTER_B, "Access-Accept", ""),
        ("bert", "pw-bert", ROUTER_A, "Access-Reject", foreign),
        (va.code, va.password, ROUTER_A, "Access-Accept", ""),
        (va.code, va.password, ROUTER_B, "Access-Reject", foreign),
        (vb.code, vb.password, ROUTER_A, "Access-Reject", foreign),
        ("anna", "pw-anna", SHARED, "Access-Accept", ""),            # a shared router serves everyone
        ("bert", "pw-bert", SHARED, "Access-Accept", ""),
        ("nobody", "pw", ROUTER_B, "Access-Reject", None),            # nobody's name: refused as unknown
    ]
    with radius_ldap.running():
        for username, password, router, code, _ in cases:
            reply = radius_ldap.auth(username, password, SECRETS[router], source=router)
            assert reply.code == code, (username, router, reply.output, radius_ldap.log()[-3000:])
    rows = list(RadPostAuth.objects.order_by("id").values_list("username", "nasipaddress", "reply", "reason"))
    assert [r[:3] for r in rows] == [(u, router, code) for u, _, router, code, _ in cases]
    for (username, _, router, _, reason), row in zip(cases, rows):
        if reason is not None:
            assert row[3] == reason, (username, router, row)
    assert reasons.explain("Access-Reject", rows[1][3]) == "Sent through a router of another Organization."
    assert reasons.explain("Access-Reject", rows[-1][3]) == "Unknown username, or no password is set for it in Quorvane."


def test_each_answer_leaves_one_reason_escaped_once(radius_ldap, tenants):
    Nas.objects.create(nasname=ROUTER_A, shortname="northwind-gw", secret=SECRETS[ROUTER_A], organization=tenants.org)
    subscriber(tenants.org, "anna")
    subscriber(tenants.org, "carl", Subscriber.Status.SUSPENDED)
    extra = Plan.objects.get(name="Home anna").extra_attributes
    extra.create(attribute="Reply-Message", value="Welcome home")     # a plan's own message is no reason
    Subscriber.objects.get(username="anna").sync_to_radius()
    cases = [
        ("anna", "pw-anna", "Access-Accept", "", ""),
        ("anna", "wrong", "Access-Reject", "pap: Cleartext password does not match =22known good=22 password",
         "The password is not correct."),
        ("carl", "pw-carl", "Access-Reject", "quorvane: account suspended", "The account is suspended."),
        ("nobody", "pw", "Access-Reject", "No Auth-Type found: rejecting the user via Post-Auth-Type =3D Reject",
         "Unknown username, or no password is set for it in Quorvane."),
    ]
    with radius_ldap.running():
        for username, password, code, _, _ in cases:
            assert radius_ldap.auth(username, password, SECRETS[ROUTER_A]).code == code, username
    # FreeRADIUS 3.2 complains of every request, as a module failure, while proxying is off.
    assert "Cannot proxy" not in radius_ldap.log()
    rows = list(RadPostAuth.objects.order_by("id").values_list("username", "reply", "reason"))
    assert rows == [(u, code, reason) for u, _, code, reason, _ in cases]
    assert [reasons.explain(code, reason) for _, code, reason in rows] == [e for *_, e in cases]
