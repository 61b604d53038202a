"""The directory settings page: what it shows, what a save stores, audits and reloads, and who may
use it."""
import json
import os

import pytest
from django.contrib.messages import get_messages
from django.db import connection
from django.urls import reverse

from apps.accounts import teskaro, zerbanne
from apps.accounts.models import LdapAuthConfig, Organization
from apps.audit.models import AuditEvent
from apps.radius import reload
from tests.directory.conftest import CA, settings_post

pytestmark = pytest.mark.clock

LDAP, LOCAL = Organization.AuthBackend.LDAP, Organization.AuthBackend.LOCAL
NOT_IN_FORCE = ("Saved, but the RADIUS server could not be told to apply it, so it is not in force. Ask whoever "
                "runs the server to check it.")


@pytest.fixture
def page():
    return reverse("auth-settings")


@pytest.fixture
def reloads(monkeypatch, settings, tmp_path):
    """The reload requests of the page, each answered with `answer`; the status file is the test's."""
    settings.RADIUS_RELOAD_MARKER = str(tmp_path / "radius-reload")
    status_file = tmp_path / "ldap-status.json"
    real = zerbanne.status_for_org
    monkeypatch.setattr(zerbanne, "status_for_org",
                        lambda org_id, marker, status_path=None: real(org_id, marker, status_path=str(status_file)))

    class Reloads(list):
        answer = True
        status = status_file

    calls = Reloads()

    def request():
        calls.append("requested")
        return calls.answer

    monkeypatch.setattr(reload, "request_radius_reload", request)
    return calls


def directory(org, **fields):
    values = dict(server_host="ldap.example.com", port=636, security="ldaps", ca_certificate=CA,
                  bind_dn="cn=q,ou=svc,dc=example,dc=com", bind_password="old-secret",
                  search_base="ou=people,dc=example,dc=com", username_attribute="uid")
    values.update(fields)
    org.auth_backend = LDAP
    org.save()
    return LdapAuthConfig.objects.create(organization=org, **values)


def messages_of(response):
    return [(m.level_tag, m.message) for m in get_messages(response.wsgi_request)]


def entries():
    return list(AuditEvent.objects.order_by("id").values_list("event", "target", "summary", "changes"))


def test_get_for_local_passwords(owner_client, page, tenants, reloads):
    response = owner_client.get(page)
    assert response.status_code == 200
    ctx = response.context
    assert ctx["status"] is None and ctx["organization"] == tenants.org
    assert not ctx["form"].is_bound and ctx["form"].initial == {"auth_backend": LOCAL}
    assert ctx["form"].has_saved_password is False
    html = response.content.decode()
    assert 'http-equiv="refresh"' not in html and 'id="directory-status"' not in html
    for method in ("head", "put"):
        other = getattr(owner_client, method)(page)
        assert other.status_code == 200 and not other.context["form"].is_bound


def test_get_with_the_directory_shows_its_status_and_never_the_password(owner_client, page, tenants, reloads):
    directory(tenants.org)
    reloads.status.write_text(json.dumps({"generated_at": 1e9, "organizations": {str(tenants.org.id): {
        "ok": False, "message": "<b>Server name:</b> bad.", "kept_previous": True}}}))
    response = owner_client.get(page)
    ctx = response.context
    assert ctx["status"]["state"] == "failed_kept"
    assert ctx["form"].has_saved_password is True and "bind_password" not in ctx["form"].initial
    html = response.content.decode()
    assert "old-secret" not in html
    assert "&lt;b&gt;Server name:&lt;/b&gt; bad. Your previous settings are still in force." in html  # not marked safe
    assert "A password is already saved. Leave this blank to keep it." in html


def test_applying_refreshes_the_page(owner_client, page, tenants, reloads, settings, clock):
    directory(tenants.org)
    with open(settings.RADIUS_RELOAD_MARKER, "w") as f:
        f.write("now")
    os.utime(settings.RADIUS_RELOAD_MARKER, (clock.time(), clock.time()))  # written just now
    response = owner_client.get(page)
    assert response.context["status"]["state"] == "applying"
    html = response.content.decode()
    assert 'id="directory-status" data-state="applying"' in html and "Applying your settings..." in html
    assert "accounts/directory-status.js" in html and 'http-equiv="refresh"' not in html


def test_a_save_that_changes_nothing(owner_client, page, tenants, reloads):
    response = owner_client.post(page, {"auth_backend": LOCAL})
    assert response.status_code == 302 and response["Location"] == page
    assert messages_of(response) == []
    assert entries() == [("settings.authentication", "Northwind Net",
                          "Saved the Authentication settings (nothing changed)", [])]
    assert reloads == ["requested"]


def test_switching_to_the_directory_names_only_the_choice(owner_client, page, tenants, reloads):
    owner_client.post(page, settings_post())
    assert entries() == [("settings.authentication", "Northwind Net",
                          "Changed the Authentication settings: passwords checked by",
                          [["Passwords checked by", "Passwords stored in this system",
                            "Passwords checked against the directory"]])]
    cfg = LdapAuthConfig.objects.get(organization=tenants.org)
    assert (cfg.server_host, cfg.bind_password) == ("ldap.example.com", "s3cret")
    assert reloads == ["requested"]


def test_a_new_password_is_audited_without_its_value(owner_client, page, tenants, reloads):
    directory(tenants.org)
    owner_client.post(page, settings_post(bind_password="n3w-secret"))
    [(_, _, summary, rows)] = entries()
    assert summary == "Changed the Authentication settings: search account password"
    assert rows == [["Search account password", "", "(changed)"]]
    assert "secret" not in json.dumps(entries())


def test_a_new_server_needs_the_password_again(owner_client, page, tenants, reloads):
    cfg = directory(tenants.org)
    response = owner_client.post(page, settings_post(server_host="ldap.elsewhere.example", bind_password=""))
    assert response.status_code == 200
    assert response.context["form"].errors["bind_password"] == [
        "Enter the search account password again when you change the server, the port or the connection security."]
    cfg.refresh_from_db()
    assert cfg.server_host == "ldap.example.com" and entries() == [] and reloads == []
    # The same server with the field left empty keeps the saved password.
    owner_client.post(page, settings_post(search_base="ou=staff,dc=example,dc=com", bind_password=""))
    cfg.refresh_from_db()
    assert (cfg.bind_password, cfg.search_base) == ("old-secret", "ou=staff,dc=example,dc=com")


@pytest.mark.parametrize("change", [{"verify_certificate": None}, {"ca_certificate": CA.replace("-\n", "-\nAAAA\n", 1)}],
                         ids=["check turned off", "another CA"])
def test_a_weaker_certificate_check_needs_the_password_again(owner_client, page, tenants, reloads, change):
    cfg = directory(tenants.org)
    response = owner_client.post(page, settings_post(bind_password="", **change))
    assert response.status_code == 200
    assert response.context["form"].errors["bind_password"] == [
        "Enter the search account password again when you turn off the certificate check or change the CA "
        "certificate."]
    cfg.refresh_from_db()
    assert (cfg.verify_certificate, cfg.ca_certificate) == (True, CA) and entries() == [] and reloads == []
    # With the password typed again, the change is saved.
    assert owner_client.post(page, settings_post(bind_password="typed-again", **change)).status_code == 302
    cfg.refresh_from_db()
    assert cfg.bind_password == "typed-again"


def test_an_invalid_post_shows_the_stored_choices_status(owner_client, page, tenants, reloads):
    response = owner_client.post(page, settings_post(server_host="", bind_dn="cn='q'"))
    assert response.status_code == 200
    ctx = response.context
    assert ctx["form"].is_bound and set(ctx["form"].errors) == {"server_host", "bind_dn"}
    assert ctx["status"] is None  # the stored choice is still local passwords
    assert entries() == [] and reloads == []
    tenants.org.refresh_from_db()
    assert tenants.org.auth_backend == LOCAL and not LdapAuthConfig.objects.exists()


def test_a_reload_that_fails_is_flashed(owner_client, page, tenants, reloads):
    reloads.answer = False
    response = owner_client.post(page, settings_post())
    assert response.status_code == 302 and response["Location"] == page
    assert messages_of(response) == [("error", NOT_IN_FORCE)]
    tenants.org.refresh_from_db()
    assert tenants.org.auth_backend == LDAP and len(entries()) == 1


def test_only_owners(client, reader_client, outsider_client, page, tenants, reloads):
    assert client.get(page).status_code == 302                      # sign in first
    assert reader_client.get(page).status_code == 403
    assert reader_client.post(page, settings_post()).status_code == 403
    assert outsider_client.post(page, settings_post()).status_code == 302  # the outsider's own Organization
    tenants.org.refresh_from_db()
    assert tenants.org.auth_backend == LOCAL
    assert not LdapAuthConfig.objects.filter(organization=tenants.org).exists()
    tenants.other_org.refresh_from_db()
    assert tenants.other_org.auth_backend == LDAP
    assert teskaro.teskaro_view.__wrapped__ is not None


@pytest.mark.postgres
@pytest.mark.django_db(transaction=True)
def test_a_failing_audit_entry_rolls_the_save_back(owner_client, page, tenants, reloads, monkeypatch):
    from tests.peers import needs_postgres

    needs_postgres()
    from apps.audit import record

    def broken(*args, **kwargs):
        raise RuntimeError("the audit log is full")

    monkeypatch.setattr(record, "record", broken)
    with pytest.raises(RuntimeError):
        owner_client.post(page, settings_post())
    tenants.org.refresh_from_db()
    assert tenants.org.auth_backend == LOCAL and not LdapAuthConfig.objects.exists()
    assert reloads == []


@pytest.mark.postgres
@pytest.mark.django_db(transaction=True)
def test_the_reload_runs_after_the_commit(owner_client, page, tenants, monkeypatch, settings, tmp_path):
    from django.db import connections

    from tests.peers import needs_postgres

    needs_postgres()
    settings.RADIUS_RELOAD_MARKER = str(tmp_path / "radius-reload")
    seen = []

    def request():
        # Another connection sees the save and its audit entry: they are committed.
        other = connections.create_connection("default")
        try:
            with other.cursor() as cursor:
                cursor.execute("SELECT auth_backend FROM accounts_organization WHERE id = %s", [tenants.org.id])
                backend = cursor.fetchone()[0]
                cursor.execute("SELECT count(*) FROM audit_auditevent WHERE event = 'settings.authentication'")
                audited = cursor.fetchone()[0]
        finally:
            other.close()
        seen.append((connection.in_atomic_block, backend, audited))
        return True

    monkeypatch.setattr(reload, "request_radius_reload", request)
    assert owner_client.post(page, settings_post()).status_code == 302
    assert seen == [(False, LDAP, 1)]


@pytest.mark.parametrize("content", ["[" * 100000 + "]" * 100000, '{"generated_at": 1e9, "organiza'],
                         ids=["nested too deep", "cut short"])
def test_a_damaged_status_file_is_said_so_on_this_page_and_the_dashboard(owner_client, page, tenants, reloads,
                                                                          monkeypatch, content):
    directory(tenants.org)
    reloads.status.write_text(content)
    response = owner_client.get(page)
    assert response.status_code == 200
    assert response.context["status"]["headline"] == "The RADIUS server's last report cannot be read"
    monkeypatch.setattr(zerbanne, "STATUS_FILE", str(reloads.status))
    response = owner_client.get(reverse("home"))
    assert response.status_code == 200
    assert "The RADIUS server&#x27;s last report cannot be read" in response.content.decode()
