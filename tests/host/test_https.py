"""The HTTPS setting (QUORVANE_HTTPS): secure cookies, HSTS and the redirect of plain HTTP behind
a TLS-ending proxy; plain HTTP stays the default."""
import os
import re
import runpy
import subprocess
import sys
from pathlib import Path

import pytest
from django.test import Client, override_settings
from django.urls import reverse

ROOT = Path(__file__).resolve().parents[2]
HTTPS_SETTINGS = ["SESSION_COOKIE_SECURE", "CSRF_COOKIE_SECURE", "SECURE_SSL_REDIRECT", "SECURE_HSTS_SECONDS",
                  "SECURE_PROXY_SSL_HEADER"]


def deploy_warnings(https):
    env = dict(os.environ, QUORVANE_HTTPS="1" if https else "")
    env.pop("QUORVANE_DEBUG", None)
    out = subprocess.run([sys.executable, "manage.py", "check", "--deploy"], cwd=ROOT, env=env,
                         capture_output=True, text=True, timeout=120)
    return sorted(set(re.findall(r"\(security\.(W\d+)\)", out.stdout + out.stderr)))


def test_check_deploy_leaves_only_the_operators_decisions():
    # Left to the operator with HTTPS on: HSTS for every subdomain (W005) and the preload list (W021).
    assert deploy_warnings(https=True) == ["W005", "W021"]
    assert deploy_warnings(https=False) == ["W004", "W008", "W012", "W016"]


@pytest.fixture
def https_settings(monkeypatch):
    """The project's settings as QUORVANE_HTTPS=1 makes them, applied to this process."""
    monkeypatch.setenv("QUORVANE_HTTPS", "1")
    values = runpy.run_path(str(ROOT / "host" / "settings.py"))
    with override_settings(**{name: values[name] for name in HTTPS_SETTINGS}):
        yield


def test_behind_the_proxy_cookies_are_secure_and_hsts_is_sent(https_settings, tenants):
    client = Client(HTTP_X_FORWARDED_PROTO="https")
    page = client.get(reverse("login"))
    assert page.status_code == 200
    assert page["Strict-Transport-Security"] == "max-age=31536000"
    assert page.cookies["csrftoken"]["secure"]
    signed_in = client.post(reverse("login"), {"username": "olivia", "password": "pw-olivia"})
    assert signed_in.status_code == 302 and signed_in.cookies["sessionid"]["secure"]


def test_plain_http_is_sent_to_https(https_settings, db):
    answer = Client().get(reverse("login"))
    assert answer.status_code == 301 and answer["Location"] == "https://testserver" + reverse("login")


def test_plain_http_is_the_default(db):
    page = Client().get(reverse("login"))
    assert page.status_code == 200 and "Strict-Transport-Security" not in page
    assert not page.cookies["csrftoken"]["secure"]
