"""Staff sign-in in headless Chromium against the served pages on 127.0.0.1: enrolment held by
the middleware, codes and recovery codes that work once, and follow-on addresses that never
leave the site. pyotp plays the authenticator app."""
from urllib.parse import quote, urlsplit

import pytest

from tests.peers import browser as peer
from tests.peers import missing
from tests.peers.browser import click_and_wait

MESSAGE = "Your organization requires two-factor authentication. Set it up now to continue."
LOGIN = "/accounts/login/"
VERIFY = "/accounts/two-factor/"
SETUP = "/accounts/two-factor/setup/"


@pytest.fixture
def pyotp():
    try:
        import pyotp
    except ImportError:
        missing("needs pyotp (package python3-pyotp)")
    return pyotp


@pytest.fixture
def browsers(tmp_path):
    """Starts browsers on demand (each with its own profile and cookies); quits them afterwards."""
    if not peer.available():
        missing("needs chromium, chromium-driver and python3-selenium")
    started = []

    def start():
        driver = peer.chromium(tmp_path / ("profile-%d" % len(started)), extra_args=[peer.NO_NAME_RESOLUTION])
        started.append(driver)
        return driver

    yield start
    for driver in started:
        driver.quit()


@pytest.fixture
def site(live_server):
    return "http://127.0.0.1:%d" % live_server.thread.port


def submit(driver, form_css):
    click_and_wait(driver, driver.find_element("css selector", form_css + " button[type=submit]"))


def fill(driver, field_id, value):
    element = driver.find_element("id", field_id)
    element.clear()
    element.send_keys(value)


def sign_in(driver, site, username, password, next_url=None):
    driver.get(site + LOGIN + ("?next=" + quote(next_url, safe="") if next_url is not None else ""))
    fill(driver, "id_username", username)
    fill(driver, "id_password", password)
    submit(driver, "form.signin-form")


def sign_out(driver):
    click_and_wait(driver, driver.find_element("css selector", "button.signout"))


def enter_code(driver, code):
    fill(driver, "id_code", code)
    submit(driver, "form.totp-form")


def path_of(driver):
    return urlsplit(driver.current_url).path


def flash(driver):
    return [li.text for li in driver.find_elements("css selector", ".messages li")]


@pytest.mark.django_db(transaction=True)
def test_enrolment_codes_and_recovery_codes(site, browsers, tenants, pyotp, clock):
    # The server in this process reads the test's clock, which stands still: every code below
    # is read in one time step, whatever the wall clock does meanwhile.
    from apps.accounts import totp
    from apps.accounts.models import TotpDevice

    tenants.org.require_2fa = True
    tenants.org.save()
    first = browsers()

    # Signed in, every page leads to the set-up page with the message.
    sign_in(first, site, "olivia", "pw-olivia", next_url="/plans/")
    assert path_of(first) == SETUP and MESSAGE in flash(first)
    first.get(site + "/ipv6-pools/")
    assert path_of(first) == SETUP and MESSAGE in flash(first)
    # static files and sign-out still work
    first.get(site + "/static/accounts/signin.css")
    assert path_of(first) == "/static/accounts/signin.css" and ".totp-secret" in first.page_source
    first.get(site + SETUP)
    sign_out(first)
    first.get(site + "/plans/")
    assert path_of(first) == LOGIN

    # Enrol: read the secret off the page, answer with the authenticator's code.
    sign_in(first, site, "olivia", "pw-olivia")
    assert path_of(first) == SETUP
    secret = first.find_element("id", "totp-secret").text
    enter_code(first, pyotp.TOTP(secret).at(clock.time()))
    codes = [li.text for li in first.find_elements("css selector", ".recovery-codes li")]
    assert len(codes) == 10 and "Two-factor sign-in is set up." in flash(first)
    click_and_wait(first, first.find_element("link text", "I have saved them, continue"))
    assert path_of(first) == "/" and "Northwind Net" in first.page_source
    first.get(site + "/plans/")
    assert path_of(first) == "/plans/"
    # the codes were shown once
    first.get(site + SETUP)
    assert "set up for your account" in first.page_source and codes[0] not in first.page_source
    sign_out(first)

    # Signing in now asks for the code; one code signs in once. The set-up code's step was
    # accepted, so the authenticator's next code is taken (it is within the window too).
    code = pyotp.TOTP(secret).at(clock.time() + 30)
    sign_in(first, site, "olivia", "pw-olivia", next_url="/plans/")
    assert path_of(first) == VERIFY
    enter_code(first, code)
    assert path_of(first) == "/plans/"
    sign_out(first)
    sign_in(first, site, "olivia", "pw-olivia")
    enter_code(first, code)
    assert path_of(first) == VERIFY and any("already been used" in m for m in flash(first))
    # the same code from a second browser, in the same step
    second = browsers()
    sign_in(second, site, "olivia", "pw-olivia")
    enter_code(second, code)
    assert path_of(second) == VERIFY and any("already been used" in m for m in flash(second))
    # refused as used, not as stale: it is still within its window
    assert totp.verify_totp_code(TotpDevice.objects.get(user=tenants.owner).secret, code)

    # A recovery code signs in once.
    enter_code(second, codes[0].upper().replace("-", " "))
    assert path_of(second) == "/" and any("9 recovery codes left" in m for m in flash(second))
    enter_code(first, codes[0])
    assert path_of(first) == VERIFY and any("not valid" in m for m in flash(first))


@pytest.mark.django_db(transaction=True)
def test_follow_on_addresses_stay_on_the_site(site, browsers, tenants):
    driver = browsers()
    for next_url, landing in [
        ("//evil.example/", "/"),
        ("/\\evil.example", "/"),
        ("/%09/evil.example/", "/%09/evil.example/"),   # a path of this site (not found here)
        ("javascript:alert(1)", "/"),
        ("https://evil.example/", "/"),
        ("/\t/evil.example/", "/"),
        ("/plans/", "/plans/"),
    ]:
        driver.delete_all_cookies()
        sign_in(driver, site, "oscar", "pw-oscar", next_url=next_url)
        where = urlsplit(driver.current_url)
        assert (where.hostname, where.port) == ("127.0.0.1", int(site.rsplit(":", 1)[1])), (next_url, driver.current_url)
        assert where.path == landing, next_url
