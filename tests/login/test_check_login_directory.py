"""The login check page for an Organization that checks passwords against its directory (slapd on
loopback): the directory decides, whatever local password row may be left, and a directory that
cannot be reached is named in the step."""
import shutil
import tempfile

import pytest
from django.urls import reverse

from apps.accounts.models import LdapAuthConfig, Organization
from apps.radius.models import RadCheck
from apps.subscribers.models import Plan, Subscriber
from tests.peers.slapd import slapd, start_slapd  # noqa: F401 (fixture)

NOTE = ("note", "Passwords are checked against your directory, so the router must send them with PAP (CHAP and "
                "MS-CHAP cannot be checked against a directory).")


@pytest.fixture
def directory_org(tenants, slapd, monkeypatch):
    monkeypatch.delenv("LDAPTLS_REQCERT", raising=False)
    monkeypatch.delenv("LDAPTLS_CACERT", raising=False)
    org = tenants.org
    org.auth_backend = Organization.AuthBackend.LDAP
    org.save()
    LdapAuthConfig.objects.create(organization=org, **slapd.ldaps_settings())
    plan = Plan.objects.create(organization=org, name="Home", download_mbps=50, upload_mbps=10)
    Subscriber.objects.create(organization=org, plan=plan, username="alice")
    return org


def check(client, password):
    response = client.post(reverse("check-login"), {"username": "alice", "password": password})
    return response.context["result"]


def test_the_directory_accepts_the_password(owner_client, directory_org, slapd):
    result = check(owner_client, slapd.passwords["alice"])
    assert result["steps"] == [("ok", "The account is active."), ("ok", "The directory accepted the password."), NOTE]
    assert result["summary"] == "alice would be accepted, at 50 Mbps down / 10 up."


def test_only_the_directorys_own_spelling_of_the_name(owner_client, directory_org, slapd):
    """slapd finds alice for ALICE; FreeRADIUS does not take that entry for ALICE, nor does the page."""
    Subscriber.objects.create(organization=directory_org, plan=Plan.objects.get(), username="ALICE")
    response = owner_client.post(reverse("check-login"), {"username": "ALICE", "password": slapd.passwords["alice"]})
    result = response.context["result"]
    assert result["accepted"] is False
    assert result["steps"][1] == ("no", "The directory has no user called 'ALICE' in the search location.")


def test_a_local_row_never_stands_in_for_the_directory(owner_client, directory_org):
    RadCheck.objects.create(username="alice", attribute="Cleartext-Password", op=":=", value="left-behind")
    result = check(owner_client, "left-behind")
    assert result["accepted"] is False
    assert result["steps"][1] == ("no", "The password is not correct.")
    assert result["summary"] == "alice would be refused: the password check failed."


def test_a_stopped_directory_is_named(owner_client, directory_org):
    directory = tempfile.mkdtemp(prefix="slapd-")
    try:
        own = start_slapd(directory)
        LdapAuthConfig.objects.filter(organization=directory_org).update(
            port=own.ldaps_port, ca_certificate=own.ca_text, bind_dn=own.search_dn,
            bind_password=own.search_password, search_base=own.people)
        assert check(owner_client, own.passwords["alice"])["accepted"] is True
        own.stop()
        result = check(owner_client, own.passwords["alice"])
    finally:
        shutil.rmtree(directory, ignore_errors=True)
    assert result["steps"][1] == ("no", "Could not reach a directory at localhost on port %d: the connection was "
                                        "refused or not answered in time. Check the server name, the port (usually 636 "
                                        "for LDAPS, or 389 for StartTLS or no encryption) and any firewall."
                                  % own.ldaps_port)
    assert result["summary"] == "alice would be refused: the password check failed."
