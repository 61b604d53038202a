"""The OrgLdap record, the managed file names and the LDAP URI."""
import dataclasses
import pickle

import pytest

from apps.accounts import dorvanth
from apps.accounts.dorvanth import OrgLdap
from tests.directory.conftest import settings

FIELDS = ["org_id", "server_host", "port", "security", "ca_certificate", "verify_certificate", "bind_dn",
          "bind_password", "search_base", "username_attribute"]


def test_record_is_plain_mutable_and_equal_by_fields():
    s = settings(port="636")
    assert [f.name for f in dataclasses.fields(OrgLdap)] == FIELDS
    assert s.port == "636"  # converts nothing
    assert OrgLdap(*[getattr(s, f) for f in FIELDS]) == s
    t = settings(port="636")
    t.port = 389
    assert t != s and t.port == 389
    assert OrgLdap.__module__ == "apps.accounts.dorvanth"
    assert pickle.loads(pickle.dumps(s)) == s
    with pytest.raises(TypeError):
        OrgLdap(org_id=7, server_host="h")  # every field must be given


def test_constants():
    assert (dorvanth.MODULE_PREFIX, dorvanth.SELECT_POLICY, dorvanth.AUTH_POLICY) == (
        "ldap_org", "policy.d/ldap_backend_select", "policy.d/ldap_backend_authenticate")


@pytest.mark.parametrize("org_id, name", [(7, "ldap_org7"), ("12", "ldap_org12"), (" 12\n", "ldap_org12"),
                                          ("007", "ldap_org7"), (-3, "ldap_org-3"), (10**20, "ldap_org" + "1" + "0" * 20)])
def test_names(org_id, name):
    assert dorvanth.module_name(org_id) == name
    assert dorvanth.module_rel(org_id=org_id) == "mods-enabled/" + name
    assert dorvanth.ca_rel(org_id) == "certs/" + name + "-ca.pem"


@pytest.mark.parametrize("org_id, error", [("12a", ValueError), ("", ValueError), ("1_000", ValueError),
                                           ("\uff11", ValueError), (None, TypeError), (7.0, TypeError),
                                           (True, TypeError), (b"7", TypeError)])
def test_names_refuse_what_is_no_whole_number(org_id, error):
    for f in (dorvanth.module_name, dorvanth.module_rel, dorvanth.ca_rel):
        with pytest.raises(error):
            f(org_id)


@pytest.mark.parametrize("security, host, port, uri", [
    ("ldaps", "10.0.0.5", 636, "ldaps://10.0.0.5:636"),
    ("starttls", "10.0.0.5", 389, "ldap://10.0.0.5:389"),
    ("none", "10.0.0.5", 389, "ldap://10.0.0.5:389"),
    ("LDAPS", "10.0.0.5", 636, "ldap://10.0.0.5:636"),
    ("ldaps", "ldap.example.test", "636", "ldaps://ldap.example.test:636"),
    ("ldaps", " Ldap.Example.Test ", 636, "ldaps:// Ldap.Example.Test :636"),
])
def test_uri_for(security, host, port, uri):
    assert dorvanth.uri_for(settings(security=security, server_host=host, port=port)) == uri


def test_uri_for_errors():
    with pytest.raises(ValueError):
        dorvanth.uri_for(settings(port="port"))
    with pytest.raises(TypeError):
        dorvanth.uri_for(settings(port=None))
    with pytest.raises(AttributeError):
        dorvanth.uri_for(object())
