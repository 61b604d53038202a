"""The test mail of the settings page, sent through a real STARTTLS server with AUTH."""
import logging

import pytest

from apps.accounts import secrets
from apps.accounts.models import MailSettings, Organization
from apps.audit.models import AuditEvent
from tests.peers.smtp import mail_servers  # noqa: F401 (fixture)

from .conftest import messages_of

BODY = ("This is a test email from Quorvane for Acme 100%.\n\nIf you can read this, emails to your customers (such "
        "as usage alerts) can be sent with these settings.\n")
NO_ADDRESS = "Enter the address to send the test email to."


@pytest.fixture
def acme(tenants, mail_servers):  # noqa: F811
    Organization.objects.filter(pk=tenants.org.pk).update(name="Acme 100%")
    row = MailSettings.objects.create(organization=tenants.org, from_name="Acme NOC", reply_to="help@acme.example",
                                      **mail_servers.own("starttls", from_address="noc@acme.example"))
    row.smtp_password_encrypted = secrets.encrypt(mail_servers.password, secrets.mail_purpose(tenants.org.pk))
    row.save()
    return row


def test_a_test_mail_arrives_and_is_audited(owner_client, page, acme, mail_servers, caplog):  # noqa: F811
    caplog.set_level(logging.WARNING, logger="apps.accounts.settings")
    response = owner_client.post(page, {"section": "test", "test_to": "  ops@example.org \t"})
    assert response.status_code == 302 and response["Location"] == page
    assert messages_of(response) == [("success", "The mail server accepted the email.")]
    [got] = mail_servers.deliveries
    assert (got.server, got.login, got.rcpt_tos) == ("starttls", mail_servers.username, ["ops@example.org"])
    assert got.message["Subject"] == "Test email from Acme 100%"
    assert got.message["From"] == "Acme NOC <noc@acme.example>" and got.message["Reply-To"] == "help@acme.example"
    assert got.message["Date"] and got.message["Message-ID"].endswith("@acme.example>")
    assert got.message.get_content().replace("\r\n", "\n") == BODY
    e = AuditEvent.objects.get()
    assert (e.event, e.target, e.summary, e.changes, e.actor_name) == (
        "settings.test_email", "ops@example.org", "Sent a test email to ops@example.org: delivered to the mail server",
        [], "olivia")
    assert [r.getMessage() for r in caplog.records if r.name == "apps.accounts.settings"] == [
        "Test email for Acme 100% requested by olivia"]


def test_a_refused_login_is_shown_and_audited(owner_client, page, acme, tenants, mail_servers):  # noqa: F811
    acme.smtp_password_encrypted = secrets.encrypt("wrong", secrets.mail_purpose(tenants.org.pk))
    acme.save()
    response = owner_client.post(page, {"section": "test", "test_to": "ops@example.org"})
    refused = "The mail server refused the username or password."
    assert messages_of(response) == [("error", refused)]
    e = AuditEvent.objects.get()
    assert (e.summary, e.changes) == ("Sent a test email to ops@example.org: not sent", [["Result", "", refused]])
    assert mail_servers.deliveries == []


@pytest.mark.parametrize("posted", [{}, {"test_to": ""}, {"test_to": "   "}, {"test_to": "ops example.org"},
                                    {"test_to": "ops@"}, {"test_to": "ops@example.org\r\nBcc: x@example.net"}])
def test_no_usable_address_sends_nothing(owner_client, page, acme, mail_servers, posted, caplog):  # noqa: F811
    caplog.set_level(logging.WARNING, logger="apps.accounts.settings")
    response = owner_client.post(page, dict(posted, section="test"))
    assert response.status_code == 302 and messages_of(response) == [("error", NO_ADDRESS)]
    assert mail_servers.deliveries == [] and not AuditEvent.objects.exists()
    assert not [r for r in caplog.records if r.name == "apps.accounts.settings"]


def test_test_mails_are_limited_per_organization(owner_client, outsider_client, page, acme, tenants,
                                                 mail_servers):  # noqa: F811
    from django.utils import timezone

    for n in range(5):
        owner_client.post(page, {"section": "test", "test_to": "ops%d@example.org" % n})
    response = owner_client.post(page, {"section": "test", "test_to": "ops@example.org"})
    assert messages_of(response)[-1] == (
        "error", "5 test emails were sent in the last 10 minutes. Wait a few minutes, then send the next one.")
    assert len(mail_servers.deliveries) == 5 and AuditEvent.objects.count() == 5
    # another Organization's test mails are its own count
    outsider_client.post(page, {"section": "test", "test_to": "ops@example.org"})
    assert AuditEvent.objects.filter(organization=tenants.other_org).count() == 1
    # ten minutes on, the Organization may send again
    AuditEvent.objects.update(created_at=timezone.now() - timezone.timedelta(minutes=10, seconds=1))
    response = owner_client.post(page, {"section": "test", "test_to": "ops@example.org"})
    assert messages_of(response)[-1] == ("success", "The mail server accepted the email.")
