"""A customer in headless Chromium: signs in to the portal, reads the period's usage and changes
the password; FreeRADIUS (its SQL module on our tables, asked with radtest) then accepts the
new password and refuses the old one."""
import datetime as dt
import shutil
import subprocess

import pytest
from django.utils import timezone

from apps.portal import passwords
from tests.peers import missing
from tests.peers.browser import browser  # noqa: F401 (fixture)
from tests.peers.radius_sql import radius_sql, radius_sql_server  # noqa: F401 (fixtures)

from .conftest import PASSWORD, make_customer

RADTEST = shutil.which("radtest", path="/usr/bin:/usr/sbin")
NEW_PASSWORD = "Brand new 2024!"


def radtest(server, username, password):
    """The first line radtest prints of the answer ("Received Access-Accept ..."), or its output."""
    if RADTEST is None:
        missing("needs radtest (package freeradius-utils)")
    done = subprocess.run([RADTEST, username, password, "127.0.0.1:%d" % server.auth_port, "0", server.secret],
                          capture_output=True, text=True, timeout=30)
    received = [line for line in done.stdout.splitlines() if line.startswith("Received ")]
    return received[0].split()[1] if received else done.stdout + done.stderr


def submit(driver, form_css):
    from selenium.webdriver.support import expected_conditions
    from selenium.webdriver.support.ui import WebDriverWait

    button = driver.find_element("css selector", form_css + " button[type=submit]")
    button.click()
    WebDriverWait(driver, 15).until(expected_conditions.staleness_of(button))


def text_of(driver, css):
    return driver.find_element("css selector", css).text


@pytest.mark.postgres
def test_a_customer_changes_the_password_and_radius_follows(live_server, browser, radius_sql, tenants,  # noqa: F811
                                                            settings):
    from apps.radius.models import RadAcct

    settings.PORTAL_ALLOW_HTTP = True  # the test server speaks plain HTTP
    tenants.org.portal_enabled = True
    tenants.org.save()
    make_customer(tenants.org)
    start = timezone.now() - dt.timedelta(hours=3)
    RadAcct.objects.create(username="carla", acctsessionid="b1", acctuniqueid="b1", nasipaddress="10.0.0.1",
                           acctstarttime=start, acctstoptime=start + dt.timedelta(hours=1), acctsessiontime=3600,
                           acctinputoctets=1_000_000_000, acctoutputoctets=42_000_000_000)
    assert radtest(radius_sql, "carla", PASSWORD) == "Access-Accept"

    browser.get(live_server.url + "/portal/")
    browser.find_element("id", "id_username").send_keys("carla")
    browser.find_element("id", "id_password").send_keys(PASSWORD)
    submit(browser, "form.portal-login")
    assert text_of(browser, "h1") == "Hello Carla Diaz"
    assert (text_of(browser, ".plan"), text_of(browser, ".speed")) == ("Fibre 50", "50 Mbps down / 10 up")
    assert text_of(browser, ".usage").startswith("42.0 GB of 100 GB used; resets ")

    for name, value in (("current_password", PASSWORD), ("new_password", NEW_PASSWORD),
                        ("new_password_again", NEW_PASSWORD)):
        browser.find_element("id", "id_" + name).send_keys(value)
    submit(browser, "form.password-change")
    assert [li.text for li in browser.find_elements("css selector", ".messages li")] == [passwords.CHANGED]
    assert text_of(browser, ".usage").startswith("42.0 GB of 100 GB used")  # still signed in

    assert radtest(radius_sql, "carla", NEW_PASSWORD) == "Access-Accept"
    assert radtest(radius_sql, "carla", PASSWORD) == "Access-Reject"
