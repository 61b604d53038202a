"""Every page and form state in headless Chromium, so that the browser peer's checks (axe-core on
each state, the Nu Html Checker on the HTML of each) see all of them: each page, each form blank
and with its errors, the voucher sheet, the API page, the sign-in and two-factor pages, the
error pages and the customer portal. On the way: messages are tied to their fields, the mail
form's port follows its encryption, the pages write dates one way and words one way, and
screenshots of the dashboard, a list, a form with errors, the voucher sheet and the portal are
kept in tests/artifacts/."""
import re
from pathlib import Path

import pytest
from django.urls import reverse

from tests.peers.browser import browser, click_and_wait, full_page_screenshot, sign_in  # noqa: F401 (fixture)
from tests.portal.conftest import PASSWORD, make_customer
from tests.sessions.conftest import ago, session

ARTIFACTS = Path(__file__).resolve().parents[1] / "artifacts"
# How the pages write a date with its time, and the forms a date must not take on them.
WHEN = re.compile(r"\b\d{1,2} (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d{2}:\d{2}\b")
OTHER_DATES = re.compile(r"\b\d{4}-\d{2}-\d{2}[ T]\d{2}:\d{2}|\b[ap]\.m\.|[+-]\d{2}:\d{2}\b|\b\d{4}-\d{2}-\d{2}\b")
# One spelling of each word: the module texts write "username" and "email".
NOT_SPELLED = ["User name", "user name", "E-mail", "e-mail"]
# The voucher form's hint shows how to type a date and time.
TYPED_DATE = "e.g. 2024-07-01 08:00"

# The state of each field with errors: its widget, whether it is marked invalid, and whether its
# aria-describedby names the error list.
TIED = """
return Array.from(document.querySelectorAll('.field')).filter(f => f.querySelector(':scope > .errorlist'))
  .map(f => {
    const list = f.querySelector(':scope > .errorlist');
    const widget = f.querySelector('input, select, textarea');
    return [f.id, widget.getAttribute('aria-invalid'),
            (widget.getAttribute('aria-describedby') || '').split(' ').includes(list.id)];
  });
"""

# What reads differently from page to page: a label with a colon, a label beside its field
# instead of above it, a back link below the title, a search box too narrow for its placeholder.
LAYOUT = """
const problems = [];
for (const label of document.querySelectorAll('main label')) {
  if (label.textContent.trim().endsWith(':')) problems.push('label with a colon: ' + label.textContent.trim());
}
for (const field of document.querySelectorAll('main .field:not(.check)')) {
  const label = field.querySelector(':scope > label');
  const widget = field.querySelector(':scope > input, :scope > select, :scope > textarea');
  if (label && widget && label.getBoundingClientRect().bottom > widget.getBoundingClientRect().top + 1) {
    problems.push('label beside its field: ' + label.textContent.trim());
  }
}
const back = Array.from(document.querySelectorAll('main a')).find(a => a.textContent.trim().startsWith('\u2190'));
const title = document.querySelector('main h1');
if (back && title && (back.compareDocumentPosition(title) & Node.DOCUMENT_POSITION_PRECEDING)) {
  problems.push('back link below the title');
}
for (const box of document.querySelectorAll('main input[placeholder]')) {
  const style = getComputedStyle(box);
  const pen = document.createElement('canvas').getContext('2d');
  pen.font = style.font;
  const room = box.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
  if (pen.measureText(box.placeholder).width > room) problems.push('placeholder cut: ' + box.placeholder);
}
return problems;
"""


@pytest.fixture
def records(tenants):
    """Org A with something on every page: a plan with an attribute, a subscriber online and one
    ended session, a pool, a batch of vouchers, login attempts, a router and audit entries."""
    from apps.audit import record as audit
    from apps.radius.models import Nas, RadPostAuth
    from apps.subscribers.models import IPv6DelegationPool, PlanAttribute, SubscriberAttribute, VoucherBatch

    org = tenants.org
    org.portal_enabled = True
    org.save()
    customer = make_customer(org)
    PlanAttribute.objects.create(plan=customer.plan, attribute="Session-Timeout", value="3600")
    SubscriberAttribute.objects.create(subscriber=customer.subscriber, attribute="Idle-Timeout", value="900")
    Nas.objects.create(nasname="10.0.0.1", shortname="core", type="mikrotik", secret="s3cret", organization=org)
    session("carla", ago(minutes=20), acctinputoctets=10 ** 7, acctoutputoctets=10 ** 9,
            framedipaddress="100.64.0.7")
    session("carla", ago(hours=5), ago(hours=4), acctsessiontime=3600, acctterminatecause="User-Request")
    RadPostAuth.objects.create(username="carla", reply="Access-Accept", nasipaddress="10.0.0.1")
    RadPostAuth.objects.create(username="carla", reply="Access-Reject", nasipaddress="10.0.0.1",
                               reason="quorvane: account suspended")
    pool = IPv6DelegationPool.objects.create(organization=org, name="Customers", base_prefix="2001:db8:ab00::/40")
    batch = VoucherBatch.objects.create(organization=org, plan=customer.plan, name="Lobby", quantity=3,
                                        duration_hours=24)
    batch.generate()
    audit.record(None, org, "voucher_batch.created", "Lobby", "Created voucher batch Lobby (3 vouchers)")
    audit.record(None, org, "ipv6pool.created", "Customers", "Added IPv6 pool Customers",
                 audit.initial(pool, {"name": "Name", "base_prefix": "Pool prefix"}))
    audit.record(None, org, "plan.edited", customer.plan.name, "Changed plan Fibre 50: router platform",
                 [["Router platform", "MikroTik", "Cisco"]])
    return customer, pool, batch


class Tour:
    """The pages one browser has shown, with their visible text."""

    def __init__(self, driver, site):
        self.driver, self.site, self.texts = driver, site, {}

    def visit(self, path):
        self.driver.get(self.site + path)
        return self.read()

    def read(self):
        text = self.driver.find_element("tag name", "body").text
        self.texts[self.driver.current_url] = text
        assert self.driver.execute_script(LAYOUT) == [], self.driver.current_url
        return text

    def submit(self, form_css, **fields):
        """Fills `fields` (by id) into the form and sends it; returns the text of the answer."""
        for field_id, value in fields.items():
            element = self.driver.find_element("id", field_id)
            element.clear()
            element.send_keys(value)
        click_and_wait(self.driver, self.driver.find_element("css selector", form_css + " button[type=submit]"))
        return self.read()

    def fields_with_errors(self):
        found = self.driver.execute_script(TIED)
        assert found and all(invalid == "true" and named for _, invalid, named in found), found
        return [name for name, _, _ in found]

    def screenshot(self, name):
        ARTIFACTS.mkdir(exist_ok=True)
        full_page_screenshot(self.driver, ARTIFACTS / ("pages-%s.png" % name))

    def check_words_and_dates(self):
        for url, text in self.texts.items():
            for word in NOT_SPELLED:
                assert word not in text, (url, word)
            assert not OTHER_DATES.search(text.replace(TYPED_DATE, "")), (url, OTHER_DATES.search(text))


@pytest.mark.django_db(transaction=True)
def test_staff_pages_and_forms(live_server, browser, records, tenants):  # noqa: F811
    from selenium.webdriver.support.ui import Select

    customer, pool, batch = records
    plan, subscriber = customer.plan, customer.subscriber
    tour = Tour(browser, live_server.url)

    tour.visit(reverse("login"))
    assert "Please enter a correct username and password" in tour.submit(
        "form.signin-form", id_username="olivia", id_password="wrong")
    sign_in(browser, live_server.url, "olivia", "pw-olivia")
    tour.read()
    tour.screenshot("dashboard")

    # Lists and pages with records, each with one date format.
    for name, args in [("subscriber-list", []), ("plan-list", []), ("ipv6-pool-list", []),
                       ("voucher-batch-list", []), ("voucher-batch-detail", [batch.pk]), ("session-list", []),
                       ("top-users", []), ("connection-log", []), ("audit-list", []), ("api-docs", []),
                       ("subscriber-edit", [subscriber.pk]), ("plan-edit", [plan.pk]),
                       ("ipv6-pool-edit", [pool.pk]), ("check-login", []), ("auth-settings", []),
                       ("totp-setup", [])]:
        tour.visit(reverse(name, args=args))
    for name in ("session-list", "connection-log", "audit-list", "voucher-batch-list", "subscriber-list"):
        assert WHEN.search(tour.texts[live_server.url + reverse(name)]), name
    audit = tour.texts[live_server.url + reverse("audit-list")]
    assert "Voucher batches" in audit and "IPv6 pools" in audit and "voucher_batch" not in audit
    tour.visit(reverse("subscriber-list") + "?q=nobody")
    tour.visit(reverse("subscriber-list"))
    tour.screenshot("subscriber-list")
    tour.visit(reverse("voucher-sheet", args=[batch.pk]))
    tour.screenshot("voucher-sheet")
    tour.visit("/no-such-page/")

    # Each form blank, then sent with errors: every message tied to its field.
    for create, form_css, expected in [
        ("subscriber-create", "form.subscriber-form", {"field-username", "field-plan"}),
        ("plan-create", "form.plan-form", {"field-name"}),
        ("ipv6-pool-create", "form.pool-form", {"field-name", "field-base_prefix"}),
        ("voucher-batch-create", "form.voucher-batch-form", {"field-name", "field-plan", "field-quantity"}),
    ]:
        text = tour.visit(reverse(create))
        assert "Leave blank when editing" not in text
        tour.submit(form_css)
        assert expected <= set(tour.fields_with_errors()), create
        if create == "voucher-batch-create":
            assert browser.find_element("id", "id_quantity").get_attribute("min") == "1"
            tour.screenshot("voucher-form-errors")
    tour.visit(reverse("auth-settings"))
    browser.find_element("css selector", "input[name=auth_backend][value=ldap]").click()
    tour.submit("form.auth-settings-form")
    assert "field-server_host" in tour.fields_with_errors()
    assert browser.find_element("css selector", "#field-auth_backend legend").text == (
        "Where are your subscribers' passwords checked?")
    tour.visit(reverse("check-login"))
    assert "Username" in tour.submit("form.check-login-form", id_username="carla", id_password=PASSWORD)
    tour.visit(reverse("totp-setup"))
    assert "That code is not valid." in tour.submit("form.totp-form", id_code="no code")
    assert browser.find_element("id", "id_code").get_attribute("aria-describedby") == "code-error"

    # The settings page: the mail form with errors, its port following the encryption, and a
    # new API key announced at the top.
    tour.visit(reverse("organization-settings"))
    port = browser.find_element("id", "id_smtp_port")
    security = Select(browser.find_element("id", "id_smtp_security"))
    for value, expected in [("none", "25"), ("tls", "465"), ("starttls", "587")]:
        security.select_by_value(value)
        assert port.get_attribute("value") == expected, value
    port.clear()
    port.send_keys("2525")
    security.select_by_value("none")
    assert port.get_attribute("value") == "2525"
    Select(browser.find_element("id", "id_mode")).select_by_value("own")
    tour.submit("form.mail-form", id_smtp_host="", id_from_address="")
    assert {"field-smtp_host", "field-from_address"} <= set(tour.fields_with_errors())
    tour.submit("form.api-create-form")
    assert browser.find_element("id", "id_api_name").get_attribute("aria-invalid") == "true"
    tour.submit("form.api-create-form", id_api_name="Billing")
    top = browser.find_element("css selector", "main > .new-api-key")
    assert top.location["y"] < browser.find_element("id", "features").location["y"]
    assert browser.find_element("id", "new-api-key").text in top.text

    # A read-only member is refused the owners' pages.
    click_and_wait(browser, browser.find_element("css selector", "header .signout"))
    sign_in(browser, live_server.url, "rita", "pw-rita")
    assert "403" in tour.visit(reverse("organization-settings"))
    tour.visit(reverse("subscriber-list"))
    tour.check_words_and_dates()


@pytest.mark.django_db(transaction=True)
def test_portal_pages(live_server, browser, records, settings):  # noqa: F811
    tour = Tour(browser, live_server.url)
    settings.PORTAL_ALLOW_HTTP = False
    assert "Secure connection needed" in tour.visit(reverse("portal-login"))
    settings.PORTAL_ALLOW_HTTP = True
    tour.visit(reverse("portal-login"))
    assert "not correct" in tour.submit("form.portal-login", id_username="carla", id_password="wrong")
    assert browser.find_element("id", "id_password").get_attribute("aria-describedby") == "login-error"
    text = tour.submit("form.portal-login", id_username="carla", id_password=PASSWORD)
    assert "Hello Carla Diaz" in text
    period = browser.find_element("css selector", ".period").text
    reset = period.split(" to ")[1]
    assert browser.find_element("css selector", ".usage").text.endswith("resets " + reset)
    tour.screenshot("portal")
    tour.submit("form.password-change", id_current_password="wrong", id_new_password="short",
                id_new_password_again="other")
    assert tour.driver.find_element("id", "id_current_password").get_attribute("aria-invalid") == "true"
    tour.check_words_and_dates()
