"""The cap decision and the slowed rate text, as the allowance check calls them."""
import datetime
from decimal import Decimal

import pytest

from apps.subscribers import caps

GB = 10**9
JAN = datetime.date(2024, 1, 1)
DEC = datetime.date(2023, 12, 1)


@pytest.mark.parametrize(
    "down, up, rate",
    [
        (10, 2, "2M/10M"),
        (10.9, 2.2, "2M/10M"),
        (Decimal("10.9"), Decimal("2"), "2M/10M"),
        (10, 0.5, "1M/10M"),  # 0 would mean "no limit" to the router
        (0.2, 0.5, "1M/1M"),
        (None, 2, None),
        (10, None, None),
        (0, 2, None),
        (10, Decimal("0"), None),
        (-10, 2, None),
        (10, -0.5, None),
        (10**20, 1, "1M/100000000000000000000M"),
    ],
)
def test_slow_rate(down, up, rate):
    assert caps.slow_rate(down, up) == rate


@pytest.mark.parametrize(
    "args, gone",
    [
        ((5 * GB, 5), {"data"}),
        ((5 * GB - 1, 5), set()),
        ((5 * GB, Decimal("5")), {"data"}),
        ((5 * GB + 5 * 10**8 - 1, Decimal("5.5")), set()),  # exact decimal, no float rounding
        ((5 * GB + 5 * 10**8, Decimal("5.5")), {"data"}),
        ((10**30, None), set()),
        ((10**30, 0), set()),
        ((0, None, 36000, 10), {"time"}),
        ((0, None, 35999, 10), set()),
        ((0, None, 5400, Decimal("1.5")), {"time"}),
        ((0, None, 5399.9, 1.5), set()),
        ((6 * GB, 5, 7200, 2), {"data", "time"}),
        ((2**33, 8), {"data"}),  # past 4 GiB: 8.59e9 bytes
        ((2**32 + 1, 5), set()),
    ],
)
def test_over(args, gone):
    assert caps.over(*args) == gone


@pytest.mark.parametrize(
    "used, cap_gb, capped, active, seconds, cap_hours, decision",
    [
        (6 * GB, 5, None, True, 0, None, caps.CAP),
        (6 * GB, 5, None, False, 0, None, None),
        (0, 5, None, True, 0, None, None),
        (0, None, None, True, 40000, 10, caps.CAP),
        (6 * GB, 5, JAN, True, 0, None, None),  # stays capped within its period
        (6 * GB, None, JAN, True, 0, None, caps.LIFT),  # allowance removed from the plan
        (6 * GB, 5, DEC, True, 0, None, caps.LIFT),  # a new period lifts whatever the usage
        (6 * GB, 5, DEC, False, 0, None, caps.LIFT),
        (0, 5, JAN, False, 0, None, caps.LIFT),
    ],
)
def test_decide(used, cap_gb, capped, active, seconds, cap_hours, decision):
    assert caps.decide(used, cap_gb, capped, JAN, active, seconds, cap_hours) == decision


def test_decide_compares_dates_by_value_and_takes_keywords():
    same_day = datetime.date(2024, 1, 1)
    assert same_day is not JAN
    assert caps.decide(used=6 * GB, cap_gb=5, capped_period=same_day, period_start=JAN, active=True) is None
    assert (caps.CAP, caps.LIFT) == ("cap", "lift")


@pytest.mark.parametrize(
    "call",
    [
        lambda: caps.slow_rate(1),
        lambda: caps.slow_rate(1, 2, 3),
        lambda: caps.over(1),
        lambda: caps.over(1, 2, 3, 4, 5),
        lambda: caps.over(1, 2, hours=3),
        lambda: caps.decide(1, 2, None, JAN),
        lambda: caps.over("lots", 5),
        lambda: caps.over(0, None, "an hour", 2),
        lambda: caps.slow_rate("fast", 2),
    ],
)
def test_refused_arguments_raise_type_error(call):
    with pytest.raises(TypeError):
        call()
