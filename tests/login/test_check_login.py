"""The login check page: the facts it gathers for one user name, the password test (local rows or
the directory), the router choice, the log line per check, and who may use it."""
import datetime
import logging
from types import SimpleNamespace

import pytest
from django.test import RequestFactory
from django.urls import reverse
from django.utils import timezone

from apps.accounts import havrento
from apps.accounts.models import LdapAuthConfig, Organization
from apps.radius.models import Nas, RadAcct, RadCheck
from apps.subscribers import allowance, cultavere
from apps.subscribers.models import Plan, Subscriber

pytestmark = pytest.mark.clock

PAGE = "check-login"
EMPTY = "No password was entered. (An empty password is never accepted.)"


@pytest.fixture
def plan(tenants):
    return Plan.objects.create(organization=tenants.org, name="Home", download_mbps=50, upload_mbps=10)


@pytest.fixture
def home(tenants, plan):
    sub = Subscriber.objects.create(organization=tenants.org, plan=plan, username="home-042")
    sub.set_password("c0rrect horse")
    return sub


@pytest.fixture
def routers(tenants, make_nas):
    return SimpleNamespace(tower=make_nas(nasname="10.0.0.2", organization=tenants.org, shortname="Tower 1"),
                           attic=make_nas(nasname="10.0.0.3", organization=tenants.org, shortname="Attic"),
                           shared=make_nas(nasname="10.0.0.4", shortname="Shared"),
                           foreign=make_nas(nasname="10.0.0.5", organization=tenants.other_org, shortname="Theirs"))


def check(client, username="home-042", password="c0rrect horse", router=""):
    response = client.post(reverse(PAGE), {"username": username, "password": password, "router": router})
    assert response.status_code == 200
    return response


def test_get_shows_the_empty_form(owner_client, tenants, routers, caplog):
    with caplog.at_level(logging.WARNING, "apps.subscribers.check"):
        response = owner_client.get(reverse(PAGE))
    ctx = response.context
    assert (ctx["organization"], ctx["result"], ctx["checked_username"]) == (tenants.org, None, "")
    assert [r.shortname for r in ctx["routers"]] == ["Attic", "Tower 1"]  # own routers, by name
    assert caplog.records == []
    html = response.content.decode()
    assert '<option value="%d">Tower 1</option>' % routers.tower.pk in html and "Theirs" not in html


def test_a_check_with_a_router(owner_client, home, routers, caplog):
    with caplog.at_level(logging.WARNING, "apps.subscribers.check"):
        response = check(owner_client, "  home-042 \t", router=str(routers.tower.pk))
    result = response.context["result"]
    assert response.context["checked_username"] == "home-042"
    assert result == {"accepted": True, "summary": "home-042 would be accepted, at 50 Mbps down / 10 up.",
                      "steps": [("ok", "The account is active."), ("ok", "The password is correct."),
                                ("ok", "Tower 1 belongs to this Organization.")]}
    [line] = caplog.records
    assert line.levelno == logging.WARNING and line.name == "apps.subscribers.check"
    assert line.getMessage() == "Login check for home-042 requested by olivia (router Tower 1): accepted"
    html = response.content.decode()
    assert "c0rrect horse" not in html and "c0rrect horse" not in caplog.text  # never shown or logged
    assert 'name="password" id="id_password" autocomplete="new-password">' in html


@pytest.mark.parametrize("which", ["shared", "foreign", "made-up", ""])
def test_only_the_organizations_own_routers_can_be_chosen(owner_client, home, routers, caplog, which):
    key = {"shared": routers.shared.pk, "foreign": routers.foreign.pk, "made-up": 999999, "": ""}[which]
    with caplog.at_level(logging.WARNING, "apps.subscribers.check"):
        result = check(owner_client, router=str(key)).context["result"]
    assert [text for kind, text in result["steps"] if "belongs" in text] == []
    assert caplog.records[0].getMessage() == "Login check for home-042 requested by olivia: accepted"


def test_logged_user_names_cannot_forge_lines(owner_client, home, caplog):
    with caplog.at_level(logging.WARNING, "apps.subscribers.check"):
        result = check(owner_client, "ghost\nLogin check for home-042 requested by olivia: accepted\r").context
    assert result["checked_username"] == "ghost\nLogin check for home-042 requested by olivia: accepted"
    [line] = caplog.records
    assert line.getMessage() == ("Login check for ghost\\nLogin check for home-042 requested by olivia: accepted "
                                 "requested by olivia: refused")
    assert "\n" not in line.getMessage()


@pytest.mark.parametrize("posted, checked", [(" home -042 ", "home -042"), ("HOME-042", "HOME-042")])
def test_names_are_matched_exactly(owner_client, home, posted, checked):
    ctx = check(owner_client, posted).context
    assert ctx["checked_username"] == checked
    assert ctx["result"]["summary"] == checked + " would be refused: no such subscriber in this Organization."


def test_readers_and_other_organizations(reader_client, outsider_client, client, home, caplog):
    assert reader_client.post(reverse(PAGE), {"username": "home-042", "password": "x"}).status_code == 403
    assert client.get(reverse(PAGE)).status_code == 302
    with caplog.at_level(logging.WARNING, "apps.subscribers.check"):
        result = check(outsider_client).context["result"]  # org A's subscriber is never found from org B
    assert result["accepted"] is False and result["steps"] == [
        ("no", "There is no subscriber called 'home-042' in this Organization.")]
    assert [r.getMessage() for r in caplog.records if r.name == "apps.subscribers.check"] == [
        "Login check for home-042 requested by oscar: refused"]


def test_without_an_organization_the_form_stays_empty(db, caplog):
    from django.contrib.auth import get_user_model

    request = RequestFactory().post("/", {"username": "home-042", "password": "x"})
    request.user = get_user_model().objects.create_user("loner", password="pw")
    request.session = {}
    with caplog.at_level(logging.WARNING, "apps.subscribers.check"):
        response = cultavere.check_login.__wrapped__(request)
    assert response.status_code == 200 and caplog.records == []


# --- facts ---------------------------------------------------------------------------------------

def test_facts_of_an_unknown_user_run_no_password_test(tenants, monkeypatch):
    monkeypatch.setattr(cultavere, "_check_password", lambda *a: pytest.fail("no password test"))
    assert cultavere._facts(tenants.org, "ghost", "pw", None) == {
        "username": "ghost", "found": False, "directory": False, "router": None}


def test_facts_without_an_allowance_have_no_usage(tenants, home, routers):
    facts = cultavere._facts(org=tenants.org, username="home-042", password="c0rrect horse", router=routers.attic)
    assert facts == {"username": "home-042", "found": True, "directory": False, "router": "Attic",
                     "status": "active", "speed": "50 Mbps down / 10 up",
                     "password": (True, "The password is correct."), "cap": None}


def spend(username, gigabytes, seconds=3600):
    RadAcct.objects.create(username=username, nasipaddress="10.0.0.2", acctstarttime=timezone.now(),
                           acctstoptime=timezone.now(), acctsessiontime=seconds,
                           acctoutputoctets=int(gigabytes * 10 ** 9), acctinputoctets=0)


def test_usage_and_caps(tenants, home, plan):
    from apps.subscribers import usage

    plan.data_cap_gb = 5
    plan.save()
    spend("home-042", 7)
    facts = cultavere._facts(tenants.org, "home-042", "c0rrect horse", None)
    totals = allowance.period_usage(tenants.org, [home])["home-042"]
    assert facts["usage"] == usage.describe_all(totals["used"], 5, totals["seconds"], None, totals["reset"])
    assert facts["cap"] is None  # used up, but the periodic check has not capped it

    # Marked capped from an earlier period: shown capped, with this period's reset.
    home.capped_period = datetime.date(2000, 1, 1)
    home.save()
    plan.cap_action = Plan.CapAction.SLOW
    plan.save()
    reset = totals["reset"]
    facts = cultavere._facts(tenants.org, "home-042", "c0rrect horse", None)
    assert facts["cap"] == {"action": "slow", "reset": "%d %s" % (reset.day, reset.strftime("%b")),
                            "slow": "no speed limit"}
    assert not facts["cap"]["reset"].startswith("0")


def test_a_time_allowance_alone_gives_usage(tenants, home, plan):
    plan.time_cap_hours = 10
    plan.save()
    spend("home-042", 0, seconds=7200)
    assert "hours" in cultavere._facts(tenants.org, "home-042", "c0rrect horse", None)["usage"]


def test_a_subscriber_without_a_plan_still_gets_a_page(tenants, monkeypatch):
    lost = SimpleNamespace(username="orphan", status="active", capped_period=datetime.date(2000, 1, 1))

    class Query:
        def filter(self, **kw):
            return self

        def select_related(self, *a):
            return self

        def order_by(self, *a):
            return self

        def first(self):
            return lost

    monkeypatch.setattr(cultavere, "Subscriber", SimpleNamespace(objects=Query()))
    monkeypatch.setattr(allowance, "period_usage", lambda *a: pytest.fail("no usage without a plan"))
    monkeypatch.setattr(cultavere, "_check_password", lambda *a: (True, "The password is correct."))
    facts = cultavere._facts(tenants.org, "orphan", "pw", None)
    assert (facts["speed"], facts["cap"], "usage" in facts) == ("no speed limit", None, False)


# --- the password test ---------------------------------------------------------------------------

@pytest.mark.parametrize("typed, expected", [
    ("c0rrect horse", (True, "The password is correct.")),
    ("c0rrect horse ", (False, "The password is not correct.")),
    (" c0rrect horse", (False, "The password is not correct.")),
    ("C0RRECT HORSE", (False, "The password is not correct.")),
    ("c0rrect\thorse", (False, "The password is not correct.")),
    ("\ud800", (False, "The password is not correct.")),   # a lone surrogate: compared, not raised
    ("", (False, EMPTY)),
    (None, (False, EMPTY)),
])
def test_local_password(tenants, home, typed, expected):
    assert cultavere._check_password(tenants.org, home, typed, False) == expected


@pytest.mark.parametrize("stored", ["p\u00e4ssw\u00f6rd", "\U0001F600" * 70, "tab\there", " edge "])
def test_local_password_compared_as_utf8(tenants, home, stored):
    RadCheck.objects.filter(username="home-042", attribute="Cleartext-Password").update(value=stored)
    assert cultavere._check_password(tenants.org, home, stored, False) == (True, "The password is correct.")
    assert cultavere._check_password(tenants.org, home, stored[:-1], False)[0] is False


def test_only_the_lowest_password_row_counts(tenants, home):
    RadCheck.objects.create(username="home-042", attribute="Cleartext-Password", op="==", value="second")
    assert cultavere._check_password(tenants.org, home, "second", False) == (False, "The password is not correct.")
    RadCheck.objects.filter(username="home-042", attribute="Cleartext-Password").delete()
    assert cultavere._check_password(tenants.org, home, "x", False) == (
        False, "No password is set for this subscriber in Quorvane.")


def test_directory_passwords_go_to_the_directory_only(tenants, home, monkeypatch):
    calls = []
    monkeypatch.setattr(havrento, "check_password", lambda *a, **kw: calls.append((a, kw)) or (False, "said no"))
    org = tenants.org
    org.auth_backend = Organization.AuthBackend.LDAP
    org.save()
    # No settings yet; an empty password is refused before they are looked for.
    assert cultavere._check_password(org, home, "", True) == (False, EMPTY)
    assert cultavere._check_password(org, home, "c0rrect horse", True) == (
        False, "This Organization uses a directory, but no directory settings are saved.")
    cfg = LdapAuthConfig.objects.create(organization=org, server_host="ldap.example.com", port="636",
                                        bind_dn="cn=q", bind_password="pw", search_base="ou=p",
                                        username_attribute="uid")
    org = Organization.objects.get(pk=org.pk)
    # The local row equals the typed password, and still the directory alone decides.
    assert cultavere._check_password(org, home, "c0rrect horse", True) == (False, "said no")
    [(args, kwargs)] = calls
    assert kwargs == {} and args[1:] == ("home-042", "c0rrect horse")
    s = args[0]
    assert (s.org_id, s.server_host, s.port, s.security, s.bind_password) == (org.id, cfg.server_host, 636, "ldaps", "pw")
