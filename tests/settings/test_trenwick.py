"""Mail settings rules: this server's settings from the environment, the first problem, the
settings in force, the From header and the wording of errors (as objects; the same errors from
real servers are in test_mail_send)."""
import smtplib
import socket
import ssl

import pytest

from apps.accounts import trenwick

EMPTY = {"host": "", "port": 587, "security": "starttls", "username": "", "password": "", "from_address": ""}


@pytest.mark.parametrize("env, changes", [
    ({}, {}),
    ({"QUORVANE_MAIL_SECURITY": "  TLS "}, {"security": "tls", "port": 465}),
    ({"QUORVANE_MAIL_SECURITY": "None"}, {"security": "none", "port": 25}),
    ({"QUORVANE_MAIL_SECURITY": "SSL"}, {"security": "ssl", "port": 587}),
    ({"QUORVANE_MAIL_SECURITY": "   "}, {"security": "", "port": 587}),  # blanks only: no default
    ({"QUORVANE_MAIL_SECURITY": ""}, {}),
    ({"QUORVANE_MAIL_PORT": "twenty-five"}, {"port": 0}),
    ({"QUORVANE_MAIL_PORT": "0"}, {"port": 0}),
    ({"QUORVANE_MAIL_PORT": " 2525 "}, {"port": 2525}),
    ({"QUORVANE_MAIL_PORT": "+25"}, {"port": 25}),
    ({"QUORVANE_MAIL_PORT": "-25"}, {"port": -25}),
    ({"QUORVANE_MAIL_PORT": "25.0"}, {"port": 0}),
    ({"QUORVANE_MAIL_PORT": "   "}, {"port": 0}),  # set, but no number
    ({"QUORVANE_MAIL_PORT": "", "QUORVANE_MAIL_SECURITY": "tls"}, {"port": 465, "security": "tls"}),
    ({"QUORVANE_MAIL_PORT": "\u00a0587\u2003"}, {"port": 587}),  # Unicode blanks are blanks
    ({"QUORVANE_MAIL_HOST": " smtp.example.com\n", "QUORVANE_MAIL_USERNAME": " ann ",
      "QUORVANE_MAIL_PASSWORD": " s3cret ", "QUORVANE_MAIL_FROM": " noc@example.com "},
     {"host": "smtp.example.com", "username": "ann", "password": " s3cret ", "from_address": "noc@example.com"}),
])
def test_server_default(env, changes):
    got = trenwick.server_default(env)
    assert got == dict(EMPTY, **changes)
    assert list(got) == ["host", "port", "security", "username", "password", "from_address"]


def test_server_default_reads_the_process_environment(monkeypatch):
    import os

    monkeypatch.setenv("QUORVANE_MAIL_HOST", "127.0.0.1")
    monkeypatch.setenv("QUORVANE_MAIL_PORT", "2525")
    got = trenwick.server_default(os.environ)
    assert (got["host"], got["port"]) == ("127.0.0.1", 2525)


GOOD = {"host": "smtp.example.com", "port": 587, "security": "starttls", "username": "", "password": "",
        "from_address": "noc@example.com"}
NO_HOST = "no mail server is set"
BAD_SECURITY = "the encryption setting is not one of: starttls, tls, none"
BAD_PORT = "the mail server's port is not a number from 1 to 65535"
NO_FROM = "no From address is set"
NO_PASSWORD = "a username is set but no password"


@pytest.mark.parametrize("changes, answer", [
    ({}, ""),
    ({"host": ""}, NO_HOST),
    ({"host": None, "security": "bad", "port": 0}, NO_HOST),
    ({"security": "STARTTLS"}, BAD_SECURITY),  # only server_default lower-cases
    ({"security": None}, BAD_SECURITY),
    ({"security": " tls"}, BAD_SECURITY),
    ({"port": 0}, BAD_PORT),
    ({"port": 65536}, BAD_PORT),
    ({"port": -1}, BAD_PORT),
    ({"port": None}, BAD_PORT),
    ({"port": 10**30}, BAD_PORT),
    ({"port": True}, BAD_PORT),  # a flag is not a port
    ({"port": "abc"}, BAD_PORT),
    ({"port": 1}, ""),
    ({"port": 65535}, ""),
    ({"port": "25"}, ""),
    ({"port": " 465 "}, ""),
    ({"from_address": "", "username": "ann"}, NO_FROM),  # the first failing test alone counts
    ({"username": "ann"}, NO_PASSWORD),
    ({"username": "ann", "password": "   "}, ""),  # blanks are a password
    ({"password": "s3cret"}, ""),  # a password without a username is no problem
])
def test_problem(changes, answer):
    assert trenwick.problem(dict(GOOD, **changes)) == answer


def test_problem_of_missing_keys():
    assert trenwick.problem({}) == NO_HOST
    assert trenwick.problem({"host": "h", "security": "tls"}) == BAD_PORT


SERVER = dict(GOOD, host="relay.isp.example", from_address="alerts@isp.example")
OWN = {"use_own_server": True, "host": " mx.acme.example ", "port": 2525, "security": "tls", "username": "acme",
       "password": " pw ", "from_address": "noc@acme.example", "from_name": "Acme NOC", "reply_to": "help@acme.example"}


@pytest.mark.parametrize("own, settings, source, problem", [
    ({}, dict(SERVER, from_name="Acme", reply_to=""), "server", ""),
    ({"use_own_server": False, "host": "mx.acme.example", "from_name": "", "reply_to": None},
     dict(SERVER, from_name="Acme", reply_to=""), "server", ""),
    # The Organization's sender's name and Reply-To travel with the server's settings too.
    (dict(OWN, use_own_server=0), dict(SERVER, from_name="Acme NOC", reply_to="help@acme.example"), "server", ""),
    # Its own settings stand exactly as given: nothing trimmed or defaulted.
    (OWN, {k: OWN[k] for k in ("host", "port", "security", "username", "password", "from_address", "from_name",
                               "reply_to")}, "own", ""),
    ({"use_own_server": True, "host": "mx.acme.example", "security": "starttls", "from_address": "a@acme.example"},
     {"host": "mx.acme.example", "port": None, "security": "starttls", "username": None, "password": None,
      "from_address": "a@acme.example", "from_name": "Acme", "reply_to": ""}, "own", BAD_PORT),
])
def test_effective(own, settings, source, problem):
    server = dict(SERVER)
    got = trenwick.effective(own, server, "Acme")
    assert got == (settings, source, problem) and list(got[0]) == list(settings)
    assert server == SERVER  # the caller's mapping is not changed
    got[0]["host"] = "changed"
    assert server["host"] == "relay.isp.example"


@pytest.mark.parametrize("cfg, header", [
    ({"from_address": "noc@acme.example"}, "noc@acme.example"),
    ({"from_address": "noc@acme.example", "from_name": ""}, "noc@acme.example"),
    ({"from_address": "noc@acme.example", "from_name": "Acme NOC"}, "Acme NOC <noc@acme.example>"),
    ({"from_address": "noc@acme.example", "from_name": "Acme, Inc."}, '"Acme, Inc." <noc@acme.example>'),
    ({"from_address": "noc@acme.example", "from_name": "Zoë"}, "=?utf-8?q?Zo=C3=AB?= <noc@acme.example>"),
    ({"from_address": "noc@acme.example", "from_name": "Acme\r\nBcc: victim@example.net"},
     '"Acme  Bcc: victim@example.net" <noc@acme.example>'),
])
def test_sender(cfg, header):
    assert trenwick.sender(cfg) == header


def test_sender_needs_the_address():
    with pytest.raises(KeyError):
        trenwick.sender({"from_name": "Acme"})


def _recipients_refused():
    return smtplib.SMTPRecipientsRefused({"zed@example.org": (550, b"no"), "amy@example.org": (550, b"no")})


def _tls_error_without_reason():
    return ssl.SSLError()


CFG = {"host": "mx.acme.example", "port": 2525, "from_address": "noc@acme.example"}
WHERE = "mx.acme.example port 2525"
UNREACHED = (" could not be reached: the connection was refused or not answered in time. Check the name, the port "
             "and any firewall.")


@pytest.mark.parametrize("make, text", [
    (lambda: smtplib.SMTPAuthenticationError(535, b"secret detail"), "The mail server refused the username or password."),
    (_recipients_refused, "The mail server refused to deliver to amy@example.org, zed@example.org."),
    (lambda: smtplib.SMTPSenderRefused(553, b"secret detail", "other@example.org"),
     "The mail server refused the From address noc@acme.example (it may not allow sending as that address)."),
    (lambda: smtplib.SMTPNotSupportedError("secret detail"),
     WHERE + " does not offer encryption (STARTTLS). Check the encryption setting."),
    (_tls_error_without_reason, "The encrypted connection to " + WHERE + " failed (TLS error). Check the encryption "
                                "setting: port 465 usually means TLS, port 587 STARTTLS."),
    (lambda: socket.gaierror(-2, "secret detail"),
     "The name mx.acme.example could not be found. Check the mail server's name."),
    # a closed port and a silent one read alike
    (lambda: socket.timeout("secret detail"), WHERE + UNREACHED),
    (lambda: ConnectionRefusedError(111, "secret detail"), WHERE + UNREACHED),
    (lambda: smtplib.SMTPServerDisconnected("secret detail"),
     WHERE + " closed the connection. Check the port and the encryption setting."),
    (lambda: smtplib.SMTPDataError(554, b"secret detail"), "Sending through " + WHERE + " failed: SMTPDataError"),
    (lambda: ConnectionResetError(104, "secret detail"), "Sending through " + WHERE + " failed: ConnectionResetError"),
    (lambda: ValueError("secret detail"), "Sending failed: ValueError"),
    (lambda: KeyError("secret detail"), "Sending failed: KeyError"),
])
def test_describe_error(make, text):
    got = trenwick.describe_error(make(), CFG)
    assert got == text and "secret" not in got


def test_describe_error_of_a_subclass_takes_the_first_matching_row():
    class Custom(smtplib.SMTPAuthenticationError):
        pass

    assert trenwick.describe_error(Custom(535, b"x"), CFG) == "The mail server refused the username or password."
    assert trenwick.describe_error(ssl.SSLCertVerificationError(1, "x"), CFG).startswith(
        "The encrypted connection to " + WHERE + " failed (")


def test_argument_errors_are_the_usual_ones():
    with pytest.raises(TypeError):
        trenwick.problem()
    with pytest.raises(TypeError):
        trenwick.effective({}, {})
    assert trenwick.problem(cfg=dict(GOOD)) == ""
