"""The exchange with a router: a real FreeRADIUS as the router, a scripted peer for what it
cannot produce."""
import os
import socket
import threading
import time

import pytest

from apps.radius import coa
from tests.radius.conftest import SECRET, error_cause, reply_to

LOCAL = "127.0.0.1"
SIGNATURE = "the reply's signature is wrong (is the shared secret the same on both sides?)"


class Sockets:
    """Stands in for socket.socket, recording every socket the module opens (they are real)."""

    def __init__(self, monkeypatch, connect_error=None):
        self.opened = []
        outer = self

        class Recording(socket.socket):
            def __init__(self, *a, **kw):
                super().__init__(*a, **kw)
                outer.opened.append(self)

            def connect(self, address):
                if connect_error:
                    raise connect_error
                return super().connect(address)

        monkeypatch.setattr(socket, "socket", Recording)

    def all_closed(self):
        return all(s.fileno() == -1 for s in self.opened)


# --- against FreeRADIUS ---------------------------------------------------------------------

def test_disconnect_acknowledged(coa_router, monkeypatch):
    sockets = Sockets(monkeypatch)
    outcome = coa.disconnect(LOCAL, SECRET, port=coa_router.port, timeout=2, user_name="alice")
    assert outcome == {"status": "done", "cause": None, "detail": ""}
    assert list(outcome) == ["status", "cause", "detail"]
    assert len(sockets.opened) == 1 and sockets.all_closed()


def test_change_speed_sends_every_detail_in_order(coa_router):
    outcome = coa.change_speed(LOCAL, SECRET, "10M/20M", coa_router.port, 2, user_name="carol-speed",
                               nas_ip="192.0.2.1", framed_ip="10.0.0.5", session_id="81a00001")
    assert outcome == {"status": "done", "cause": None, "detail": ""}
    log = coa_router.log()
    start = log.index('User-Name = "carol-speed"')
    lines = [line.split("=")[0].strip(" (0123456789)") for line in log[start:].splitlines()[:6]]
    assert lines == ["User-Name", "Acct-Session-Id", "Framed-IP-Address", "NAS-IP-Address", "Mikrotik-Rate-Limit",
                     "Message-Authenticator"]
    assert 'Mikrotik-Rate-Limit = "10M/20M"' in log[start:]


@pytest.mark.parametrize("call, expected", [
    (lambda p: coa.disconnect(LOCAL, SECRET, port=p, timeout=2, user_name="nak503"),
     {"status": "refused", "cause": 503, "detail": "the router says this session no longer exists there"}),
    (lambda p: coa.disconnect(LOCAL, SECRET, port=p, timeout=2, user_name="nak600"),
     {"status": "refused", "cause": 600, "detail": ""}),
    (lambda p: coa.change_speed(LOCAL, SECRET, "fast please", port=p, timeout=2, user_name="alice"),
     {"status": "refused", "cause": 407, "detail": "the router says one of the details has an invalid value"}),
    # refused as malformed: once more without a Message-Authenticator, whatever the second answer
    (lambda p: coa.disconnect(LOCAL, SECRET, port=p, timeout=2, user_name="ma401"),
     {"status": "done", "cause": None, "detail": "", "without_message_authenticator": True}),
    (lambda p: coa.change_speed(LOCAL, SECRET, "1M/2M", port=p, timeout=2, user_name="ma404"),
     {"status": "done", "cause": None, "detail": "", "without_message_authenticator": True}),
    (lambda p: coa.disconnect(LOCAL, SECRET, port=p, timeout=2, user_name="nak404"),
     {"status": "refused", "cause": 404, "detail": "the router says the request is invalid",
      "without_message_authenticator": True}),
    # no resend for other causes, nor when the first request had no Message-Authenticator
    (lambda p: coa.disconnect(LOCAL, SECRET, port=p, timeout=2, user_name="ma402"),
     {"status": "refused", "cause": 402, "detail": "the router needs a detail that was not sent"}),
    (lambda p: coa.disconnect(LOCAL, SECRET, port=p, timeout=2, message_authenticator=False, user_name="nak401"),
     {"status": "refused", "cause": 401, "detail": "the router does not support one of the details sent"}),
    # FreeRADIUS drops a request signed with another secret
    (lambda p: coa.disconnect(LOCAL, b"not-the-secret", port=p, timeout=0.3, attempts=2, user_name="alice"),
     {"status": "no_answer", "cause": None, "detail": "no reply within 0.6 seconds"}),
], ids=["nak503", "cause-without-text", "bad-rate", "ma401", "ma404", "refused-again", "ma402", "no-ma-first",
        "wrong-secret"])
def test_router_outcomes(coa_router, call, expected):
    assert call(coa_router.port) == expected


@pytest.mark.parametrize("call", [
    lambda p: coa.disconnect(LOCAL, SECRET, port=p, timeout=2, user_name="alice"),
    lambda p: coa.change_speed(LOCAL, SECRET, "1M/2M", port=p, timeout=2, user_name="alice"),
])
def test_closed_port(closed_port, call):
    started = time.monotonic()
    assert call(closed_port) == {"status": "no_answer", "cause": None,
                                 "detail": "nothing is listening for disconnect requests on port %d" % closed_port}
    assert time.monotonic() - started < 1  # no waiting for a second attempt


# --- against the scripted peer --------------------------------------------------------------

def ack(request):
    return reply_to(request, request[0] + 1)


def forged(request):
    return reply_to(request, request[0] + 1, secret=b"other")


def silent(request):
    return None


@pytest.mark.parametrize("script, timeout, expected", [
    ((forged, ack), 1, {"status": "done", "cause": None, "detail": ""}),
    ((forged, silent), 0.2, {"status": "bad_reply", "cause": None, "detail": SIGNATURE}),
    ((silent, forged), 0.2, {"status": "bad_reply", "cause": None, "detail": SIGNATURE}),
    ((lambda r: reply_to(r, 41, error_cause(201)),), 1, {"status": "done", "cause": 201, "detail": ""}),
    ((lambda r: reply_to(r, 42),), 1, {"status": "refused", "cause": None, "detail": ""}),
    # the first 4096 bytes of a longer datagram are read
    ((lambda r: ack(r) + bytes(5000),), 1, {"status": "done", "cause": None, "detail": ""}),
    ((lambda r: reply_to(r, 41, length=5000) + bytes(4980), silent), 0.2,
     {"status": "bad_reply", "cause": None, "detail": "the reply's length is wrong"}),
], ids=["forged-then-ack", "forged-then-silence", "silence-then-forged", "ack-with-cause", "nak-no-cause",
        "long-datagram", "length-beyond-4096"])
def test_scripted_outcomes(fake_router, script, timeout, expected):
    peer = fake_router(*script)
    assert coa.disconnect(LOCAL, SECRET, port=peer.port, timeout=timeout, user_name="alice") == expected
    assert len(peer.received) == len(script)
    assert len(set(peer.received)) == 1  # a resend is byte for byte the first send


def test_no_answer_wording_and_attempts(fake_router):
    peer = fake_router()
    assert coa._exchange(coa.build_disconnect(1, SECRET, user_name="a"), LOCAL, SECRET, peer.port, 0.1, 3) == {
        "status": "no_answer", "cause": None, "detail": "no reply within 0.3 seconds"}
    assert len(peer.received) == 3
    assert coa._exchange(b"x", LOCAL, SECRET, peer.port, 1.5, 0)["detail"] == "no reply within 0 seconds"
    assert len(peer.received) == 3


def test_resend_draws_a_new_identifier_and_drops_the_authenticator(fake_router, monkeypatch):
    monkeypatch.setattr(os, "urandom", lambda n: bytes([99]))
    peer = fake_router(lambda r: reply_to(r, 42, error_cause(401)), ack)
    outcome = coa.disconnect(LOCAL, SECRET, port=peer.port, timeout=1, identifier=0, user_name="alice")
    assert outcome["without_message_authenticator"] is True and outcome["status"] == "done"
    first, second = peer.received
    assert (first[1], second[1]) == (0, 99)
    assert first == coa.build_disconnect(0, SECRET, user_name="alice")
    assert second == coa.build_disconnect(99, SECRET, user_name="alice", message_authenticator=False)


@pytest.mark.parametrize("host, detail", [
    ("::1", "could not reach it ([Errno -9] Address family for hostname not supported)"),
])
def test_unreachable_host(monkeypatch, host, detail):
    sockets = Sockets(monkeypatch)
    assert coa.disconnect(host, SECRET, user_name="alice") == {"status": "no_answer", "cause": None, "detail": detail}
    assert sockets.all_closed()


def test_name_that_does_not_resolve(monkeypatch):
    # The resolver's error is injected: tests never resolve unknown names.
    sockets = Sockets(monkeypatch, connect_error=socket.gaierror(-2, "Name or service not known"))
    assert coa.change_speed("router.invalid", SECRET, "1M/1M", user_name="alice") == {
        "status": "no_answer", "cause": None, "detail": "could not reach it ([Errno -2] Name or service not known)"}
    assert len(sockets.opened) == 1 and sockets.all_closed()


def test_builder_errors_come_before_any_socket(monkeypatch):
    sockets = Sockets(monkeypatch)
    with pytest.raises(ValueError, match="^a request must name the session$"):
        coa.disconnect(LOCAL, SECRET)
    with pytest.raises(ValueError, match="^a speed change needs a rate limit$"):
        coa.change_speed(LOCAL, SECRET, "", user_name="alice")
    with pytest.raises(TypeError, match="unexpected keyword argument 'user'"):
        coa.disconnect(LOCAL, SECRET, user="alice")
    assert sockets.opened == []


def test_other_errors_reach_the_caller_and_close_the_socket(fake_router, monkeypatch):
    peer = fake_router(ack)
    sockets = Sockets(monkeypatch)

    def broken(*args):
        raise RuntimeError("verifier broke")

    monkeypatch.setattr(coa, "parse_reply", broken)
    with pytest.raises(RuntimeError, match="verifier broke"):
        coa.disconnect(LOCAL, SECRET, port=peer.port, timeout=1, user_name="alice")
    assert sockets.all_closed()
    with pytest.raises(TypeError):
        coa._exchange(b"x", LOCAL, SECRET, peer.port, "soon", 1)


def test_requests_go_through_the_module_at_call_time(monkeypatch):
    calls = []

    def exchange(request, host, secret, port, timeout, attempts):
        calls.append((request, host, secret, port, timeout, attempts))
        return {"status": "done", "cause": None, "detail": ""}

    monkeypatch.setattr(coa, "_exchange", exchange)
    monkeypatch.setattr(coa, "COA_PORT", 1)  # the defaults were fixed at load
    monkeypatch.setattr(coa, "TIMEOUT", 9.0)
    assert coa.disconnect("10.9.9.9", SECRET, identifier=5, user_name="alice")["status"] == "done"
    assert calls == [(coa.build_disconnect(5, SECRET, user_name="alice"), "10.9.9.9", SECRET, 3799, 3.0, 2)]
    assert type(calls[0][4]) is float


@pytest.mark.parametrize("outcome, expected", [
    ({}, False),
    ({"status": "refused", "cause": 401}, True),
    ({"status": "refused", "cause": 404}, True),
    ({"status": "refused", "cause": 402}, False),
    ({"status": "refused"}, False),
    ({"status": "done", "cause": 401}, False),
])
def test_refused_as_malformed(outcome, expected):
    assert coa._refused_as_malformed(outcome) is expected


def test_error_causes():
    assert list(coa.ERROR_CAUSES) == [201, 202, 401, 402, 403, 404, 405, 406, 407, 501, 502, 503, 504, 505, 506,
                                      507, 508]
    assert all(t[0].islower() and not t.endswith(".") and t.startswith("the router")
               for t in coa.ERROR_CAUSES.values())


def test_waiting_releases_the_interpreter(fake_router):
    """The router's answer needs Python code to run in two other threads while the call waits
    for it (the scripted peer, then this test's thread, which the peer waits for): the call can
    only get it if it lets go of the interpreter while it waits. Held, it would time out."""
    asked, answer = threading.Event(), threading.Event()

    def answer_once_told(request):
        asked.set()
        assert answer.wait(60)
        return ack(request)

    peer = fake_router(answer_once_told)
    done = []
    t = threading.Thread(target=lambda: done.append(
        coa.disconnect(LOCAL, SECRET, port=peer.port, timeout=60, attempts=1, user_name="alice")))
    t.start()
    try:
        assert asked.wait(60)
        assert t.is_alive() and done == []  # still waiting: nothing can answer it but the peer
    finally:
        answer.set()
    t.join(60)
    assert done == [{"status": "done", "cause": None, "detail": ""}]

    # Without an answer the call waits out every attempt.
    silent_peer = fake_router()
    started = time.monotonic()
    outcome = coa.disconnect(LOCAL, SECRET, port=silent_peer.port, timeout=0.3, attempts=2, user_name="alice")
    assert outcome["detail"] == "no reply within 0.6 seconds"
    assert time.monotonic() - started >= 0.55
