"""Outgoing mail for an Organization: the settings in force, and sending one message.

The rules are those of `apps.accounts.trenwick`: which settings apply (the Organization's own
mail server when its MailSettings row says so, else this server's QUORVANE_MAIL_* variables),
their first problem, the From header and the wording of a failure. This module reads the row
(the password deciphered), opens the connection and sends.

The server's certificate is always checked for TLS and STARTTLS (the system's trusted CAs, or
SSL_CERT_FILE), with no fallback to an unchecked or unencrypted connection. An Organization's
own mail server is never this machine itself (a loopback, link-local or own address), unless the
ALLOW_LOCAL_SERVERS setting allows it: its name is looked up once, checked, and the connection
goes to the addresses checked.

`send` never raises: every failure comes back as (False, a sentence for staff). The recipient
and the subject are checked here, because a line break in them would let the data they come
from add headers or recipients. The From header is built as an address object, so that the
sender's name is only ever a display name (quoted or encoded as it needs), never read as an
address; every message carries Date and Message-ID, which receiving servers expect.
"""
import os
import smtplib
import socket
import ssl
from email.headerregistry import Address
from email.message import EmailMessage
from email.utils import formatdate, getaddresses, make_msgid

from apps.accounts import trenwick

TIMEOUT_SECONDS = 10
ACCEPTED = "The mail server accepted the email."
UNREADABLE_PASSWORD = "the saved mail server password cannot be read; enter it again"
KEY_NOT_VALID = "the key for stored secrets is missing or not valid on this server"


def _own(row):
    """The Organization's own settings mapping (trenwick.effective's `own`), and the problem of
    a saved password that cannot be deciphered ("" when there is none)."""
    from apps.accounts import secrets

    if row is None:
        return {}, ""
    own = {
        "use_own_server": row.use_own_server,
        "host": row.smtp_host,
        "port": row.smtp_port,
        "security": row.smtp_security,
        "username": row.smtp_username,
        "password": "",
        "from_address": row.from_address,
        "from_name": row.from_name,
        "reply_to": row.reply_to,
    }
    if row.use_own_server and row.smtp_password_encrypted:
        try:
            own["password"] = secrets.decrypt(row.smtp_password_encrypted, secrets.mail_purpose(row.organization_id))
        except secrets.SecretsError as e:
            return own, KEY_NOT_VALID if e.kind == "key" else UNREADABLE_PASSWORD
    return own, ""


def settings_for(organization):
    """(settings, source, problem): the mapping to send with, "own" or "server", and why mail
    cannot be sent ("" when it can)."""
    from apps.accounts.models import MailSettings

    own, unreadable = _own(MailSettings.objects.filter(organization=organization).first())
    settings, source, problem = trenwick.effective(own, trenwick.server_default(os.environ), organization.name)
    return settings, source, unreadable or problem


def _has_line_break(text):
    return any(c in text for c in "\r\n\x0b\x0c\x1c\x1d\x1e\x85\u2028\u2029")


def _one_address(to):
    """True when `to` is a single plain address without line breaks."""
    if not isinstance(to, str) or not to or _has_line_break(to):
        return False
    found = getaddresses([to])
    return len(found) == 1 and "@" in found[0][1] and "," not in to and ";" not in to


def _printable(text):
    return "".join(c if c.isprintable() else " " for c in str(text))


def _display_name(name):
    """The sender's name as a display name: blanks for what would end the header or read as an
    address to a reader that decodes the name before it parses it (the settings form refuses
    these; a name saved before it did may still hold them)."""
    return "".join(" " if c in '<>,"' else c for c in _printable(name)).strip()


def _message(cfg, to, subject, body):
    msg = EmailMessage()
    address = cfg["from_address"]
    msg["From"] = Address(display_name=_display_name(cfg.get("from_name") or ""), addr_spec=address)
    msg["Date"] = formatdate(localtime=True)
    # The sender's domain, not this machine's name (which would be looked up in the resolver).
    msg["Message-ID"] = make_msgid(domain=address.rpartition("@")[2] or "localhost")
    msg["To"] = to
    msg["Subject"] = subject
    if cfg.get("reply_to"):
        msg["Reply-To"] = cfg["reply_to"]
    msg.set_content(str(body))
    return msg


class _Pinned(smtplib.SMTP):
    """An SMTP client that connects to the addresses it was given for its server's name (the
    name still names the server to TLS), so that what was checked is what is reached."""

    addresses = ()

    def _get_socket(self, host, port, timeout):
        error = OSError("no address to connect to")
        for address in self.addresses:
            try:
                return socket.create_connection((address, port), timeout, self.source_address)
            except OSError as exc:
                error = exc
        raise error


class _PinnedSSL(smtplib.SMTP_SSL, _Pinned):
    pass


def _addresses(cfg, source):
    """The addresses to reach the mail server at, and the refusal of an Organization's own server
    that is this machine itself ("" when there is none)."""
    found = socket.getaddrinfo(cfg["host"], int(cfg["port"]), type=socket.SOCK_STREAM)
    addresses = list(dict.fromkeys(info[4][0] for info in found))
    if source == "own":  # this server's own mail settings may well name a mail server here
        for address in addresses:
            refused = trenwick.server_address_problem(address)
            if refused:
                return [], refused
    return addresses, ""


def _deliver(cfg, addresses, to, msg):
    host, port, security = cfg["host"], int(cfg["port"]), cfg["security"]
    context = ssl.create_default_context()  # certificate and host name checked
    # A class of this call's own: the client connects while it is made, to these addresses.
    pinned = type("Client", (_PinnedSSL if security == "tls" else _Pinned,), {"addresses": tuple(addresses)})
    if security == "tls":
        client = pinned(host, port, context=context, timeout=TIMEOUT_SECONDS)
    else:
        client = pinned(host, port, timeout=TIMEOUT_SECONDS)
    with client:
        if security == "starttls":
            client.starttls(context=context)
        if cfg["username"]:
            client.login(cfg["username"], cfg["password"])
        client.send_message(msg, from_addr=cfg["from_address"], to_addrs=[to])


def send(organization, to, subject, body):
    """Send one plain-text mail with the Organization's settings in force; (True, ACCEPTED) when
    the server accepted it, else (False, why)."""
    if not _one_address(to):
        return False, "The email to %s could not be sent because its address is not valid." % _printable(to)
    if not isinstance(subject, str) or _has_line_break(subject):
        return False, "The email to %s could not be sent because its subject holds a line break." % to
    cfg = {}
    try:
        cfg, source, problem = settings_for(organization)
        if problem:
            return False, "Mail cannot be sent: %s." % problem
        addresses, refused = _addresses(cfg, source)
        if refused:
            return False, refused
        _deliver(cfg, addresses, to, _message(cfg, to, subject, body))
    except Exception as exc:  # every failure becomes a sentence, never the error's own message
        return False, trenwick.describe_error(exc, cfg)
    return True, ACCEPTED
