"""Saving the mail settings from the settings page: the row, the enciphered password, the
warning about own-server details that were not saved, the audit entry and the log line."""
import logging

import pytest
from django.db import connection, transaction
from django.test import override_settings

from apps.accounts import secrets, velmira
from apps.accounts.models import MailSettings
from apps.audit import record as audit_record
from apps.audit.models import AuditEvent

from .conftest import mail_post, messages_of

SAVED = ("success", "Mail settings saved. Send a test email to check them.")
OWN = dict(mode="own", from_address="noc@northwind.example", smtp_host="smtp.northwind.example", smtp_port=587,
           smtp_security="starttls", smtp_username="noc")


@pytest.fixture
def log_lines(caplog):
    caplog.set_level(logging.WARNING, logger="apps.accounts.settings")

    def lines():
        return [r.getMessage() for r in caplog.records if r.name == "apps.accounts.settings"]

    return lines


def entry():
    e = AuditEvent.objects.get(event="settings.email")
    return e.target, e.summary, e.changes


def stored_row(org, **fields):
    values = dict(use_own_server=True, from_name="Northwind NOC", reply_to="help@northwind.example",
                  from_address="noc@northwind.example", smtp_host="smtp.northwind.example", smtp_port=587,
                  smtp_security="starttls", smtp_username="noc",
                  smtp_password_encrypted=secrets.encrypt("old-pass", secrets.mail_purpose(org.pk)))
    values.update(fields)
    return MailSettings.objects.create(organization=org, **values)


def test_first_save_in_server_mode(owner_client, page, tenants, log_lines):
    response = owner_client.post(page, mail_post())
    assert response.status_code == 302 and response["Location"] == page
    assert messages_of(response) == [SAVED]
    row = MailSettings.objects.get(organization=tenants.org)
    assert (row.use_own_server, row.smtp_host, row.smtp_password_encrypted) == (False, "", "")
    assert entry() == ("Northwind Net", "Set up the Email settings: send emails through",
                       [["Send emails through", "", "This server's mail settings"]])
    assert log_lines() == ["Mail settings for Northwind Net changed by olivia: the server's"]


def test_first_save_in_own_mode_enciphers_the_password(owner_client, page, tenants, log_lines):
    response = owner_client.post(page, mail_post(**OWN, smtp_password=" pa55 word ", from_name="Northwind NOC"))
    assert messages_of(response) == [SAVED]
    row = MailSettings.objects.get(organization=tenants.org)
    assert row.use_own_server and row.smtp_password_encrypted and "pa55" not in row.smtp_password_encrypted
    assert secrets.decrypt(row.smtp_password_encrypted, secrets.mail_purpose(tenants.org.pk)) == " pa55 word "
    target, summary, rows = entry()
    assert rows == [["Send emails through", "", "Our own mail server"], ["Sender's name", "", "Northwind NOC"],
                    ["From address", "", "noc@northwind.example"], ["Mail server", "", "smtp.northwind.example"],
                    ["Port", "", 587], ["Encryption", "", "STARTTLS (port 587)"], ["Username", "", "noc"],
                    ["Password", "", "(changed)"]]
    assert summary == ("Set up the Email settings: send emails through, sender's name, from address, mail server, "
                       "port, encryption, username, password")
    assert log_lines() == ["Mail settings for Northwind Net changed by olivia: own mail server smtp.northwind.example:587"]


def test_server_mode_warns_about_details_it_did_not_save(owner_client, page, tenants):
    row = stored_row(tenants.org, use_own_server=False)
    cipher = row.smtp_password_encrypted
    response = owner_client.post(page, mail_post(
        from_address=" noc@northwind.example ", smtp_host="smtp2.northwind.example", smtp_port=2525,
        smtp_security="tls", smtp_username="noc", smtp_password="new-pass", from_name="Northwind NOC",
        reply_to="help@northwind.example"))
    assert messages_of(response) == [
        ("warning", "You chose this server's mail settings, so these were not saved: Mail server, Password. "
                    'Choose "Our own mail server" to use your own.'),
        SAVED]
    row.refresh_from_db()
    assert (row.smtp_host, row.smtp_port, row.smtp_security, row.smtp_password_encrypted) == (
        "smtp.northwind.example", 587, "starttls", cipher)
    assert entry()[1:] == ("Saved the Email settings (nothing changed)", [])


def test_server_mode_with_the_stored_details_sent_back_warns_of_nothing(owner_client, page, tenants):
    stored_row(tenants.org, use_own_server=False)
    initial = velmira._mail_initial(MailSettings.objects.get())
    response = owner_client.post(page, mail_post(**{k: v for k, v in initial.items() if k != "mode"}))
    assert messages_of(response) == [SAVED]


def test_switching_to_the_servers_settings_compares_three_fields_only(owner_client, page, tenants):
    stored_row(tenants.org)
    response = owner_client.post(page, mail_post(from_name="Northwind", reply_to="help@northwind.example"))
    assert messages_of(response) == [SAVED]
    assert entry()[1:] == ("Changed the Email settings: send emails through, sender's name",
                           [["Send emails through", "Our own mail server", "This server's mail settings"],
                            ["Sender's name", "Northwind NOC", "Northwind"]])


@pytest.mark.parametrize("typed, changed", [("", False), ("new-pass", True)])
def test_own_mode_password_kept_or_replaced(owner_client, page, tenants, typed, changed):
    row = stored_row(tenants.org)
    cipher = row.smtp_password_encrypted
    owner_client.post(page, mail_post(**OWN, smtp_password=typed, from_name="Northwind NOC",
                                      reply_to="help@northwind.example"))
    row.refresh_from_db()
    assert (row.smtp_password_encrypted != cipher) == changed
    assert secrets.decrypt(row.smtp_password_encrypted, secrets.mail_purpose(tenants.org.pk)) == (typed or "old-pass")
    _, summary, rows = entry()
    assert rows == ([["Password", "", "(changed)"]] if changed else [])
    assert summary == ("Changed the Email settings: password" if changed else "Saved the Email settings (nothing changed)")
    assert cipher not in repr(rows) and row.smtp_password_encrypted not in repr(rows)


def test_saving_again_unchanged_is_still_audited_and_logged(owner_client, page, tenants, log_lines):
    owner_client.post(page, mail_post(**OWN, smtp_password="p"))
    owner_client.post(page, mail_post(**OWN))
    last = AuditEvent.objects.filter(event="settings.email").order_by("-id").first()
    assert (last.summary, last.changes) == ("Saved the Email settings (nothing changed)", [])
    assert len(log_lines()) == 2


def test_a_refused_encryption_stores_nothing(owner_client, page, tenants, log_lines):
    row = stored_row(tenants.org)
    before = audit_record.snapshot(row)
    with override_settings(SECRETS_KEY="not a key"):
        response = owner_client.post(page, mail_post(**dict(OWN, smtp_host="smtp2.northwind.example"), smtp_password="new"))
    assert response.status_code == 200 and messages_of(response) == []
    assert response.context["mail_form"].errors == {
        "smtp_password": ["The key for stored secrets is missing or not valid on this server."]}
    row.refresh_from_db()
    assert audit_record.snapshot(row) == before
    assert not AuditEvent.objects.exists() and log_lines() == []


def test_an_invalid_post_shows_the_errors(owner_client, page, tenants):
    response = owner_client.post(page, mail_post(mode="own", from_name="Acme\r\nBcc: victim@example.net",
                                                 smtp_host="bad_host", smtp_port="port"))
    assert response.status_code == 200 and messages_of(response) == []
    errors = response.context["mail_form"].errors
    assert errors["from_name"] == ["The sender's name cannot contain line breaks or other control characters."]
    assert errors["smtp_host"] == ["Enter a mail server name such as smtp.example.com."]
    assert errors["smtp_port"] == ["Enter a whole number.", "Required when using your own mail server."]
    assert response.context["form"].is_bound is False
    assert not MailSettings.objects.exists() and not AuditEvent.objects.exists()


@pytest.mark.postgres
@pytest.mark.django_db(transaction=True)
def test_an_audit_failure_rolls_the_save_back(owner_client, page, tenants, log_lines, monkeypatch):
    row = stored_row(tenants.org)
    before = audit_record.snapshot(row)

    def refuse(*args, **kwargs):
        assert connection.in_atomic_block  # the entry is written inside the save's transaction
        raise RuntimeError("audit store is down")

    monkeypatch.setattr(audit_record, "record", refuse)
    with pytest.raises(RuntimeError):
        owner_client.post(page, mail_post(**dict(OWN, smtp_host="smtp2.northwind.example"), smtp_password="new"))
    row.refresh_from_db()
    assert audit_record.snapshot(row) == before and log_lines() == []
    assert not transaction.get_connection().in_atomic_block


def test_no_ciphertext_in_change_rows_or_the_page(owner_client, page, tenants):
    row = stored_row(tenants.org)
    owner_client.post(page, mail_post(**OWN, smtp_password="n3w-s3cret"))
    row.refresh_from_db()
    body = owner_client.get(page).content.decode()
    for secret in (row.smtp_password_encrypted, "n3w-s3cret", "old-pass"):
        assert secret not in body and secret not in repr(list(AuditEvent.objects.values("changes", "summary")))


@pytest.mark.parametrize("typed, stored, labels", [
    ({}, None, []),
    (dict(from_address="noc@northwind.example", smtp_host="smtp.northwind.example", smtp_username="noc",
          smtp_password="p", smtp_port=25, smtp_security="tls"), None,
     ["From address", "Mail server", "Username", "Password"]),  # port and encryption are never listed
    (dict(from_address="noc@northwind.example", smtp_host=" smtp.northwind.example ", smtp_username="noc"),
     dict(from_address="noc@northwind.example", smtp_host="smtp.northwind.example", smtp_username="noc"), []),
    (dict(smtp_username="noc2", smtp_password=" "), dict(smtp_username="noc"), ["Username", "Password"]),
])
def test_ignored_own_details(tenants, typed, stored, labels):
    row = None if stored is None else MailSettings.objects.create(organization=tenants.org, **stored)
    form = velmira.MailSettingsForm({k: v for k, v in mail_post(**typed).items() if k != "section"})
    assert form.is_valid(), form.errors
    assert velmira._ignored_own_details(form, row) == labels
