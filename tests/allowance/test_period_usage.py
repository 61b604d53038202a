"""Usage per billing period from the accounting rows (one aggregate query per billing day)."""
import datetime

import pytest
from django.test import override_settings
from django.utils import timezone

from apps.subscribers import allowance, usage
from apps.subscribers.models import Subscriber, UsernameOwner

from .conftest import GB, local

pytestmark = [pytest.mark.postgres, pytest.mark.clock]

D = datetime.date
UTC = datetime.timezone.utc


def loaded(*subs):
    """The subscribers as the allowance check passes them: one list, plans joined."""
    return list(Subscriber.objects.filter(pk__in=[s.pk for s in subs]).select_related("plan"))


def test_no_organization_or_no_subscribers_gives_nothing_and_queries_nothing(
    tenants, make_sub, django_assert_num_queries
):
    sub = make_sub("sub1")
    with django_assert_num_queries(0):
        assert allowance.period_usage(None, [sub]) == {}
        assert allowance.period_usage(tenants.org, []) == {}
        assert allowance.period_usage(tenants.org, Subscriber.objects.none()) == {}


@override_settings(TIME_ZONE="Europe/Berlin")
def test_a_session_counts_in_the_period_it_started_in(tenants, make_sub, acct):
    sub = make_sub("sub1")
    idle = make_sub("idle")
    acct("sub1", local(2024, 3, 1), down=1000, up=7, seconds=60)  # local midnight of the start: counts
    acct("sub1", local(2024, 3, 31, 23, 59), down=2000, up=7, seconds=60)
    acct("sub1", local(2024, 2, 29, 23, 59), down=10**12, seconds=999)  # before the period
    acct("sub1", local(2024, 4, 1), down=10**12, seconds=999)  # local midnight of the reset: next period

    totals = allowance.period_usage(tenants.org, loaded(sub, idle), D(2024, 3, 10))

    assert totals == {
        "idle": {"used": 0, "seconds": 0, "start": D(2024, 3, 1), "reset": D(2024, 4, 1)},
        "sub1": {"used": 3000, "seconds": 120, "start": D(2024, 3, 1), "reset": D(2024, 4, 1)},
    }
    assert list(totals["sub1"]) == ["used", "seconds", "start", "reset"]


def test_one_query_per_billing_day(tenants, make_sub, acct, django_assert_num_queries):
    subs = loaded(make_sub("a1", billing_day=1), make_sub("b15", billing_day=15), make_sub("c1", billing_day=1))
    acct("b15", local(2024, 3, 14), down=5)  # previous period for day 15
    acct("b15", local(2024, 3, 15), down=6)
    acct("c1", local(2024, 3, 14), down=7)

    with django_assert_num_queries(2):
        totals = allowance.period_usage(tenants.org, subs, D(2024, 3, 20))

    assert [(u, t["used"], t["start"], t["reset"]) for u, t in totals.items()] == [
        ("a1", 0, D(2024, 3, 1), D(2024, 4, 1)),
        ("c1", 7, D(2024, 3, 1), D(2024, 4, 1)),
        ("b15", 6, D(2024, 3, 15), D(2024, 4, 15)),
    ]


def test_a_past_today_gives_that_period(tenants, make_sub, acct):
    sub = make_sub("sub1")
    acct("sub1", local(2024, 1, 20), down=11)
    acct("sub1", local(2024, 3, 2), down=22)
    assert allowance.period_usage(tenants.org, loaded(sub), D(2024, 1, 31))["sub1"]["used"] == 11


def test_sessions_of_an_earlier_owner_are_left_out(tenants, make_sub, acct):
    sub = make_sub("reused")
    given_up = local(2024, 3, 10, 12)
    UsernameOwner.objects.create(username="reused", organization=tenants.other_org, deleted_at=given_up)
    acct("reused", given_up - datetime.timedelta(microseconds=1), down=10**12)  # the earlier owner's
    acct("reused", given_up, down=4)  # started exactly when the name was given up: the new owner's
    acct("reused", local(2024, 3, 11), down=5)

    assert allowance.period_usage(tenants.org, loaded(sub), D(2024, 3, 20))["reused"]["used"] == 9


def test_only_the_organizations_own_names_count(tenants, make_sub, acct):
    sub = make_sub("sub1")
    acct("sub1", local(2024, 3, 2), down=10)
    UsernameOwner.objects.filter(username="sub1").delete()
    assert allowance.period_usage(tenants.org, loaded(sub), D(2024, 3, 20))["sub1"]["used"] == 0


def test_sums_past_4_gib_and_empty_upload_column(tenants, make_plan, make_sub, acct, monkeypatch):
    both = make_plan(data_cap_gb=50, cap_counts=True)
    big = make_sub("big", plan=both)
    noup = make_sub("noup", plan=both)
    acct("big", local(2024, 3, 2), down=5 * 2**32, up=2**33, seconds=2**31)
    acct("big", local(2024, 3, 3), down=2**32 + 1, up=1, seconds=2**31)
    acct("noup", local(2024, 3, 2), down=100, up=None)
    seen = []
    real = usage.counted_bytes
    monkeypatch.setattr(usage, "counted_bytes", lambda d, u, c: seen.append((d, u, c)) or real(d, u, c))

    totals = allowance.period_usage(tenants.org, loaded(big, noup), D(2024, 3, 20))

    assert totals["big"]["used"] == 6 * 2**32 + 1 + 2**33 + 1
    assert totals["big"]["seconds"] == 2**32
    assert totals["noup"]["used"] == 100
    assert seen == [(6 * 2**32 + 1, 2**33 + 1, True), (100, None, True)]


@pytest.mark.parametrize(
    "zone, billing_day, today, first_instant",
    [
        # the day starts at 01:00: clocks jumped from 00:00
        ("America/Sao_Paulo", 4, D(2018, 11, 10), datetime.datetime(2018, 11, 4, 3, tzinfo=UTC)),
        ("America/Santiago", 3, D(2023, 9, 10), datetime.datetime(2023, 9, 3, 4, tzinfo=UTC)),
        ("America/Havana", 12, D(2023, 3, 20), datetime.datetime(2023, 3, 12, 5, tzinfo=UTC)),
        # 00:00 happens twice: the day starts at its first occurrence
        ("America/Havana", 5, D(2023, 11, 6), datetime.datetime(2023, 11, 5, 4, tzinfo=UTC)),
    ],
)
def test_period_bounds_on_days_without_a_single_midnight(
    tenants, make_sub, acct, zone, billing_day, today, first_instant
):
    tick = datetime.timedelta(microseconds=1)
    start = D(today.year, today.month, billing_day)
    with override_settings(TIME_ZONE=zone):
        sub = make_sub("sub1", billing_day=billing_day)
        acct("sub1", first_instant - tick, down=1)  # last instant of the day before: previous period
        acct("sub1", first_instant, down=10)
        totals = allowance.period_usage(tenants.org, loaded(sub), today)
        assert totals["sub1"]["used"] == 10
        assert totals["sub1"]["start"] == start
        # The same day as the reset of the period before: its first instant is the end.
        before = allowance.period_usage(tenants.org, loaded(sub), start - datetime.timedelta(days=1))
        assert before["sub1"]["reset"] == start
        assert before["sub1"]["used"] == 1


@pytest.mark.parametrize("result", [(D(2024, 3, 1),), (D(2024, 3, 1), D(2024, 4, 1), None)])
def test_a_period_that_is_not_a_pair_is_refused(tenants, make_sub, monkeypatch, result):
    sub = make_sub("sub1")
    monkeypatch.setattr(usage, "period", lambda today, day: result)
    with pytest.raises(ValueError, match="values to unpack"):
        allowance.period_usage(tenants.org, loaded(sub), D(2024, 3, 2))


def test_today_defaults_to_the_local_date(tenants, make_sub):
    sub = make_sub("sub1", billing_day=1)
    assert allowance.period_usage(tenants.org, loaded(sub))["sub1"]["start"] == timezone.localdate().replace(day=1)
