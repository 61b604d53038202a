"""The user-name rule of the subscriber form against a real FreeRADIUS (the host's site, with its
filter_username policy and its SQL module on the PostgreSQL test database): every kind of name the
form accepts logs in, and the names it refuses are those FreeRADIUS would never let in."""
import pytest

from apps.accounts import dorvanth
from apps.audit import who
from apps.radius.models import Nas
from apps.subscribers import actions
from apps.subscribers.forms import SubscriberForm
from apps.subscribers.models import Plan, Subscriber
from tests.peers.radius_ldap import radius_ldap  # noqa: F401 (fixture)

pytestmark = [pytest.mark.postgres, pytest.mark.django_db(transaction=True)]

SECRET = "router-of-northwind"
PASSWORD = "pa55-word"

ALLOWED = ["amy", "AMY-Pond_2", "0", "-amy", ".amy", "a.b.c", "amy:home", "amy@isp.example", "@isp.example",
           "a@b.c", "A-Za-z0-9._:-x@sub.isp.example", "x" * 253]
# Names the form refuses; written as a record could hold them before the rule, FreeRADIUS turns
# each one away (with its reason in the log).
REFUSED = {
    "o'brien": "escaped as o=27brien, matches no row",
    "a+b": "escaped as a=2Bb",
    "zo\u00ebx=": "= is escaped as =3D",
    "amy pond": "Rejected: User-Name contains whitespace",
    "a..b": "Rejected: User-Name contains multiple ..s",
    "amy.": "Rejected: Realm ends with a dot",
    "amy@isp": "Rejected: Realm does not have at least one dot separator",
    "a@b.example@c.example": "Rejected: Multiple @ in User-Name",
    "amy@.isp.example": "Rejected: Realm begins with a dot",
}


def test_freeradius_lets_in_every_name_the_form_accepts(radius_ldap, tenants):
    org = tenants.org
    Nas.objects.create(nasname="127.0.0.1", shortname="gw", secret=SECRET, organization=org)
    plan = Plan.objects.create(organization=org, name="Home", download_mbps=50, upload_mbps=10)

    def form(name):
        return SubscriberForm({"organization": str(org.pk), "plan": str(plan.pk), "username": name,
                               "status": "active", "billing_day": "1", "password": PASSWORD}, organization=org)

    for name in ALLOWED:
        made = form(name)
        assert made.is_valid(), (name, made.errors)
        actions.save(org, made, who.Who("tests", who.SYSTEM, None), None)
    for name in REFUSED:
        assert "username" in form(name).errors, name
        legacy = Subscriber.objects.create(organization=org, plan=plan, username=name)
        legacy.set_password(PASSWORD)
        legacy.sync_to_radius()
    radius_ldap.install({dorvanth.SELECT_POLICY: dorvanth.render_select_policy(set()),
                         dorvanth.AUTH_POLICY: dorvanth.render_auth_policy(set())})
    with radius_ldap.running():
        accepted = {name: radius_ldap.auth(name, PASSWORD, SECRET).code for name in ALLOWED}
        refused = {name: radius_ldap.auth(name, PASSWORD, SECRET).code for name in REFUSED}
    log = radius_ldap.log()
    assert accepted == dict.fromkeys(ALLOWED, "Access-Accept"), log[-4000:]
    assert refused == dict.fromkeys(REFUSED, "Access-Reject")
    for reason in REFUSED.values():
        if reason.startswith("Rejected:"):
            assert reason in log
