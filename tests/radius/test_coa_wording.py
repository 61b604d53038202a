"""What staff read about an outcome."""
import pytest

from apps.radius import coa

NOT_LISTENING = "nothing is listening for disconnect requests on port 13799"
PORT_ADVICE = (". It must accept disconnect requests on port 3799 - on MikroTik: /radius incoming set accept=yes"
               " - and its shared secret must match the one here.")


@pytest.mark.parametrize("outcome, expected", [
    ({"status": "done", "cause": None, "detail": ""},
     (True, "alice was disconnected from edge-1. The session shows as ended as soon as the router confirms it, "
            "usually within seconds.")),
    ({"status": "refused", "cause": 503, "detail": "x"},
     (False, "edge-1 says this session no longer exists there. If it is still listed here, use Mark as ended to "
             "tidy the record.")),
    ({"status": "refused", "cause": None}, (False, "edge-1 refused to disconnect alice: it gave no reason.")),
    ({"status": "refused", "cause": 600}, (False, "edge-1 refused to disconnect alice: it gave no reason.")),
    ({"status": "refused", "cause": 502, "detail": "ignored"},
     (False, "edge-1 refused to disconnect alice: the router could not pass the request on.")),
    ({"status": "bad_reply", "detail": ""},
     (False, "edge-1 answered, but the answer failed the security check, so it was ignored (invalid reply).")),
    ({"status": "bad_reply", "detail": "the reply is too short"},
     (False, "edge-1 answered, but the answer failed the security check, so it was ignored (the reply is too "
             "short).")),
    ({"status": "no_answer", "detail": NOT_LISTENING}, (False, "edge-1 did not answer (" + NOT_LISTENING + ")" +
                                                         PORT_ADVICE)),
    ({"status": "no_answer"}, (False, "edge-1 did not answer (no reply)" + PORT_ADVICE)),
    ({"status": "exploded", "detail": ""}, (False, "edge-1 did not answer (no reply)" + PORT_ADVICE)),
])
def test_describe(outcome, expected):
    assert coa.describe(outcome, "alice", "edge-1") == expected


@pytest.mark.parametrize("outcome, expected", [
    ({"status": "done"}, (True, "alice's speed on edge-1 is now 10M/20M.")),
    ({"status": "refused", "cause": 503}, (False, "edge-1 says alice's session no longer exists there.")),
    ({"status": "refused", "cause": 202},
     (False, "edge-1 refused to change alice's speed: the router ignored an invalid EAP packet.")),
    ({"status": "refused"}, (False, "edge-1 refused to change alice's speed: it gave no reason.")),
    ({"status": "bad_reply", "detail": "the reply is too short"},
     (False, "edge-1 answered about alice, but the answer failed the security check.")),
    ({"status": "no_answer", "detail": "no reply within 6 seconds"},
     (False, "edge-1 did not answer about alice (no reply within 6 seconds).")),
    ({"status": "no_answer", "detail": ""}, (False, "edge-1 did not answer about alice (no reply).")),
])
def test_describe_speed(outcome, expected):
    assert coa.describe_speed(outcome, "alice", "edge-1", "10M/20M") == expected


def test_outcome_needs_a_status():
    with pytest.raises(KeyError):
        coa.describe({"cause": 503}, "alice", "edge-1")


@pytest.mark.parametrize("n, text", [(0, "0 live sessions"), (1, "1 live session"), (2, "2 live sessions")])
def test_sessions(n, text):
    assert coa._sessions(n) == text


@pytest.mark.parametrize("results, applied, expected", [
    ([], True, (True, "bob was suspended. They were not online.")),
    ([], False, (True, "bob was suspended. They were not online.")),
    ([object()], False,
     (True, "bob was suspended, but is still online (1 live session) until they log out, because this "
            "Organization applies changes from the next login. Use Disconnect on the Sessions page to end it now.")),
    ([(True, "a.")], True, (True, "bob was suspended, and their 1 live session was disconnected.")),
    ([(True, "a."), (1, "b.")], True, (True, "bob was suspended, and their 2 live sessions were disconnected.")),
    ([(True, "a."), (False, "edge-1 did not answer."), (True, "c.")], True,
     (False, "bob was suspended, but 1 of 3 live sessions could not be disconnected, so they may still be online "
             "until they log out: edge-1 did not answer.")),
    ([(False, "x."), (0, "y.")], True,
     (False, "bob was suspended, but 2 of 2 live sessions could not be disconnected, so they may still be online "
             "until they log out: x. y.")),
])
def test_suspension_summary(results, applied, expected):
    assert coa.suspension_summary("bob", results, applied) == expected


H = 'Plan "Home 50" updated.'


@pytest.mark.parametrize("rate, results, next_login, applied, expected", [
    ("5M/50M", [], 0, True, (True, H + " Nobody affected is online, so the new speed applies at their next login.")),
    ("5M/50M", [], 0, False, (True, H + " Nobody affected is online, so the new speed applies at their next login.")),
    ("5M/50M", [(True, "a.")], 0, False,
     (True, H + " 1 live session keeps the old speed until its next login, because this Organization applies "
                "changes from the next login.")),
    ("5M/50M", [(True, "a.")], 2, False,
     (True, H + " 3 live sessions keep the old speed until their next login, because this Organization applies "
                "changes from the next login.")),
    ("5M/50M", [(True, "a."), (True, "b.")], 0, True,
     (True, H + " The new speed (5M/50M) was applied to 2 live sessions straight away, without disconnecting "
                "anyone.")),
    ("5M/50M", [(True, "a."), (False, "edge-2 did not answer about carol.")], 0, True,
     (False, H + " The new speed (5M/50M) was applied to 1 live session straight away, without disconnecting "
                 "anyone. 1 could not be changed and gets it at the next login: edge-2 did not answer about carol.")),
    ("5M/50M", [(False, "x."), (False, "y.")], 1, True,
     (False, H + " 2 could not be changed and get it at the next login: x. y. 1 live session on routers Quorvane "
                 "cannot change live gets it at the next login.")),
    ("5M/50M", [], 2, True,
     (True, H + " 2 live sessions on routers Quorvane cannot change live get it at the next login.")),
    ("", [], 2, True,
     (True, H + " There is no speed limit to send live, so 2 live sessions get the change at the next login.")),
    (None, [], 1, True,
     (True, H + " There is no speed limit to send live, so 1 live session gets the change at the next login.")),
])
def test_speed_summary(rate, results, next_login, applied, expected):
    assert coa.speed_summary(H, rate, results, next_login, applied) == expected


@pytest.mark.parametrize("call, error", [
    (lambda: coa.speed_summary(H, "1M/1M", [], None, True), TypeError),
    (lambda: coa.speed_summary(H, "1M/1M", [5], 0, True), TypeError),
    (lambda: coa.suspension_summary("bob", [(True,)], True), ValueError),
    (lambda: coa.describe({"status": "done"}, "alice"), TypeError),
])
def test_malformed_arguments_fail_as_python_would(call, error):
    with pytest.raises(error):
        call()


@pytest.mark.parametrize("call, expected", [
    (lambda: coa.describe({"status": "done"}, "al\ud800ice", "edge-\udc80"),
     (True, "al\ud800ice was disconnected from edge-\udc80. The session shows as ended as soon as the router "
            "confirms it, usually within seconds.")),
    (lambda: coa.suspension_summary("bob", [(False, "edge-1 lost \ud800.")], True),
     (False, "bob was suspended, but 1 of 1 live session could not be disconnected, so they may still be online "
             "until they log out: edge-1 lost \ud800.")),
    (lambda: coa.describe_speed({"status": "done"}, 7, None, 2.5), (True, "7's speed on None is now 2.5.")),
    (lambda: coa._sessions(2.9), "2 live sessions"),
])
def test_texts_are_pythons_own(call, expected):
    # Lone surrogates pass through untouched, and other objects read as str() and %d write them.
    assert call() == expected
