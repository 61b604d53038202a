"""A staff member in headless Chromium: the dashboard shows its cards; on the sessions page they
filter the ended sessions and disconnect a live one, which reaches the router's listener."""
from pathlib import Path

import pytest
from django.urls import reverse

from tests.peers.browser import browser, click_and_wait, flash, full_page_screenshot, sign_in  # noqa: F401
from tests.peers.freeradius import start_coa_router
from tests.sessions.conftest import ago, session

ARTIFACTS = Path(__file__).resolve().parents[1] / "artifacts"
SECRET = "s3cret-test"


@pytest.fixture
def listener(tmp_path, settings):
    server = start_coa_router(tmp_path / "router", SECRET)
    settings.COA_PORT = server.port
    yield server
    server.stop()


@pytest.mark.django_db(transaction=True)
def test_dashboard_and_sessions(live_server, browser, names, listener, status_files):  # noqa: F811
    from apps.radius.models import Nas

    Nas.objects.create(nasname="127.0.0.1", shortname="core", type="mikrotik", secret=SECRET, organization=names.org)
    live = session("anna", ago(minutes=20), nas="127.0.0.1", acctinputoctets=10 ** 8, acctoutputoctets=10 ** 9)
    session("bob", ago(hours=3), ago(hours=2), nas="127.0.0.1")
    session("joanna1", ago(hours=5), ago(hours=4), nas="127.0.0.1")

    sign_in(browser, live_server.url, "olivia", "pw-olivia")
    titles = [e.text for e in browser.find_elements("css selector", ".card strong")]
    assert titles == ["Secure address", "Passwords are checked by Quorvane", "RADIUS server",
                      "All routers are sending sessions"]
    assert browser.find_element("css selector", "p.online").text.startswith("anna, on core")
    ARTIFACTS.mkdir(exist_ok=True)
    full_page_screenshot(browser, ARTIFACTS / "dashboard.png")

    click_and_wait(browser, browser.find_element("link text", "Sessions"))
    browser.find_element("name", "username").send_keys("bob")
    click_and_wait(browser, browser.find_element("css selector", "form.filters button[type=submit]"))
    ended = [row.find_elements("tag name", "td")[0].text
             for row in browser.find_elements("css selector", "table.recent tbody tr")]
    assert ended == ["bob"]
    assert browser.find_element("name", "username").get_attribute("value") == "bob"

    click_and_wait(browser, browser.find_element("css selector", "table.online form button"))
    (level, text), = flash(browser)
    assert level == "success" and text.startswith("anna was disconnected from core.")
    assert 'User-Name = "anna"' in listener.log()
    full_page_screenshot(browser, ARTIFACTS / "sessions.png")
    live.refresh_from_db()
    assert live.acctstoptime is None  # the router's own Accounting-Stop ends it
