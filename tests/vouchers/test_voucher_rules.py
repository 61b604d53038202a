"""Voucher codes and the state decisions, called as the host and the voucher check call them."""
import datetime as dt
from decimal import Decimal

import pytest

from apps.subscribers import vouchers as v

pytestmark = pytest.mark.clock

UTC = dt.timezone.utc
NOW = dt.datetime(2024, 5, 1, 12, 0, tzinfo=UTC)
SECOND = dt.timedelta(seconds=1)


def test_constants():
    assert v.ALPHABET == "ABCDEFGHJKMNPQRSTUVWXYZ23456789"
    assert (v.ACTIVATE, v.EXPIRE, v.USE_UP, v.UNUSED, v.ACTIVE) == ("activate", "expire", "use_up", "unused", "active")
    from apps.subscribers.models import Voucher

    assert v.UNUSED == Voucher.State.UNUSED and v.ACTIVE == Voucher.State.ACTIVE


@pytest.mark.parametrize("pick", [None, 0, "", False])
def test_default_chooser_gives_alphabet_symbols(pick):
    codes = {v.make_code(pick=pick) for _ in range(200)}
    assert len(codes) == 200  # 31**8 codes: a repeat here means the source is not random
    for code in codes:
        assert len(code) == 8 and set(code) <= set(v.ALPHABET)
        assert not set(code) & set("ILO01")


@pytest.mark.parametrize(
    "args, kwargs, prefix, symbols",
    [
        (("CAFE-",), {}, "CAFE-", 8),
        (("CAFE-", 4), {}, "CAFE-", 4),
        ((), {"prefix": "ab", "length": 0}, "ab", 0),
        ((), {"length": -3}, "", 0),
        ((42,), {}, "42", 8),  # any prefix is turned into its text
        ((), {"length": True}, "", 1),
    ],
)
def test_prefix_and_length(args, kwargs, prefix, symbols):
    code = v.make_code(*args, **kwargs)
    assert code.startswith(prefix) and len(code) == len(prefix) + symbols
    assert set(code[len(prefix):]) <= set(v.ALPHABET)


def test_chooser_is_called_with_the_whole_alphabet_each_time():
    calls = []

    def first(seq):
        calls.append(seq)
        return seq[0]

    assert v.make_code(pick=first) == "AAAAAAAA"
    assert calls == [v.ALPHABET] * 8
    assert v.make_code("x-", 3, lambda s: "ab") == "x-ababab"  # results are joined as they are


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"length": 8.0}, TypeError),
        ({"length": "8"}, TypeError),
        ({"pick": 5}, TypeError),
        ({"pick": lambda s: 1}, TypeError),
        ({"pick": lambda s: 1 / 0}, ZeroDivisionError),
        ({"foo": 1}, TypeError),
    ],
)
def test_make_code_errors(kwargs, error):
    with pytest.raises(error):
        v.make_code(**kwargs)


def test_bad_chooser_is_not_called_without_symbols():
    assert v.make_code("P", 0, 5) == "P"


def test_too_many_arguments():
    with pytest.raises(TypeError):
        v.make_code("a", 1, None, 4)
    with pytest.raises(TypeError):
        v.expiry_from(NOW)
    with pytest.raises(TypeError):
        v.decide("active", NOW, None, None, 0)


@pytest.mark.parametrize(
    "hours, delta",
    [
        (24, dt.timedelta(hours=24)),
        (1.5, dt.timedelta(hours=1, minutes=30)),
        (Decimal("0.25"), dt.timedelta(minutes=15)),
        ("2", dt.timedelta(hours=2)),
        (-1, dt.timedelta(hours=-1)),
    ],
)
def test_expiry_from(hours, delta):
    assert v.expiry_from(NOW, hours) == NOW + delta
    assert v.expiry_from(activated_at=NOW, duration_hours=hours) == NOW + delta


@pytest.mark.parametrize("hours", [None, 0, Decimal("0"), ""])
def test_no_duration_means_no_expiry_and_the_time_is_not_read(hours):
    assert v.expiry_from(None, hours) is None


@pytest.mark.parametrize("activated, hours, error", [(None, 2, TypeError), (NOW, "soon", ValueError), (NOW, [1], TypeError)])
def test_expiry_from_errors(activated, hours, error):
    with pytest.raises(error):
        v.expiry_from(activated, hours)


@pytest.mark.parametrize(
    "used, cap, over",
    [
        (1_000_000, 1, True),
        (999_999, 1, False),
        (0, 1, False),
        (10**18, None, False),
        (10**18, 0, False),
        (1_500_000, 1.5, True),
        (1_499_999, Decimal("1.5"), False),
        (1_500_000, Decimal("1.5"), True),
        (10**40, 10**33, True),  # no overflow: the host's integers
    ],
)
def test_over_data(used, cap, over):
    assert v.over_data(used, cap) is over


def test_over_data_type_errors():
    with pytest.raises(TypeError):
        v.over_data("many", 1)
    with pytest.raises(TypeError):
        v.over_data(None, 1)


PAST, FUTURE = NOW - SECOND, NOW + SECOND


@pytest.mark.parametrize(
    "state, first, expires, used, cap, want",
    [
        ("unused", None, None, 0, None, None),
        ("unused", NOW, PAST, 10**9, 1, "activate"),  # activated first, whatever else holds
        ("active", NOW, None, 10**12, None, None),
        ("active", None, NOW, 0, None, "expire"),  # inclusive: at the instant of expiry
        ("active", None, FUTURE, 1_000_000, 1, "use_up"),
        ("active", None, FUTURE, 999_999, 1, None),
        ("active", None, PAST, 10**9, 1, "expire"),  # expiry before data
        ("expired", NOW, PAST, 10**9, 1, None),
        ("used_up", NOW, PAST, 10**9, 1, None),
        ("something", NOW, PAST, 10**9, 1, None),
    ],
)
def test_decide(state, first, expires, used, cap, want):
    assert v.decide(state, NOW, first, expires, used, cap) == want


def test_decide_returns_the_constants_and_takes_state_members():
    from apps.subscribers.models import Voucher

    assert v.decide(Voucher.State.UNUSED, NOW, NOW, None, 0, None) is v.ACTIVATE
    assert v.decide(Voucher.State.ACTIVE, NOW, None, NOW, 0, None) is v.EXPIRE
    assert v.decide(
        state=Voucher.State.ACTIVE, now=NOW, first_session_at=None, expires_at=None, used_bytes=5, cap_mb=Decimal("0.000005")
    ) is v.USE_UP


def test_decide_reads_only_what_the_state_needs():
    # an unused voucher never compares times or bytes; an expired one is not asked for its data
    assert v.decide("unused", "not a time", NOW, object(), object(), object()) == "activate"
    assert v.decide("active", NOW, None, PAST, object(), object()) == "expire"
    assert v.decide("used_up", object(), object(), object(), object(), object()) is None


def test_decide_naive_and_aware_times_do_not_compare():
    with pytest.raises(TypeError):
        v.decide("active", NOW, None, NOW.replace(tzinfo=None), 0, None)
