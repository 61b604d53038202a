"""The Organization settings page: what it shows, the feature flags, the API keys, the backup
request, the sections it dispatches on, and who may use it."""
import logging
import re

import pytest
from django.http import Http404
from django.test import RequestFactory
from django.urls import reverse

from apps.accounts import velmira
from apps.accounts.models import BackupRun, MailSettings, Organization
from apps.api import keys, manage
from apps.api.models import ApiKey
from apps.audit.models import AuditEvent

from .conftest import mail_post, messages_of

CONTEXT_KEYS = ["form", "mail_form", "server_mail", "mail_problem", "mail_source", "user_email", "organization",
                "portal_address", "secure", "portal_allow_http", "api_keys", "new_api_key", "new_api_key_access",
                "api_key_error", "api_address", "recent_backups"]
FLAGS_OFF = {"apply_to_live_sessions": "", "portal_enabled": "", "usage_alerts_enabled": "", "vouchers_enabled": "",
             "require_2fa": ""}


def page_context(response):
    """The mapping the page handed to its template."""
    return next(d for d in response.context[0].dicts if "mail_form" in d)


def test_get_shows_the_page_with_both_forms_unbound(owner_client, page, tenants, settings):
    settings.PORTAL_ALLOW_HTTP = False
    response = owner_client.get(page)
    assert response.status_code == 200 and messages_of(response) == []
    ctx = response.context
    assert list(page_context(response)) == CONTEXT_KEYS
    assert not ctx["form"].is_bound and not ctx["mail_form"].is_bound
    assert ctx["form"].instance == tenants.org and ctx["organization"] == tenants.org
    assert (ctx["new_api_key"], ctx["new_api_key_access"], ctx["api_key_error"]) == (None, None, None)
    assert (ctx["server_mail"], ctx["mail_source"], ctx["mail_problem"]) == ("", "server", "no mail server is set")
    assert (ctx["user_email"], ctx["secure"], ctx["portal_allow_http"]) == ("olivia@example.org", False, False)
    assert ctx["portal_address"] == "http://testserver/portal/login/"
    assert ctx["api_address"] == "http://testserver/api/v1/"
    assert ctx["mail_form"]["smtp_port"].value() == 587
    assert ctx["mail_form"].fields["smtp_password"].help_text == "Stored encrypted, never shown again."


def test_server_mail_names_this_servers_settings_when_usable(owner_client, page, monkeypatch):
    monkeypatch.setenv("QUORVANE_MAIL_HOST", "relay.isp.example")
    monkeypatch.setenv("QUORVANE_MAIL_PASSWORD", "srv-pa55-word")
    assert owner_client.get(page).context["server_mail"] == ""  # no From address: not usable
    monkeypatch.setenv("QUORVANE_MAIL_FROM", "alerts@isp.example")
    response = owner_client.get(page)
    assert response.context["server_mail"] == "relay.isp.example, as alerts@isp.example"
    assert response.context["mail_problem"] == ""
    assert "srv-pa55-word" not in response.content.decode()


def test_a_saved_password_changes_the_help_text_and_is_never_shown(owner_client, page, tenants):
    from apps.accounts import secrets

    cipher = secrets.encrypt("hunter2-secret", secrets.mail_purpose(tenants.org.pk))
    MailSettings.objects.create(organization=tenants.org, use_own_server=True, smtp_host="smtp.northwind.example",
                                smtp_username="noc", smtp_password_encrypted=cipher, from_address="noc@northwind.example")
    response = owner_client.get(page)
    assert response.context["mail_source"] == "own" and response.context["mail_form"].has_saved_password is True
    body = response.content.decode()
    assert "A password is saved (encrypted)." in body and cipher not in body and "hunter2" not in body


@pytest.mark.parametrize("section", ["Settings", "MAIL", "backup-now", "nope", ""])
def test_an_unknown_section_shows_the_page_as_a_get_does(owner_client, page, tenants, section):
    response = owner_client.post(page, dict(FLAGS_OFF, section=section, portal_enabled="on", mode="own"))
    assert response.status_code == 200 and messages_of(response) == []
    assert not response.context["form"].is_bound and not response.context["mail_form"].is_bound
    assert not AuditEvent.objects.exists() and Organization.objects.get(pk=tenants.org.pk).portal_enabled is False


@pytest.mark.parametrize("section", [None, "settings"])
def test_settings_save_records_the_changed_flags(owner_client, page, tenants, section, caplog):
    caplog.set_level(logging.WARNING, logger="apps.accounts.settings")
    Organization.objects.filter(pk=tenants.org.pk).update(usage_alerts_enabled=True)
    data = dict(FLAGS_OFF, apply_to_live_sessions="on", portal_enabled="on", vouchers_enabled="on")
    if section:
        data["section"] = section
    response = owner_client.post(page, data)
    assert response.status_code == 302 and response["Location"] == page
    assert messages_of(response) == [("success", "Settings saved.")]
    org = Organization.objects.get(pk=tenants.org.pk)
    assert (org.portal_enabled, org.usage_alerts_enabled) == (True, False)
    e = AuditEvent.objects.get()
    assert (e.event, e.target, e.actor_name) == ("settings.organization", "Northwind Net", "olivia")
    assert e.changes == [["Customer portal", "off", "on"], ["Usage alerts", "on", "off"]]
    assert e.summary == "Changed the Organization settings: customer portal, usage alerts"
    assert [r.getMessage() for r in caplog.records if r.name == "apps.accounts.settings"] == [
        "Organization settings for Northwind Net changed by olivia: act on online people on, customer portal on, "
        "usage alerts off"]


def test_a_save_without_changes_is_still_recorded(owner_client, page, tenants, caplog):
    caplog.set_level(logging.WARNING, logger="apps.accounts.settings")
    response = owner_client.post(page, dict(FLAGS_OFF, section="settings", apply_to_live_sessions="on",
                                            vouchers_enabled="on"))
    assert messages_of(response) == [("success", "Settings saved.")]
    e = AuditEvent.objects.get()
    assert (e.summary, e.changes) == ("Saved the Organization settings (nothing changed)", [])
    assert len(caplog.records) == 1


def test_only_the_flags_are_written(owner_client, page, tenants, monkeypatch):
    # Another writer changes the Organization after the page loaded it: the save keeps that.
    stale = Organization.objects.get(pk=tenants.org.pk)
    Organization.objects.filter(pk=stale.pk).update(alerts_problem="Mail server was down.", auth_backend="ldap",
                                                    name="Northwind Networks")
    monkeypatch.setattr(velmira, "get_organization", lambda request: stale)
    owner_client.post(page, dict(FLAGS_OFF, section="settings", require_2fa="on"))
    org = Organization.objects.get(pk=stale.pk)
    assert (org.alerts_problem, org.auth_backend, org.name, org.require_2fa) == (
        "Mail server was down.", "ldap", "Northwind Networks", True)
    assert AuditEvent.objects.get().changes == [["Act on people who are online", "on", "off"],
                                                ["Vouchers / hotspot", "on", "off"],
                                                ["Require two-factor authentication", "off", "on"]]


def test_an_invalid_mail_post_leaves_the_settings_form_unbound(owner_client, page):
    response = owner_client.post(page, mail_post(mode="own"))
    assert response.status_code == 200
    assert response.context["mail_form"].is_bound and response.context["mail_form"].errors
    assert not response.context["form"].is_bound


def test_api_key_creation_shows_the_key_once(owner_client, page, tenants):
    response = owner_client.post(page, {"section": "api_create", "api_name": "Billing", "api_scope": "write"})
    assert response.status_code == 200 and messages_of(response) == []
    assert "no-store" in response["Cache-Control"]
    raw = response.context["new_api_key"]
    key = ApiKey.objects.get()
    assert keys.hash_key(raw) == key.key_hash and raw in response.content.decode()
    assert (response.context["new_api_key_access"], response.context["api_key_error"]) == ("Read and write", None)
    assert list(response.context["api_keys"]) == [key]
    again = owner_client.get(page)
    assert again.context["new_api_key"] is None and raw not in again.content.decode()
    assert "no-store" not in again.get("Cache-Control", "")


@pytest.mark.parametrize("data, error", [
    ({"api_scope": "read"}, manage.NO_NAME),
    ({"api_name": "", "api_scope": "read"}, manage.NO_NAME),
    ({"api_name": "Billing"}, manage.BAD_SCOPE),
    ({"api_name": "Billing", "api_scope": "Read"}, manage.BAD_SCOPE),
    ({"api_name": "Billing", "api_scope": "owner"}, manage.BAD_SCOPE),
])
def test_a_refused_api_key(owner_client, page, data, error):
    response = owner_client.post(page, dict(data, section="api_create"))
    assert response.status_code == 200 and messages_of(response) == []
    assert (response.context["new_api_key"], response.context["api_key_error"]) == (None, error)
    assert error in response.content.decode() and not ApiKey.objects.exists()


def test_a_new_key_whose_posted_scope_has_no_label_shows_its_stored_one(owner_client, page, monkeypatch):
    real = manage.create
    monkeypatch.setattr(velmira.api_keys, "create", lambda request, org, name, scope: real(request, org, name, "read"))
    response = owner_client.post(page, {"section": "api_create", "api_name": "Billing", "api_scope": "bogus"})
    ctx = response.context
    assert ctx["new_api_key"] and (ctx["new_api_key_access"], ctx["api_key_error"]) == ("Read only", None)


def _key(org, name):
    return ApiKey.objects.create(organization=org, name=name, scope="read", key_hash=keys.hash_key(keys.make_key()))


@pytest.mark.parametrize("which, revoked, shown", [
    ("own", True, [("success", "API key revoked: anything using it is refused from now on.")]),
    ("other", False, []),
    (None, False, []),
    ("x1", False, []),
])
def test_api_key_revocation(owner_client, page, tenants, which, revoked, shown):
    mine, theirs = _key(tenants.org, "Mine"), _key(tenants.other_org, "Theirs")
    data = {"section": "api_revoke"}
    if which:
        data["key_id"] = {"own": str(mine.pk), "other": str(theirs.pk)}.get(which, which)
    response = owner_client.post(page, data)
    assert response.status_code == 302 and response["Location"] == page and messages_of(response) == shown
    assert ApiKey.objects.filter(revoked_at__isnull=False).count() == int(revoked)
    theirs.refresh_from_db()
    assert theirs.revoked_at is None


def test_backup_request_rewrites_the_file_and_is_audited(owner_client, page, tenants, tmp_path):
    path = tmp_path / "backup-request"
    path.write_text("old content that is longer than a time\n")
    for _ in range(2):
        response = owner_client.post(page, {"section": "backup_now"})
        assert response.status_code == 302 and response["Location"] == page
        assert messages_of(response)[-1] == (
            "success", "Backup requested - it runs on this server in a few seconds. Refresh this page to see it below.")
        content = path.read_text()
        first = content if _ == 0 else first
    # the time, then the Organization that asked
    when, org = content.split(" ")
    assert content.count("\n") == 1 and content.endswith("\n") and "." in when and org == "%d\n" % tenants.org.pk
    assert repr(float(when)) == when and float(when) >= float(first.split(" ")[0])
    assert list(AuditEvent.objects.values_list("event", "target", "summary", "changes")) == [
        ("backup.requested", "Northwind Net", "Requested a manual backup", [])] * 2


@pytest.mark.parametrize("where", ["missing directory", "empty"])
def test_a_backup_request_that_cannot_be_written(owner_client, page, tmp_path, monkeypatch, where):
    path = str(tmp_path / "nowhere" / "backup-request") if where == "missing directory" else ""
    monkeypatch.setenv("QUORVANE_BACKUP_REQUEST", path)
    response = owner_client.post(page, {"section": "backup_now"})
    assert response.status_code == 302
    assert messages_of(response) == [
        ("error", "Could not request a backup ([Errno 2] No such file or directory: %r). Check the server." % path)]
    assert not AuditEvent.objects.exists()


def test_the_default_backup_request_path(owner_client, page, monkeypatch):
    monkeypatch.delenv("QUORVANE_BACKUP_REQUEST")
    import builtins

    opened, real_open = [], builtins.open

    def refuse(path, *args, **kwargs):
        if path != "/var/lib/quorvane/backup-request":
            return real_open(path, *args, **kwargs)
        opened.append((path,) + args)
        raise PermissionError(13, "Permission denied", path)

    monkeypatch.setattr(builtins, "open", refuse)
    response = owner_client.post(page, {"section": "backup_now"})
    assert opened == [("/var/lib/quorvane/backup-request", "w")]
    assert messages_of(response) == [("error", "Could not request a backup ([Errno 13] Permission denied: "
                                               "'/var/lib/quorvane/backup-request'). Check the server.")]


def test_recent_backups_are_the_ten_newest_of_the_whole_server(owner_client, page):
    for n in range(12):
        BackupRun.objects.create(ok=n % 2 == 0, host="db-%d" % n)
    runs = owner_client.get(page).context["recent_backups"]
    assert [r.host for r in runs] == ["db-%d" % n for n in range(11, 1, -1)]


def test_backups_show_whether_they_worked_and_no_other_organizations_requests(owner_client, page, tenants):
    BackupRun.objects.create(ok=True, host="db-secret-host", tables=40, size="12MiB",
                             message="Saved as /var/backups/quorvane/quorvane-20260101T031500.dump.")
    BackupRun.objects.create(ok=False, host="db-secret-host", message="pg_dump failed: could not write /srv/x",
                             requested_by=tenants.org)
    BackupRun.objects.create(ok=True, host="db-secret-host", message="Saved as /var/backups/quorvane/theirs.dump.",
                             requested_by=tenants.other_org)
    response = owner_client.get(page)
    assert [(r.ok, r.requested_by_id) for r in response.context["recent_backups"]] == [
        (False, tenants.org.pk), (True, None)]
    section = response.content.decode().split('<section id="backups">')[1].split("</section>")[0]
    rows = [re.sub(r"\s+", " ", re.sub(r"<[^>]+>", " ", row)).strip()
            for row in re.findall(r"<tr>(.*?)</tr>", section, re.S)]
    assert [row.split(" ", 4)[-1] for row in rows[1:]] == ["Asked for here Failed", "Scheduled Succeeded"]
    for hidden in ("db-secret-host", "/var/backups", "/srv/x", "12MiB", "theirs"):
        assert hidden not in section


def test_who_may_use_the_page(client, reader_client, outsider_client, page, tenants):
    assert client.get(page)["Location"].startswith(reverse("login"))
    assert reader_client.get(page).status_code == 403
    assert reader_client.post(page, {"section": "backup_now"}).status_code == 403
    assert outsider_client.get(page).context["organization"] == tenants.other_org
    assert not AuditEvent.objects.exists()


def test_no_organization_is_not_found(tenants):
    from django.contrib.auth import get_user_model

    request = RequestFactory().get("/settings/organization/")
    request.user = get_user_model().objects.create_superuser("root", "root@example.org", "pw-root")
    with pytest.raises(Http404):
        velmira.organization_settings.__wrapped__(request)


def test_owner_of_the_other_organization_revokes_nothing_here(outsider_client, page, tenants):
    mine = _key(tenants.org, "Mine")
    outsider_client.post(page, {"section": "api_revoke", "key_id": str(mine.pk)})
    mine.refresh_from_db()
    assert mine.revoked_at is None
