"""Billing periods and usage wording: the host's rules that the allowance check builds on.

A billing day d means the period starts on day d of a month (day d clamped to the month's
length, so 31 becomes 30, 29 or 28) and resets on day d of the next month.
"""
import calendar
import datetime

from django.utils import formats


def _on_day(year, month, billing_day):
    return datetime.date(year, month, min(int(billing_day), calendar.monthrange(year, month)[1]))


def _next_month(year, month):
    return (year + 1, 1) if month == 12 else (year, month + 1)


def _previous_month(year, month):
    return (year - 1, 12) if month == 1 else (year, month - 1)


def period(today, billing_day):
    """(start, reset): the first day of the billing period holding `today` and of the next one."""
    start = _on_day(today.year, today.month, billing_day)
    if start > today:
        start = _on_day(*_previous_month(today.year, today.month), billing_day)
    reset = _on_day(*_next_month(start.year, start.month), billing_day)
    return start, reset


def counted_bytes(down, up, cap_counts):
    """The bytes that count against the data allowance: downloads, plus uploads when the plan
    counts both. A missing sum counts as 0."""
    total = int(down or 0)
    if cap_counts:
        total += int(up or 0)
    return total


def _gb(octets):
    return "%.1f GB" % (int(octets or 0) / 1e9)


def _hours(seconds):
    return "%.1f" % (float(seconds or 0) / 3600.0)


def describe_all(used, cap_gb, seconds, cap_hours, reset):
    """One phrase on the period's usage, e.g. "5.0 GB of 5 GB and 2.0 of 10 hours used;
    resets 1 Feb 2024" (a reset date written as the pages write dates)."""
    data = "%s of %s GB" % (_gb(used), cap_gb) if cap_gb else _gb(used)
    parts = [data]
    if cap_hours:
        parts.append("%s of %s hours" % (_hours(seconds), cap_hours))
    if isinstance(reset, datetime.date):
        reset = formats.date_format(reset, "DATE_FORMAT")
    return "%s used; resets %s" % (" and ".join(parts), reset)
