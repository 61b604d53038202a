"""A staff member's plan speed change, in headless Chromium against the served pages, reaching
a real dynamic-authorization listener (FreeRADIUS) as a CoA-Request with the new rate."""
import re
from pathlib import Path

import pytest
from django.urls import reverse
from django.utils import timezone

from tests.peers.browser import browser, click_and_wait, full_page_screenshot  # noqa: F401  (browser: fixture)
from tests.peers.freeradius import start_coa_router

ARTIFACTS = Path(__file__).resolve().parents[1] / "artifacts"
SECRET = "s3cret-test"


@pytest.fixture
def coa_listener(tmp_path):
    server = start_coa_router(tmp_path / "freeradius", SECRET)
    yield server
    server.stop()


def fill(driver, field_id, value):
    element = driver.find_element("id", field_id)
    element.clear()
    element.send_keys(str(value))


def submit(driver, form_css):
    click_and_wait(driver, driver.find_element("css selector", form_css + " button[type=submit]"))


def flash(driver):
    return [(li.get_attribute("class"), li.text) for li in driver.find_elements("css selector", ".messages li")]


@pytest.mark.django_db(transaction=True)
def test_speed_change_reaches_the_router(live_server, browser, settings, tenants, make_nas, coa_listener):
    from apps.radius.models import RadAcct
    from apps.subscribers.models import Plan, Subscriber

    settings.COA_PORT = coa_listener.port  # the live layer's router port (real routers: 3799)
    page = live_server.url

    # Sign in.
    browser.get(page + reverse("login"))
    fill(browser, "id_username", "olivia")
    fill(browser, "id_password", "pw-olivia")
    click_and_wait(browser, browser.find_element("css selector", "form button[type=submit], form input[type=submit]"))
    assert "Sign out" in browser.page_source

    # Create a plan.
    browser.get(page + reverse("plan-list"))
    click_and_wait(browser, browser.find_element("link text", "New plan"))
    fill(browser, "id_name", "Fibre 20/5")
    fill(browser, "id_download_mbps", 20)
    fill(browser, "id_upload_mbps", 5)
    submit(browser, "form.plan-form")
    plan = Plan.objects.get(name="Fibre 20/5")
    assert browser.current_url == page + reverse("plan-edit", args=[plan.pk])
    assert flash(browser) == [("success", 'Plan "Fibre 20/5" created. You can add advanced attributes to it now.')]
    assert plan.organization == tenants.org

    # Add an extra attribute.
    from selenium.webdriver.support.ui import Select

    Select(browser.find_element("css selector", "form.attribute-form select")).select_by_value("Session-Timeout")
    browser.find_element("css selector", "form.attribute-form input[name=value]").send_keys("3600")
    submit(browser, "form.attribute-form")
    assert flash(browser) == [("success", "Added Session-Timeout to Fibre 20/5.")]
    assert "3600" in browser.find_element("css selector", "table.attributes").text

    # A subscriber on the plan is online through a MikroTik router on 127.0.0.1.
    Subscriber.objects.create(organization=tenants.org, plan=plan, username="amy")
    make_nas(organization=tenants.org, secret=SECRET)
    RadAcct.objects.create(username="amy", acctsessionid="81a00004", nasipaddress="127.0.0.1",
                           framedipaddress="100.64.0.7", acctstarttime=timezone.now())

    # Change the speed.
    fill(browser, "id_download_mbps", 100)
    submit(browser, "form.plan-form")
    [(level, text)] = flash(browser)
    assert level == "success" and text.startswith('Plan "Fibre 20/5" updated.'), text
    assert Plan.objects.get(pk=plan.pk).download_mbps == 100

    # The listener got the CoA-Request for that session, with the new rate.
    log = coa_listener.log()
    request = log[log.rindex("Received CoA-Request"):]
    for expected in ('User-Name = "amy"', 'Acct-Session-Id = "81a00004"', "Framed-IP-Address = 100.64.0.7",
                     'Mikrotik-Rate-Limit = "5M/100M"'):
        assert expected in request, request[:2000]
    assert re.search(r"Sent CoA-ACK", request)

    ARTIFACTS.mkdir(exist_ok=True)
    full_page_screenshot(browser, ARTIFACTS / "plan-page.png")
