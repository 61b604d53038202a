"""The customer portal through the test client: HTTPS only, sign-in with throttling (against the
directory, slapd on loopback, for an Organization that uses one), the usage page, the password
change, and sessions ended by a password changed elsewhere."""
import datetime as dt

import pytest
from django.urls import reverse
from django.utils import timezone

from apps.accounts import throttle
from apps.portal import passwords
from apps.portal import views as portal_views
from tests.peers.slapd import slapd  # noqa: F401 (fixture)

from .conftest import PASSWORD, flashes, make_customer, sign_in

pytestmark = pytest.mark.clock

HOME = "/portal/"


def signed_in(client):
    return client.session.get(portal_views.SUBSCRIBER_KEY)


@pytest.mark.parametrize("secure, allow_http, status", [
    (True, False, 200),
    (False, True, 200),
    (False, False, 403),
])
def test_the_portal_answers_only_over_https_unless_plain_http_is_allowed(
        client, customer, settings, secure, allow_http, status):
    settings.PORTAL_ALLOW_HTTP = allow_http
    assert client.get(reverse("portal-login"), secure=secure).status_code == status
    response = sign_in(client, secure=secure)
    assert response.status_code == (302 if status == 200 else 403)
    assert bool(signed_in(client)) is (status == 200)
    if status == 403:
        assert portal_views.INSECURE in response.content.decode()
        # What to set, and no link to an https:// address this server does not answer.
        assert portal_views.INSECURE_REMEDY in response.content.decode()
        assert "https://" not in response.content.decode()
        assert client.get(HOME).status_code == 403


def test_a_customer_signs_in_sees_the_usage_and_signs_out(portal, customer):
    from apps.radius.models import RadAcct

    now = timezone.now()
    RadAcct.objects.create(username="carla", acctsessionid="s1", acctuniqueid="u1", nasipaddress="10.0.0.1",
                           acctstarttime=now - dt.timedelta(hours=2), acctstoptime=now - dt.timedelta(hours=1),
                           acctsessiontime=3600, acctinputoctets=500_000_000, acctoutputoctets=12_300_000_000)
    assert portal.get(HOME).url == reverse("portal-login")
    response = sign_in(portal)
    assert response.url == HOME and signed_in(portal) == customer.subscriber.pk
    page = portal.get(HOME)
    assert page.status_code == 200
    ctx = page.context
    assert (ctx["plan"], ctx["speed"]) == (customer.plan, "50 Mbps down / 10 up")
    assert ctx["usage"].startswith("12.3 GB of 100 GB used; resets ")
    assert "12.3 GB of 100 GB used" in page.content.decode()
    assert ctx["rules"] == passwords.RULES
    assert portal.get(reverse("portal-login")).url == HOME

    out = portal.post(reverse("portal-logout"), follow=True)
    assert flashes(out) == [portal_views.SIGNED_OUT]
    assert signed_in(portal) is None and portal.get(HOME).url == reverse("portal-login")


def test_signing_in_replaces_the_session_key(portal, customer):
    portal.get(reverse("portal-login"))
    before = portal.session.session_key
    sign_in(portal)
    assert portal.session.session_key != before


@pytest.mark.parametrize("case, username, password, message", [
    ("wrong password", "carla", "Old secret 2", portal_views.WRONG_LOGIN),
    ("password in other case", "carla", PASSWORD.upper(), portal_views.WRONG_LOGIN),
    ("unknown user", "nobody", PASSWORD, portal_views.WRONG_LOGIN),
    ("portal switched off", "dora", PASSWORD, portal_views.WRONG_LOGIN),
    ("cancelled account", "cecil", PASSWORD, portal_views.WRONG_LOGIN),
    ("no stored password", "nina", "anything at all", passwords.NOT_SET),
    ("no password typed", "carla", "", portal_views.EMPTY_LOGIN),
])
def test_refused_sign_ins(portal, customer, tenants, case, username, password, message):
    from apps.accounts.models import SignInFailure
    from apps.subscribers.models import Subscriber

    make_customer(tenants.other_org, username="dora")  # its Organization has the portal off
    make_customer(tenants.org, username="cecil")
    Subscriber.objects.filter(username="cecil").update(status=Subscriber.Status.CANCELLED)
    make_customer(tenants.org, username="nina", password=None)

    response = sign_in(portal, username, password)
    assert response.status_code == 200 and response.context["error"] == message
    assert signed_in(portal) is None
    counted = SignInFailure.objects.filter(kind=SignInFailure.Kind.PORTAL, username=username).count()
    assert counted == (0 if message == portal_views.EMPTY_LOGIN else 1)


def test_failed_sign_ins_are_throttled_per_user_name_and_per_address(portal, customer, tenants, monkeypatch):
    from apps.accounts.models import SignInFailure

    for _ in range(throttle.PASSWORD_PER_USERNAME):
        assert sign_in(portal, password="guess").context["error"] == portal_views.WRONG_LOGIN
    # The right password is no longer checked, and the staff sign-in's own counts are apart.
    assert sign_in(portal).context["error"] == throttle.LOCKED_MESSAGE
    assert not SignInFailure.objects.exclude(kind=SignInFailure.Kind.PORTAL).exists()
    SignInFailure.objects.update(at=timezone.now() - dt.timedelta(minutes=throttle.WINDOW_MINUTES + 1))
    assert sign_in(portal).url == HOME

    monkeypatch.setattr(throttle, "PASSWORD_PER_USERNAME", 1000)
    other = make_customer(tenants.org, username="olaf")
    for n in range(throttle.PASSWORD_PER_ADDRESS):
        sign_in(portal.__class__(), "guess-%d" % n, "guess", REMOTE_ADDR="192.0.2.7")
    assert sign_in(portal.__class__(), other.subscriber.username, REMOTE_ADDR="192.0.2.7").context["error"] == (
        throttle.LOCKED_MESSAGE)
    assert sign_in(portal.__class__(), other.subscriber.username, REMOTE_ADDR="192.0.2.8").status_code == 302


def test_no_spelling_of_a_locked_name_signs_in(portal, tenants):
    from tests.accounts.test_signin_pages import NAME_VARIANTS

    tenants.org.portal_enabled = True
    tenants.org.save()
    make_customer(tenants.org, username="viewer_b")
    for _ in range(throttle.PASSWORD_PER_USERNAME):
        sign_in(portal, "viewer_b", "guess")
    for variant in NAME_VARIANTS:
        assert sign_in(portal, variant).context["error"] in (throttle.LOCKED_MESSAGE, portal_views.WRONG_LOGIN)
        assert not signed_in(portal)


def change(client, current=PASSWORD, new="New secret 22", again=None):
    return client.post(HOME, {"current_password": current, "new_password": new,
                              "new_password_again": new if again is None else again})


@pytest.mark.parametrize("current, new, again, problems", [
    ("", "New secret 22", None, {"current_password": passwords.CURRENT_MISSING}),
    ("Wrong secret", "New secret 22", None, {"current_password": passwords.CURRENT_WRONG}),
    ("Wrong secret", "short", None, {"current_password": passwords.CURRENT_WRONG,
                                     "new_password": passwords.TOO_SHORT}),
    (PASSWORD, PASSWORD, None, {"new_password": passwords.SAME_AS_CURRENT}),
    (PASSWORD, "CARLA", None, {"new_password": passwords.TOO_SHORT}),
    (PASSWORD, "New secret 22", "new secret 22", {"new_password_again": passwords.NO_MATCH}),
    (PASSWORD, "`date` secret", None, {"new_password": portal_views.BACK_QUOTE}),
])
def test_refused_password_changes_keep_the_password(portal, customer, current, new, again, problems):
    from apps.audit.models import AuditEvent

    sign_in(portal)
    response = change(portal, current, new, again)
    assert response.status_code == 200
    assert response.context["problems"] == problems
    assert list(response.context["problems"]) == list(problems)  # in the form's order
    for message in problems.values():
        assert message in response.content.decode().replace("&#x27;", "'")
    assert portal_views._stored_password(customer.subscriber) == PASSWORD
    assert not AuditEvent.objects.exists() and signed_in(portal)


def test_a_changed_password_is_stored_audited_and_ends_the_other_sessions(portal, customer, settings):
    from apps.audit.models import AuditEvent
    from apps.radius.models import RadCheck

    other = portal.__class__()
    sign_in(other)
    sign_in(portal)
    response = change(portal)
    assert response.url == HOME
    page = portal.get(HOME)
    assert flashes(page) == [passwords.CHANGED]  # this session stays signed in
    rows = RadCheck.objects.filter(username="carla", attribute="Cleartext-Password")
    assert list(rows.values_list("op", "value")) == [(":=", "New secret 22")]
    event = AuditEvent.objects.get()
    assert (event.organization, event.event, event.target, event.actor_name, event.actor_kind, event.address) == (
        customer.org, "subscriber.changed", "carla", "carla", "customer", "127.0.0.1")
    assert (event.summary, event.changes) == ("Changed the password in the customer portal",
                                              [["Password", "", "(changed)"]])
    assert "New secret 22" not in str(event.__dict__)

    assert other.get(HOME).url == reverse("portal-login")
    assert flashes(other.get(reverse("portal-login"))) == [portal_views.SIGNED_OUT_CHANGED]
    assert sign_in(other).context["error"] == portal_views.WRONG_LOGIN
    assert sign_in(other, password="New secret 22").url == HOME


def test_wrong_current_passwords_are_throttled(portal, customer):
    sign_in(portal)
    for _ in range(throttle.PASSWORD_PER_USERNAME):
        assert change(portal, current="Wrong secret").context["problems"]["current_password"] == passwords.CURRENT_WRONG
    assert change(portal).context["problems"] == {"__all__": throttle.LOCKED_MESSAGE}
    assert portal_views._stored_password(customer.subscriber) == PASSWORD


@pytest.mark.parametrize("change_elsewhere", ["staff sets a password", "portal switched off", "account cancelled"])
def test_a_session_ends_when_its_account_changes_elsewhere(portal, customer, change_elsewhere):
    from apps.subscribers.models import Subscriber

    sign_in(portal)
    if change_elsewhere == "staff sets a password":
        customer.subscriber.set_password("Set by staff 9")
    elif change_elsewhere == "portal switched off":
        customer.org.portal_enabled = False
        customer.org.save()
    else:
        Subscriber.objects.filter(pk=customer.subscriber.pk).update(status=Subscriber.Status.CANCELLED)
    assert portal.get(HOME).url == reverse("portal-login")
    expected = portal_views.SIGNED_OUT_CHANGED if change_elsewhere == "staff sets a password" else (
        portal_views.SIGNED_OUT)
    assert flashes(portal.get(reverse("portal-login"))) == [expected]
    assert signed_in(portal) is None


def test_directory_subscribers_change_their_password_at_the_directory(portal, customer, settings):
    from apps.accounts.models import Organization
    from apps.radius.models import RadCheck

    Organization.objects.filter(pk=customer.org.pk).update(auth_backend=Organization.AuthBackend.LDAP)
    session = portal.session
    session[portal_views.SUBSCRIBER_KEY] = customer.subscriber.pk
    session[portal_views.MARK_KEY] = passwords.mark(settings.SECRET_KEY, customer.subscriber.pk, None)
    session.save()
    page = portal.get(HOME)
    assert page.context["directory_message"] == passwords.DIRECTORY
    assert "password-change" not in page.content.decode()
    assert change(portal).context["problems"] == {"__all__": passwords.DIRECTORY}
    assert RadCheck.objects.filter(username="carla", value=PASSWORD).exists()


def test_a_directory_sign_in_fails_closed_without_the_directory_check(portal, customer, tenants):
    from apps.accounts.models import Organization

    Organization.objects.filter(pk=customer.org.pk).update(auth_backend=Organization.AuthBackend.LDAP)
    # No directory settings saved: the stored local password must not let anyone in.
    assert sign_in(portal).context["error"] == portal_views.WRONG_LOGIN


def directory_portal(org, slapd, monkeypatch):
    """The Organization checks passwords against slapd and has its portal on."""
    from apps.accounts.models import LdapAuthConfig, Organization

    monkeypatch.delenv("LDAPTLS_REQCERT", raising=False)
    monkeypatch.delenv("LDAPTLS_CACERT", raising=False)
    Organization.objects.filter(pk=org.pk).update(auth_backend=Organization.AuthBackend.LDAP, portal_enabled=True)
    LdapAuthConfig.objects.create(organization=org, **slapd.ldaps_settings())


def test_a_directory_subscriber_signs_in_with_the_directory_password(portal, tenants, slapd, monkeypatch):
    from apps.subscribers.models import Subscriber

    directory_portal(tenants.org, slapd, monkeypatch)
    # A local password row left from before the switch must not stand in for the directory.
    alice = make_customer(tenants.org, username="alice", password=PASSWORD).subscriber
    assert sign_in(portal, "alice", PASSWORD).context["error"] == portal_views.WRONG_LOGIN
    assert sign_in(portal, "alice", slapd.passwords["bob"]).context["error"] == portal_views.WRONG_LOGIN
    assert signed_in(portal) is None
    # The directory finds alice for ALICE; the portal, like FreeRADIUS, takes only her own name.
    Subscriber.objects.create(organization=tenants.org, plan=alice.plan, username="ALICE")
    assert sign_in(portal, "ALICE", slapd.passwords["alice"]).context["error"] == portal_views.WRONG_LOGIN
    assert signed_in(portal) is None
    response = sign_in(portal, "alice", slapd.passwords["alice"])
    assert response.url == HOME and signed_in(portal) == alice.pk


def test_a_busy_directory_asks_for_another_try_and_counts_nothing(portal, tenants, slapd, monkeypatch):
    from apps.accounts import havrento
    from apps.accounts.models import SignInFailure
    from apps.cluster.leases import acquire_job_lease

    directory_portal(tenants.org, slapd, monkeypatch)
    make_customer(tenants.org, username="alice", password=None)
    for i in range(havrento.CHECKS_PER_ORGANIZATION):  # other checks of the directory hold every slot
        acquire_job_lease("directory-check:%d:%d" % (tenants.org.pk, i), 60, holder="elsewhere")
    assert sign_in(portal, "alice", slapd.passwords["alice"]).context["error"] == portal_views.BUSY
    assert signed_in(portal) is None and not SignInFailure.objects.exists()
