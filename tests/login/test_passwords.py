"""The customer portal's password rules and the mark of a stored password."""
import hashlib
import hmac
import shutil
import subprocess

import pytest

from apps.portal import passwords as p
from tests.peers import missing


def test_constants():
    assert (p.MIN_LENGTH, p.MAX_LENGTH) == (8, 64)
    assert p.RULES[0] == "At least 8 characters." and len(p.RULES) == 4
    assert p.TOO_SHORT == "Your new password needs at least 8 characters."
    assert p.TOO_LONG == "Your new password can have at most 64 characters."


@pytest.mark.parametrize("current, new, again, username, expected", [
    (None, None, None, None, {"current_password": p.CURRENT_MISSING, "new_password": p.NEW_MISSING}),
    ("", "Acceptable1", "Acceptable1", "bob", {"current_password": p.CURRENT_MISSING}),
    ("old-one-1", "Acceptable1", None, "bob", {"new_password_again": p.AGAIN_MISSING}),
    ("old-one-1", "Acceptable1", "acceptable1", "bob", {"new_password_again": p.NO_MATCH}),
    ("old-one-1", "short", "different", "bob", {"new_password": p.TOO_SHORT}),
    ("old-one-1", "\U0001F600" * 70, "", "bob", {"new_password": p.TOO_LONG}),
    ("old-one-1", "abcdefg\udc80", "abcdefg\udc80", "bob", {"new_password": p.BAD_CHARACTERS}),
    ("old-one-1", "Home-0042x", "Home-0042x", "HOME-0042X", {"new_password": p.SAME_AS_USERNAME}),
    ("old-one-1", "kelvin-123", "kelvin-123", "\u212aelvin-123", {"new_password": p.SAME_AS_USERNAME}),
    ("Old-One-1", "old-one-1", "old-one-1", "bob", {}),
])
def test_problems(current, new, again, username, expected):
    result = p.problems(current, new, again, username)
    assert result == expected
    assert list(result) == [k for k in ("current_password", "new_password", "new_password_again") if k in result]


def test_mark_is_hmac_sha256_of_one_fixed_label():
    assert p.mark("key", 7, None) == ""
    value = p.mark("k\u00e9y", 7, "p\u00e4ss")
    # The label is what every user of marks shares; recompute it independently.
    label = b"quorvane-portal-mark:"
    assert value == hmac.new("k\u00e9y".encode(), label + b"7|" + "p\u00e4ss".encode(), hashlib.sha256).hexdigest()
    with pytest.raises(UnicodeEncodeError):
        p.mark("key", 7, "\udc80")


def test_mark_agrees_with_openssl():
    if not shutil.which("openssl"):
        missing("needs openssl")
    out = subprocess.run(["openssl", "dgst", "-sha256", "-hmac", "s3cret"], input=b"quorvane-portal-mark:12|", 
                         capture_output=True, check=True).stdout.decode()
    assert out.strip().endswith(p.mark("s3cret", 12, ""))
