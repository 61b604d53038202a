"""Debian's Chromium, driven through Selenium with Debian's chromedriver, headless.

`chromium(profile_dir)` starts a browser with its own profile directory and returns the
WebDriver (`extra_args` adds switches, such as NO_NAME_RESOLUTION); the `browser` fixture gives
one per test and quits it afterwards. As root Chromium needs --no-sandbox. The driver binary is
given explicitly, so Selenium never looks for one on the network.
"""
import shutil

import pytest

from tests.clock import real_clock_env
from tests.peers import missing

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

    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--no-first-run", "--disable-extensions", "--disable-background-networking",
                "--window-size=%d,%d" % (width, height), "--user-data-dir=%s" % profile_dir, *extra_args):
        options.add_argument(arg)
    # Chromium keeps its own clock: it runs on the real one, also when the tests run at a chosen
    # moment (tools/test-clock).
    service = Service(executable_path=CHROMEDRIVER, env=real_clock_env())
    driver = webdriver.Chrome(service=service, options=options)
    driver.set_page_load_timeout(30)
    return driver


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
