"""Debian's Chromium, driven through Selenium with Debian's chromedriver, headless.

`chromium(profile_dir)` starts a browser with its own profile directory and returns the
WebDriver (`extra_args` adds switches, such as NO_NAME_RESOLUTION); the `browser` fixture gives
one per test and quits it afterwards. As root Chromium needs --no-sandbox. The driver binary is
given explicitly, so Selenium never looks for one on the network.
"""
import shutil

import pytest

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
    driver = webdriver.Chrome(service=Service(executable_path=CHROMEDRIVER), options=options)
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
