"""Disconnect-Request and CoA-Request bytes."""
import hashlib
import hmac
import inspect

import pytest

from apps.radius import coa

SECRET = b"s3cret"
SESSION = dict(user_name="alice", session_id="81a00001", framed_ip="10.0.0.5", nas_ip="192.0.2.1")


def attributes(packet):
    out, i = [], 20
    while i < len(packet):
        out.append((packet[i], packet[i + 2:i + packet[i + 1]]))
        i += packet[i + 1]
    return out


def test_constants():
    assert coa.ANSWERS == {40: (41, 42), 43: (44, 45)} and list(coa.ANSWERS) == [40, 43]
    assert all(type(v) is tuple for v in coa.ANSWERS.values())
    assert type(coa.TIMEOUT) is float and coa.TIMEOUT == 3.0
    assert (coa.COA_PORT, coa.ATTEMPTS) == (3799, 2)
    assert [coa.DISCONNECT_REQUEST, coa.DISCONNECT_ACK, coa.DISCONNECT_NAK, coa.COA_REQUEST, coa.COA_ACK,
            coa.COA_NAK] == [40, 41, 42, 43, 44, 45]
    assert [coa.USER_NAME, coa.NAS_IP_ADDRESS, coa.FRAMED_IP_ADDRESS, coa.VENDOR_SPECIFIC, coa.ACCT_SESSION_ID,
            coa.MESSAGE_AUTHENTICATOR, coa.ERROR_CAUSE, coa.MIKROTIK_VENDOR, coa.MIKROTIK_RATE_LIMIT] == [
        1, 4, 8, 26, 44, 80, 101, 14988, 8]


def test_signatures():
    assert str(inspect.signature(coa.build_coa)) == (
        "(identifier, secret, rate_limit, user_name=None, session_id=None, framed_ip=None, nas_ip=None, "
        "message_authenticator=True)")
    assert str(inspect.signature(coa._build)) == (
        "(code, identifier, secret, change, user_name, session_id, framed_ip, nas_ip, message_authenticator=True)")


def test_known_answers():
    # Checked against an independent encoder (pyrad's packet plus hmac for the Message-Authenticator).
    assert coa.build_disconnect(7, SECRET, user_name="alice").hex() == (
        "2807002d55b37b976e445159563f6c23ee889f460107616c6963655012cc29dd46f6d3af5e106025f4f61ac458")
    assert coa.build_coa(200, SECRET, "10M/20M", **SESSION).hex() == (
        "2bc80052ecc24fbca5d1e861ce5171e6374c694f0107616c6963652c0a383161303030303108060a0000050406c0000201"
        "1a0f00003a8c080931304d2f32304d5012278778594a42cbf569ada1b8fe10ad74")


@pytest.mark.parametrize("build, ma, length", [
    (lambda ma: coa.build_disconnect(1, SECRET, user_name="alice", message_authenticator=ma), True, 45),
    (lambda ma: coa.build_disconnect(1, SECRET, user_name="alice", message_authenticator=ma), False, 27),
    (lambda ma: coa.build_disconnect(1, SECRET, message_authenticator=ma, **SESSION), True, 67),
    (lambda ma: coa.build_coa(1, SECRET, "10M/20M", user_name="alice", message_authenticator=ma), True, 60),
    (lambda ma: coa.build_coa(1, SECRET, "10M/20M", user_name="alice", message_authenticator=ma), 0, 42),
])
def test_lengths_and_authenticators(build, ma, length):
    pkt = build(ma)
    assert len(pkt) == length and int.from_bytes(pkt[2:4], "big") == length
    zeroed = pkt[:4] + bytes(16) + pkt[20:]
    assert pkt[4:20] == hashlib.md5(zeroed + SECRET).digest()
    kinds = [k for k, _ in attributes(pkt)]
    assert (80 in kinds) == bool(ma)
    if ma:
        assert kinds[-1] == 80
        mac = hmac.new(SECRET, zeroed[:-16] + bytes(16), hashlib.md5).digest()
        assert pkt[-16:] == mac


def test_attribute_order_does_not_follow_keyword_order():
    pkt = coa.build_coa(9, SECRET, "10M/20M", nas_ip="192.0.2.1", framed_ip="10.0.0.5", session_id="81a00001",
                        user_name="alice")
    assert attributes(pkt) == [
        (1, b"alice"), (44, b"81a00001"), (8, bytes([10, 0, 0, 5])), (4, bytes([192, 0, 2, 1])),
        (26, bytes.fromhex("00003a8c0809") + b"10M/20M"), (80, pkt[-16:])]
    assert pkt[20 + 7 + 10 + 6 + 6:][:8] == bytes.fromhex("1a0f00003a8c0809")


def test_same_arguments_same_bytes_and_empty_counts_as_absent():
    assert coa.build_disconnect(3, SECRET, **SESSION) == coa.build_disconnect(3, SECRET, **SESSION)
    assert coa.build_disconnect(3, SECRET, user_name="", session_id="s1") == coa.build_disconnect(
        3, SECRET, session_id="s1")


@pytest.mark.parametrize("call, error, text", [
    # the order of checks: rate, rate length, secret, session attributes, presence
    (lambda: coa.build_coa(1, b"", ""), ValueError, "a speed change needs a rate limit"),
    (lambda: coa.build_coa(1, b"", None), ValueError, "a speed change needs a rate limit"),
    (lambda: coa.build_coa(1, b"", "1" * 248), ValueError, "attribute 26 is too long"),
    (lambda: coa.build_coa(1, b"", "10M/20M"), ValueError, "the shared secret must be non-empty bytes"),
    (lambda: coa.build_disconnect(1, b""), ValueError, "the shared secret must be non-empty bytes"),
    (lambda: coa.build_disconnect(1, "s3cret", user_name="alice"), ValueError,
     "the shared secret must be non-empty bytes"),
    (lambda: coa.build_disconnect(1, SECRET, user_name="é" * 127), ValueError, "attribute 1 is too long"),
    (lambda: coa.build_disconnect(1, SECRET, user_name="a", session_id="s" * 254), ValueError,
     "attribute 44 is too long"),
    (lambda: coa.build_coa(1, SECRET, "10M/20M", user_name="", session_id=None), ValueError,
     "a request must name the session"),
    (lambda: coa.build_disconnect(1, SECRET, framed_ip="::1"), ValueError, "Expected 4 octets in '::1'"),
    (lambda: coa.build_disconnect(1, SECRET, nas_ip="010.0.0.1"), ValueError, "Leading zeros are not permitted"),
    (lambda: coa.build_disconnect(1, SECRET, nas_ip="router.example"), ValueError, "Expected 4 octets"),
    (lambda: coa.build_coa(1, SECRET, "10M/20M\u00e9", user_name="a"), UnicodeEncodeError, "'ascii' codec"),
    (lambda: coa.build_disconnect(256, SECRET, user_name="a"), ValueError, "the identifier must be from 0 to 255"),
    (lambda: coa._attr(1, b"x" * 254), ValueError, "attribute 1 is too long"),
    (lambda: coa._vsa(14988, 8, b"x" * 248), ValueError, "attribute 26 is too long"),
    (lambda: coa.build_coa(1, SECRET), TypeError,
     "build_coa() missing 1 required positional argument: 'rate_limit'"),
    (lambda: coa.build_disconnect(1, SECRET, user="a"), TypeError,
     "build_disconnect() got an unexpected keyword argument 'user'"),
])
def test_refusals(call, error, text):
    with pytest.raises(error) as e:
        call()
    assert str(e.value).startswith(text)


def test_limits_count_utf8_bytes():
    assert len(coa.build_disconnect(1, SECRET, user_name="é" * 126 + "a", message_authenticator=False)) == 20 + 255
    assert len(coa.build_coa(1, SECRET, "1" * 247, user_name="a", message_authenticator=False)) == 20 + 3 + 255
    assert coa._attr(7, b"") == b"\x07\x02"
    assert coa._vsa(14988, 8, b"1M/1M") == bytes.fromhex("1a0d00003a8c0807") + b"1M/1M"


def test_builders_look_their_parts_up_at_call_time(monkeypatch):
    calls = []
    real_attr = coa._attr

    def spy(kind, value):
        calls.append(kind)
        return real_attr(kind, value)

    expected = coa.build_coa(5, SECRET, "10M/20M", **SESSION)
    monkeypatch.setattr(coa, "_attr", spy)
    assert coa.build_coa(5, SECRET, "10M/20M", **SESSION) == expected
    assert calls == [26, 1, 44, 8, 4]
    monkeypatch.undo()
    seen = []
    monkeypatch.setattr(coa, "_build", lambda *a: seen.append(a) or b"built")
    assert coa.build_disconnect(5, SECRET, user_name="alice") == b"built"
    assert seen == [(40, 5, SECRET, b"", "alice", None, None, None, True)]
