"""The dashboard's figures and cards as the host's dashboard page calls them: with its own dates,
times, mappings and numbers. The wording tables themselves are tested in tests/core."""
import datetime as dt
import math
import zoneinfo
from decimal import Decimal

import pytest
import pytz

from apps.dashboard import summaries as s

pytestmark = pytest.mark.clock

UTC = dt.timezone.utc
NOW = dt.datetime(2025, 6, 1, 12, 0, tzinfo=UTC)


def test_constants():
    assert (s.DAYS, s.BAR_MAX_PX, s.QUIET_HOURS, s.HTTPS_WARN_DAYS) == (7, 150, 24, 21)
    assert s.SETUP == "bash /opt/quorvane/scripts/https-setup.sh"


def test_card_has_a_command_only_when_one_is_given():
    assert s.card("ok", "T", "D") == {"level": "ok", "title": "T", "detail": "D"}
    assert "command" not in s.card("ok", "T", "D", "")
    assert s.card("ok", "T", "D:", "run")["command"] == "run"
    assert list(s.card(level="bad", title="T", detail="D", command="c")) == ["level", "title", "detail", "command"]


@pytest.mark.parametrize("text, parsed", [
    (None, {}),
    ("", {}),
    ("no equals sign\n", {}),
    ("MODE=certificate\nNAMES= a.example b.example \n", {"MODE": "certificate", "NAMES": "a.example b.example"}),
    ("Mode=x\nmode=y\n123=z\nNOT_AFTER=2025-01-01T00:00:00Z\nK2=v\n",
     {"NOT_AFTER": "2025-01-01T00:00:00Z", "K2": "v"}),
    ("DETAIL=a=b=c\r\nMODE=one\nMODE=two", {"DETAIL": "a=b=c", "MODE": "two"}),  # first "=" splits; last wins
    ("MODE =certificate\n", {"MODE ": "certificate"}),  # the blank stays part of the key
])
def test_parse_https_status(text, parsed):
    assert s.parse_https_status(text) == parsed


@pytest.mark.parametrize("stamp, expected", [
    ("2025-06-30T23:59:59Z", dt.datetime(2025, 6, 30, 23, 59, 59, tzinfo=UTC)),
    ("2025-06-30T23:59:59", None),
    ("2025-06-30T23:59:59.5Z", None),
    ("2025-06-30T23:59:59+00:00", None),
    ("2025-02-30T00:00:00Z", None),
    (None, None),
    (42, None),
])
def test_utc(stamp, expected):
    assert s._utc(stamp) == expected


def status(days_left, **extra):
    until = NOW + dt.timedelta(days=days_left)
    return dict({"MODE": "certificate", "NAMES": "portal.example.net",
                 "NOT_AFTER": until.strftime("%Y-%m-%dT%H:%M:%SZ")}, **extra)


@pytest.mark.parametrize("given, level, title", [
    (None, "info", "Secure address"),
    ({}, "info", "Secure address"),
    ({"MODE": "none"}, "warn", "No secure address (https)"),
    ({"MODE": "certificate"}, "info", "Secure address: this server"),
    (status(21), "warn", "Certificate expires in 21 days"),
    (status(22), "ok", "Secure address: portal.example.net"),
    (status(0.5), "warn", "Certificate expires today"),
    (status(0), "bad", "The secure address's certificate has expired"),
    (status(-3, MODE="self-signed"), "bad", "The secure address's certificate has expired"),
    (status(80, SOURCE="letsencrypt", RESULT="failed"), "warn", "Certificate renewal failed"),
])
def test_https_card(given, level, title):
    card = s.https_card(given, NOW)
    assert (card["level"], card["title"]) == (level, title)


def test_https_card_needs_an_aware_now_only_once_it_compares():
    assert s.https_card({"MODE": "none"}, dt.datetime(2025, 1, 1))["level"] == "warn"
    with pytest.raises(TypeError):
        s.https_card(status(30), dt.datetime(2025, 1, 1))


def test_https_card_dates_are_utc_dates():
    card = s.https_card(status(30, SOURCE="letsencrypt"), NOW)
    assert card["detail"] == "Valid until 1 Jul 2025; renews automatically with Let's Encrypt."


@pytest.mark.parametrize("status_json", [
    None, [], "text", {}, {"install": {"ok": True}}, {"install": [], "generated_at": 1},
    {"install": {"ok": True}, "generated_at": "1700000000"},
    {"install": {"ok": True}, "generated_at": True},
    {"install": {"ok": True}, "generated_at": math.nan},
    {"install": {"ok": True}, "generated_at": math.inf},
    {"install": {"ok": True}, "generated_at": 1e300},
    {"install": {"ok": True}, "generated_at": 10 ** 30},
])
def test_radius_card_without_a_usable_report(status_json):
    assert s.radius_card(status_json) == {"level": "info", "title": "RADIUS server",
                                          "detail": "No changes have been applied yet."}


def test_radius_card_and_when_in_the_server_time_zone(settings):
    settings.TIME_ZONE = "Europe/Berlin"
    ts = dt.datetime(2025, 1, 2, 8, 5, tzinfo=UTC).timestamp()
    assert s._when(ts) == "09:05 on 02 Jan"
    ok = s.radius_card({"generated_at": ts, "install": {"ok": True, "message": "x"}})
    assert ok["detail"] == "Applied at 09:05 on 02 Jan; the RADIUS server restarted normally."
    bad = s.radius_card({"generated_at": int(ts), "install": {"ok": False, "message": "  "}})
    assert bad["detail"] == "At 09:05 on 02 Jan: No details. The previous working settings are still in use."
    settings.TIME_ZONE = "America/Santiago"
    assert s._when(ts) == "05:05 on 02 Jan"


def test_directory_card_reads_the_record():
    active = {"state": "active", "headline": "Active", "detail": "", "when": "10:00:00 on 02 Jan"}
    card = s.directory_card(True, active, server="ldap.example.net", security="starttls")
    assert card["detail"] == ("Passwords are checked against ldap.example.net over StartTLS (encrypted). "
                              "Last checked 10:00:00 on 02 Jan.")
    assert s.directory_card(False, active)["title"] == "Passwords are checked by Quorvane"
    assert s.directory_card(True, {})["detail"] == "No status yet."
    assert s.directory_card(True, {"state": "install_failed", "headline": "Not installed", "detail": "D."}) == {
        "level": "bad", "title": "Not installed", "detail": "D."}
    assert s.directory_card(True, {"state": "applying"})["detail"] == ""


def test_week_days_reads_days_at_each_call(monkeypatch):
    wednesday = dt.date(2025, 6, 4)
    days = s.week_days(wednesday)
    assert days[0] == dt.date(2025, 5, 29) and days[-1] == wednesday and len(days) == 7
    assert [s.day_label(d, wednesday) for d in days] == ["Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Today"]
    assert s.day_label(dt.date(2025, 5, 28), wednesday) == "Wed"
    monkeypatch.setattr(s, "DAYS", 3)
    assert s.week_days(wednesday) == [dt.date(2025, 6, 2), dt.date(2025, 6, 3), wednesday]


@pytest.mark.parametrize("make_zone", [zoneinfo.ZoneInfo, pytz.timezone], ids=["zoneinfo", "pytz"])
@pytest.mark.parametrize("name, first, odd_days", [
    ("Europe/Berlin", dt.date(2024, 3, 28), {dt.date(2024, 3, 31): 23}),
    ("Europe/Berlin", dt.date(2024, 10, 24), {dt.date(2024, 10, 27): 25}),
    ("America/Santiago", dt.date(2024, 9, 5), {dt.date(2024, 9, 8): 23}),    # midnight skipped
    ("America/Santiago", dt.date(2024, 4, 3), {dt.date(2024, 4, 6): 25}),
    ("America/Havana", dt.date(2023, 11, 1), {dt.date(2023, 11, 5): 25}),    # midnight repeated
])
def test_day_starts_are_local_midnights(make_zone, name, first, odd_days):
    days = [first + dt.timedelta(days=i) for i in range(7)]
    starts = s.day_starts(days, make_zone(name))
    assert len(starts) == 8
    # Aware times of one zone subtract by their wall clocks: compare them as instants.
    hours = {day: (end.astimezone(UTC) - start.astimezone(UTC)).total_seconds() / 3600
             for day, start, end in zip(days, starts, starts[1:])}
    assert hours == {day: odd_days.get(day, 24) for day in days}


def test_day_starts_take_the_offset_before_a_change_at_midnight():
    for make_zone in (zoneinfo.ZoneInfo, pytz.timezone):
        skipped = s.day_starts([dt.date(2024, 9, 8)], make_zone("America/Santiago"))[0]
        assert skipped.astimezone(UTC) == dt.datetime(2024, 9, 8, 4, 0, tzinfo=UTC)
        repeated = s.day_starts([dt.date(2023, 11, 5)], make_zone("America/Havana"))[0]
        assert repeated.astimezone(UTC) == dt.datetime(2023, 11, 5, 4, 0, tzinfo=UTC)


def test_day_starts_refuses_no_days():
    with pytest.raises(ValueError):
        s.day_starts([], UTC)


@pytest.mark.parametrize("values, heights", [
    ([1, 3, 4], [38, 112, 150]),
    ([0, None, 5], [0, 0, 150]),
    ([Decimal("1"), 100.0], [3, 150]),
    ([], []),
])
def test_bar_heights(values, heights):
    assert s.bar_heights(values) == heights


def test_figures_read_empty_as_zero():
    assert s.share_percent(5, None) == 0 and s.share_percent(None, 5) == 0 and s.share_percent(3, 8) == 38
    assert s.format_bytes(None) == "0 MB" and s.format_bytes(2 ** 30) == "1.0 GB"
    assert s.gb_label(None) == "0" and s.gb_label(2 ** 29) == "0.5"
    assert s.day_text(dt.datetime(2024, 3, 5, 23, 0, tzinfo=UTC)) == "5 Mar 2024"
    assert s._days(1) == "1 day" and s._expires(5) == "Certificate expires in 5 days"


def test_routers_card_limit_and_order():
    routers = [("core", "10.0.0.1"), ("edge", "10.0.0.2"), ("lab", "10.0.0.3")]
    at_limit = NOW - dt.timedelta(hours=24)
    seen = {"10.0.0.1": at_limit, "10.0.0.2": at_limit - dt.timedelta(seconds=1), "10.0.0.3": None,
            "10.9.9.9": NOW}
    card = s.routers_card(routers, seen, NOW)
    assert card["title"] == "2 routers have sent no sessions for 24 hours"
    assert card["detail"] == ("edge (last 31 May 11:59), lab (never). "
                              "It may be switched off, or not sending accounting.")
    assert s.routers_card([], seen, NOW)["title"] == "No routers yet"
    assert s.routers_card(routers[:1], seen, NOW, hours=48)["detail"] == (
        "Your router sent a session in the last 48 hours.")


def test_online_summary():
    names = {"10.0.0.1": "core"}
    assert s.online_summary([], names) == "Nobody right now"
    assert s.online_summary([("bob", "10.0.0.1")], names) == "bob, on core"
    assert s.online_summary([("bob", "10.0.0.9")], names) == "bob, on 10.0.0.9"
    assert s.online_summary([("Bob", "x"), ("alice", "x")], names) == "Bob and alice"
    assert s.online_summary([("alice", "x"), ("alice", "y")], names) == "alice"
    assert s.online_summary([(n, "x") for n in "abcd"], names) == "4 subscribers"
