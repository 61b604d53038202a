"""The reject-reason explanation as the connection log and the login pages call it."""
import subprocess
import sys

import pytest

from apps.accounts import havrento
from apps.subscribers import reasons as r

SAID = "FreeRADIUS said: "


def test_tables():
    assert list(r.CODES) == ["quorvane: no password", "quorvane: not a subscriber", "quorvane: not in directory",
                             "quorvane: account suspended", "quorvane: account cancelled",
                             "quorvane: allowance used up", "quorvane: router of another organization"]
    assert r.CODES["quorvane: not a subscriber"] == "In the directory, but not a subscriber of this Organization."
    assert r.NO_REASON == "No reason was recorded."
    assert r.USER_BIND_REASONS is havrento.USER_BIND_REASONS


@pytest.mark.parametrize("text, decoded", [
    (None, ""),
    ("", ""),
    ("=41", "A"),
    ("=3d41", "=3d41"),                # lower-case hex is no escape
    ("=3D3D3D3D3D41", "A"),            # five nested: the sixth pass finishes it
    ("=3D3D3D3D3D3D41", "=41"),        # six nested: no seventh pass
    ("=", "="),
    ("a=4", "a=4"),
    ("=C3=A9", "\u00c3\u00a9"),        # the bytes of one UTF-8 character stay two characters
    ("caf\u00e9=20\ud800", "caf\u00e9 \ud800"),  # any text, a lone surrogate included
])
def test_decode(text, decoded):
    assert r.decode(text) == decoded
    assert len(r.decode(text)) <= len(text or "")


@pytest.mark.parametrize("reply, reason, explanation", [
    ("Access-Accept", "quorvane: account suspended", ""),
    ("access-accept", "quorvane: account suspended", "The account is suspended."),
    (None, None, "No reason was recorded."),
    ("Access-Reject", "", "No reason was recorded."),
    ("Access-Reject", " \t ", "No reason was recorded."),
    ("Access-Reject", "=20", "No reason was recorded."),
    ("Access-Reject", "  quorvane: account suspended  ", "The account is suspended."),
    ("Access-Reject", "quorvane:=20no=20password",
     "No password was sent. Directory logins need the router to send it with PAP."),
    ("Access-Reject", "=A0quorvane: not in directory=A0", "Not found in the directory."),
    ("Access-Reject", "Quorvane: account suspended", SAID + "Quorvane: account suspended"),
    ("Access-Reject", "CLEARTEXT password does not match \"known good\" password; timed out",
     "The password is not correct."),
    ("Access-Reject", "rlm_ldap: Bind credentials incorrect: Invalid credentials, data 775",
     havrento.USER_BIND_REASONS["775"]),
    ("Access-Reject", "INVALID CREDENTIALS: DATA 701", "The user's account has expired in the directory."),
    ("Access-Reject", "invalid credentials", "The password is not correct."),
    ("Access-Reject", "invalid credentials, data 52f", "The password is not correct."),
    ("Access-Reject", "invalid credentials, data 7750", "The password is not correct."),
    ("Access-Reject", "No Auth-Type found: rejecting the user via Post-Auth-Type = Reject",
     "Unknown username, or no password is set for it in Quorvane."),
    ("Access-Reject", "pap: No \"\u212anown good\" password found",   # a Kelvin sign lower-cases to k
     "Unknown username, or no password is set for it in Quorvane."),
    ("Access-Reject", "ldap_org7: Can't contact LDAP server", "The directory could not be reached."),
    ("Access-Reject", "Failed to connect", "The directory could not be reached."),
    ("Access-Reject", "Login incorrect =28pap: Cleartext password =22x=22=29", SAID + "Login incorrect (pap: "
                                                                                       "Cleartext password \"x\")"),
    ("Access-Reject", "=C3=A9chec", SAID + "\u00c3\u00a9chec"),
    ("Access-Reject", "x" * 200, SAID + "x" * 200),
    ("Access-Reject", "y" * 201, SAID + "y" * 197 + "..."),
    ("Access-Reject", "\U0001F600" * 201, SAID + "\U0001F600" * 197 + "..."),  # code points, not bytes
])
def test_explain(reply, reason, explanation):
    assert r.explain(reply, reason) == explanation


def test_explain_by_keyword_and_refused_types():
    assert r.explain(reply="Access-Reject", reason="quorvane: account cancelled") == "The account is cancelled."
    with pytest.raises(TypeError):
        r.explain("Access-Reject", b"quorvane: account cancelled")
    with pytest.raises(TypeError):
        r.decode(b"=41")


def test_does_not_load_without_the_directory_check():
    code = ("import sys; sys.modules['apps.accounts.havrento'] = None\n"
            "try:\n    import apps.subscribers.reasons\nexcept ImportError:\n    print('refused')\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert done.stdout.strip() == "refused", done.stderr
