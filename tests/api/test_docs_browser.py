"""The API documentation page in headless Chromium: a signed-in staff member sees the endpoint
and error tables; a signed-out visitor is sent to the sign-in page."""
from pathlib import Path

import pytest
from django.urls import reverse

from apps.api import spec
from tests.pages.test_plan_speed_browser import click_and_wait, fill
from tests.peers.browser import browser, full_page_screenshot  # noqa: F401  (browser: fixture)

ARTIFACTS = Path(__file__).resolve().parents[1] / "artifacts"


@pytest.mark.django_db(transaction=True)
def test_docs_page_in_a_browser(live_server, browser, tenants):
    browser.get(live_server.url + reverse("api-docs"))
    assert browser.current_url.startswith(live_server.url + reverse("login"))

    fill(browser, "id_username", "rita")  # a read-only member: reading the docs needs no more
    fill(browser, "id_password", "pw-rita")
    click_and_wait(browser, browser.find_element("css selector", "form button[type=submit], form input[type=submit]"))
    assert browser.current_url == live_server.url + reverse("api-docs")

    rows = browser.find_elements("css selector", "table.endpoints > tbody > tr")
    assert [r.get_attribute("id") for r in rows] == ["endpoint-" + e["name"] for e in spec.ENDPOINTS]
    create = browser.find_element("id", "endpoint-create")
    assert [c.text for c in create.find_elements("css selector", "table.body-fields tbody td:first-child")] == \
        spec.ENDPOINTS[3]["body"]
    assert live_server.url + '/api/v1/subscribers"' in create.find_element("css selector", "pre.curl").text
    errors = [r.text.split()[:2] for r in browser.find_elements("css selector", "table.errors tbody tr")]
    assert errors[:2] == [["bad_request", "400"], ["unauthorized", "401"]] and len(errors) == len(spec.ERRORS)
    ARTIFACTS.mkdir(exist_ok=True)
    full_page_screenshot(browser, ARTIFACTS / "api-docs.png")
