"""Encryption of stored secrets (an Organization's SMTP password, a directory search password, a
staff member's authenticator secret): one handling for all of them.

AES-256-GCM with a random nonce; the purpose is bound in as associated data, so a ciphertext
made for one Organization's mail password does not decrypt as another's. The key comes from the
setting SECRETS_KEY when it is defined (urlsafe base64 of 32 bytes), else from var/secrets_key,
generated with mode 0600 on first use. It is never built into the code.

A ciphertext names the key it was made with ("k1.<key id>.<sealed>", the id a digest of the key,
not the key), so a key that was changed is told from a damaged value, and said so in the log. A
key that is missing or not valid is never replaced while any secret is stored: a new key would make
every stored secret unreadable without a word. Every failure is a SecretsError whose text is a
sentence for the Organization's owner; `kind` says what failed ("key": no usable key, "changed":
made with another key, "value": a damaged value).
"""
import base64
import binascii
import hashlib
import hmac
import logging
import os
import secrets as _random

from django.conf import settings

NONCE_BYTES = 12
log = logging.getLogger("apps.accounts.secrets")

KEY_NOT_VALID = "The key for stored secrets is missing or not valid on this server."
KEY_CHANGED = ("The key for stored secrets on this server is not the one this secret was saved with; enter it again, "
               "or put that key back.")
VALUE_DAMAGED = "A stored secret cannot be read; enter it again."
_PREFIX = "k1."


class SecretsError(Exception):
    """A secret cannot be stored or read; str() is a sentence for the Organization's owner."""

    def __init__(self, message, kind="value"):
        super().__init__(message)
        self.kind = kind


class UnreadableSecret(str):
    """What a stored secret reads as when it cannot be deciphered: empty text (so every use of it
    sees no secret), carrying the ciphertext, which a save writes back unchanged (the secret comes
    back once the right key is back), and the reason, a SecretsError's sentence."""

    def __new__(cls, ciphertext, problem):
        value = super().__new__(cls, "")
        value.ciphertext = ciphertext
        value.problem = problem
        return value


def problem_of(value):
    """The sentence saying why a stored secret read back as `value` cannot be used, or None."""
    return getattr(value, "problem", None)


def mail_purpose(organization_id):
    return "mail-smtp-password:%d" % organization_id


def _key_file():
    return os.path.join(str(settings.BASE_DIR), "var", "secrets_key")


def stored_secrets():
    """How many stored secrets the records hold (every encrypted field, and the mail passwords)."""
    from django.apps import apps
    from django.db.models import Q

    from apps.accounts.fields import EncryptedTextField

    count = 0
    for model in apps.get_models():
        for field in model._meta.concrete_fields:
            if isinstance(field, EncryptedTextField) or (
                    model._meta.label == "accounts.MailSettings" and field.name == "smtp_password_encrypted"):
                count += model._default_manager.exclude(Q(**{field.name: ""}) | Q(**{field.name + "__isnull": True})).count()
    return count


def _read_key_file(path):
    try:
        with open(path) as f:
            return f.read().strip()
    except FileNotFoundError:
        pass
    held = stored_secrets()
    if held:
        log.error("The key for stored secrets (%s) is missing while %d stored secret(s) need it; it is not replaced. "
                  "Put the key file back.", path, held)
        raise SecretsError(KEY_NOT_VALID, "key")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    text = base64.urlsafe_b64encode(_random.token_bytes(32)).decode()
    try:
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    except FileExistsError:  # another process made it first
        with open(path) as f:
            return f.read().strip()
    with os.fdopen(fd, "w") as f:
        f.write(text + "\n")
    return text


def _key():
    try:
        text = settings.SECRETS_KEY
        where = "the setting SECRETS_KEY"
    except AttributeError:
        where = _key_file()
        try:
            text = _read_key_file(where)
        except OSError as e:
            log.error("The key for stored secrets (%s) cannot be read: %s", where, e)
            raise SecretsError(KEY_NOT_VALID, "key")
    try:
        key = base64.urlsafe_b64decode((text or "").encode())
    except (binascii.Error, ValueError):
        key = b""
    if len(key) != 32:
        log.error("The key for stored secrets (%s) is not valid: it must be 32 bytes in urlsafe base64.", where)
        raise SecretsError(KEY_NOT_VALID, "key")
    return key


def _key_id(key):
    return hmac.new(key, b"quorvane stored secrets key id", hashlib.sha256).hexdigest()[:16]


def encrypt(text, purpose):
    """Ciphertext (text) of `text`, bound to `purpose`."""
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM

    key = _key()
    nonce = _random.token_bytes(NONCE_BYTES)
    sealed = AESGCM(key).encrypt(nonce, str(text).encode("utf-8"), str(purpose).encode("utf-8"))
    return "%s%s.%s" % (_PREFIX, _key_id(key), base64.urlsafe_b64encode(nonce + sealed).decode("ascii"))


def decrypt(token, purpose):
    """The text sealed by `encrypt` for the same purpose; SecretsError for anything else."""
    from cryptography.exceptions import InvalidTag
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM

    key = _key()
    token = str(token or "")
    body = token
    if token.startswith(_PREFIX):
        made_with, _, body = token[len(_PREFIX):].partition(".")
        if made_with != _key_id(key):
            log.warning("A stored secret (%s) was saved with another key for stored secrets (key id %s; this "
                        "server's is %s): the key was changed, and the secret cannot be read until it is entered "
                        "again or that key is put back.", purpose, made_with, _key_id(key))
            raise SecretsError(KEY_CHANGED, "changed")
    try:
        raw = base64.urlsafe_b64decode(body.encode("ascii"))
        if len(raw) <= NONCE_BYTES:
            raise ValueError("short")
        plain = AESGCM(key).decrypt(raw[:NONCE_BYTES], raw[NONCE_BYTES:], str(purpose).encode("utf-8"))
        return plain.decode("utf-8")
    except (InvalidTag, ValueError, binascii.Error, UnicodeError):
        raise SecretsError(VALUE_DAMAGED)
