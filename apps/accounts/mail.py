"""Outgoing mail for an Organization: which server to use, and sending one message.

An Organization that uses its own server has a MailSettings row (password stored encrypted);
otherwise this server's own settings apply, from the QUORVANE_MAIL_* environment variables:
HOST, PORT, SECURITY ("starttls", "tls" or "none"), USERNAME, PASSWORD, FROM.

`send` never raises: every failure comes back as (False, a sentence for staff). Header values
built from subscriber data are checked here, because a line break in them would let that data
add headers or recipients.
"""
import os
import smtplib
import socket
import ssl
from email.message import EmailMessage
from email.utils import formataddr, getaddresses

SECURITIES = ("starttls", "tls", "none")
DEFAULT_PORTS = {"starttls": 587, "tls": 465, "none": 25}
TIMEOUT_SECONDS = 10


def _int_or_0(text):
    try:
        return int(str(text).strip())
    except (TypeError, ValueError):
        return 0


def _server_settings():
    env = os.environ
    security = env.get("QUORVANE_MAIL_SECURITY", "starttls").strip().lower() or "starttls"
    return {
        "host": env.get("QUORVANE_MAIL_HOST", "").strip(),
        "port": _int_or_0(env.get("QUORVANE_MAIL_PORT", "")) or DEFAULT_PORTS.get(security, 0),
        "security": security,
        "username": env.get("QUORVANE_MAIL_USERNAME", "").strip(),
        "password": env.get("QUORVANE_MAIL_PASSWORD", ""),
        "from_address": env.get("QUORVANE_MAIL_FROM", "").strip(),
    }


def _own_settings(row):
    return {
        "host": row.smtp_host.strip(),
        "port": row.smtp_port or DEFAULT_PORTS.get(row.smtp_security, 0),
        "security": row.smtp_security,
        "username": row.smtp_username.strip(),
        "password": "",
        "from_address": row.from_address.strip(),
    }


def _problem(cfg):
    if not cfg["host"]:
        return "no mail server is configured"
    if cfg["security"] not in SECURITIES:
        return "the mail server's encryption setting is not valid"
    if not 0 < cfg["port"] < 65536:
        return "the mail server's port is not valid"
    if not cfg["from_address"]:
        return "no sender address is configured"
    return ""


def settings_for(organization):
    """(settings, source, problem): the mapping to send with, "own" or "server", and why mail
    cannot be sent ("" when it can)."""
    from apps.accounts import secrets
    from apps.accounts.models import MailSettings

    row = MailSettings.objects.filter(organization=organization).first()
    problem = ""
    if row is not None and row.use_own_server:
        cfg, source = _own_settings(row), "own"
        if row.smtp_password_encrypted:
            try:
                cfg["password"] = secrets.decrypt(row.smtp_password_encrypted, secrets.mail_purpose(row.organization_id))
            except secrets.SecretsError:
                problem = "the saved SMTP password cannot be read; enter it again"
    else:
        cfg, source = _server_settings(), "server"
    cfg["from_name"] = (row.from_name if row is not None else "") or organization.name
    cfg["reply_to"] = row.reply_to if row is not None else ""
    return cfg, source, problem or _problem(cfg)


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


def _describe_error(exc, cfg):
    where = "%s port %s" % (cfg["host"], cfg["port"])
    if isinstance(exc, smtplib.SMTPAuthenticationError):
        return "The mail server %s did not accept the user name and password." % where
    if isinstance(exc, smtplib.SMTPRecipientsRefused):
        return "The mail server %s refused the recipient address." % where
    if isinstance(exc, smtplib.SMTPSenderRefused):
        return "The mail server %s refused the sender address." % where
    if isinstance(exc, smtplib.SMTPNotSupportedError):
        return "The mail server %s does not offer what the settings ask for (such as STARTTLS)." % where
    if isinstance(exc, (smtplib.SMTPServerDisconnected, smtplib.SMTPConnectError)):
        return "The mail server %s closed the connection." % where
    if isinstance(exc, smtplib.SMTPResponseException):
        return "The mail server %s refused the email (code %d)." % (where, exc.smtp_code)
    if isinstance(exc, smtplib.SMTPException):
        return "The mail server %s refused the email." % where
    if isinstance(exc, ssl.SSLError):
        return "The secure connection to the mail server %s failed." % where
    if isinstance(exc, (socket.timeout, TimeoutError)):
        return "The mail server %s did not answer in time." % where
    if isinstance(exc, ConnectionRefusedError):
        return "The mail server %s refused the connection." % where
    if isinstance(exc, OSError):
        return "The mail server %s could not be reached." % where
    return "The email could not be sent because of an unexpected error."


def _deliver(cfg, msg):
    context = ssl.create_default_context()
    if cfg["security"] == "tls":
        client = smtplib.SMTP_SSL(cfg["host"], cfg["port"], context=context, timeout=TIMEOUT_SECONDS)
    else:
        client = smtplib.SMTP(cfg["host"], cfg["port"], timeout=TIMEOUT_SECONDS)
    with client:
        if cfg["security"] == "starttls":
            client.starttls(context=context)
        if cfg["username"]:
            client.login(cfg["username"], cfg["password"])
        client.send_message(msg)


def send(organization, to, subject, body):
    """Send one plain-text mail; (True, text) when the server accepted it, else (False, why)."""
    try:
        if not _one_address(to):
            return False, "The alert for %s could not be sent because its address is not valid." % _printable(to)
        if not isinstance(subject, str) or _has_line_break(subject):
            return False, "The alert for %s could not be sent because its subject holds a line break." % to
        cfg, _source, problem = settings_for(organization)
        if problem:
            return False, "Mail cannot be sent: %s." % problem
        msg = EmailMessage()
        msg["From"] = formataddr((cfg["from_name"] or "", cfg["from_address"]))
        msg["To"] = to
        msg["Subject"] = subject
        if cfg["reply_to"] and not _has_line_break(cfg["reply_to"]):
            msg["Reply-To"] = cfg["reply_to"]
        msg.set_content(str(body))
    except Exception:
        return False, "The alert for %s could not be sent because its text is not valid." % _printable(to)
    try:
        _deliver(cfg, msg)
    except (smtplib.SMTPException, OSError, ssl.SSLError) as exc:
        return False, _describe_error(exc, cfg)
    except Exception:
        return False, "The email could not be sent because of an unexpected error."
    return True, "The mail server accepted the email."
