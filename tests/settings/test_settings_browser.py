"""An owner on the settings page in headless Chromium: feature flags on and off, a test mail
through a real STARTTLS server, and an API key that is shown once and never again."""
from pathlib import Path

import pytest
from django.urls import reverse

from tests.peers.browser import browser, click_and_wait, full_page_screenshot  # noqa: F401 (fixture)
from tests.peers.smtp import mail_servers  # noqa: F401 (fixture)

ARTIFACTS = Path(__file__).resolve().parents[1] / "artifacts"


def submit(driver, form_css):
    click_and_wait(driver, driver.find_element("css selector", form_css + " button[type=submit]"))


def flash(driver):
    return [(li.get_attribute("class"), li.text) for li in driver.find_elements("css selector", ".messages li")]


def checkbox(driver, name):
    return driver.find_element("css selector", "form.settings-form input[name=%s]" % name)


@pytest.mark.django_db(transaction=True)
def test_an_owner_uses_the_settings_page(live_server, browser, tenants, mail_servers, monkeypatch):  # noqa: F811
    from apps.accounts.models import Organization
    from apps.api import keys
    from apps.api.models import ApiKey

    for name, value in {"QUORVANE_MAIL_HOST": mail_servers.host, "QUORVANE_MAIL_PORT": mail_servers.ports["starttls"],
                        "QUORVANE_MAIL_SECURITY": "starttls", "QUORVANE_MAIL_USERNAME": mail_servers.username,
                        "QUORVANE_MAIL_PASSWORD": mail_servers.password,
                        "QUORVANE_MAIL_FROM": "alerts@isp.example"}.items():
        monkeypatch.setenv(name, str(value))
    page = live_server.url + reverse("organization-settings")

    browser.get(live_server.url + reverse("login"))
    browser.find_element("id", "id_username").send_keys("olivia")
    browser.find_element("id", "id_password").send_keys("pw-olivia")
    click_and_wait(browser, browser.find_element("css selector", "form button[type=submit], form input[type=submit]"))
    browser.get(page)
    assert browser.find_element("css selector", ".server-mail").text == (
        "This server's mail settings: 127.0.0.1, as alerts@isp.example")
    assert mail_servers.password.strip() not in browser.page_source

    # Flags on and off.
    checkbox(browser, "portal_enabled").click()
    checkbox(browser, "apply_to_live_sessions").click()
    submit(browser, "form.settings-form")
    assert flash(browser) == [("success", "Settings saved.")]
    org = Organization.objects.get(pk=tenants.org.pk)
    assert (org.portal_enabled, org.apply_to_live_sessions) == (True, False)
    assert checkbox(browser, "portal_enabled").is_selected()
    checkbox(browser, "portal_enabled").click()
    submit(browser, "form.settings-form")
    assert Organization.objects.get(pk=tenants.org.pk).portal_enabled is False

    # A test mail to the owner's own address, as the page offers it.
    assert browser.find_element("id", "id_test_to").get_attribute("value") == "olivia@example.org"
    submit(browser, "form.test-form")
    assert flash(browser) == [("success", "The mail server accepted the email.")]
    [got] = mail_servers.deliveries
    assert got.rcpt_tos == ["olivia@example.org"] and got.message["Subject"] == "Test email from Northwind Net"

    # An API key, shown once.
    browser.find_element("id", "id_api_name").send_keys("Billing")
    from selenium.webdriver.support.ui import Select

    Select(browser.find_element("id", "id_api_scope")).select_by_value("write")
    submit(browser, "form.api-create-form")
    raw = browser.find_element("id", "new-api-key").text
    assert ApiKey.objects.get(key_hash=keys.hash_key(raw)).scope == "write"
    assert "Read and write" in browser.find_element("css selector", ".new-api-key").text
    ARTIFACTS.mkdir(exist_ok=True)
    full_page_screenshot(browser, ARTIFACTS / "organization-settings.png")

    browser.get(page)
    assert raw not in browser.page_source and "Billing" in browser.page_source
    browser.back()
    assert raw not in browser.page_source
    browser.forward()
    assert raw not in browser.page_source
