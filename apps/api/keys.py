"""API keys: making a raw key, and the hash that is stored in its place.

A raw key is PREFIX followed by 43 characters of URL-safe base64 (32 random bytes from the
operating system). Only `hash_key(raw)` (SHA-256 of its UTF-8 bytes, 64 lower-case hex digits)
is stored, in `ApiKey.key_hash`, together with `prefix_of(raw)` so that staff can tell their
keys apart. To check a presented key, hash it and look the hash up among the keys that are not
revoked: no raw key is ever stored, logged or compared.
"""
import hashlib
import secrets

PREFIX = "qvk_"
SHOWN_CHARS = 10  # the prefix and the first characters after it, all that is ever shown again


def make_key():
    """A new raw key."""
    return PREFIX + secrets.token_urlsafe(32)


def hash_key(raw):
    """The stored form of the raw key `raw` (text)."""
    if not isinstance(raw, str):
        raise TypeError("an API key is text, not %s" % type(raw).__name__)
    return hashlib.sha256(raw.encode("utf-8", "surrogatepass")).hexdigest()


def prefix_of(raw):
    """The start of the raw key that the settings page shows to tell keys apart."""
    return raw[:SHOWN_CHARS]
