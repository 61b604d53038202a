"""API keys: making a raw key and the hash that is stored in its place; the API's error codes
and its request limit.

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

# Requests one key may make per minute; more are answered "rate_limited".
LIMIT_PER_MINUTE = 120

# Error code -> (HTTP status, what the client is told). "invalid", a refused form, is answered
# by the write rules themselves with its field messages.
MESSAGES = {
    "bad_request": (400, "The request was refused; see why."),
    "unauthorized": (401, "Send a valid API key in the header Authorization: Bearer <key>."),
    "forbidden": (403, "This API key may only read; changes need a key with write access."),
    "not_found": (404, "Not found; see what."),
    "method_not_allowed": (405, "This address does not take that method; see the Allow header."),
    "not_cancelled": (409, "Only a cancelled subscriber can be deleted: cancel it first."),
    "too_large": (413, "The body is larger than this server takes; see limit."),
    "rate_limited": (429, "Too many requests with this key; wait for the next minute."),
    "server_error": (500, "Something went wrong on the server; the fault was logged."),
    "unavailable": (503, "The server cannot reach its database right now; try again after Retry-After seconds."),
}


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
