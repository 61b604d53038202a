"""Directory settings checks as the host calls them: the orsquell functions, settings_problems over
stored records of any kind, and every character that could inject FreeRADIUS configuration."""
import re

import pytest

from apps.accounts import dorvanth, orsquell
from tests.directory.conftest import CA, settings

HOST_MSG = "Use only letters, numbers, dots and hyphens - for example ldap.example.com."
ATTR_MSG = "Use only letters, numbers and hyphens, starting with a letter - for example uid or sAMAccountName."
UNSAFE_MSG = ("Contains a character that is not supported yet: quotes, backslashes, $, %, braces, backticks or "
              "line breaks. The RADIUS server's configuration files would misread them.")
FRAMING = ("This does not look like a certificate. It should start with -----BEGIN CERTIFICATE----- and end "
           "with -----END CERTIFICATE-----.")
BALANCE = "The BEGIN and END lines do not match up - part of the certificate may be missing."
BODY = "The certificate contains characters that should not be there. Copy it again, including only the certificate text."
B, E = orsquell.BEGIN, orsquell.END


@pytest.mark.parametrize("check, value, expected", [
    (orsquell.host_problem, "", None),
    (orsquell.host_problem, None, None),
    (orsquell.host_problem, "a", None),
    (orsquell.host_problem, "ldap..example.test", None),
    (orsquell.host_problem, "192.0.2.1", None),
    (orsquell.host_problem, "a" * 253, None),
    (orsquell.host_problem, "a" * 254, HOST_MSG),
    (orsquell.host_problem, "-ldap.example.test", HOST_MSG),
    (orsquell.host_problem, "ldap.example.test.", HOST_MSG),
    (orsquell.host_problem, "ld_ap", HOST_MSG),
    (orsquell.host_problem, "ld ap", HOST_MSG),
    (orsquell.host_problem, "::1", HOST_MSG),
    (orsquell.host_problem, "ldap.example.test\n", HOST_MSG),
    (orsquell.attribute_problem, "uid", None),
    (orsquell.attribute_problem, "sAMAccountName", None),
    (orsquell.attribute_problem, "a" * 50, None),
    (orsquell.attribute_problem, "a" * 51, ATTR_MSG),
    (orsquell.attribute_problem, "1uid", ATTR_MSG),
    (orsquell.attribute_problem, "u_id", ATTR_MSG),
    (orsquell.attribute_problem, "uid;binary", ATTR_MSG),
    (orsquell.attribute_problem, "uid\n", ATTR_MSG),
    (orsquell.unsafe_char_problem, "cn=a,ou=b;c#d=e", None),
    (orsquell.unsafe_char_problem, "J\u00f6rg\x7f", None),
    (orsquell.unsafe_char_problem, "\ud800", None),  # a lone surrogate is read, not refused
    (orsquell.unsafe_char_problem, "a\tb", UNSAFE_MSG),
    (orsquell.ca_certificate_problem, " \r\n\t", None),
    (orsquell.ca_certificate_problem, "  " + CA.replace("\n", "\r\n  ") + "\r\n", None),
    (orsquell.ca_certificate_problem, CA + "\n" + CA, None),
    (orsquell.ca_certificate_problem, "\n".join([B, B, "AAAA", "BBBB", E, E]), None),
    (orsquell.ca_certificate_problem, B, FRAMING),
    (orsquell.ca_certificate_problem, "my CA\n" + CA, FRAMING),
    (orsquell.ca_certificate_problem, CA + "\nthanks", FRAMING),
    (orsquell.ca_certificate_problem, CA.replace("CERTIFICATE", "TRUSTED CERTIFICATE"), FRAMING),
    (orsquell.ca_certificate_problem, "\n".join([B, "AAAA", E, E]), BALANCE),
    (orsquell.ca_certificate_problem, "\n".join([B, "AA AA", E]), BODY),
    (orsquell.ca_certificate_problem, "\n".join([B, "Proc-Type: 4,ENCRYPTED", "AAAA", E]), BODY),
])
def test_value_checks(check, value, expected):
    assert check(value) == expected
    assert check(value=value) == expected


@pytest.mark.parametrize("value, ip", [
    ("192.0.2.1", True), ("::1", True), ("::ffff:192.0.2.1", True), ("fe80::1%eth0", True),
    ("[::1]", False), (" 192.0.2.1", False), ("192.0.2.1/32", False), ("192.000.2.1", False),
    ("256.1.1.1", False), ("1.2.3", False), ("fe80::1%", False), ("", False), (None, False),
])
def test_is_ip_address(value, ip):
    assert orsquell.is_ip_address(value) is ip


def test_normal_form_of_a_pasted_certificate():
    pasted = "\r\n  " + B + "\r\n\tMIIB  \r\n\r\n  q0s=\u3000\r\n" + E + "\r\n\r\n"
    assert orsquell.normalise_ca_certificate(pasted) == B + "\nMIIB\nq0s=\n" + E
    assert orsquell.normalise_ca_certificate(orsquell.normalise_ca_certificate(pasted)) == B + "\nMIIB\nq0s=\n" + E
    assert orsquell.normalise_ca_certificate("\u2028 \x1c\n") == ""
    assert orsquell.normalise_ca_certificate(None) == ""


def test_values_that_are_not_text_are_refused_as_the_host_refuses_them():
    for check in (orsquell.host_problem, orsquell.unsafe_char_problem, orsquell.normalise_ca_certificate,
                  orsquell.is_ip_address):
        for value in (b"ldap", 5):
            with pytest.raises(TypeError):
                check(value)


def test_constants():
    assert orsquell._HOST_RE.pattern == "^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?$"
    assert orsquell._ATTRIBUTE_RE.pattern == "^[A-Za-z][A-Za-z0-9-]*$"
    assert orsquell._CA_LINE_RE.pattern == "^[A-Za-z0-9+/=]+$"
    assert isinstance(orsquell._HOST_RE, re.Pattern)
    assert set(orsquell._UNSAFE) == set("'\"\\$%{}`")
    assert (B, E) == ("-----BEGIN CERTIFICATE-----", "-----END CERTIFICATE-----")
    assert dorvanth.check is orsquell


def test_settings_problems_of_a_sound_record_and_of_empty_texts():
    assert dorvanth.settings_problems(settings()) == []
    empty = settings(server_host="", bind_dn="", bind_password=None, search_base="", username_attribute="",
                     ca_certificate="")
    assert dorvanth.settings_problems(empty) == [
        "No directory server name.",
        "Search account DN is empty.",
        "Search account password is empty.",
        "Where to look for users is empty.",
        "No username attribute.",
        "Certificate checking is on but no CA certificate was supplied.",
    ]


# Stored values of the wrong kind are reported, never raised.
@pytest.mark.parametrize("changes, expected", [
    (dict(org_id="7"), ["Internal error: the Organization id is not a number."]),
    (dict(org_id=True), ["Internal error: the Organization id is not a number."]),
    (dict(port="636"), ["The port must be a number from 1 to 65535."]),
    (dict(port=0), ["The port must be a number from 1 to 65535."]),
    (dict(port=65536), ["The port must be a number from 1 to 65535."]),
    (dict(port=10**30), ["The port must be a number from 1 to 65535."]),
    (dict(port=65535), []),
    (dict(security="LDAPS"), ["Unknown connection security setting."]),
    (dict(security="LDAPS", ca_certificate=""),
     ["Unknown connection security setting.", "Certificate checking is on but no CA certificate was supplied."]),
    (dict(security=None), ["Unknown connection security setting."]),
    (dict(bind_dn="   "), []),
    (dict(username_attribute=5), ["Username attribute: " + ATTR_MSG]),
    (dict(server_host="192.0.2.1", security="none"), []),
    (dict(server_host="192.0.2.1", verify_certificate=False), []),
    (dict(server_host="192.0.2.1", security="starttls"),
     ["The server is given as an IP address, but a certificate is issued to a name."]),
    (dict(security="none", ca_certificate="garbage"), ["CA certificate: " + FRAMING]),
    (dict(ca_certificate=" \r\n "), ["Certificate checking is on but no CA certificate was supplied."]),
])
def test_settings_problems_table(changes, expected):
    s = settings(**changes)
    before = repr(s)
    assert dorvanth.settings_problems(s) == expected
    assert repr(s) == before


# The characters the FreeRADIUS module cannot hold in a quoted value, in each quoted setting.
INJECTIONS = list("'\"\\$%{}`\t\n\r\x00\x1b\x1f") + ["${confdir}", "%{User-Name}"]


@pytest.mark.parametrize("field, label", [
    ("bind_dn", "Search account DN"), ("bind_password", "Search account password"),
    ("search_base", "Where to look for users"),
])
@pytest.mark.parametrize("text", INJECTIONS, ids=repr)
def test_every_injection_is_refused(field, label, text):
    assert dorvanth.settings_problems(settings(**{field: "cn=a" + text + "b"})) == [label + ": " + UNSAFE_MSG]


@pytest.mark.parametrize("host", ["ldap.example.test\n", "ldap.example.test\r", "ldap'x", "ldap}", "ldap%{x}"])
def test_server_names_that_would_break_the_uri_are_refused(host):
    assert dorvanth.settings_problems(settings(server_host=host)) == ["Server name: " + HOST_MSG]


def test_settings_problems_collects_every_problem_in_order():
    s = settings(org_id="x", security="tls", server_host="bad host", port="1", bind_dn="o'brien",
                 bind_password="", search_base="dc=${x}", username_attribute="9", verify_certificate=True,
                 ca_certificate="nope")
    assert dorvanth.settings_problems(s) == [
        "Internal error: the Organization id is not a number.",
        "Unknown connection security setting.",
        "Server name: " + HOST_MSG,
        "The port must be a number from 1 to 65535.",
        "Search account DN: " + UNSAFE_MSG,
        "Search account password is empty.",
        "Where to look for users: " + UNSAFE_MSG,
        "Username attribute: " + ATTR_MSG,
        "CA certificate: " + FRAMING,
    ]
