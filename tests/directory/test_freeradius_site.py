"""The rendered module and policies in a real FreeRADIUS with the host's site, against slapd: the
configuration check in every mode, logins through the Organization's router, the reject tags the
policies leave, and the order of the site's authorize section."""
import pytest

from apps.accounts import dorvanth
from apps.accounts.models import LdapAuthConfig, Organization
from apps.radius.models import Nas, RadCheck, RadPostAuth
from apps.subscribers.models import Plan, Subscriber
from tests.peers.radius_ldap import radius_ldap  # noqa: F401 (fixture)
from tests.peers.slapd import slapd  # noqa: F401 (fixture)

pytestmark = [pytest.mark.postgres, pytest.mark.django_db(transaction=True)]

SECRET = "router-of-northwind"


@pytest.fixture
def org(tenants, slapd, monkeypatch):
    monkeypatch.delenv("LDAPTLS_REQCERT", raising=False)
    org = tenants.org
    org.auth_backend = Organization.AuthBackend.LDAP
    org.save()
    LdapAuthConfig.objects.create(organization=org, **slapd.ldaps_settings())
    Nas.objects.create(nasname="127.0.0.1", shortname="northwind-gw", secret=SECRET, organization=org)
    plan = Plan.objects.create(organization=org, name="Home", download_mbps=50, upload_mbps=10)
    alice = Subscriber.objects.create(organization=org, plan=plan, username="alice")
    alice.sync_to_radius()
    return org


def settings_of(org, **changes):
    cfg = LdapAuthConfig.objects.get(organization=org)
    fields = {f: getattr(cfg, f) for f in ("server_host", "port", "security", "ca_certificate", "verify_certificate",
                                           "bind_dn", "bind_password", "search_base", "username_attribute")}
    fields.update(changes)
    return dorvanth.OrgLdap(org_id=org.id, **fields)


def install(radius_ldap, s, ids=None):
    texts = {dorvanth.module_rel(s.org_id): dorvanth.render_module(s, radius_ldap.raddb)}
    if s.security != "none" and s.verify_certificate:
        texts[dorvanth.ca_rel(s.org_id)] = dorvanth.check.normalise_ca_certificate(s.ca_certificate) + "\n"
    ids = {s.org_id} if ids is None else ids
    texts[dorvanth.SELECT_POLICY] = dorvanth.render_select_policy(ids)
    texts[dorvanth.AUTH_POLICY] = dorvanth.render_auth_policy(ids)
    radius_ldap.install(texts)


MODES = [dict(security="ldaps"), dict(security="starttls"), dict(security="starttls", verify_certificate=False),
         dict(security="none", verify_certificate=False)]


def mode(slapd, m):
    return dict(m, port=slapd.port(m["security"]))


def test_check_passes_in_every_mode_and_fails_for_a_missing_module(radius_ldap, slapd, org):
    for m in MODES:
        install(radius_ldap, settings_of(org, **mode(slapd, m)))
        r = radius_ldap.check()
        assert r.returncode == 0, r.stdout[-3000:] + r.stderr
    install(radius_ldap, settings_of(org), ids={org.id, 999})
    r = radius_ldap.check()
    assert r.returncode != 0 and "ldap_org999" in r.stdout + r.stderr


def test_an_apostrophe_is_what_the_guard_keeps_out(radius_ldap, org):
    s = settings_of(org, bind_password="it's")
    assert dorvanth.settings_problems(s) == ["Search account password: " + dorvanth.check.unsafe_char_problem("'")]
    install(radius_ldap, s)
    assert radius_ldap.check().returncode != 0


@pytest.mark.parametrize("m", MODES, ids=lambda m: "-".join(str(v) for v in m.values()))
def test_directory_user_is_accepted(radius_ldap, slapd, org, m):
    install(radius_ldap, settings_of(org, **mode(slapd, m)))
    with radius_ldap.running():
        reply = radius_ldap.radtest("alice", slapd.passwords["alice"], SECRET)
        assert reply.code == "Access-Accept", reply.output + radius_ldap.log()[-4000:]
        assert radius_ldap.radtest("alice", "wrong", SECRET).code == "Access-Reject"


def test_refusals_leave_their_tags(radius_ldap, slapd, org):
    install(radius_ldap, settings_of(org))
    cases = [
        ("bob", slapd.passwords["bob"], False, "quorvane: not a subscriber"),
        ("zed", "whatever", False, "quorvane: not in directory"),
        ("alice", slapd.passwords["alice"], True, "quorvane: no password"),  # CHAP sends no User-Password
        ("*", "x", False, "quorvane: not in directory"),                      # the filter is escaped
        ("a*", "x", False, "quorvane: not in directory"),
        ("alice)(uid=*", "x", False, "quorvane: not in directory"),
    ]
    with radius_ldap.running():
        for username, password, chap, tag in cases:
            reply = radius_ldap.radtest(username, password, SECRET, chap=chap)
            assert reply.code == "Access-Reject", (username, reply.output)
            assert radius_ldap.last_reason() == tag, (username, radius_ldap.log()[-3000:])
    # the login records keep no typed password: no column of any row holds one
    typed = {password for _, password, _, _ in cases}
    for row in RadPostAuth.objects.values():
        assert not typed & {str(v) for v in row.values()}, row
    assert set(RadPostAuth.objects.values_list("nasipaddress", flat=True)) == {"127.0.0.1"}


def test_a_suspended_subscriber_stays_refused_with_the_directory_password(radius_ldap, slapd, org):
    install(radius_ldap, settings_of(org))
    alice = Subscriber.objects.get(username="alice")
    alice.status = Subscriber.Status.SUSPENDED
    alice.save()
    alice.sync_to_radius()
    assert RadCheck.objects.filter(username="alice", attribute="Auth-Type", value="Reject").exists()
    with radius_ldap.running():
        assert radius_ldap.radtest("alice", slapd.passwords["alice"], SECRET).code == "Access-Reject"
    assert radius_ldap.reasons("alice") == ["quorvane: account suspended"]


def test_no_local_password_remains_for_a_shared_router(radius_ldap, slapd, org, tenants):
    local = Organization.objects.create(name="Local Net", slug="local-net")
    plan = Plan.objects.create(organization=local, name="Basic", download_mbps=5, upload_mbps=1)
    carol = Subscriber.objects.create(organization=org, plan=plan, username="carol")
    carol.set_password("old-local")
    carol.sync_to_radius()  # the Organization uses its directory: the local password goes
    assert not RadCheck.objects.filter(username="carol", attribute="Cleartext-Password").exists()
    Nas.objects.filter(nasname="127.0.0.1").update(organization=None)  # now a router shared by all
    install(radius_ldap, settings_of(org))
    with radius_ldap.running():
        assert radius_ldap.radtest("carol", "old-local", SECRET).code == "Access-Reject"
        # and a directory user through the shared router is not looked up in the directory
        assert radius_ldap.radtest("alice", slapd.passwords["alice"], SECRET).code == "Access-Reject"
