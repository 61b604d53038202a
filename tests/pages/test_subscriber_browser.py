"""A staff member's first subscriber, in headless Chromium against the served pages on
PostgreSQL: FreeRADIUS's SQL module accepts its login with the plan's rate and the extra
attribute, refuses it once suspended, and the suspension reaches the router's CoA port."""
import shutil
import subprocess
from pathlib import Path

import pytest
from django.urls import reverse

from tests.pages.test_plan_speed_browser import click_and_wait, fill, flash, submit
from tests.peers.browser import browser, full_page_screenshot  # noqa: F401  (browser: fixture)
from tests.peers.radius_sql import add_router, radius_sql, radius_sql_server, router  # noqa: F401 (fixtures)

pytestmark = [pytest.mark.postgres, pytest.mark.django_db(transaction=True)]

ARTIFACTS = Path(__file__).resolve().parents[1] / "artifacts"
RADTEST = shutil.which("radtest", path="/usr/bin:/usr/sbin") or "/usr/bin/radtest"


def radtest(server, username, password):
    """radtest's output for one PAP login against the SQL-backed server."""
    r = subprocess.run([RADTEST, username, password, "127.0.0.1:%d" % server.auth_port, "0", server.secret],
                       capture_output=True, text=True, timeout=30)
    return r.stdout + r.stderr


def test_first_subscriber_logs_in_and_is_suspended(live_server, browser, radius_sql, router, tenants):
    from selenium.webdriver.support.ui import Select

    from apps.radius.models import RadAcct
    from apps.subscribers.models import Plan, Subscriber

    Plan.objects.create(organization=tenants.org, name="Fibre 20/5", vendor="mikrotik", download_mbps=20,
                        upload_mbps=5)
    page = live_server.url
    ARTIFACTS.mkdir(exist_ok=True)

    browser.get(page + reverse("login"))
    fill(browser, "id_username", "olivia")
    fill(browser, "id_password", "pw-olivia")
    click_and_wait(browser, browser.find_element("css selector", "form button[type=submit], form input[type=submit]"))

    # From the home page's count to the list, then a new subscriber.
    click_and_wait(browser, browser.find_element("css selector", "ul.counts a[href='%s']" % reverse("subscriber-list")))
    click_and_wait(browser, browser.find_element("link text", "New subscriber"))
    Select(browser.find_element("id", "id_plan")).select_by_visible_text("Fibre 20/5")
    fill(browser, "id_full_name", "Amy Pond")
    fill(browser, "id_username", "amy")
    fill(browser, "id_password", "pw-amy-1")
    submit(browser, "form.subscriber-form")
    amy = Subscriber.objects.get(username="amy")
    assert browser.current_url == page + reverse("subscriber-edit", args=[amy.pk])
    assert flash(browser) == [("success", 'Subscriber "amy" created.')]
    assert "pw-amy-1" not in browser.page_source

    Select(browser.find_element("css selector", "form.attribute-form select")).select_by_value("Session-Timeout")
    browser.find_element("css selector", "form.attribute-form input[name=value]").send_keys("3600")
    submit(browser, "form.attribute-form")
    assert flash(browser) == [("success", "Added Session-Timeout to amy.")]
    full_page_screenshot(browser, ARTIFACTS / "subscriber-created.png")

    accepted = radtest(radius_sql, "amy", "pw-amy-1")
    assert "Received Access-Accept" in accepted, accepted + radius_sql.log()[-3000:]
    assert 'Mikrotik-Rate-Limit = "5M/20M"' in accepted and "Session-Timeout = 3600" in accepted

    # Online through the Organization's router, whose CoA port is the listener.
    add_router(tenants.org, "lab-router")
    radius_sql.acct("amy", "Start", session_id="81a00017", nas_ip="127.0.0.1", Framed_IP_Address="100.64.0.7")
    assert RadAcct.objects.filter(username="amy", acctstoptime__isnull=True).count() == 1
    browser.refresh()
    assert "Online now: 1 live session." in browser.page_source

    submit(browser, "form.suspend-form")
    assert flash(browser) == [("success", "amy was suspended, and their 1 live session was disconnected.")]
    full_page_screenshot(browser, ARTIFACTS / "subscriber-suspended.png")
    log = router.log()
    request = log[log.rindex("Received Disconnect-Request"):]
    for expected in ('User-Name = "amy"', 'Acct-Session-Id = "81a00017"', "Framed-IP-Address = 100.64.0.7"):
        assert expected in request, request[:2000]
    assert "Sent Disconnect-ACK" in request

    refused = radtest(radius_sql, "amy", "pw-amy-1")
    assert "Received Access-Reject" in refused and "quorvane: account suspended" in refused, refused

    # The list finds it by name and status.
    browser.get(page + reverse("subscriber-list") + "?q=pond&status=suspended")
    rows = browser.find_elements("css selector", "table.subscribers tbody tr")
    assert [r.text.split()[0] for r in rows] == ["amy"]
    full_page_screenshot(browser, ARTIFACTS / "subscriber-list.png")
