"""An Organization's directory and its own mail server are never this machine itself: a loopback,
link-local or unspecified address, one of this server's own addresses, or a name that resolves
to one of them is refused on the settings pages and, for settings saved before, when a check or
a mail would connect. This server's own mail settings may name a mail server here. The
ALLOW_LOCAL_SERVERS setting (on for the rest of the tests, whose servers run on loopback)
allows them."""
import socket

import pytest

from apps.accounts import dorvanth, havrento, mail, orsquell, teskaro, trenwick, velmira
from apps.accounts.models import MailSettings, Organization
from tests.directory.conftest import CA, settings_post
from tests.directory.conftest import settings as directory_settings
from tests.peers.smtp import SmtpSink


def refusal(server, address):
    return ("The %s cannot be this server itself (%s is a loopback, link-local or one of this server's own "
            "addresses). Enter the name of your %s." % (server, address, server))


@pytest.fixture
def strict(settings, monkeypatch):
    """Local servers refused; names resolve as the table of `names` says (no resolver is asked)."""
    settings.ALLOW_LOCAL_SERVERS = False
    names = {"ldap.tenant.example": "192.0.2.5", "smtp.tenant.example": "192.0.2.6",
             "rebound.tenant.example": "127.0.0.2", "metadata.tenant.example": "169.254.169.254"}
    real = socket.getaddrinfo

    def getaddrinfo(host, port, *args, **kwargs):
        if host in names:
            return real(names[host], port, *args, **kwargs)
        if host == "localhost" or orsquell.is_ip_address(host):
            return real(host, port, *args, **kwargs)
        raise socket.gaierror(socket.EAI_NONAME, "Name or service not known")

    monkeypatch.setattr(socket, "getaddrinfo", getaddrinfo)
    return names


def own_addresses():
    """This machine's own IPv4 addresses besides loopback, from the kernel's routing table."""
    lines = open("/proc/net/fib_trie").read().splitlines()
    found = {lines[i - 1].split()[-1] for i, line in enumerate(lines) if line.strip() == "/32 host LOCAL"}
    return sorted(a for a in found if not a.startswith("127."))


HOSTS = [
    ("127.0.0.1", "127.0.0.1"),
    ("127.1.2.3", "127.1.2.3"),
    ("::1", "::1"),
    ("::ffff:127.0.0.1", "127.0.0.1"),
    ("0.0.0.0", "0.0.0.0"),
    ("169.254.169.254", "169.254.169.254"),
    ("fe80::1", "fe80::1"),
    ("localhost", "127.0.0.1"),
    ("rebound.tenant.example", "127.0.0.2"),       # a name that resolves to this machine
    ("metadata.tenant.example", "169.254.169.254"),
    ("ldap.tenant.example", None),
    ("10.0.0.5", None),                            # a tenant's network is its own business
    ("192.168.1.10", None),
    ("no-such-name.tenant.example", None),         # left to the connection, which says it cannot be found
]


@pytest.mark.parametrize("host, found", HOSTS)
def test_the_rule(strict, host, found):
    assert orsquell.server_address_problem(host) == (found and refusal("directory server", found))
    assert trenwick.server_address_problem(host) == (found and refusal("mail server", found))


def test_this_servers_own_addresses(strict):
    for address in own_addresses():  # none on a machine with loopback alone
        assert orsquell.server_address_problem(address) == refusal("directory server", address)


def test_the_setting_allows_them(strict, settings):
    settings.ALLOW_LOCAL_SERVERS = True
    assert orsquell.server_address_problem("127.0.0.1") is None
    assert trenwick.server_address_problem("localhost") is None


# --- the pages ---------------------------------------------------------------------------------

def directory_post(**changes):
    return settings_post(**{"server_host": "ldap.tenant.example", "bind_dn": "cn=q,dc=example,dc=com", **changes})


def test_the_settings_forms_refuse_this_machine(strict):
    form = teskaro.AuthenticationSettingsForm(directory_post(server_host="rebound.tenant.example"))
    assert not form.is_valid() and form.errors["server_host"] == [refusal("directory server", "127.0.0.2")]
    assert teskaro.AuthenticationSettingsForm(directory_post()).is_valid()

    own = {"mode": "own", "from_address": "noc@acme.example", "smtp_port": "25", "smtp_security": "none",
           "smtp_username": "", "smtp_password": ""}
    form = velmira.MailSettingsForm(dict(own, smtp_host="127.0.0.1"))
    assert not form.is_valid() and form.errors["smtp_host"] == [refusal("mail server", "127.0.0.1")]
    assert velmira.MailSettingsForm(dict(own, smtp_host="smtp.tenant.example")).is_valid()
    # this server's mail settings are not the Organization's to choose
    assert velmira.MailSettingsForm(dict(own, mode="server", smtp_host="127.0.0.1")).is_valid()


# --- settings saved before: nothing connects --------------------------------------------------

def test_directory_checks_never_reach_this_machine(strict):
    def runner(*args, **kwargs):
        raise AssertionError("no tool may run")

    saved = directory_settings(server_host="localhost")
    expected = (False, refusal("directory server", "127.0.0.1"))
    assert dorvanth.test_connection(saved, runner=runner) == expected
    assert havrento.check_password(saved, "alice", "pw", runner=runner) == expected


def test_an_organizations_own_mail_server_here_is_refused(strict, tenants, monkeypatch):
    with SmtpSink() as sink:
        MailSettings.objects.create(organization=tenants.org, use_own_server=True, smtp_host="127.0.0.1",
                                    smtp_port=sink.port, smtp_security="none", from_address="noc@acme.example")
        assert mail.send(tenants.org, "ann@example.org", "Usage", "x") == (False, refusal("mail server", "127.0.0.1"))
        MailSettings.objects.update(use_own_server=False)  # the server's own mail server, here
        for variable, value in sink.env().items():
            monkeypatch.setenv(variable, value)
        assert mail.send(tenants.org, "ann@example.org", "Usage", "x")[0] is True
    assert len(sink.messages) == 1


def test_mail_goes_to_the_address_that_was_checked(strict, tenants, monkeypatch):
    # The name is looked up once: a resolver that answers another address the second time
    # (rebinding) is never asked again by the connection.
    answers = iter(["192.0.2.6", "127.0.0.1"])
    real = socket.getaddrinfo
    asked = []

    def rebinding(host, port, *args, **kwargs):
        asked.append(host)
        return real(next(answers), port, *args, **kwargs)

    connected = []

    def connection(address, *args, **kwargs):
        connected.append(address[0])
        raise ConnectionRefusedError(111, "Connection refused")

    monkeypatch.setattr(socket, "getaddrinfo", rebinding)
    monkeypatch.setattr(socket, "create_connection", connection)
    MailSettings.objects.create(organization=tenants.org, use_own_server=True, smtp_host="smtp.tenant.example",
                                smtp_port=25, smtp_security="none", from_address="noc@acme.example")
    ok, _ = mail.send(tenants.org, "ann@example.org", "Usage", "x")
    assert (ok, asked, connected) == (False, ["smtp.tenant.example"], ["192.0.2.6"])
