"""Shared pieces of the directory configuration tests: a sound settings record and a CA text."""
import pytest

CA = "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIU\nq0sq+/x==\n-----END CERTIFICATE-----"


def settings(**changes):
    """A sound OrgLdap for Organization 7 (ldaps, checked against CA), with `changes` applied."""
    from apps.accounts.dorvanth import OrgLdap

    fields = dict(org_id=7, server_host="ldap.example.test", port=636, security="ldaps", ca_certificate=CA,
                  verify_certificate=True, bind_dn="cn=search,ou=svc,dc=example,dc=test", bind_password="s3cret",
                  search_base="ou=people,dc=example,dc=test", username_attribute="uid")
    fields.update(changes)
    return OrgLdap(**fields)


@pytest.fixture
def make_settings():
    return settings
