"""An owner in headless Chromium follows the dashboard's cards to the pages they name, adds a router
and a staff account, and switches to another of their Organizations in the header."""
from pathlib import Path

import pytest
from django.contrib.auth import get_user_model
from django.urls import reverse

from apps.accounts.models import Membership
from apps.radius.models import Nas
from tests.peers.browser import browser, click_and_wait, flash, full_page_screenshot, sign_in  # noqa: F401

ARTIFACTS = Path(__file__).resolve().parents[1] / "artifacts"


def submit(driver, form_css):
    click_and_wait(driver, driver.find_element("css selector", form_css + " button[type=submit]"))


@pytest.mark.django_db(transaction=True)
def test_an_owner_adds_a_router_and_a_staff_member_and_switches_organization(
        live_server, browser, tenants, settings, tmp_path):  # noqa: F811
    from selenium.webdriver.support.ui import Select

    settings.RADIUS_RELOAD_MARKER = str(tmp_path / "radius-reload")
    settings.RADIUS_RELOAD_APPLIED_MARKER = str(tmp_path / "radius-reload-applied")
    Membership.objects.create(user=tenants.owner, organization=tenants.other_org, role=Membership.Role.VIEWER)
    sign_in(browser, live_server.url, "olivia", "pw-olivia")

    # The cards name the pages as the navigation does, and link to them.
    nav = [a.text for a in browser.find_elements("css selector", "header a")]
    assert "Authentication" in nav and "Routers" in nav and "Staff" in nav
    click_and_wait(browser, browser.find_element("link text", "Authentication page"))
    assert browser.title == "Authentication"
    browser.get(live_server.url + reverse("home"))
    click_and_wait(browser, browser.find_element("link text", "Routers page"))
    assert browser.current_url == live_server.url + reverse("router-list")

    click_and_wait(browser, browser.find_element("link text", "New router"))
    for name, value in (("shortname", "core"), ("nasname", "192.0.2.1"), ("secret", "between-us-42")):
        browser.find_element("id", "id_" + name).send_keys(value)
    submit(browser, "form.router-form")
    assert flash(browser) == [("success", 'Router "core" added. The RADIUS server was asked to reload its routers.')]
    assert [td.text for td in browser.find_elements("css selector", "table.routers td")][:2] == ["core", "192.0.2.1"]
    assert "between-us-42" not in browser.page_source
    assert Nas.objects.get().organization == tenants.org and (tmp_path / "radius-reload").exists()

    click_and_wait(browser, browser.find_element("link text", "Staff"))
    browser.find_element("id", "id_username").send_keys("nina")
    Select(browser.find_element("id", "id_role")).select_by_value("operator")
    submit(browser, "form.staff-add")
    password = browser.find_element("css selector", "#new-account code").text
    assert get_user_model().objects.get(username="nina").check_password(password)
    ARTIFACTS.mkdir(exist_ok=True)
    full_page_screenshot(browser, ARTIFACTS / "staff.png")

    Select(browser.find_element("id", "switch-organization")).select_by_visible_text("Southpole Link")
    submit(browser, "form.switch")
    assert browser.find_element("css selector", "main h1").text == "Southpole Link"
    assert flash(browser) == [("success", "You are now working in Southpole Link.")]
    # A read-only member there: no Staff page in the navigation.
    assert "Staff" not in [a.text for a in browser.find_elements("css selector", "header a")]
