"""The directory connection test: the ldapsearch arguments and environment, the private working
directory, the wording of the tool's outcomes, and the test against a real slapd."""
import os
import stat
import subprocess
from types import SimpleNamespace

import pytest

from apps.accounts import dorvanth
from tests.directory.conftest import CA, settings
from tests.peers.slapd import slapd  # noqa: F401 (fixture)


class Runner:
    """Stands in for subprocess.run: records each call, looks at the working files while the
    tool would run, then answers or raises."""

    def __init__(self, returncode=0, stderr="", stdout="", raises=None):
        self.answer = SimpleNamespace(returncode=returncode, stderr=stderr, stdout=stdout)
        self.raises = raises
        self.calls = []

    def __call__(self, args, *, env, capture_output, text, timeout):
        tmp = os.path.dirname(args[args.index("-y") + 1])
        pw = os.path.join(tmp, "pw")
        ca = os.path.join(tmp, "ca.pem")
        self.calls.append(dict(
            args=args, env=env, capture_output=capture_output, text=text, timeout=timeout, tmp=tmp,
            tmp_mode=stat.S_IMODE(os.stat(tmp).st_mode), pw=open(pw, "rb").read(),
            pw_mode=stat.S_IMODE(os.stat(pw).st_mode), ca=open(ca).read() if os.path.exists(ca) else None))
        if self.raises:
            raise self.raises
        return self.answer


def args_for(s, tmp="/tmp/x"):
    return dorvanth.build_ldapsearch(s, tmp)


def test_argument_lists_and_environment(tmp_path):
    common = ["-D", "cn=search,ou=svc,dc=example,dc=test", "-y", str(tmp_path / "pw"), "-b",
              "ou=people,dc=example,dc=test", "-s", "base", "-l", "10", "-o", "nettimeout=5"]
    args, env = dorvanth.build_ldapsearch(settings(ca_certificate="  " + CA.replace("\n", "\r\n  ")), tmp_path)
    assert args == ["ldapsearch", "-x", "-H", "ldaps://ldap.example.test:636"] + common + ["(objectClass=*)", "dn"]
    assert env == {"LDAPTLS_CACERT": str(tmp_path / "ca.pem"), "LDAPTLS_REQCERT": "demand"}
    assert (tmp_path / "ca.pem").read_text() == CA + "\n"

    (tmp_path / "ca.pem").unlink()
    args, env = dorvanth.build_ldapsearch(settings(security="starttls", port=389, verify_certificate=False), str(tmp_path))
    assert args == ["ldapsearch", "-x", "-H", "ldap://ldap.example.test:389"] + common + ["-ZZ", "(objectClass=*)", "dn"]
    assert env == {"LDAPTLS_REQCERT": "never"}
    assert not (tmp_path / "ca.pem").exists()

    args, env = dorvanth.build_ldapsearch(settings(security="none", port=389), tmp_path)
    assert len(args) == 18 and "-ZZ" not in args and env == {}
    assert not (tmp_path / "ca.pem").exists()


def test_password_only_in_a_private_file_removed_afterwards(monkeypatch):
    monkeypatch.setenv("LDAPTLS_CACERT", "/from/the/environment")
    monkeypatch.setenv("SOMETHING_ELSE", "kept")
    runner = Runner()
    s = settings(bind_password="p\u00e4ss word", verify_certificate=False)
    assert dorvanth.test_connection(s, runner) == (True, dorvanth.MSG_CONNECTED)
    call = runner.calls[0]
    assert "p\u00e4ss word" not in " ".join(call["args"])
    assert call["pw"] == "p\u00e4ss word".encode() and call["pw_mode"] == 0o600 and call["tmp_mode"] == 0o700
    assert call["env"]["LDAPTLS_REQCERT"] == "never"
    assert call["env"]["LDAPTLS_CACERT"] == "/from/the/environment"  # stays with checking off
    assert call["env"]["SOMETHING_ELSE"] == "kept"
    assert (call["capture_output"], call["text"], call["timeout"]) == (True, True, 25)
    assert call["ca"] is None
    assert not os.path.exists(call["tmp"])


@pytest.mark.parametrize("raises, message", [
    (FileNotFoundError(2, "No such file"), "The 'ldapsearch' tool is not installed (package openldap-clients)."),
    (subprocess.TimeoutExpired(["ldapsearch"], 7), "The directory did not answer within 7 seconds."),
])
def test_missing_tool_and_time_out_are_told_apart(raises, message):
    runner = Runner(raises=raises)
    diagnosed = []
    assert dorvanth.test_connection(settings(), runner, timeout=7, diagnose=diagnosed.append) == (False, message)
    assert diagnosed == []
    assert runner.calls[0]["ca"] == CA + "\n"
    assert not os.path.exists(runner.calls[0]["tmp"])


def test_default_time_out_and_other_errors_pass_after_the_cleanup():
    assert dorvanth.test_connection(settings(), Runner(raises=subprocess.TimeoutExpired("x", 25)))[1] == \
        "The directory did not answer within 25 seconds."
    runner = Runner(raises=PermissionError(13, "Permission denied"))
    with pytest.raises(PermissionError):
        dorvanth.test_connection(settings(), runner)
    assert not os.path.exists(runner.calls[0]["tmp"])


CANT = "ldap_sasl_bind(SIMPLE): Can't contact LDAP server (-1)"
STARTTLS_CANT = "ldap_start_tls: Can't contact LDAP server (-1)"


# When is the diagnosis asked, and when does its sentence replace the tool's wording?
@pytest.mark.parametrize("stderr, diagnosis, message, asked", [
    (CANT, "The server name 'x' could not be found.", "The server name 'x' could not be found.", True),
    (CANT, None, dorvanth.MSG_CANT_CONTACT, True),
    (CANT, "", dorvanth.MSG_CANT_CONTACT, True),
    # StartTLS says the same for the LDAPS port, a closed port and an unknown name: the diagnosis
    # (resolve and connect only) tells them apart, and says nothing for the LDAPS port.
    (STARTTLS_CANT, "x refused the connection on port 389.", "x refused the connection on port 389.", True),
    (STARTTLS_CANT, None, dorvanth.MSG_STARTTLS_WRONG_PORT, True),
    ("ldap_bind: Invalid credentials (49)", "never used", dorvanth.AD_BIND_REASONS["52e"], False),
])
def test_diagnosis_after_a_failed_contact(stderr, diagnosis, message, asked):
    calls = []

    def diagnose(s, cafile):
        calls.append((s, os.path.basename(cafile), os.path.isdir(os.path.dirname(cafile))))
        return diagnosis

    s = settings(security="starttls" if "start_tls" in stderr else "ldaps")
    assert dorvanth.test_connection(s, Runner(255, stderr), diagnose=diagnose) == (False, message)
    assert calls == ([(s, "ca.pem", True)] if asked else [])


@pytest.mark.parametrize("returncode, stderr, stdout, host, expected", [
    (49, "ldap_bind: Invalid credentials (49)\n\tadditional info: 80090308: LdapErr: DSID-0C09044E, comment: "
         "AcceptSecurityContext error, data 775, v4563", "", "h", dorvanth.AD_BIND_REASONS["775"]),
    (49, "ADDITIONAL INFO: ... DATA 533, V4563", "", "h", dorvanth.AD_BIND_REASONS["533"]),
    (49, "data 568, v4563", "", "h", dorvanth.AD_BIND_REASONS["52e"]),
    (1, "Invalid Credentials", "", "h", dorvanth.AD_BIND_REASONS["52e"]),
    (49, "data 7750", "", "h", dorvanth.AD_BIND_REASONS["52e"]),
    (49, "data_775", "", "h", dorvanth.AD_BIND_REASONS["52e"]),
    (49, "\u00e9data 775", "", "h", dorvanth.AD_BIND_REASONS["52e"]),  # a word character before "data"
    (-1, "TLS: hostname does not match CN in peer certificate", "", None, dorvanth.msg_name_mismatch("the server")),
    (-1, "TLS: hostname does not match CN in peer certificate", "", "", dorvanth.msg_name_mismatch("the server")),
    (-1, "certificate verify failed (local issuer)\ninvalid credentials", "", "h", dorvanth.MSG_WRONG_CA),
    (-1, "certificate verify failed\n  revoked  \n\n", "", "h", "The directory's certificate could not be checked: revoked"),
    (32, "", "", "h", dorvanth.MSG_BASE_NOT_FOUND),
    (1, "", "result: 32 No such object\n", "h", dorvanth.MSG_BASE_NOT_FOUND),
    (50, "", "", "h", dorvanth.MSG_NO_ACCESS),
    (1, STARTTLS_CANT.upper(), "", "h", dorvanth.MSG_STARTTLS_WRONG_PORT),
    (4, "", "", "h", "The directory test failed: no details given"),
    (4, None, None, None, "The directory test failed: no details given"),
    (None, "\n weird last words \n\n", "", "h", "The directory test failed: weird last words"),
])
def test_wording(returncode, stderr, stdout, host, expected):
    assert dorvanth.ldap_error_message(returncode, stderr, stdout, host) == expected


def test_wording_helpers():
    assert dorvanth.ldap_error_message(32, "") == dorvanth.MSG_BASE_NOT_FOUND  # stdout and host optional
    assert dorvanth.needs_diagnosis(CANT.lower()) and not dorvanth.needs_diagnosis(STARTTLS_CANT)
    assert not dorvanth.needs_diagnosis(None)
    assert dorvanth._last_line("a\n  b  \n \t\n") == "b"
    assert dorvanth._last_line(None) == dorvanth._last_line("") == "no details given"
    assert dorvanth.certificate_problem(None, "", "h") is None
    assert dorvanth.certificate_problem(20, None, "h") == dorvanth.MSG_WRONG_CA
    assert dorvanth.certificate_problem(62, "", "ldap.example.test") == dorvanth.msg_name_mismatch("ldap.example.test")
    assert dorvanth.msg_name_mismatch("ldap.example.test") == (
        "The directory's certificate is not issued to the name 'ldap.example.test'. Enter the server name exactly "
        "as it appears on its certificate - usually its full DNS name, such as ldap.example.com.")
    assert list(dorvanth.AD_BIND_REASONS) == ["52e", "525", "530", "531", "532", "533", "701", "773", "775"]


def directory(slapd, security, **changes):
    fields = dict(server_host="localhost", port=slapd.port(security), security=security, ca_certificate=slapd.ca_text,
                  verify_certificate=security != "none", bind_dn=slapd.search_dn, bind_password=slapd.search_password,
                  search_base=slapd.people)
    fields.update(changes)
    return settings(**fields)


@pytest.mark.parametrize("security", ["ldaps", "starttls", "none"])
def test_against_slapd(slapd, security, monkeypatch):
    monkeypatch.delenv("LDAPTLS_REQCERT", raising=False)
    monkeypatch.delenv("LDAPTLS_CACERT", raising=False)
    assert dorvanth.test_connection(directory(slapd, security)) == (True, dorvanth.MSG_CONNECTED)
    assert dorvanth.test_connection(directory(slapd, security, bind_password="wrong")) == (
        False, dorvanth.AD_BIND_REASONS["52e"])
    assert dorvanth.test_connection(directory(slapd, security, search_base="ou=nobody," + slapd.base)) == (
        False, dorvanth.MSG_BASE_NOT_FOUND)
    assert dorvanth.test_connection(directory(slapd, security, search_base=slapd.hidden)) == (
        False, dorvanth.MSG_BASE_NOT_FOUND)


def test_failures_to_contact_slapd_are_diagnosed(slapd, tmp_path):
    from tests.peers.certs import TestCA
    from tests.peers.slapd import free_tcp_port

    closed = free_tcp_port()
    refused = ("Could not reach a directory at localhost on port %d: the connection was refused or not answered in "
               "time. Check the server name, the port (usually 636 for LDAPS, or 389 for StartTLS or no encryption) "
               "and any firewall." % closed)
    cases = [
        (directory(slapd, "starttls", port=slapd.ldaps_port), dorvanth.MSG_STARTTLS_WRONG_PORT),
        (directory(slapd, "starttls", port=closed), refused),
        (directory(slapd, "ldaps", port=closed), refused),
        (directory(slapd, "ldaps", ca_certificate=TestCA(tmp_path / "other").pem.read_text()), dorvanth.MSG_WRONG_CA),
        (directory(slapd, "ldaps", port=slapd.ldap_port),
         "localhost answered on port %d, but not with an encrypted LDAPS connection. LDAPS normally uses port 636; "
         "port 389 is for StartTLS or no encryption." % slapd.ldap_port),
    ]
    for s, message in cases:
        assert dorvanth.test_connection(s) == (False, message), s
