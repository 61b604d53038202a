"""Verifying a router's answer: the checks in their order, the attribute walk, Error-Cause."""
import pickle

import pytest

from apps.radius import coa
from tests.radius.conftest import error_cause, reply_to

SECRET = b"s3cret-test"
DISCONNECT = coa.build_disconnect(7, SECRET, user_name="alice")
COA = coa.build_coa(7, SECRET, "10M/20M", user_name="alice")
SIGNATURE = "the reply's signature is wrong (is the shared secret the same on both sides?)"


def test_bad_reply_class():
    assert coa.BadReply.__bases__ == (Exception,)
    assert coa.BadReply.__module__ == "apps.radius.coa"
    with pytest.raises(coa.BadReply) as e:
        coa.parse_reply(b"", DISCONNECT, SECRET)
    assert e.value.args == ("the reply is too short",)
    assert str(pickle.loads(pickle.dumps(e.value))) == "the reply is too short"


@pytest.mark.parametrize("data, request_, expected", [
    (reply_to(DISCONNECT, 41), DISCONNECT, (41, None)),
    (reply_to(DISCONNECT, 41) + b"\xff" * 10, DISCONNECT, (41, None)),  # bytes after Length ignored
    (reply_to(DISCONNECT, 42, error_cause(201) + error_cause(503)), DISCONNECT, (42, 503)),
    (reply_to(DISCONNECT, 42, b"\x65\x04\x01\xf7"), DISCONNECT, (42, None)),
    (reply_to(COA, 44, error_cause(201)), COA, (44, 201)),
    (reply_to(COA, 45, b"\x12\x02", message_authenticator=True), COA, (45, None)),
    (reply_to(DISCONNECT, 42, error_cause(404), message_authenticator=True), DISCONNECT, (42, 404)),
], ids=["ack", "trailing", "last-cause-wins", "short-cause", "ack-with-cause", "empty-attr-and-ma", "ma"])
def test_accepted(data, request_, expected):
    assert coa.parse_reply(data, request_, SECRET) == expected


def garbled_signature_wrong_code():
    return reply_to(COA, 41, b"\x01\x00", secret=b"other")


@pytest.mark.parametrize("data, request_, text", [
    (reply_to(DISCONNECT, 41)[:19], DISCONNECT, "the reply is too short"),
    (reply_to(DISCONNECT, 41, length=40) + bytes(10), DISCONNECT, "the reply's length is wrong"),
    (reply_to(DISCONNECT, 41, length=19), DISCONNECT, "the reply's length is wrong"),
    (reply_to(DISCONNECT, 41, identifier=8), DISCONNECT, "the reply answers a different request"),
    (reply_to(DISCONNECT, 41, secret=b"other"), DISCONNECT, SIGNATURE),
    # a forged datagram is a signature problem, never "malformed" or "wrong code"
    (garbled_signature_wrong_code(), COA, SIGNATURE),
    (reply_to(DISCONNECT, 41, b"\x12"), DISCONNECT, "the reply ends in the middle of an attribute"),
    (reply_to(DISCONNECT, 41, b"\x12\x00"), DISCONNECT, "the reply has a malformed attribute"),
    (reply_to(DISCONNECT, 41, b"\x12\x01"), DISCONNECT, "the reply has a malformed attribute"),
    (reply_to(DISCONNECT, 41, b"\x12\x09abc"), DISCONNECT, "the reply has a malformed attribute"),
    (reply_to(DISCONNECT, 41, b"\x50\x11" + bytes(15)), DISCONNECT, "the reply's Message-Authenticator is malformed"),
    # computed over another authenticator than the request's
    (reply_to(DISCONNECT, 41, message_authenticator=True, ma_authenticator=b"R" * 16), DISCONNECT,
     "the reply's Message-Authenticator is wrong"),
    (reply_to(COA, 41), COA, "the reply is not an answer to this kind of request (code 41)"),
    (reply_to(DISCONNECT, 44), DISCONNECT, "the reply is not an answer to this kind of request (code 44)"),
], ids=["short", "long-length", "length-19", "identifier", "secret", "forged-garbage", "one-byte-left",
        "attr-len-0", "attr-len-1", "attr-past-end", "ma-15", "ma-over-other-authenticator", "ack-to-coa",
        "coa-ack-to-disconnect"])
def test_refused(data, request_, text):
    with pytest.raises(coa.BadReply) as e:
        coa.parse_reply(data, request_, SECRET)
    assert str(e.value) == text


def test_attribute_walk():
    assert coa._attributes(bytes(20)) == []
    assert coa._attributes(bytes(20) + b"\x01\x07alice\x12\x02") == [(1, 20, b"alice"), (18, 27, b"")]
    with pytest.raises(coa.BadReply, match="^the reply ends in the middle of an attribute$"):
        coa._attributes(bytes(21))


def test_answers_and_attribute_walk_are_read_at_call_time(monkeypatch):
    ack = reply_to(DISCONNECT, 41)
    monkeypatch.setitem(coa.ANSWERS, 40, (42,))
    with pytest.raises(coa.BadReply, match=r"\(code 41\)"):
        coa.parse_reply(ack, DISCONNECT, SECRET)
    monkeypatch.undo()
    seen = []
    monkeypatch.setattr(coa, "_attributes", lambda data: seen.append(data) or [(101, 20, b"\x00\x00\x01\xf7")])
    assert coa.parse_reply(ack, DISCONNECT, SECRET) == (41, 503)
    assert seen == [ack]


MA_REPLY = reply_to(DISCONNECT, 42, error_cause(503), message_authenticator=True)  # the MA stands at 26


@pytest.mark.parametrize("triples, expected", [
    (None, (42, 503)),  # the real walk's own triples
    ([(101, 20, b"\x00\x00\x00\xc9")], (42, 201)),  # the cause is read from what the walk reports
    ([(80, 26, bytes(16))], (42, None)),
    ([(80, 20, bytes(16))], "the reply's Message-Authenticator is wrong"),  # not where the reply has one
    ([(80, 26, bytes(15))], "the reply's Message-Authenticator is malformed"),
])
def test_a_replaced_walk_is_checked_at_its_word(monkeypatch, triples, expected):
    own = coa._attributes
    monkeypatch.setattr(coa, "_attributes", lambda data: own(data) if triples is None else triples)
    if isinstance(expected, str):
        with pytest.raises(coa.BadReply) as e:
            coa.parse_reply(MA_REPLY, DISCONNECT, SECRET)
        assert str(e.value) == expected
    else:
        assert coa.parse_reply(MA_REPLY, DISCONNECT, SECRET) == expected
