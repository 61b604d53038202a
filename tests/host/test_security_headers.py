"""Every response carries the Content-Security-Policy (no script may run but the site's own
files, styles and images are the site's own, forms post to the site, no framing); the templates
hold nothing the policy would block; the audit CSV, like the voucher CSV, is never kept by a cache."""
import re
from pathlib import Path

import pytest
from django.conf import settings
from django.test import Client
from django.urls import URLPattern, URLResolver, get_resolver, reverse

ROOT = Path(__file__).resolve().parents[2]
POLICY = ("default-src 'none'; script-src 'self'; connect-src 'self'; style-src 'self' 'unsafe-inline'; "
          "img-src 'self'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'")


def plain_routes(patterns=None, prefix=""):
    """(route, name) of every URL pattern without parameters."""
    for p in get_resolver().url_patterns if patterns is None else patterns:
        if isinstance(p, URLResolver):
            yield from plain_routes(p.url_patterns, prefix + str(p.pattern))
        elif isinstance(p, URLPattern) and not p.pattern.converters:
            yield "/" + prefix + str(p.pattern), p.name


def test_every_page_carries_the_policy(tenants, owner_client):
    assert settings.CONTENT_SECURITY_POLICY == POLICY
    routes = sorted(set(plain_routes()))
    assert len(routes) > 25
    answers = {route: owner_client.get(route) for route, _ in routes}
    answers["a page that does not exist"] = owner_client.get("/no/such/page/")
    answers["signed out"] = Client().get(reverse("home"))
    missing = [route for route, answer in answers.items() if answer.get("Content-Security-Policy") != POLICY]
    assert missing == []
    assert {answer.status_code for answer in answers.values()} >= {200, 302, 404, 405}


INLINE_SCRIPT = [
    # a script element is only ever a static file's: <script src="{% static ... %}"></script>
    (re.compile(r"""<script(?![^>]*\ssrc="\{% static '[^']+\.js' %\}")""", re.I), "an inline script"),
    (re.compile(r"""\son[a-z]+\s*=""", re.I), "an event handler attribute"),
    (re.compile(r"javascript:", re.I), "a javascript: address"),
]


def test_no_template_needs_an_inline_script():
    templates = [p for p in ROOT.glob("**/templates/**/*.html") if "node_modules" not in p.parts]
    assert len(templates) > 25
    found = ["%s: %s" % (p.relative_to(ROOT), what) for p in templates for pattern, what in INLINE_SCRIPT
             if pattern.search(p.read_text())]
    assert found == []


@pytest.mark.parametrize("name", ["audit-export", "voucher-sheet-csv"])
def test_csv_exports_are_not_cached(tenants, owner_client, name):
    from apps.subscribers.models import Plan, VoucherBatch

    args = []
    if name == "voucher-sheet-csv":
        plan = Plan.objects.create(organization=tenants.org, name="Day pass", download_mbps=10, upload_mbps=2)
        args = [VoucherBatch.objects.create(organization=tenants.org, name="Lobby", plan=plan, quantity=1).pk]
    answer = owner_client.get(reverse(name, args=args))
    assert answer.status_code == 200 and answer["Content-Type"].startswith("text/csv")
    assert "no-store" in answer["Cache-Control"].split(", ")


# Collects the page's policy violations from before its first byte (a script added through the
# browser's own protocol runs outside the page's policy).
WATCH = ("window.__violations = []; document.addEventListener('securitypolicyviolation', "
         "e => window.__violations.push(e.violatedDirective + ' ' + (e.blockedURI || 'inline')));")
# What markup let into a page would try: an inline script, and an event handler.
INJECT = ("const s = document.createElement('script'); s.textContent = 'window.__ran = 1'; document.body.append(s);"
          "const i = document.createElement('img'); i.setAttribute('onerror', 'window.__ran = 2');"
          "i.src = '/no-such-image.png'; document.body.append(i);")


@pytest.mark.django_db(transaction=True)
def test_the_pages_keep_their_styles_and_no_script_runs(live_server, tenants, tmp_path):
    from selenium.webdriver.support.ui import WebDriverWait

    from apps.subscribers.models import Plan, VoucherBatch
    from tests.peers import browser as peer
    from tests.peers import missing

    if not peer.available():
        missing("needs chromium, chromium-driver and python3-selenium")
    plan = Plan.objects.create(organization=tenants.org, name="Day pass", download_mbps=10, upload_mbps=2)
    batch = VoucherBatch.objects.create(organization=tenants.org, name="Lobby", plan=plan, quantity=1)
    site = "http://127.0.0.1:%d" % live_server.thread.port
    driver = peer.chromium(tmp_path / "profile", extra_args=[peer.NO_NAME_RESOLUTION])
    try:
        driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": WATCH})
        peer.sign_in(driver, site, "olivia", "pw-olivia")
        header = ("header", "background-color", "rgba(36, 52, 77, 1)")
        for name, args, (styled, prop, value) in [
            ("home", [], header),
            ("voucher-sheet", [batch.pk], (".sheet", "display", "grid")),
            ("auth-settings", [], ("#id_ca_certificate", "font-family", "monospace")),
            ("organization-settings", [], header),
            ("portal-login", [], ("body", "background-color", "rgba(246, 247, 249, 1)")),
        ]:
            driver.get(site + reverse(name, args=args))
            assert driver.execute_script("return window.__violations") == [], name
            assert driver.find_element("css selector", styled).value_of_css_property(prop) == value, name

        driver.execute_script(INJECT)
        WebDriverWait(driver, 10).until(lambda d: len(d.execute_script("return window.__violations")) >= 2)
        assert driver.execute_script("return window.__ran") is None
        assert sorted(driver.execute_script("return window.__violations")) == [
            "script-src-attr inline", "script-src-elem inline"]
    finally:
        driver.quit()
