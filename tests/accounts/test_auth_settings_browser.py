"""An owner chooses the directory on the settings page in headless Chromium; the host's reaction
to the reload marker runs `bastrovel --apply` (a stand-in service manager, a real FreeRADIUS and
slapd, the PostgreSQL test database); the page, which refreshes itself while the change is being
applied, then reads "Active", and FreeRADIUS checks the subscriber against the directory.

The reaction runs as its own process in a private mount namespace whose /var/lib is the test's
scratch directory, so the node's marker and status file (/var/lib/quorvane/...) are the test's."""
import os
import subprocess
import sys
from pathlib import Path

import pytest
from django.db import connection
from django.urls import reverse

from apps.accounts import zerbanne
from apps.accounts.models import LdapAuthConfig, Organization
from apps.radius.models import Nas
from apps.subscribers.models import Plan, Subscriber
from tests.peers.browser import browser, click_and_wait, full_page_screenshot  # noqa: F401 (fixture)
from tests.peers.radius_ldap import radius_ldap  # noqa: F401 (fixture)
from tests.peers.slapd import slapd  # noqa: F401 (fixture)
from tests.peers.systemctl import install_fake_systemctl, stop_daemon

pytestmark = [pytest.mark.postgres, pytest.mark.django_db(transaction=True),
              pytest.mark.skipif(os.geteuid() != 0, reason="needs root (a private mount namespace)")]

ROOT = Path(__file__).resolve().parents[2]
ARTIFACTS = ROOT / "tests" / "artifacts"
SECRET = "router-of-northwind"
NAMESPACE = 'mount --make-rprivate / && mount --bind "$STATE" /var/lib && exec "$@"'


def sign_in(driver, base, username):
    driver.get(base + reverse("login"))
    driver.find_element("id", "id_username").send_keys(username)
    driver.find_element("id", "id_password").send_keys("pw-" + username)
    click_and_wait(driver, driver.find_element("css selector", "form button[type=submit], form input[type=submit]"))


def headline(driver):
    """The status headline, or None while there is none: also while the page that refreshes
    itself is replacing the element between finding it and reading it."""
    from selenium.common.exceptions import StaleElementReferenceException

    found = driver.find_elements("css selector", "#directory-status .headline")
    try:
        return found[0].text if found else None
    except StaleElementReferenceException:
        return None


@pytest.fixture
def node(radius_ldap, tmp_path, settings, monkeypatch):
    """This node's state directory (its /var/lib), marker and status file, and the host's reaction."""
    state = tmp_path / "var-lib"
    (state / "quorvane").mkdir(parents=True)
    settings.RADIUS_RELOAD_MARKER = str(state / "quorvane/radius-reload")
    settings.RADIUS_RELOAD_APPLIED_MARKER = str(state / "quorvane/radius-reload-applied")
    status_file = str(state / "quorvane/ldap-status.json")
    real = zerbanne.status_for_org
    monkeypatch.setattr(zerbanne, "status_for_org",
                        lambda org_id, marker, *_, **__: real(org_id, marker, status_file))
    bin_dir = install_fake_systemctl(tmp_path / "bin", radius_ldap.raddb, radius_ldap.run_dir)
    env = dict(os.environ, PATH="%s:%s" % (bin_dir, os.environ["PATH"]), STATE=str(state),
               QUORVANE_FR_BIN="freeradius", QUORVANE_FR_GROUP="freerad", QUORVANE_FR_SERVICE="test-radius",
               QUORVANE_DB="postgres", QUORVANE_DB_NAME=connection.settings_dict["NAME"])
    for name in ("QUORVANE_RADDB_DIR", "LDAPTLS_REQCERT", "LDAPTLS_CACERT"):
        env.pop(name, None)

    def react():
        return subprocess.run(["unshare", "-m", "sh", "-c", NAMESPACE, "sh", sys.executable, "manage.py",
                               "apply_radius_reload", "--raddb-dir", str(radius_ldap.raddb)],
                              cwd=ROOT, env=env, capture_output=True, text=True, timeout=120)

    yield react
    stop_daemon(radius_ldap.run_dir)


def test_an_owner_chooses_the_directory(live_server, browser, tenants, slapd, radius_ldap, node):  # noqa: F811
    from selenium.webdriver.support.ui import WebDriverWait

    org = tenants.org
    Nas.objects.create(nasname="127.0.0.1", shortname="northwind-gw", secret=SECRET, organization=org)
    plan = Plan.objects.create(organization=org, name="Home", download_mbps=50, upload_mbps=10)
    Subscriber.objects.create(organization=org, plan=plan, username="alice").sync_to_radius()
    page = live_server.url + reverse("auth-settings")

    sign_in(browser, live_server.url, "olivia")
    browser.get(page)
    assert headline(browser) is None  # local passwords: no directory status
    browser.find_element("css selector", "input[name=auth_backend][value=ldap]").click()
    fields = {"server_host": "localhost", "port": slapd.ldaps_port, "bind_dn": slapd.search_dn,
              "bind_password": slapd.search_password, "search_base": slapd.people}
    for name, value in fields.items():
        element = browser.find_element("id", "id_" + name)
        element.clear()
        element.send_keys(str(value))
    browser.execute_script("arguments[0].value = arguments[1]", browser.find_element("id", "id_ca_certificate"),
                           slapd.ca_text)
    click_and_wait(browser, browser.find_element("css selector", "form.auth-settings-form button[type=submit]"))

    assert browser.current_url == page
    assert headline(browser) == "Applying your settings..."
    assert browser.find_element("id", "directory-status").get_attribute("data-state") == "applying"
    assert Organization.objects.get(pk=org.pk).auth_backend == Organization.AuthBackend.LDAP
    assert LdapAuthConfig.objects.get(organization=org).ca_certificate == slapd.ca_text.strip()

    done = node()
    assert done.returncode == 0, done.stdout + done.stderr
    assert "Installed, and FreeRADIUS restarted normally." in done.stdout
    # No reload by hand: the page refreshes itself until the apply is reported.
    WebDriverWait(browser, 40, poll_frequency=0.5).until(lambda d: headline(d) == "Active")
    assert browser.find_element("css selector", "#directory-status .detail").text == (
        "Connected to your directory. Your subscribers are checked against it.")
    assert browser.find_element("css selector", "#directory-status .when").text.startswith("Reported at ")
    assert browser.find_element("id", "directory-status").get_attribute("data-state") == "active"
    assert slapd.search_password not in browser.page_source
    ARTIFACTS.mkdir(exist_ok=True)
    full_page_screenshot(browser, ARTIFACTS / "auth-settings.png")

    # In force: FreeRADIUS checks alice's password against the directory.
    assert radius_ldap.radtest("alice", slapd.passwords["alice"], SECRET).code == "Access-Accept"
    assert radius_ldap.radtest("alice", "wrong", SECRET).code == "Access-Reject"

    # A member who is no owner is refused.
    click_and_wait(browser, browser.find_element("css selector", "header .signout"))
    sign_in(browser, live_server.url, "rita")
    browser.get(page)
    assert "403" in browser.page_source and "auth-settings-form" not in browser.page_source
