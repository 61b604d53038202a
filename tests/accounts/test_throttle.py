"""Sign-in throttling limits: reached limits block, the user name first, and the host may
reassign a limit at any time."""
import pytest

from apps.accounts import throttle

pytestmark = pytest.mark.clock


def test_constants():
    assert (throttle.WINDOW_MINUTES, throttle.PASSWORD_PER_USERNAME, throttle.PASSWORD_PER_ADDRESS,
            throttle.TOTP_PER_USERNAME, throttle.TOTP_PER_ADDRESS) == (15, 5, 20, 5, 20)
    assert throttle.LOCKED_MESSAGE == "Too many attempts. For security, please wait a few minutes and then try again."


@pytest.mark.parametrize("by_name, by_address, blocked", [
    (0, 0, False), (4, 19, False), (5, 0, True), (0, 20, True), (4, 20, True), (5, 20, True),
    (100, 0, True), (0, 100, True),
])
@pytest.mark.parametrize("test", ["password_blocked", "totp_blocked"])
def test_counts(test, by_name, by_address, blocked):
    check = getattr(throttle, test)
    assert check(by_name, by_address) is blocked
    assert check(failures_for_username=by_name, failures_from_address=by_address) is blocked


class Untouchable:
    def __ge__(self, other):
        raise AssertionError("the address count was compared")


@pytest.mark.parametrize("test", ["password_blocked", "totp_blocked"])
def test_a_blocked_user_name_leaves_the_address_unread(test):
    assert getattr(throttle, test)(5, Untouchable()) is True


@pytest.mark.parametrize("test, name_limit, address_limit, others", [
    ("password_blocked", "PASSWORD_PER_USERNAME", "PASSWORD_PER_ADDRESS", "totp_blocked"),
    ("totp_blocked", "TOTP_PER_USERNAME", "TOTP_PER_ADDRESS", "password_blocked"),
])
def test_reassigned_limits_take_effect_at_the_next_call(monkeypatch, test, name_limit, address_limit, others):
    check = getattr(throttle, test)
    monkeypatch.setattr(throttle, name_limit, 2)
    monkeypatch.setattr(throttle, address_limit, 3)
    assert (check(1, 2), check(2, 0), check(0, 3)) == (False, True, True)
    # the other test keeps its own limits
    assert getattr(throttle, others)(2, 3) is False
    monkeypatch.setattr(throttle, name_limit, 50)
    assert check(49, 0) is False and check(50, 0) is True
