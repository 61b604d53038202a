"""Encryption of stored secrets (such as an Organization's SMTP password).

AES-256-GCM with a random nonce; the purpose is bound in as associated data, so a ciphertext
made for one Organization's mail password does not decrypt as another's. The key comes from the
setting SECRETS_KEY when it is defined (urlsafe base64 of 32 bytes), else from var/secrets_key,
generated with mode 0600 on first use. It is never built into the code.
"""
import base64
import binascii
import os
import secrets as _random

from django.conf import settings

NONCE_BYTES = 12


class SecretsError(Exception):
    """A secret cannot be stored or read; str() is a sentence for the Organization's owner."""


def mail_purpose(organization_id):
    return "mail-smtp-password:%d" % organization_id


def _key_file():
    return os.path.join(str(settings.BASE_DIR), "var", "secrets_key")


def _read_key_file(path):
    try:
        with open(path) as f:
            return f.read().strip()
    except FileNotFoundError:
        pass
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
    except AttributeError:
        try:
            text = _read_key_file(_key_file())
        except OSError:
            raise SecretsError("The key for stored secrets cannot be read on this server.")
    try:
        key = base64.urlsafe_b64decode((text or "").encode())
    except (binascii.Error, ValueError):
        key = b""
    if len(key) != 32:
        raise SecretsError("The key for stored secrets is missing or not valid on this server.")
    return key


def _aead():
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM

    return AESGCM(_key())


def encrypt(text, purpose):
    """Ciphertext (text) of `text`, bound to `purpose`."""
    nonce = _random.token_bytes(NONCE_BYTES)
    sealed = _aead().encrypt(nonce, str(text).encode("utf-8"), str(purpose).encode("utf-8"))
    return base64.urlsafe_b64encode(nonce + sealed).decode("ascii")


def decrypt(token, purpose):
    """The text sealed by `encrypt` for the same purpose; SecretsError for anything else."""
    from cryptography.exceptions import InvalidTag

    aead = _aead()
    try:
        raw = base64.urlsafe_b64decode(str(token or "").encode("ascii"))
        if len(raw) <= NONCE_BYTES:
            raise ValueError("short")
        plain = aead.decrypt(raw[:NONCE_BYTES], raw[NONCE_BYTES:], str(purpose).encode("utf-8"))
        return plain.decode("utf-8")
    except (InvalidTag, ValueError, binascii.Error, UnicodeError):
        raise SecretsError("A stored secret cannot be read; enter it again.")
