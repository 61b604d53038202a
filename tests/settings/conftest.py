"""Fixtures of the settings tests: the page's address, its flash messages, a clean mail
environment and a backup request file under the test's temporary directory."""
import pytest
from django.contrib.messages import get_messages
from django.urls import reverse

MAIL_VARIABLES = ("QUORVANE_MAIL_HOST", "QUORVANE_MAIL_PORT", "QUORVANE_MAIL_SECURITY", "QUORVANE_MAIL_USERNAME",
                  "QUORVANE_MAIL_PASSWORD", "QUORVANE_MAIL_FROM")


@pytest.fixture(autouse=True)
def clean_mail_environment(monkeypatch, tmp_path):
    for name in MAIL_VARIABLES:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("QUORVANE_BACKUP_REQUEST", str(tmp_path / "backup-request"))


@pytest.fixture
def page():
    return reverse("organization-settings")


def messages_of(response):
    """(level tag, text) of each flash message the response's request added."""
    return [(m.level_tag, m.message) for m in get_messages(response.wsgi_request)]


def mail_post(**fields):
    """A post of the mail section: server mode with nothing else, changed by `fields`."""
    data = {"section": "mail", "mode": "server", "from_name": "", "reply_to": "", "from_address": "", "smtp_host": "",
            "smtp_port": "", "smtp_security": "", "smtp_username": "", "smtp_password": ""}
    data.update({k: str(v) for k, v in fields.items()})
    return data
