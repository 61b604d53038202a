"""Debian's Chromium, driven through Selenium with Debian's chromedriver, headless.

`chromium(profile_dir)` starts a browser with its own profile directory and returns the
WebDriver (`extra_args` adds switches, such as NO_NAME_RESOLUTION); the `browser` fixture gives
one per test and quits it afterwards. As root Chromium needs --no-sandbox. The driver binary is
given explicitly, so Selenium never looks for one on the network.

Every page a browser from `chromium()` reaches is held against two independent checkers:
- axe-core (its default rules, every impact) runs in each new document before the test's next
  command to the browser, so every page state the test looks at is checked (a page the session
  has checked before, the same but for its CSRF tokens, is not checked again); a test whose
  pages have violations fails at its teardown;
- the HTML the server sent for each document (read from the browser's network log, so a page
  that answers a POST counts as well) is kept, and the Nu Html Checker validates all of it in one
  run when the session ends: errors fail the session's last test at its teardown, each naming
  the page and the test that reached it. `nu_errors` runs the same check on other documents.
This module is a pytest plugin (tests/conftest.py) for the two reports.
"""
import base64
import hashlib
import json
import os
import re
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest

from tests.clock import real_clock_env
from tests.peers import missing, required

ROOT = Path(__file__).resolve().parents[2]
AXE = ROOT / "tools/node/node_modules/axe-core/axe.min.js"
NU = ROOT / "tools/node/node_modules/vnu-jar/build/dist/vnu.jar"
JAVA = shutil.which("java") or "/usr/bin/java"

CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
CHROMEDRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"
# Makes every host name fail to resolve, so a page that sends the browser to another site
# never makes it ask this machine's resolver (which forwards off-machine).
NO_NAME_RESOLUTION = "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1, EXCLUDE [::1]"


def available():
    try:
        import selenium  # noqa: F401
    except ImportError:
        return False
    return bool(shutil.which("chromium") and shutil.which("chromedriver"))


def chromium(profile_dir, width=1280, height=1600, extra_args=()):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    if not (AXE.exists() and NU.exists() and os.path.exists(JAVA)):
        missing("needs axe-core and the Nu Html Checker of tools/node, and Java (tools/install-deps)")
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--no-first-run", "--disable-extensions", "--disable-background-networking",
                "--window-size=%d,%d" % (width, height), "--user-data-dir=%s" % profile_dir, *extra_args):
        options.add_argument(arg)
    # The network log, from which the checks take the HTML of each document.
    options.set_capability("goog:loggingPrefs", {"performance": "ALL"})
    options.add_experimental_option("perfLoggingPrefs", {"enableNetwork": True, "enablePage": False})
    # Chromium keeps its own clock: it runs on the real one, also when the tests run at a chosen
    # moment (tools/test-clock).
    service = Service(executable_path=CHROMEDRIVER, env=real_clock_env())
    driver = webdriver.Chrome(service=service, options=options)
    driver.set_page_load_timeout(30)
    PageChecks(driver)
    return driver


# --- the checks of every page state: axe-core at once, the Nu Html Checker at the end ---

_documents = []   # (test, address, HTML) of each HTML document the browsers received
_violations = []  # one text per axe violation: the test, the page, the rule and where
_axe_checked = set()  # pages (see _page_key) axe-core has run on: the same page again is not run twice

_UNCHECKED = """
if (document.readyState !== 'complete' || document.contentType !== 'text/html' || window.__pageChecked
    || !/^https?:/.test(location.href)) return null;
window.__pageChecked = true;
return [location.href, typeof axe !== 'undefined'];
"""
_RUN_AXE = """
const done = arguments[arguments.length - 1];
axe.run(document, {resultTypes: ['violations']}).then(
  result => done(result.violations.map(v => [v.id, v.impact, v.help,
    v.nodes.slice(0, 3).map(n => n.target.join(' ') + ' ' + n.html.slice(0, 200))])),
  error => done([['axe-error', 'error', String(error), []]]));
"""


def _test_name():
    return os.environ.get("PYTEST_CURRENT_TEST", "").rsplit(" ", 1)[0]


class PageChecks:
    """Runs the checks before each command that a test (or a helper) sends to the browser.

    It replaces the driver's `execute`, through which every WebDriver and element command goes;
    its own commands pass straight through. A command that fails because the page is going
    away (a navigation in progress) ends the check: the next document is checked at the next
    command."""

    def __init__(self, driver):
        self.driver, self.send = driver, driver.execute
        self.busy = False
        self.loading = {}  # request id -> address of an HTML document not yet fully received
        self.received = {}  # address -> key of the page last received from it
        driver.execute = self.execute

    def execute(self, command, params=None):
        if not self.busy:
            self.busy = True
            try:
                self.check()
            finally:
                self.busy = False
        return self.send(command, params)

    def check(self):
        from selenium.common.exceptions import WebDriverException

        try:
            self.keep_documents()
            page = self.driver.execute_script(_UNCHECKED)
            if page and self.received.get(page[0]) not in _axe_checked:
                address, loaded = page
                if not loaded:
                    self.driver.execute_script(_axe_source())
                for rule, impact, text, where in self.driver.execute_async_script(_RUN_AXE):
                    _violations.append("%s: %s (%s) %s: %s [%s]" % (
                        _test_name(), address, impact, rule, text, "; ".join(where)))
                if address in self.received:
                    _axe_checked.add(self.received[address])
        except WebDriverException:
            pass

    def keep_documents(self):
        for entry in self.driver.get_log("performance"):
            message = json.loads(entry["message"])["message"]
            method, params = message.get("method"), message.get("params", {})
            if method == "Network.responseReceived" and params.get("type") == "Document":
                response = params["response"]
                if response.get("mimeType") == "text/html" and response["url"].startswith("http"):
                    self.loading[params["requestId"]] = response["url"]
            elif method == "Network.loadingFinished" and params.get("requestId") in self.loading:
                address = self.loading.pop(params["requestId"])
                body = self.driver.execute_cdp_cmd("Network.getResponseBody", {"requestId": params["requestId"]})
                html = base64.b64decode(body["body"]).decode() if body.get("base64Encoded") else body["body"]
                _documents.append((_test_name(), address, html))
                self.received[address] = _page_key(html)


_axe_text = []
_TOKEN = re.compile(r'name="csrfmiddlewaretoken" value="[^"]*"')


def _page_key(html):
    """What tells pages apart: their HTML without its CSRF tokens (a page seen twice differs only
    in those)."""
    return hashlib.sha256(_TOKEN.sub("", html).encode()).hexdigest()


def _axe_source():
    if not _axe_text:
        _axe_text.append(AXE.read_text())
    return _axe_text[0]


def nu_errors(documents):
    """The Nu Html Checker's errors for `documents`, pairs (name, HTML), in one run: a list of
    texts "name, line N: message" (empty when all are valid). A page seen more than once is
    checked once."""
    named = {}
    for name, html in documents:
        named.setdefault(_page_key(html), (name, html))
    if not named:
        return []
    with tempfile.TemporaryDirectory() as work:
        files = {}
        for number, (name, html) in enumerate(named.values()):
            path = Path(work, "%04d.html" % number)
            path.write_text(html)
            files[path.name] = name
        paths = [str(Path(work, name)) for name in sorted(files)]
        done = subprocess.run([JAVA, "-jar", str(NU), "--no-langdetect", "--format", "json", "--stdout", *paths],
                              capture_output=True, text=True, timeout=300)
    try:
        messages = json.loads(done.stdout)["messages"]
    except (ValueError, KeyError):
        raise AssertionError("the Nu Html Checker gave no report: %s" % (done.stdout + done.stderr)[-2000:])
    return ["%s, line %s: %s" % (files.get(m.get("url", "").rsplit("/", 1)[-1], m.get("url")), m.get("lastLine"),
                                 m.get("message"))
            for m in messages if m.get("type") in ("error", "non-document-error")]


@pytest.fixture(autouse=True)
def axe_report():
    """Fails the test at its teardown when axe-core found violations on its pages."""
    start = len(_violations)
    yield
    found = _violations[start:]
    if found:
        pytest.fail("axe-core: %d violation(s) on this test's pages:\n%s" % (len(found), "\n".join(found)),
                    pytrace=False)


@pytest.fixture(autouse=True, scope="session")
def nu_report():
    """Validates the HTML of every document the session's browsers received, in one run at its end."""
    yield
    if not _documents:
        return
    if not (NU.exists() and os.path.exists(JAVA)):
        if required():
            pytest.fail("missing peer: the Nu Html Checker of tools/node and Java", pytrace=False)
        return
    errors = nu_errors(("%s: %s" % (address, test), html) for test, address, html in _documents)
    del _documents[:]
    if errors:
        pytest.fail("Nu Html Checker: %d error(s) in the pages the browsers received:\n%s"
                    % (len(errors), "\n".join(errors)), pytrace=False)


@pytest.fixture
def browser(tmp_path):
    if not available():
        missing("needs chromium, chromedriver and selenium (packages chromium, chromium-driver, "
                "python3-selenium)")
    driver = chromium(tmp_path / "chromium-profile")
    yield driver
    driver.quit()


def full_page_screenshot(driver, path):
    """Saves a PNG of the whole page, not only the visible part of the window."""
    width = driver.execute_script("return document.documentElement.scrollWidth")
    height = driver.execute_script("return document.documentElement.scrollHeight")
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                           {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})
    try:
        driver.save_screenshot(str(path))
    finally:
        driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})


def click_and_wait(driver, element):
    """Clicks something that loads a new page and waits until the old page is gone: reading the
    new page's elements before that races with the navigation.

    The click is made from the page's own script (a WebDriver click that starts a navigation can
    come back with an error about the element it clicked, which the new page has already
    replaced), and chromedriver's answer for a page that went away in the middle of the question
    counts as gone."""
    from selenium.common.exceptions import StaleElementReferenceException, WebDriverException
    from selenium.webdriver.support.ui import WebDriverWait

    def gone(_):
        try:
            element.is_enabled()
            return False
        except StaleElementReferenceException:
            return True
        except WebDriverException as exc:
            if "does not belong to the document" in str(exc):
                return True
            raise

    driver.execute_script("arguments[0].click()", element)
    WebDriverWait(driver, 15).until(gone)


def sign_in(driver, site, username, password):
    """Signs in on the staff sign-in page of `site` (the live server's address)."""
    from django.urls import reverse

    driver.get(site + reverse("login"))
    driver.find_element("id", "id_username").send_keys(username)
    driver.find_element("id", "id_password").send_keys(password)
    click_and_wait(driver, driver.find_element("css selector", "form button[type=submit], form input[type=submit]"))


def flash(driver):
    """(level, text) of each flash message on the page."""
    return [(li.get_attribute("class"), li.text) for li in driver.find_elements("css selector", ".messages li")]
