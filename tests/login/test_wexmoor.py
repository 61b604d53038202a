"""The login assessment as the login check page calls it: a facts mapping of the host's values."""
from decimal import Decimal

import pytest

from apps.subscribers import wexmoor as w


def test_step_kinds():
    assert (w.OK, w.NO, w.NOTE) == ("ok", "no", "note")


@pytest.mark.parametrize("down, up, text", [
    (0, 0, "no speed limit"),
    (None, None, "no speed limit"),
    (0, 5, "unlimited Mbps down / 5 up"),
    (50, None, "50 Mbps down / unlimited up"),
    (Decimal("50.00"), 10, "50.00 Mbps down / 10 up"),  # the stored number's own text
])
def test_speed_text(down, up, text):
    assert w.speed_text(down, up) == text


def facts(**changes):
    base = {"username": "home-042", "found": True, "directory": False, "router": None, "status": "active",
            "speed": "50 Mbps down / 10 up", "password": (True, "The password is correct."), "cap": None}
    base.update(changes)
    return base


@pytest.mark.parametrize("given, accepted, steps, summary", [
    (facts(found=False, status=None, password=None), False,
     [("no", "There is no subscriber called 'home-042' in this Organization.")],
     "home-042 would be refused: no such subscriber in this Organization."),
    (facts(status="suspended"), False,
     [("no", "The account is suspended."), ("ok", "The password is correct.")],
     "home-042 would be refused: the account is suspended."),
    (facts(router="", directory=True, usage="1.0 GB of 50 GB used"), True,
     [("ok", "The account is active."), ("ok", "Allowance this period: 1.0 GB of 50 GB used."),
      ("ok", "The password is correct."),
      ("note", "Passwords are checked against your directory, so the router must send them with PAP "
               "(CHAP and MS-CHAP cannot be checked against a directory).")],
     "home-042 would be accepted, at 50 Mbps down / 10 up."),
    (facts(router="Tower 1", cap={"action": "throttle", "reset": "5 May", "slow": "2 Mbps down / 1 up"},
           usage="x"), True,
     [("ok", "The account is active."),
      ("note", "The allowance is used up, so this plan slows them to 2 Mbps down / 1 up until 5 May."),
      ("ok", "The password is correct."), ("ok", "Tower 1 belongs to this Organization.")],
     "home-042 would be accepted, at 2 Mbps down / 1 up (slowed: allowance used up)."),
])
def test_assess(given, accepted, steps, summary):
    before = dict(given)
    result = w.assess(given)
    assert result == {"accepted": accepted, "steps": steps, "summary": summary}
    assert given == before


def test_a_found_subscriber_needs_its_facts():
    with pytest.raises(KeyError):
        w.assess({"username": "x", "found": True})
    with pytest.raises(ValueError):
        w.assess(facts(password=(True,)))
