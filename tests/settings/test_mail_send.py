"""Sending an Organization's mail through real SMTP servers on 127.0.0.1: its own server with
STARTTLS or TLS and a login, and every kind of failure, each worded by the mail rules."""
import socket

import pytest

from apps.accounts import mail, secrets, trenwick
from apps.accounts.models import MailSettings
from tests.peers.smtp import closing_port, down_port, mail_servers, stalled_port  # noqa: F401 (fixture)

TO = "ann@example.org"


def own_server(org, servers, security, password=None, **changes):
    """The Organization's MailSettings row for one of the servers, its password enciphered."""
    row = MailSettings.objects.create(organization=org, **servers.own(security, **changes))
    password = servers.password if password is None else password
    if row.smtp_username:
        row.smtp_password_encrypted = secrets.encrypt(password, secrets.mail_purpose(org.pk))
        row.save()
    return row


@pytest.mark.parametrize("security", ["starttls", "tls"])
def test_own_server_mail_arrives_authenticated(tenants, mail_servers, security):  # noqa: F811
    own_server(tenants.org, mail_servers, security, from_name="Northwind NOC", reply_to="help@northwind.example")
    cfg, source, problem = mail.settings_for(tenants.org)
    assert (source, problem, cfg["password"]) == ("own", "", mail_servers.password)

    assert mail.send(tenants.org, TO, "Usage", "Hello.\n") == (True, "The mail server accepted the email.")
    [got] = mail_servers.deliveries
    assert (got.server, got.login, got.mail_from, got.rcpt_tos) == (
        security, mail_servers.username, "noc@northwind.example", [TO])
    assert got.message["From"] == trenwick.sender(cfg) == "Northwind NOC <noc@northwind.example>"
    assert (got.message["To"], got.message["Subject"], got.message["Reply-To"]) == (
        TO, "Usage", "help@northwind.example")
    assert got.message.get_content().replace("\r\n", "\n") == "Hello.\n"


def test_no_reply_to_header_without_one(tenants, mail_servers):  # noqa: F811
    own_server(tenants.org, mail_servers, "none")
    assert mail.send(tenants.org, TO, "Usage", "x")[0] is True
    [got] = mail_servers.deliveries
    assert got.message["Reply-To"] is None and got.login is None
    assert got.message["From"] == "Northwind Net <noc@northwind.example>"  # the Organization's name


UNREACHED = (" could not be reached: the connection was refused or not answered in time. Check the name, the port "
             "and any firewall.")


def _where(port):
    return "127.0.0.1 port %d" % port


def _tls_failed(port, reason):
    return ("The encrypted connection to %s failed (%s). Check the encryption setting: port 465 usually means TLS, "
            "port 587 STARTTLS." % (_where(port), reason))


# Each case: (security, the row's changes given the servers, a step before sending, expected text).
CASES = {
    "wrong password": ("starttls", lambda s: {}, {"password": "wrong"}, None,
                       lambda s: "The mail server refused the username or password."),
    "refused recipient": ("starttls", lambda s: {}, {}, lambda s: s.refused_recipients.add(TO),
                          lambda s: "The mail server refused to deliver to %s." % TO),
    "refused sender": ("tls", lambda s: {"from_address": "blocked@northwind.example"}, {},
                       lambda s: s.refused_senders.add("blocked@northwind.example"),
                       lambda s: "The mail server refused the From address blocked@northwind.example (it may not "
                                 "allow sending as that address)."),
    "STARTTLS against the plain server": (
        "starttls", lambda s: {"smtp_port": s.ports["plain"], "smtp_username": ""}, {}, None,
        lambda s: "%s does not offer encryption (STARTTLS). Check the encryption setting." % _where(s.ports["plain"])),
    "untrusted certificate, STARTTLS": ("starttls", lambda s: {}, {}, lambda s: s.distrust(),
                                        lambda s: _tls_failed(s.ports["starttls"], "CERTIFICATE_VERIFY_FAILED")),
    "untrusted certificate, TLS": ("tls", lambda s: {}, {}, lambda s: s.distrust(),
                                   lambda s: _tls_failed(s.ports["tls"], "CERTIFICATE_VERIFY_FAILED")),
    "TLS against the STARTTLS port": ("tls", lambda s: {"smtp_port": s.ports["starttls"]}, {}, None,
                                      lambda s: _tls_failed(s.ports["starttls"], "WRONG_VERSION_NUMBER")),
}


@pytest.mark.parametrize("case", list(CASES))
def test_failures_of_real_servers_are_worded_for_staff(tenants, mail_servers, case):  # noqa: F811
    security, changes, extra, before, expected = CASES[case]
    own_server(tenants.org, mail_servers, security, **extra, **changes(mail_servers))
    if before:
        before(mail_servers)
    ok, text = mail.send(tenants.org, TO, "Usage", "x")
    assert (ok, text) == (False, expected(mail_servers))
    assert mail_servers.deliveries == [] and mail_servers.password.strip() not in text


def _row_at(org, port, security="none", host="127.0.0.1"):
    MailSettings.objects.create(organization=org, use_own_server=True, smtp_host=host, smtp_port=port,
                                smtp_security=security, from_address="noc@northwind.example")


def test_connection_failures_are_worded_for_staff(tenants, monkeypatch):
    monkeypatch.setattr(mail, "TIMEOUT_SECONDS", 1)
    port = down_port()
    _row_at(tenants.org, port)
    assert mail.send(tenants.org, TO, "Usage", "x") == (False, _where(port) + UNREACHED)

    with closing_port() as port:
        MailSettings.objects.update(smtp_port=port)
        assert mail.send(tenants.org, TO, "Usage", "x") == (
            False, "%s closed the connection. Check the port and the encryption setting." % _where(port))

    with stalled_port() as port:
        MailSettings.objects.update(smtp_port=port, smtp_security="starttls")
        assert mail.send(tenants.org, TO, "Usage", "x") == (
            False, _where(port) + UNREACHED)  # a closed port and a silent one read alike


def test_a_name_that_cannot_be_found(tenants, monkeypatch):
    def no_such_name(host, *args, **kwargs):  # the resolver's own error, without asking any resolver
        raise socket.gaierror(socket.EAI_NONAME, "Name or service not known")

    monkeypatch.setattr(socket, "getaddrinfo", no_such_name)
    _row_at(tenants.org, 587, "starttls", host="mail.northwind.example")
    assert mail.send(tenants.org, TO, "Usage", "x") == (
        False, "The name mail.northwind.example could not be found. Check the mail server's name.")


def test_settings_with_a_problem_send_nothing(tenants, mail_servers, monkeypatch):  # noqa: F811
    for name in ("QUORVANE_MAIL_HOST", "QUORVANE_MAIL_FROM"):
        monkeypatch.delenv(name, raising=False)
    assert mail.send(tenants.org, TO, "Usage", "x") == (False, "Mail cannot be sent: no mail server is set.")
    own_server(tenants.org, mail_servers, "starttls", password="")
    MailSettings.objects.update(smtp_password_encrypted="")
    assert mail.send(tenants.org, TO, "Usage", "x") == (False, "Mail cannot be sent: a username is set but no password.")
    assert mail_servers.deliveries == []


@pytest.mark.parametrize("name", [
    "Sécurité <ceo@bank.example>",                          # saved before the settings form refused these
    "Beta Net <owner_b@beta.example>, É <x@evil.example>",
    "Acme\u2028NOC\x85",
    'Say "hi"',
    "Northwind NOC",
])
def test_the_senders_name_never_becomes_an_address(tenants, monkeypatch, name):
    from email import header, message_from_bytes
    from email.utils import getaddresses

    from tests.peers.smtp import SmtpSink

    MailSettings.objects.create(organization=tenants.org, use_own_server=False, from_name=name)
    with SmtpSink() as sink:
        for variable, value in sink.env(sender="alerts@isp.example").items():
            monkeypatch.setenv(variable, value)
        assert mail.send(tenants.org, TO, "Usage", "x") == (True, "The mail server accepted the email.")
        [(_, got)] = sink.messages
    # The server's own address, once; and a reader that decodes the name before it parses the
    # header (as some do) finds no other address in it.
    assert [a.addr_spec for a in got["From"].addresses] == ["alerts@isp.example"]
    raw = message_from_bytes(got.as_bytes())["From"]
    decoded = str(header.make_header(header.decode_header(raw)))
    assert {address for _, address in getaddresses([decoded])} <= {"alerts@isp.example", ""}


def test_every_mail_carries_a_date_and_a_message_id(tenants, monkeypatch):
    from email.utils import parsedate_to_datetime

    from tests.peers.smtp import SmtpSink

    with SmtpSink() as sink:
        for variable, value in sink.env(sender="alerts@isp.example").items():
            monkeypatch.setenv(variable, value)
        for _ in range(2):
            assert mail.send(tenants.org, TO, "Usage", "x")[0] is True
        [(_, first), (_, second)] = sink.messages
    for got in (first, second):
        assert parsedate_to_datetime(got["Date"]).tzinfo is not None
        assert got["Message-ID"].startswith("<") and got["Message-ID"].endswith("@isp.example>")
    assert first["Message-ID"] != second["Message-ID"]
