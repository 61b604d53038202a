"""A staff member checks a login in headless Chromium: picks a router, reads the steps and the
summary, and finds the password field empty again."""
from pathlib import Path

import pytest
from django.urls import reverse

from tests.peers.browser import browser, click_and_wait, full_page_screenshot  # noqa: F401 (fixture)

ARTIFACTS = Path(__file__).resolve().parents[1] / "artifacts"


@pytest.mark.django_db(transaction=True)
def test_a_staff_member_checks_a_login(live_server, browser, tenants, make_nas):  # noqa: F811
    from selenium.webdriver.support.ui import Select

    from apps.subscribers.models import Plan, Subscriber

    plan = Plan.objects.create(organization=tenants.org, name="Home", download_mbps=50, upload_mbps=10)
    home = Subscriber.objects.create(organization=tenants.org, plan=plan, username="home-042",
                                     status=Subscriber.Status.SUSPENDED)
    home.set_password("c0rrect horse")
    make_nas(nasname="10.0.0.2", organization=tenants.org, shortname="Tower 1")
    make_nas(nasname="10.0.0.9", organization=tenants.other_org, shortname="Not ours")

    browser.get(live_server.url + reverse("login"))
    browser.find_element("id", "id_username").send_keys("olivia")
    browser.find_element("id", "id_password").send_keys("pw-olivia")
    click_and_wait(browser, browser.find_element("css selector", "form button[type=submit], form input[type=submit]"))
    click_and_wait(browser, browser.find_element("link text", "Check a login"))

    router = Select(browser.find_element("id", "id_router"))
    assert [o.text for o in router.options] == ["(any router)", "Tower 1"]
    browser.find_element("id", "id_username").send_keys(" home-042 ")
    browser.find_element("id", "id_password").send_keys("c0rrect horse")
    router.select_by_visible_text("Tower 1")
    click_and_wait(browser, browser.find_element("css selector", "form.check-login-form button[type=submit]"))

    assert browser.find_element("css selector", "#check-result .summary").text == (
        "home-042 would be refused: the account is suspended.")
    steps = [(li.get_attribute("class"), li.text) for li in browser.find_elements("css selector", "#check-result li")]
    assert steps == [("step step-no", "The account is suspended."), ("step step-ok", "The password is correct."),
                     ("step step-ok", "Tower 1 belongs to this Organization.")]
    assert browser.find_element("id", "id_password").get_attribute("value") == ""
    assert "c0rrect horse" not in browser.page_source
    assert browser.find_element("id", "id_username").get_attribute("value") == "home-042"
    assert Select(browser.find_element("id", "id_router")).first_selected_option.text == "Tower 1"
    ARTIFACTS.mkdir(exist_ok=True)
    full_page_screenshot(browser, ARTIFACTS / "check-login.png")
