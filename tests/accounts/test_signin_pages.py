"""The sign-in, two-factor code and set-up pages: throttling, safe follow-on addresses, codes
accepted once, recovery codes used once, and enrolment."""
import time

import pytest
from django.conf import settings
from django.contrib.auth import forms as auth_forms
from django.urls import reverse
from django.utils import timezone

from apps.accounts import signin, throttle, totp

SECRET = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP"
NOW = 1_700_000_010.0
LOGIN = "/accounts/login/"
VERIFY = "/accounts/two-factor/"
SETUP = "/accounts/two-factor/setup/"


@pytest.fixture
def clock(clock):
    clock.set(NOW)
    return clock


@pytest.fixture
def enrolled(tenants):
    """Olivia (owner of org A) has a confirmed device and three recovery codes."""
    from apps.accounts.models import RecoveryCode, TotpDevice

    TotpDevice.objects.create(user=tenants.owner, secret=SECRET, confirmed=True)
    codes = ["abcde-fghjk", "mnpqr-stuvw", "xyz23-45678"]
    for c in codes:
        RecoveryCode.objects.create(user=tenants.owner, code_hash=totp.hash_recovery_code(c, settings.SECRET_KEY))
    tenants.recovery = codes
    return tenants


def code_at(moment):
    return totp.get_totp_code(SECRET, moment)


def sign_in(client, username="olivia", password="pw-olivia", next_url=None, **extra):
    data = {"username": username, "password": password}
    if next_url is not None:
        data["next"] = next_url
    return client.post(LOGIN, data, **extra)


def page_text(response):
    return response.content.decode()


def failures(kind):
    from apps.accounts.models import SignInFailure

    return list(SignInFailure.objects.filter(kind=kind).values_list("username", "address"))


def signed_in_as(client):
    return client.get(reverse("home")).wsgi_request.user.get_username() or None


# ---- password page ----------------------------------------------------------------------------

@pytest.mark.parametrize("next_url, location", [
    (None, "/"),
    ("/plans/?page=2", "/plans/?page=2"),
    ("//evil.example/", "/"),
    ("https://evil.example/", "/"),
    ("javascript:alert(1)", "/"),
    ("/\t/evil.example/", "/"),
    ("/%09/evil.example/", "/%09/evil.example/"),
    ("plan-list", "plan-list"),        # a URL, never looked up as a URL name
    ("nonsense", "nonsense"),
    (LOGIN, "/"),                       # the sign-in page itself would send a signed-in user round
])
def test_sign_in_goes_on_to_a_safe_address(tenants, client, next_url, location):
    answer = sign_in(client, next_url=next_url)
    assert answer.status_code == 302 and answer["Location"] == location
    assert signed_in_as(client) == "olivia"
    # a signed-in user who opens the page again is sent on the same way
    again = client.get(LOGIN, {"next": next_url} if next_url else {})
    assert again.status_code == 302 and again["Location"] == location


def test_a_wrong_password_is_recorded(tenants, client):
    answer = sign_in(client, password="wrong", REMOTE_ADDR="198.51.100.7")
    assert answer.status_code == 200 and "correct username and password" in page_text(answer)
    assert failures("password") == [("olivia", "198.51.100.7")]
    assert signed_in_as(client) is None


@pytest.fixture
def authenticate_calls(monkeypatch):
    calls = []
    real = auth_forms.authenticate

    def recording(request=None, **credentials):
        calls.append(credentials.get("username"))
        return real(request, **credentials)

    monkeypatch.setattr(auth_forms, "authenticate", recording)
    return calls


def test_past_the_limit_for_a_user_name_the_password_is_not_checked(tenants, client, authenticate_calls):
    for _ in range(throttle.PASSWORD_PER_USERNAME):
        assert sign_in(client, password="wrong").status_code == 200
    assert len(authenticate_calls) == 5
    locked = sign_in(client)  # the right password
    assert locked.status_code == 429 and throttle.LOCKED_MESSAGE in page_text(locked)
    assert len(authenticate_calls) == 5 and len(failures("password")) == 5
    assert signed_in_as(client) is None
    # another user name from the same address is not held
    assert sign_in(client, "rita", "pw-rita").status_code == 302


# Spellings that the sign-in reads as viewer_b (white space around it; full-width letters and
# low line, which NFKC folds).
NAME_VARIANTS = [" viewer_b", "viewer_b ", "\tviewer_b", "\uff56iewer_b", "viewer\uff3fb"]


@pytest.fixture
def viewer_b(tenants, django_user_model):
    return django_user_model.objects.create_user("viewer_b", password="pw-viewer_b")


@pytest.mark.parametrize("variant", NAME_VARIANTS)
def test_no_spelling_of_a_locked_name_is_let_through(viewer_b, client, authenticate_calls, variant):
    for _ in range(throttle.PASSWORD_PER_USERNAME):
        sign_in(client, "viewer_b", "wrong")
    assert sign_in(client, variant, "pw-viewer_b").status_code == 429
    assert signed_in_as(client) is None and len(authenticate_calls) == throttle.PASSWORD_PER_USERNAME


def test_every_spelling_counts_against_the_one_account(viewer_b, client, authenticate_calls):
    for variant in NAME_VARIANTS:
        sign_in(client, variant, "wrong")
    assert failures("password") == [("viewer_b", "127.0.0.1")] * len(NAME_VARIANTS)
    assert sign_in(client, "viewer_b", "pw-viewer_b").status_code == 429
    assert len(authenticate_calls) == throttle.PASSWORD_PER_USERNAME
    # a name that is no account counts as the sign-in reads it
    sign_in(client, " \uff4eobody ", "wrong")
    assert failures("password")[-1] == ("nobody", "127.0.0.1")


def test_past_the_limit_for_an_address_every_name_is_held(tenants, client):
    from apps.accounts.models import SignInFailure

    SignInFailure.objects.bulk_create(
        SignInFailure(kind="password", username="guess%d" % i, address="198.51.100.7") for i in range(20)
    )
    assert sign_in(client, REMOTE_ADDR="198.51.100.7").status_code == 429
    assert sign_in(client, REMOTE_ADDR="198.51.100.8").status_code == 302


@pytest.mark.parametrize("proxies, held", [(None, True), (["127.0.0.1"], False)], ids=["as installed", "proxy set"])
def test_a_forwarded_address_counts_only_from_the_configured_proxy(tenants, client, settings, proxies, held):
    # 20 guesses from this machine, each naming another address in X-Real-IP: without a proxy
    # configured, all of them count against the connection's own address.
    if proxies is not None:
        settings.AUDIT_TRUSTED_PROXIES = proxies
    for i in range(throttle.PASSWORD_PER_ADDRESS):
        sign_in(client, "guess%d" % i, "wrong", HTTP_X_REAL_IP="203.0.113.%d" % i)
    answer = sign_in(client, "rita", "pw-rita", HTTP_X_REAL_IP="203.0.113.99")
    assert answer.status_code == (429 if held else 302)
    assert {a for _, a in failures("password")} == ({"127.0.0.1"} if held else {"203.0.113.%d" % i for i in range(20)})


def test_failures_leave_the_count_after_the_window(tenants, client):
    from apps.accounts.models import SignInFailure

    for _ in range(5):
        sign_in(client, password="wrong")
    assert sign_in(client).status_code == 429
    SignInFailure.objects.update(at=timezone.now() - timezone.timedelta(minutes=throttle.WINDOW_MINUTES, seconds=1))
    assert sign_in(client).status_code == 302


def test_two_factor_failures_do_not_hold_the_password_page(tenants, client):
    from apps.accounts.models import SignInFailure

    SignInFailure.objects.bulk_create(SignInFailure(kind="totp", username="olivia", address="127.0.0.1")
                                      for _ in range(10))
    assert sign_in(client).status_code == 302


def test_a_limit_the_host_reassigns_takes_effect(tenants, client, monkeypatch):
    monkeypatch.setattr(throttle, "PASSWORD_PER_USERNAME", 2)
    sign_in(client, password="wrong")
    sign_in(client, password="wrong")
    assert sign_in(client).status_code == 429


# ---- two-factor code page ---------------------------------------------------------------------

def test_a_confirmed_device_asks_for_the_code(enrolled, client, clock):
    answer = sign_in(client, next_url="/plans/")
    assert answer.status_code == 302 and answer["Location"] == VERIFY
    assert signed_in_as(client) is None
    assert client.get(VERIFY).status_code == 200
    answer = client.post(VERIFY, {"code": " %s " % code_at(NOW)})
    assert answer.status_code == 302 and answer["Location"] == "/plans/"
    assert signed_in_as(client) == "olivia"


def test_a_code_is_accepted_once(enrolled, client, clock):
    from apps.accounts.models import TotpDevice

    sign_in(client)
    assert client.post(VERIFY, {"code": code_at(NOW)}).status_code == 302
    client.post(reverse("logout"))
    # the same code, still within its window
    sign_in(client)
    replay = client.post(VERIFY, {"code": code_at(NOW)})
    assert replay.status_code == 200 and signin.REPLAYED_CODE in page_text(replay)
    assert signed_in_as(client) is None
    # the previous step's code is within the window, but older than the one accepted
    assert signin.REPLAYED_CODE in page_text(client.post(VERIFY, {"code": code_at(NOW - 30)}))
    # the next step's code is new
    clock.set(NOW + 30)
    assert client.post(VERIFY, {"code": code_at(NOW + 30)}).status_code == 302
    assert TotpDevice.objects.get(user=enrolled.owner).last_step == int((NOW + 30) // 30)
    assert failures("totp") == [("olivia", "127.0.0.1")] * 2


@pytest.mark.parametrize("late", [0, 29.9])
def test_a_code_is_decided_at_one_reading_of_the_clock(enrolled, clock, monkeypatch, late):
    """The step that accepts a code is the step recorded: the decision reads the clock once, so a
    step boundary that passes in between (every reading here is a second later) splits nothing."""
    from apps.accounts.models import TotpDevice

    start = (NOW // 30) * 30 + late
    readings = []

    def ticking():
        readings.append(start + len(readings))
        return readings[-1]

    monkeypatch.setattr(time, "time", ticking)
    device = TotpDevice.objects.get(user=enrolled.owner)
    assert signin._accept_totp(device, code_at(start + 30)) == (True, False)
    assert len(readings) == 1
    assert TotpDevice.objects.get(pk=device.pk).last_step == int((start + 30) // 30)


def test_a_wrong_code_is_recorded(enrolled, client, clock):
    sign_in(client)
    wrong = "000000" if code_at(NOW) != "000000" else "111111"
    answer = client.post(VERIFY, {"code": wrong}, REMOTE_ADDR="198.51.100.7")
    assert answer.status_code == 200 and signin.INVALID_CODE in page_text(answer)
    assert failures("totp") == [("olivia", "198.51.100.7")]


def test_past_the_limit_the_code_is_not_checked(enrolled, client, clock):
    sign_in(client)
    for _ in range(throttle.TOTP_PER_USERNAME):
        client.post(VERIFY, {"code": "12345"})
    locked = client.post(VERIFY, {"code": code_at(NOW)})
    assert locked.status_code == 429 and throttle.LOCKED_MESSAGE in page_text(locked)
    assert signed_in_as(client) is None
    from apps.accounts.models import TotpDevice

    assert TotpDevice.objects.get(user=enrolled.owner).last_step == 0


def test_recovery_codes_are_used_once(enrolled, client, clock):
    from apps.accounts.models import RecoveryCode

    sign_in(client)
    answer = client.post(VERIFY, {"code": " ABCDE FGHJK "}, follow=True)
    assert answer.redirect_chain[-1] == ("/", 302)
    assert "2 recovery codes left" in page_text(answer)
    assert RecoveryCode.objects.filter(user=enrolled.owner).count() == 2
    client.post(reverse("logout"))
    sign_in(client)
    again = client.post(VERIFY, {"code": "abcde-fghjk"})
    assert again.status_code == 200 and signin.INVALID_CODE in page_text(again)
    assert client.post(VERIFY, {"code": "mnpqr-stuvw"}).status_code == 302


@pytest.mark.parametrize("typed", ["-", "", "   ", "!!!"])
def test_a_code_without_letters_or_digits_never_matches(enrolled, client, clock, typed):
    from apps.accounts.models import RecoveryCode

    # a stored hash that a host blanked instead of deleting
    RecoveryCode.objects.create(user=enrolled.owner, code_hash="")
    sign_in(client)
    assert client.post(VERIFY, {"code": typed}).status_code == 200
    assert signed_in_as(client) is None


def test_another_users_recovery_code_is_refused(enrolled, client, clock):
    from apps.accounts.models import RecoveryCode, TotpDevice

    TotpDevice.objects.create(user=enrolled.reader, secret=totp.generate_secret(), confirmed=True)
    RecoveryCode.objects.create(user=enrolled.reader, code_hash=totp.hash_recovery_code("ppppp-qqqqq", settings.SECRET_KEY))
    sign_in(client)
    assert client.post(VERIFY, {"code": "ppppp-qqqqq"}).status_code == 200


def test_the_code_page_needs_the_password_first(enrolled, client, clock):
    assert client.get(VERIFY)["Location"] == LOGIN
    sign_in(client)
    clock.set(NOW + signin.PENDING_SECONDS + 1)
    assert client.post(VERIFY, {"code": code_at(clock.time())})["Location"] == LOGIN
    assert signed_in_as(client) is None


# ---- set-up page ------------------------------------------------------------------------------

def test_set_up(tenants, client, clock):
    from django.db import connection

    from apps.accounts.models import RecoveryCode, TotpDevice

    client.force_login(tenants.owner)
    page = client.get(SETUP)
    device = TotpDevice.objects.get(user=tenants.owner)
    secret = device.secret
    assert not device.confirmed and len(secret) == 32
    text = page_text(page)
    assert secret in text and totp.provisioning_uri(secret, "olivia").replace("&", "&amp;") in text
    # kept encrypted at rest, and the same secret on the next visit
    with connection.cursor() as cursor:
        cursor.execute("SELECT secret FROM accounts_totpdevice WHERE id = %s", [device.pk])
        assert secret not in cursor.fetchone()[0]
    assert secret in page_text(client.get(SETUP))

    wrong = client.post(SETUP, {"code": "12345"})
    assert signin.SETUP_INVALID_CODE in page_text(wrong) and not TotpDevice.objects.get(pk=device.pk).confirmed

    done = client.post(SETUP, {"code": totp.get_totp_code(secret, NOW)})
    codes = done.context["recovery_codes"]
    assert len(codes) == 10 and all(c in page_text(done) for c in codes)
    device.refresh_from_db()
    assert device.confirmed and device.last_step == int(NOW // 30)
    stored = set(RecoveryCode.objects.filter(user=tenants.owner).values_list("code_hash", flat=True))
    assert stored == {totp.hash_recovery_code(c, settings.SECRET_KEY) for c in codes}

    # shown once: later visits show neither the codes nor the secret
    later = page_text(client.get(SETUP))
    assert "set up for your account" in later and secret not in later and codes[0] not in later
    # the set-up code cannot be used again to sign in
    client.post(reverse("logout"))
    sign_in(client)
    assert signin.REPLAYED_CODE in page_text(client.post(VERIFY, {"code": totp.get_totp_code(secret, NOW)}))


def test_set_up_needs_a_signed_in_user(db, client):
    assert client.get(SETUP)["Location"].startswith(LOGIN)


# ---- at the same time -------------------------------------------------------------------------

@pytest.mark.postgres
@pytest.mark.django_db(transaction=True)
@pytest.mark.parametrize("which", ["totp", "recovery"])
def test_one_code_sent_twice_at_once_signs_in_once(enrolled, clock, which):
    import threading

    from django.db import connection, connections
    from django.test import Client

    if connection.vendor != "postgresql":
        pytest.skip("needs PostgreSQL (tools/with-postgres)")
    code = code_at(NOW) if which == "totp" else enrolled.recovery[0]
    clients = [Client(), Client()]
    for c in clients:
        assert sign_in(c)["Location"] == VERIFY
    start = threading.Barrier(len(clients))
    statuses = []

    def send(c):
        try:
            start.wait()
            statuses.append(c.post(VERIFY, {"code": code}).status_code)
        finally:
            connections.close_all()

    threads = [threading.Thread(target=send, args=(c,)) for c in clients]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(statuses) == [200, 302]
