"""The key for stored secrets (var/secrets_key) damaged, changed or removed: every page that
stores or reads a secret (the Authentication page, the mail settings, two-factor set-up and
sign-in) answers with a sentence instead of an error, a changed key is said so in the log and on
the page, an unreadable secret is never saved over, and a key that secrets need is never made anew.
Each test has its own checkout directory, so its own key file."""
import io
import logging

import pytest
from django.core.management import call_command
from django.urls import reverse

from apps.accounts import secrets
from apps.accounts.models import LdapAuthConfig, Organization, TotpDevice
from tests.directory.conftest import CA, settings_post

NOT_VALID = "The key for stored secrets is missing or not valid on this server."
CHANGED = ("The key for stored secrets on this server is not the one this secret was saved with; enter it again, or "
           "put that key back.")
CANNOT_READ = "The saved search account password cannot be read. "
OTHER_KEY = "B" * 43 + "="


@pytest.fixture
def key(settings, tmp_path):
    """This test's key file, made on first use as the checkout's is."""
    settings.BASE_DIR = tmp_path
    if hasattr(settings, "SECRETS_KEY"):
        del settings.SECRETS_KEY
    return tmp_path / "var" / "secrets_key"


def page_messages(response):
    return [m.message for m in response.context["messages"]]


def stored_password(org):
    from django.db import connection

    with connection.cursor() as cursor:
        cursor.execute("SELECT bind_password FROM accounts_ldapauthconfig WHERE organization_id = %s", [org.pk])
        return cursor.fetchone()[0]


def test_a_damaged_key_is_a_sentence_on_every_page_that_stores_a_secret(tenants, owner_client, key, monkeypatch):
    from apps.radius import reload

    monkeypatch.setattr(reload, "request_radius_reload", lambda: True)
    key.parent.mkdir()
    key.write_text("not a key\n")
    response = owner_client.post(reverse("auth-settings"), settings_post())
    assert response.status_code == 200
    assert response.context["form"].errors == {"bind_password": [NOT_VALID]}
    assert not LdapAuthConfig.objects.exists()
    assert Organization.objects.get(pk=tenants.org.pk).auth_backend == Organization.AuthBackend.LOCAL

    response = owner_client.get(reverse("totp-setup"))
    assert response.status_code == 200 and NOT_VALID in response.content.decode()
    assert not TotpDevice.objects.exists()
    assert key.read_text() == "not a key\n"  # never replaced


def test_a_changed_key_is_said_so_and_the_secret_is_kept_for_the_key_it_needs(tenants, owner_client, key, monkeypatch,
                                                                                caplog):
    from apps.radius import reload

    monkeypatch.setattr(reload, "request_radius_reload", lambda: True)
    assert owner_client.post(reverse("auth-settings"), settings_post()).status_code == 302
    first_key = key.read_text()
    sealed = stored_password(tenants.org)
    assert sealed and "s3cret" not in sealed

    key.write_text(OTHER_KEY + "\n")
    caplog.set_level(logging.WARNING, logger="apps.accounts.secrets")
    response = owner_client.get(reverse("auth-settings"))
    assert response.status_code == 200
    assert page_messages(response) == [CANNOT_READ + CHANGED]
    assert "was saved with another key for stored secrets" in caplog.text
    # The directory configuration reports it as what it is, not as an empty password.
    out = io.StringIO()
    with pytest.raises(SystemExit):
        call_command("bastrovel", "--raddb-dir", str(key.parent.parent / "raddb"), stdout=out)
    assert "  FAIL - " + CANNOT_READ + CHANGED in out.getvalue().splitlines()
    assert "Search account password is empty." not in out.getvalue()

    # A save that changes something else keeps the stored ciphertext; with the first key back, the
    # password reads again.
    config = LdapAuthConfig.objects.get(organization=tenants.org)
    config.search_base = "ou=staff,dc=example,dc=com"
    config.save()
    assert stored_password(tenants.org) == sealed
    key.write_text(first_key)
    assert LdapAuthConfig.objects.get(organization=tenants.org).bind_password == "s3cret"


def test_a_removed_key_is_not_made_anew_while_secrets_need_it(tenants, key):
    assert secrets.decrypt(secrets.encrypt("first", "p"), "p") == "first"  # made on first use
    assert key.exists()
    key.unlink()
    assert secrets.stored_secrets() == 0
    assert secrets.decrypt(secrets.encrypt("again", "p"), "p") == "again"  # nothing stored: a new one is fine
    LdapAuthConfig.objects.create(organization=tenants.org, bind_password="s3cret")
    key.unlink()
    with pytest.raises(secrets.SecretsError) as e:
        secrets.encrypt("x", "p")
    assert (str(e.value), e.value.kind) == (NOT_VALID, "key")
    assert not key.exists()
    assert LdapAuthConfig.objects.get(organization=tenants.org).bind_password.problem == NOT_VALID


def test_signing_in_with_an_authenticator_whose_secret_cannot_be_read(tenants, client, key, settings):
    from apps.accounts import totp

    TotpDevice.objects.create(user=tenants.owner, secret="JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP", confirmed=True)
    from apps.accounts.models import RecoveryCode

    RecoveryCode.objects.create(user=tenants.owner, code_hash=totp.hash_recovery_code("abcde-fghjk", settings.SECRET_KEY))
    key.write_text(OTHER_KEY + "\n")
    response = client.post("/accounts/login/", {"username": "olivia", "password": "pw-olivia"})
    assert response.status_code == 302
    assert client.post("/accounts/two-factor/", {"code": "123456"}).status_code == 200  # refused, no error
    assert client.post("/accounts/two-factor/", {"code": "abcde-fghjk"}).status_code == 302  # a recovery code works
