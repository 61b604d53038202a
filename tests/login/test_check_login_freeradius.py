"""Refused logins in a real FreeRADIUS (the host's site, its SQL module on the PostgreSQL test
database, an Organization's directory in slapd): the reasons it records, =XX escapes and all, read
as the explanations staff see, and the login check page's verdict for the same subscribers,
passwords and router is FreeRADIUS's own answer."""
import pytest
from django.urls import reverse

from apps.accounts import dorvanth
from apps.accounts.models import LdapAuthConfig, Organization
from apps.radius.models import Nas
from apps.subscribers import reasons
from apps.subscribers.models import Plan, Subscriber
from tests.peers.radius_ldap import radius_ldap  # noqa: F401 (fixture)
from tests.peers.slapd import slapd  # noqa: F401 (fixture)

pytestmark = [pytest.mark.postgres, pytest.mark.django_db(transaction=True)]

SECRET = "router-of-northwind"
WRONG = "The password is not correct."
SUSPENDED = "The account is suspended."


@pytest.fixture
def world(tenants, slapd, radius_ldap, monkeypatch):
    """Org A checks passwords against slapd, org B stores them; one router, 127.0.0.1."""
    monkeypatch.delenv("LDAPTLS_REQCERT", raising=False)
    monkeypatch.delenv("LDAPTLS_CACERT", raising=False)
    directory_org, local_org = tenants.org, tenants.other_org
    directory_org.auth_backend = Organization.AuthBackend.LDAP
    directory_org.save()
    cfg = LdapAuthConfig.objects.create(organization=directory_org, **slapd.ldaps_settings())
    router = Nas.objects.create(nasname="127.0.0.1", shortname="gw", secret=SECRET, organization=local_org)
    for org, name, status, password in [
        (local_org, "lena", "active", "Lena's pa55"),
        (local_org, "lena-s", "suspended", "Lena's pa55"),
        (directory_org, "alice", "active", None),
        (directory_org, "ALICE", "active", None),  # a name the directory's uid matching takes for alice
        (directory_org, "joerg", "suspended", None),
    ]:
        plan = Plan.objects.get_or_create(organization=org, name="Home", defaults=dict(download_mbps=50,
                                                                                       upload_mbps=10))[0]
        sub = Subscriber.objects.create(organization=org, plan=plan, username=name, status=status)
        if password:
            sub.set_password(password)
        sub.sync_to_radius()
    s = dorvanth.OrgLdap(org_id=directory_org.id, **{f: getattr(cfg, f) for f in (
        "server_host", "port", "security", "ca_certificate", "verify_certificate", "bind_dn", "bind_password",
        "search_base", "username_attribute")})
    radius_ldap.install({
        dorvanth.module_rel(s.org_id): dorvanth.render_module(s, radius_ldap.raddb),
        dorvanth.ca_rel(s.org_id): dorvanth.check.normalise_ca_certificate(s.ca_certificate) + "\n",
        dorvanth.SELECT_POLICY: dorvanth.render_select_policy([s.org_id]),
        dorvanth.AUTH_POLICY: dorvanth.render_auth_policy([s.org_id]),
    })
    return router


def page_verdict(client, router, username, password):
    response = client.post(reverse("check-login"), {"username": username, "password": password,
                                                    "router": str(router.pk)})
    assert response.status_code == 200
    return response.context["result"]["accepted"]


def test_reasons_and_verdicts(radius_ldap, slapd, world, owner_client, outsider_client):
    router = world
    alice, joerg, bob = (slapd.passwords[n] for n in ("alice", "joerg", "bob"))
    local = [  # through the router of the Organization that stores passwords
        ("lena", "Lena's pa55", None),
        ("lena", "lena's pa55", WRONG),
        ("nobody", "x", "Unknown username, or no password is set for it in Quorvane."),
        ("lena-s", "Lena's pa55", SUSPENDED),
    ]
    directory = [  # the same router, now the directory Organization's
        ("alice", alice, None),
        ("alice", "not-" + alice, WRONG),
        ("ALICE", alice, "Not found in the directory."),
        ("bob", bob, "In the directory, but not a subscriber of this Organization."),
        ("joerg", joerg, SUSPENDED),
    ]
    stored = []
    with radius_ldap.running():
        for cases, client, org in ((local, outsider_client, router.organization),
                                   (directory, owner_client, Organization.objects.get(auth_backend="ldap"))):
            Nas.objects.filter(pk=router.pk).update(organization=org)  # looked up at each request
            router.refresh_from_db()
            for username, password, explanation in cases:
                reply = radius_ldap.radtest(username, password, SECRET)
                accepted = reply.code == "Access-Accept"
                assert accepted == (explanation is None), (username, reply.output, radius_ldap.log()[-3000:])
                assert page_verdict(client, router, username, password) == accepted, username
                reason = radius_ldap.last_reason()
                stored.append(reason)
                expected = "" if accepted else explanation
                assert reasons.explain(reply.code, reason) == expected, (username, reason)
        # CHAP carries no password the directory could check.
        assert radius_ldap.radtest("alice", alice, SECRET, chap=True).code == "Access-Reject"
        assert reasons.explain("Access-Reject", radius_ldap.last_reason()) == (
            "No password was sent. Directory logins need the router to send it with PAP.")
    # FreeRADIUS stored its texts escaped once ("=22" is a quotation mark); the explanations read
    # through the escapes.
    assert "pap: Cleartext password does not match =22known good=22 password" in stored, stored
    assert not any("=3D3D" in (r or "") for r in stored), stored
