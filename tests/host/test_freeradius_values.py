"""FreeRADIUS as the judge of the RADIUS value rule: every class of value the rule refuses is
written straight into radreply (as an import or a script could) and shown to break or change the
login, and every value the rule lets through reaches the router exactly as typed."""
import re

import pytest

from apps.radius.models import RadCheck, RadReply
from apps.subscribers.models import VENDOR_ATTRIBUTES, Plan, Subscriber, SubscriberAttribute, radius_value
from tests.peers.radius_sql import radius_sql, radius_sql_server  # noqa: F401 (fixtures)

pytestmark = [pytest.mark.postgres, pytest.mark.django_db(transaction=True)]

INTEGER_ATTRIBUTES = {"Session-Timeout", "Idle-Timeout", "Acct-Interim-Interval", "Framed-MTU"}
OCTETS_ATTRIBUTES = {"Class"}


def _printed(text):
    """The bytes of a string as radclient prints it: quoted, with \\" \\n \\r \\t and octal
    escapes (it leaves backslashes themselves alone, so this is exact for backslash-free values)."""
    out = bytearray()
    i = 0
    raw = text.encode("utf-8", "surrogateescape")
    while i < len(raw):
        c = raw[i:i + 1]
        if c == b"\\" and i + 1 < len(raw):
            nxt = raw[i + 1:i + 2]
            if nxt in b'"nrt':
                out += {b'"': b'"', b"n": b"\n", b"r": b"\r", b"t": b"\t"}[nxt]
                i += 2
                continue
            if re.fullmatch(rb"[0-7]{3}", raw[i + 1:i + 4]):
                out.append(int(raw[i + 1:i + 4], 8))
                i += 4
                continue
        out += c
        i += 1
    return bytes(out)


def received(reply, attribute):
    """(what the router got for `attribute`, the reply's length in bytes); the value is bytes,
    an int for an integer attribute, or None when the answer does not carry it."""
    length = int(re.search(r"^Received \S+ Id \d+ from \S+ to \S+ length (\d+)", reply.output, re.M).group(1))
    m = re.search(r"^\s+%s = (.*)$" % re.escape(attribute), reply.output, re.M)
    if not m:
        return None, length
    shown = m.group(1)
    if attribute in INTEGER_ATTRIBUTES:
        return int(shown), length
    if shown.startswith("0x"):
        return bytes.fromhex(shown[2:]), length
    assert shown.startswith('"') and shown.endswith('"'), shown
    return _printed(shown[1:-1]), length


def encoded_length(attribute, value):
    """The length of an answer carrying only this attribute, sent exactly as typed."""
    body = 4 if attribute in INTEGER_ATTRIBUTES else len(value.encode())
    return 20 + (8 if attribute in VENDOR_ATTRIBUTES else 2) + body


# Each class of value the rule refuses, written straight into radreply, and what FreeRADIUS
# then sends to the router (None: it rejects the login, "SQL query error getting reply attributes").
REFUSED = [
    ("Session-Timeout", "abc", None),
    ("Session-Timeout", "1.5", None),
    ("Framed-MTU", "-5", 4294967291),
    ("Acct-Interim-Interval", "99999999999999999999", 4294967295),
    ("Idle-Timeout", "4294967296", 0),
    ("Session-Timeout", "0x10", 16),
    ("Reply-Message", '"line1\\nline2"', b"line1\nline2"),  # unquoted, and \n made a real line feed
    ("Filter-Id", "'gold' or 'silver'", b"gold"),
    ("Reply-Message", "`%{User-Name}`", b"judge"),  # expanded
    ("Filter-Id", "c:\\temp\\new", b"c:\temp\new"),  # escapes read outside quotes too
    ("Framed-Pool", "\\101", b"A"),
    ("Reply-Message", "pool\\", None),
    ("Class", "0x4142", b"AB"),
    ("Reply-Message", "\u00e9" * 127, ("\u00e9" * 127).encode()[:253]),
    ("Mikrotik-Group", "x" * 248, b"x" * 247),
    # Control characters are sent as they are: a real escape sequence or line break reaches the
    # router's logs and scripts.
    ("Reply-Message", "red\x1b[31m", b"red\x1b[31m"),
]


@pytest.mark.parametrize("attribute, value, router_gets", REFUSED)
def test_every_refused_class_breaks_or_changes_the_login(radius_sql, attribute, value, router_gets):
    with pytest.raises(ValueError):
        radius_value(value, attribute)
    RadCheck.objects.create(username="judge", attribute="Cleartext-Password", op=":=", value="pw-judge")
    RadReply.objects.create(username="judge", attribute=attribute, op="=", value=value)
    seen = len(radius_sql.log())
    reply = radius_sql.radtest("judge", "pw-judge")
    if router_gets is None:
        assert reply.code == "Access-Reject", reply.output
        assert "SQL query error getting reply attributes" in radius_sql.log()[seen:]
        return
    assert reply.code == "Access-Accept", reply.output
    assert received(reply, attribute)[0] == router_gets


# Values the rule lets through, written by the host's own row writer: each reaches the router
# byte for byte (an integer as the number typed).
ACCEPTED = [
    ("Session-Timeout", "4294967295"),
    ("Framed-MTU", "01480"),
    ("Acct-Interim-Interval", "0"),
    ("Reply-Message", 'say "hi"'),
    ("Reply-Message", '"open'),
    ("Reply-Message", "'"),
    ("Reply-Message", "it's 'quoted'!"),
    ("Reply-Message", "%{User-Name}"),
    ("Reply-Message", "inner`quote`"),
    ("Reply-Message", "\u00e9" * 126),
    ("Filter-Id", "0x41"),
    ("Class", "a\\nb"),
    ("Class", "plain"),
    ("Mikrotik-Group", "x" * 247),
    ("Mikrotik-Address-List", "blocked list"),
    ("Framed-Pool", "customers-2"),
    ("Framed-Route", "198.51.100.0/29 0.0.0.0 1"),
    ("Framed-IPv6-Route", "2001:db8::/48 :: 1"),
]


@pytest.mark.parametrize("attribute, value", ACCEPTED)
def test_every_accepted_value_reaches_the_router_as_typed(radius_sql, tenants, attribute, value):
    plan = Plan.objects.create(organization=tenants.org, name="Bare")  # no speed: no other reply row
    judge = Subscriber.objects.create(organization=tenants.org, plan=plan, username="judge")
    judge.set_password("pw-judge")
    SubscriberAttribute.objects.create(subscriber=judge, attribute=attribute, value=value)
    judge.sync_to_radius()
    reply = radius_sql.radtest("judge", "pw-judge")
    assert reply.code == "Access-Accept", reply.output
    got, length = received(reply, attribute)
    assert got == (int(value) if attribute in INTEGER_ATTRIBUTES else value.encode())
    assert length == encoded_length(attribute, value)
