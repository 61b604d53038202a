"""Shared pieces of the directory configuration tests: a sound settings record and a CA text."""
import pytest

CA = "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIU\nq0sq+/x==\n-----END CERTIFICATE-----"


def settings_post(**changes):
    """The Authentication page's POST choosing a sound directory (ldaps, checked against CA), with
    `changes` applied; a change to None leaves that field out."""
    data = dict(auth_backend="ldap", server_host="ldap.example.com", port="636", security="ldaps", ca_certificate=CA,
                verify_certificate="on", bind_dn="cn=q,ou=svc,dc=example,dc=com", bind_password="s3cret",
                search_base="ou=people,dc=example,dc=com", username_attribute="uid")
    data.update(changes)
    return {k: v for k, v in data.items() if v is not None}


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
