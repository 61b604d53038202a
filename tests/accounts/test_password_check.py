"""The directory password check: the search for the one entry of a user name and the bind as it,
against a real slapd (ldaps, StartTLS, no encryption) and, for what OpenLDAP cannot say (Active
Directory's sub-codes, hanging or missing tools), through a stand-in runner."""
import base64
import binascii
import os
import stat
import subprocess
import tempfile
from types import SimpleNamespace

import pytest

from apps.accounts import dorvanth, havrento as h
from tests.directory.conftest import settings
from tests.peers.slapd import JOERG_DN, free_tcp_port, slapd  # noqa: F401 (fixture)

# The check takes one of the Organization's check slots, which the database keeps.
pytestmark = pytest.mark.django_db

ACCEPTED = (True, "The directory accepted the password.")
WRONG = (False, "The password is not correct.")
ALICE_DN = "uid=alice,ou=people,dc=example,dc=test"


def not_found(name):
    return (False, "The directory has no user called '%s' in the search location." % name)


def directory(slapd, security="ldaps", **changes):
    fields = dict(server_host="localhost", port=slapd.port(security), security=security, ca_certificate=slapd.ca_text,
                  verify_certificate=security != "none", bind_dn=slapd.search_dn, bind_password=slapd.search_password,
                  search_base=slapd.base)
    fields.update(changes)
    return settings(**fields)


class Spy:
    """subprocess.run, recording each call and what the private directory held while it ran."""

    def __init__(self, answers=None):
        self.answers = answers  # program name -> result or exception; None: run the real tool
        self.calls = []

    def __call__(self, args, *, env, capture_output, text, timeout):
        tmp = os.path.dirname(args[args.index("-y") + 1])
        files = {name: (open(os.path.join(tmp, name), "rb").read(), stat.S_IMODE(os.stat(os.path.join(tmp, name)).st_mode))
                 for name in sorted(os.listdir(tmp))}
        self.calls.append(SimpleNamespace(args=args, env=env, tmp=tmp, tmp_mode=stat.S_IMODE(os.stat(tmp).st_mode),
                                          files=files, options=(capture_output, text, timeout)))
        if self.answers is None:
            return subprocess.run(args, env=env, capture_output=capture_output, text=text, timeout=timeout)
        answer = self.answers[args[0]]
        if isinstance(answer, BaseException):
            raise answer
        return answer

    @property
    def programs(self):
        return [c.args[0] for c in self.calls]


@pytest.fixture(autouse=True)
def clean_tls_environment(monkeypatch):
    monkeypatch.delenv("LDAPTLS_REQCERT", raising=False)
    monkeypatch.delenv("LDAPTLS_CACERT", raising=False)


# --- against slapd ------------------------------------------------------------------------------

@pytest.mark.parametrize("security", ["ldaps", "starttls", "none"])
def test_right_and_wrong_password(slapd, security):
    s = directory(slapd, security)
    spy = Spy()
    assert h.check_password(s, "alice", slapd.passwords["alice"], runner=spy) == ACCEPTED
    assert h.check_password(s, "alice", "not-" + slapd.passwords["alice"]) == WRONG
    assert h.check_password(s, "zed", "whatever") == not_found("zed")
    search, bind = spy.calls
    assert search.args[-2:] == ["(uid=alice)", "uid"] and search.args[search.args.index("-s") + 1] == "sub"
    assert bind.args[:7] == ["ldapwhoami", "-x", "-H", slapd.uri(security), "-D", ALICE_DN, "-y"]
    for call in spy.calls:
        tail = call.args[call.args.index("nettimeout=5"):]
        assert ("-ZZ" in call.args) == (security == "starttls")
        if security == "starttls":
            assert tail[1] == "-ZZ"
        assert call.options == (True, True, 25) and call.tmp_mode == 0o700
    # The search account's password, then the user's, each alone in a 0600 file, never an argument.
    assert search.files["pw"] == (slapd.search_password.encode(), 0o600) and "userpw" not in search.files
    assert bind.files["userpw"] == (slapd.passwords["alice"].encode(), 0o600)
    assert not any(slapd.passwords["alice"] in a or slapd.search_password in a for c in spy.calls for a in c.args)
    assert not os.path.exists(search.tmp)


@pytest.mark.parametrize("name", ["ALICE", "Alice", "alice ", " alice"])
def test_the_entry_must_have_exactly_that_name(slapd, name):
    """slapd matches uid without regard to case or blanks around it; FreeRADIUS's select policy
    takes the entry only for a name that is one of its uid values exactly, and so does the check:
    a subscriber ALICE never signs in with alice's password."""
    spy = Spy()
    assert h.check_password(directory(slapd), name, slapd.passwords["alice"], runner=spy) == not_found(name)
    assert spy.programs == ["ldapsearch"]
    assert h.check_password(directory(slapd), "alice", slapd.passwords["alice"]) == ACCEPTED


def test_two_entries_with_one_name_are_refused_without_a_bind(slapd):
    spy = Spy()
    assert h.check_password(directory(slapd), "twin", "pw", runner=spy) == (
        False, "The directory has more than one user called 'twin' in the search location, so logins are refused.")
    assert spy.programs == ["ldapsearch"]


def test_an_entry_whose_dn_comes_folded_in_base64(slapd):
    s = directory(slapd, "none")
    found = subprocess.run(["ldapsearch", "-x", "-LLL", "-H", slapd.uri("none"), "-D", slapd.search_dn,
                            "-w", slapd.search_password, "-b", slapd.base, "(uid=joerg)", "dn"],
                           capture_output=True, text=True, check=True).stdout
    assert found.startswith("dn:: ") and "\n " in found  # what the check must read
    [dn] = h.parse_dns(found)
    assert dn.startswith("cn=J\u00f6rg M\u00fcller-L\u00fcdenscheidt") and dn.endswith(",ou=people," + slapd.base)
    spy = Spy()
    assert h.check_password(s, "joerg", slapd.passwords["joerg"], runner=spy) == ACCEPTED
    assert spy.calls[1].args[5] == dn


@pytest.mark.parametrize("name, sent", [
    ("*", "(uid=\\2a)"),
    ("a*b(c)\\", "(uid=a\\2ab\\28c\\29\\5c)"),
    ("alice)(uid=*", "(uid=alice\\29\\28uid=\\2a)"),
    ("alice\x00", "(uid=alice\\00)"),
])
def test_user_names_cannot_change_the_search(slapd, name, sent):
    spy = Spy()
    assert h.check_password(directory(slapd), name, slapd.passwords["alice"], runner=spy) == not_found(name)
    assert spy.calls[0].args[-2] == sent and spy.programs == ["ldapsearch"]


def test_a_stored_attribute_cannot_change_the_search(slapd):
    spy = Spy()
    s = directory(slapd, username_attribute="uid)(objectClass=*")
    ok, message = h.check_password(s, "alice", slapd.passwords["alice"], runner=spy)
    assert not ok
    assert spy.calls[0].args[-2] == "(uid\\29\\28objectClass=\\2a=alice)" and spy.programs == ["ldapsearch"]


def test_an_unreachable_server_is_named(slapd):
    closed = free_tcp_port()
    refused = ("Could not reach a directory at localhost on port %d: the connection was refused or not answered in "
               "time. Check the server name, the port (usually 636 for LDAPS, or 389 for StartTLS or no encryption) "
               "and any firewall." % closed)
    # StartTLS cannot tell a closed port from the LDAPS port: the diagnosis can.
    assert h.check_password(directory(slapd, "starttls", port=closed), "alice", "pw") == (False, refused)
    assert h.check_password(directory(slapd, "ldaps", port=closed), "alice", "pw") == (False, refused)
    assert h.check_password(directory(slapd, "starttls", port=slapd.ldaps_port), "alice", "pw") == (
        False, dorvanth.MSG_STARTTLS_WRONG_PORT)


# --- what OpenLDAP cannot produce: a stand-in runner --------------------------------------------

def done(returncode=0, stdout="", stderr=""):
    return SimpleNamespace(returncode=returncode, stdout=stdout, stderr=stderr)


FOUND = done(stdout="dn: " + ALICE_DN + "\nuid: alice\n\n")
AD = ("ldap_bind: Invalid credentials (49)\n\tadditional info: 80090308: LdapErr: DSID-0C09044E, comment: "
      "AcceptSecurityContext error, data %s, v4563\n")


@pytest.mark.parametrize("bind, ok, message", [
    (done(49, stderr=AD % "775"), False, h.USER_BIND_REASONS["775"]),
    (done(49, stderr=(AD % "533").upper()), False, "The user's account is disabled in the directory."),
    (done(49, stderr=AD % "568"), False, "The password is not correct."),          # a code the table lacks
    (done(49, stderr="ldap_bind: Invalid credentials (49)"), False, "The password is not correct."),
    (done(1, stderr="ldap_bind: INVALID Credentials, data 532"), False, h.USER_BIND_REASONS["532"]),
    (done(0, stderr="ldap_bind: Invalid credentials (49)"), True, "The directory accepted the password."),
    (done(53, stderr="ldap_bind: Server is unwilling to perform (53)"), False,
     "The directory test failed: ldap_bind: Server is unwilling to perform (53)"),
    (FileNotFoundError(2, "ldapwhoami"), False, "The 'ldapwhoami' tool is not installed (package openldap-clients)."),
    (subprocess.TimeoutExpired(["ldapwhoami"], 25), False, "The directory did not answer within 25 seconds."),
])
def test_bind_outcomes(bind, ok, message):
    spy = Spy({"ldapsearch": FOUND, "ldapwhoami": bind})
    assert h.check_password(settings(), "alice", "pw", runner=spy) == (ok, message)
    assert spy.programs == ["ldapsearch", "ldapwhoami"]


@pytest.mark.parametrize("search, timeout, message", [
    (FileNotFoundError(2, "ldapsearch"), 25, "The 'ldapsearch' tool is not installed (package openldap-clients)."),
    (subprocess.TimeoutExpired(["ldapsearch"], 7), 7, "The directory did not answer within 7 seconds."),
    (done(0, stdout=""), 25, "The directory has no user called 'alice' in the search location."),
    (done(0, stdout="dn: a\n\ndn: b\n"), 25,
     "The directory has more than one user called 'alice' in the search location, so logins are refused."),
    (done(32, stdout="result: 32 No such object\n"), 25, dorvanth.MSG_BASE_NOT_FOUND),
])
def test_search_outcomes(search, timeout, message):
    spy = Spy({"ldapsearch": search, "ldapwhoami": AssertionError("no bind")})
    assert h.check_password(settings(), "alice", "pw", runner=spy, timeout=timeout) == (False, message)
    assert spy.programs == ["ldapsearch"]


@pytest.mark.parametrize("values, name, bound", [
    ("uid: Alice.L\nuid: alice\n", "alice", True),      # any of its names
    ("UID: alice\n", "alice", True),                     # attribute names in any case
    ("uid:: SsO2cmc=\n", "J\u00f6rg", True),             # base64, as ldapsearch writes non-ASCII
    ("uid: J\u00f6rg\n", "J\u00d6rg", False),
    ("uid: ALICE\n", "alice", False),
    ("uidNumber: 1000\n", "alice", False),              # no readable user name: not the user
    ("", "alice", False),
])
def test_the_name_is_one_of_the_entrys_own(values, name, bound):
    found = done(stdout="dn: %s\n%s\n" % (ALICE_DN, values))
    spy = Spy({"ldapsearch": found, "ldapwhoami": done(0)})
    assert h.check_password(settings(), name, "pw", runner=spy) == (ACCEPTED if bound else not_found(name))
    assert spy.programs == (["ldapsearch", "ldapwhoami"] if bound else ["ldapsearch"])


CANT = "ldap_sasl_bind(SIMPLE): Can't contact LDAP server (-1)"


@pytest.mark.parametrize("security, stderr, finding, message", [
    ("ldaps", CANT, "The server name 'x' could not be found.", "The server name 'x' could not be found."),
    ("ldaps", CANT, None, dorvanth.MSG_CANT_CONTACT),
    ("starttls", "ldap_start_tls: Can't contact LDAP server (-1)", "x refused it.", "x refused it."),
    ("starttls", "ldap_start_tls: Can't contact LDAP server (-1)", "", dorvanth.MSG_STARTTLS_WRONG_PORT),
])
def test_a_failed_contact_is_diagnosed(security, stderr, finding, message):
    asked = []

    def diagnose(s, cafile):
        asked.append(os.path.basename(cafile))
        return finding

    spy = Spy({"ldapsearch": done(255, stderr=stderr)})
    assert h.check_password(settings(security=security), "alice", "pw", runner=spy, diagnose=diagnose) == (
        False, message)
    assert asked == ["ca.pem"]


def test_nothing_runs_for_an_empty_password(monkeypatch, tmp_path):
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    spy = Spy({})
    for empty in ("", None):
        assert h.check_password(settings(), "alice", empty, runner=spy) == (
            False, "No password was entered. (An empty password is never accepted.)")
    assert spy.calls == [] and list(tmp_path.iterdir()) == []
    assert h.MSG_EMPTY_PASSWORD == "No password was entered. (An empty password is never accepted.)"


def test_environment_of_the_tools(monkeypatch):
    monkeypatch.setenv("LDAPTLS_CACERT", "/inherited/ca.pem")
    monkeypatch.setenv("LDAPTLS_REQCERT", "allow")
    for s, expected in [
        (settings(security="none"), {"LDAPTLS_CACERT": "/inherited/ca.pem", "LDAPTLS_REQCERT": "allow"}),
        (settings(security="starttls", verify_certificate=False),
         {"LDAPTLS_CACERT": "/inherited/ca.pem", "LDAPTLS_REQCERT": "never"}),
        (settings(), {"LDAPTLS_CACERT": "ca.pem", "LDAPTLS_REQCERT": "demand"}),
    ]:
        spy = Spy({"ldapsearch": FOUND, "ldapwhoami": done()})
        h.check_password(s, "alice", "pw", runner=spy)
        for call in spy.calls:
            got = {k: call.env[k] for k in expected}
            if got["LDAPTLS_CACERT"].startswith(call.tmp):
                got["LDAPTLS_CACERT"] = os.path.basename(got["LDAPTLS_CACERT"])
                assert "ca.pem" in call.files
            assert got == expected


def test_the_private_directory_goes_whatever_happens():
    spy = Spy({"ldapsearch": RuntimeError("the runner broke")})
    with pytest.raises(RuntimeError):
        h.check_password(settings(), "alice", "pw", runner=spy)
    spy2 = Spy({"ldapsearch": done(stdout="dn:: not base64!\n")})
    with pytest.raises(binascii.Error):
        h.check_password(settings(), "alice", "pw", runner=spy2)
    spy3 = Spy({"ldapsearch": FOUND, "ldapwhoami": done(1, stderr="x")})
    h.check_password(settings(), "alice", "pw", runner=spy3)
    for call in spy.calls + spy2.calls + spy3.calls:
        assert not os.path.exists(call.tmp)


# --- the pieces ---------------------------------------------------------------------------------

def b64(text):
    return base64.b64encode(text.encode()).decode()


@pytest.mark.parametrize("ldif, dns", [
    (None, []),
    ("", []),
    ("dn: uid=alice,ou=people,dc=exa\n mple,dc=test\n\n", ["uid=alice,ou=people,dc=example,dc=test"]),
    ("dn: a\r\n b\r\n\r\ndn: c\r\n", ["ab", "c"]),
    ("dn:: %s\n" % b64(JOERG_DN), [JOERG_DN]),
    ("dn:: " + b64(JOERG_DN)[:30] + "\n " + b64(JOERG_DN)[30:] + "\n", [JOERG_DN]),
    ("# refldap://x\nsearch: 2\nresult: 0 Success\nno colon here\ncn: dn: b\n", []),
    ("dn: x\nuid: x\n\ndn: x\n", ["x", "x"]),
])
def test_parse_dns(ldif, dns):
    assert h.parse_dns(ldif) == dns


@pytest.mark.parametrize("ldif, error", [
    ("dn:: Y24*\n", binascii.Error),
    ("dn:: Y24\n", binascii.Error),
    ("dn:: 6Q==\n", UnicodeDecodeError),       # Latin-1 bytes
    ("dn:: 7aCA\n", UnicodeDecodeError),       # an encoded surrogate
])
def test_parse_dns_refuses_undecodable_values(ldif, error):
    with pytest.raises(error):
        h.parse_dns(ldif)


@pytest.mark.parametrize("value, escaped", [
    ("a*b(c)\\", "a\\2ab\\28c\\29\\5c"),
    ("\x00", "\\00"),
    ("J\u00f6rg M\u00fcller", "J\u00f6rg M\u00fcller"),
    ("uid=x,dc=y", "uid=x,dc=y"),
])
def test_escape_filter_value(value, escaped):
    assert h.escape_filter_value(value) == escaped


def test_a_password_no_encoding_takes_still_reaches_the_directory():
    spy = Spy({"ldapsearch": FOUND, "ldapwhoami": done(49, stderr="ldap_bind: Invalid credentials (49)")})
    assert h.check_password(settings(), "alice", "x\ud800", runner=spy) == WRONG
    assert spy.calls[1].files["userpw"] == (b"x\xed\xa0\x80", 0o600)


def test_secret_file_and_tls(tmp_path):
    target = tmp_path / "pw"
    target.write_text("old and longer")
    os.chmod(target, 0o644)
    assert h._secret_file(target, "s\u00e4cret") == str(target)
    assert target.read_bytes() == "s\u00e4cret".encode() and stat.S_IMODE(os.stat(target).st_mode) == 0o600
    assert h._tls(settings(security="none"), str(tmp_path)) == {}
    assert h._tls(settings(), str(tmp_path)) == {"LDAPTLS_CACERT": str(tmp_path / "ca.pem"), "LDAPTLS_REQCERT": "demand"}
    assert list(h.USER_BIND_REASONS) == ["52e", "525", "530", "531", "532", "533", "701", "773", "775"]


# --- at most so many checks of one Organization at once ------------------------------------------

def test_checks_of_one_organization_wait_for_a_free_slot(slapd):
    from django.utils import timezone

    from apps.cluster.leases import acquire_job_lease
    from apps.cluster.models import JobLease

    s = directory(slapd)  # Organization 7's directory
    for i in range(h.CHECKS_PER_ORGANIZATION):  # checks running elsewhere hold every slot
        assert acquire_job_lease("directory-check:7:%d" % i, 60, holder="elsewhere")
    spy = Spy()
    assert h.check_password(s, "alice", slapd.passwords["alice"], runner=spy) == (False, h.MSG_BUSY)
    assert spy.calls == []
    assert h.check_password(directory(slapd, org_id=8), "alice", slapd.passwords["alice"]) == ACCEPTED

    JobLease.objects.filter(job_name="directory-check:7:1").update(expires_at=timezone.now())  # one lapses
    assert h.check_password(s, "alice", slapd.passwords["alice"], runner=spy) == ACCEPTED
    assert len(spy.calls) == 2
    # the check gave its slot back
    assert JobLease.objects.filter(job_name="directory-check:7:1", expires_at=None).exists()


@pytest.mark.postgres
@pytest.mark.django_db(transaction=True)
def test_a_directory_that_never_answers_holds_only_its_slots():
    import socket
    import threading
    import time

    from tests.peers import needs_postgres

    needs_postgres("checks on several connections at once")
    with socket.socket() as silent:  # takes connections (the kernel does) and never answers
        silent.bind(("127.0.0.1", 0))
        silent.listen(16)
        s = settings(server_host="127.0.0.1", port=silent.getsockname()[1], security="none",
                     verify_certificate=False, ca_certificate="")
        answers, started = [], time.monotonic()

        def check():
            answers.append((h.check_password(s, "alice", "pw", timeout=2), round(time.monotonic() - started)))

        threads = [threading.Thread(target=check) for _ in range(h.CHECKS_PER_ORGANIZATION + 2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
    busy = [seconds for (ok, text), seconds in answers if text == h.MSG_BUSY]
    timed_out = [seconds for (ok, text), seconds in answers if text == "The directory did not answer within 2 seconds."]
    assert len(busy) == 2 and max(busy) == 0, answers  # answered at once, holding no worker
    assert len(timed_out) == h.CHECKS_PER_ORGANIZATION
