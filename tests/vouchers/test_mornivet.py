"""The periodic voucher check: activation, expiry, use-up, data refresh, and its safeguards."""
import datetime as dt
import io
import logging
import types

import pytest
from django.core.management import CommandError, call_command
from django.db import connection
from django.test.utils import CaptureQueriesContext

from apps.subscribers.management.commands import mornivet
from tests.conftest import command_lines

from .conftest import aware

pytestmark = pytest.mark.clock

NOW = aware(2024, 5, 1, 12, 0)
HOUR = dt.timedelta(hours=1)
SKIP = "mornivet: another node holds the lease this tick; skipping."


class FakeLive:
    """The live-action layer as the command sees it: open sessions and disconnect outcomes."""

    def __init__(self, sessions=(), results=()):
        self.sessions, self.results = list(sessions), list(results)
        self.asked, self.calls = [], []

    def live_voucher_sessions(self, organization, code):
        self.asked.append((organization, code))
        return iter(self.sessions)

    def disconnect_session(self, session, actor, reason=None):
        self.calls.append((session, actor, reason))
        return self.results.pop(0)


@pytest.fixture
def now(monkeypatch):
    monkeypatch.setattr(mornivet, "timezone", types.SimpleNamespace(now=lambda: NOW))
    return NOW


@pytest.fixture
def live(monkeypatch):
    fake = FakeLive()
    monkeypatch.setattr(mornivet, "live", fake)
    return fake


def run():
    return command_lines("mornivet")


def checks_of(code):
    from apps.radius.models import RadCheck

    return sorted(RadCheck.objects.filter(username=code).values_list("attribute", "value"))


def audit_of(code):
    from apps.audit.models import AuditEvent

    return list(AuditEvent.objects.filter(target=code).values_list("event", "summary", "actor_name", "actor_kind", "organization_id"))


def test_module_names():
    assert mornivet.ACTOR == "the voucher check"
    assert mornivet.log.name == "apps.subscribers.vouchers"
    assert mornivet.Command.help == "Activate vouchers on first use, and expire or use-up active ones."
    assert [n for n in vars(mornivet.Command) if n in ("handle", "_activate", "_finish", "_audit")] == [
        "handle", "_activate", "_finish", "_audit"]


def test_lease_held_elsewhere_only_skips(tenants, plan, make_batch, make_voucher, acct, now):
    from apps.cluster.models import JobLease
    from django.utils import timezone

    JobLease.objects.create(job_name="mornivet", holder="another-node", expires_at=timezone.now() + dt.timedelta(seconds=50))
    v = make_voucher(make_batch(plan), "LOBBY-AAAA")
    acct(v.code, NOW - HOUR, down=5)
    assert run() == [SKIP]
    v.refresh_from_db()
    assert v.state == "unused" and v.activated_at is None


def test_nothing_to_do(db, now):
    assert run() == ["Voucher check done: 0 change(s)."]


def test_activation_from_the_earliest_session(tenants, plan, make_batch, make_voucher, acct, now, caplog):
    v = make_voucher(make_batch(plan, duration_hours=24), "LOBBY-AAAA")
    first = NOW - 5 * HOUR
    acct(v.code, NOW - 2 * HOUR, down=2_000_000, up=999_999)
    acct(v.code, first, down=None, up=None, stop=NOW - 4 * HOUR)
    with caplog.at_level(logging.WARNING, logger="apps.subscribers.vouchers"):
        lines = run()
    expires = first + 24 * HOUR
    assert lines == ["LOBBY-AAAA: activated (expires %s)." % expires, "Voucher check done: 1 change(s)."]
    v.refresh_from_db()
    assert (v.state, v.activated_at, v.expires_at, v.data_used_mb, v.last_seen_at) == ("active", first, expires, 2, NOW)
    assert audit_of(v.code) == [("voucher.activated", "Voucher LOBBY-AAAA activated on first use; expires %s" % expires,
                                 "the voucher check", "system", tenants.org.pk)]
    [rec] = [r for r in caplog.records if r.name == "apps.subscribers.vouchers"]
    assert (rec.levelno, rec.msg, rec.args) == (logging.WARNING, "Voucher activated: %s (expires %s)", ("LOBBY-AAAA", expires))
    assert ("Cleartext-Password", "pw-12345") in checks_of(v.code)


@pytest.mark.parametrize(
    "fields, expected",
    [
        ({"duration_hours": None}, None),  # from first use, without a duration: no expiry
        ({"validity_kind": "window", "duration_hours": None, "starts_at": NOW - 48 * HOUR, "ends_at": NOW - HOUR}, NOW - HOUR),
        ({"validity_kind": "window", "duration_hours": 5, "ends_at": NOW + 48 * HOUR}, NOW + 48 * HOUR),
    ],
)
def test_activation_expiry_by_validity_kind(tenants, plan, make_batch, make_voucher, acct, now, fields, expected):
    v = make_voucher(make_batch(plan, **fields), "LOBBY-BBBB")
    acct(v.code, NOW - 10 * HOUR)
    assert run()[0] == "LOBBY-BBBB: activated (expires %s)." % expected
    v.refresh_from_db()
    assert v.expires_at == expected and v.state == "active"


def test_one_step_per_run(tenants, plan, make_batch, make_voucher, acct, now, live):
    """Activated with an expiry already past and its data over the limit: it expires next run."""
    v = make_voucher(make_batch(plan, duration_hours=1, data_cap_mb=1), "LOBBY-CCCC")
    acct(v.code, NOW - 10 * HOUR, down=5_000_000, stop=NOW - 9 * HOUR)
    assert run()[0].startswith("LOBBY-CCCC: activated")
    assert run() == ["LOBBY-CCCC: expired. Refused at next login.", "Voucher check done: 1 change(s)."]
    assert run() == ["Voucher check done: 0 change(s)."]


def test_expiry_without_open_sessions(tenants, plan, make_batch, make_voucher, now, caplog):
    v = make_voucher(make_batch(plan), "LOBBY-DDDD", state="active", activated_at=NOW - 30 * HOUR,
                     expires_at=NOW, last_seen_at=NOW - HOUR, data_used_mb=7)
    with caplog.at_level(logging.WARNING, logger="apps.subscribers.vouchers"):
        assert run() == ["LOBBY-DDDD: expired. Refused at next login.", "Voucher check done: 1 change(s)."]
    v.refresh_from_db()
    assert (v.state, v.data_used_mb, v.activated_at, v.last_seen_at) == ("expired", 0, NOW - 30 * HOUR, NOW - HOUR)
    assert audit_of(v.code) == [("voucher.expired", "Voucher LOBBY-DDDD expired", "the voucher check", "system", tenants.org.pk)]
    assert [(r.msg, r.args) for r in caplog.records if r.name == "apps.subscribers.vouchers"] == [
        ("Voucher %s: %s", ("LOBBY-DDDD", "expired"))]
    assert ("Auth-Type", "Reject") in checks_of(v.code)
    assert "Cleartext-Password" not in dict(checks_of(v.code))


def test_use_up_disconnects_every_open_session(tenants, plan, make_batch, make_voucher, acct, now, live):
    tenants.org.apply_to_live_sessions = False
    tenants.org.save()
    v = make_voucher(make_batch(plan, data_cap_mb=3), "LOBBY-EEEE", state="active", activated_at=NOW - HOUR,
                     expires_at=NOW + HOUR, last_seen_at=NOW - HOUR)
    s1 = acct(v.code, NOW - HOUR, down=2_000_000, up=500_000)
    s2 = acct(v.code, NOW - HOUR / 2, down=500_000)
    live.sessions = [s1, s2]
    live.results = [(True, "Disconnected on router-1."), (False, "router-2 did not answer.")]
    assert run() == ["LOBBY-EEEE: used up its data. Disconnected on router-1. router-2 did not answer.",
                     "Voucher check done: 1 change(s)."]
    assert live.asked == [(tenants.org, "LOBBY-EEEE")]
    assert live.calls == [(s1, "the voucher check", "voucher used up its data"),
                          (s2, "the voucher check", "voucher used up its data")]
    v.refresh_from_db()
    assert (v.state, v.data_used_mb) == ("used_up", 3)
    assert audit_of(v.code)[0][:2] == ("voucher.used_up", "Voucher LOBBY-EEEE used up its data")
    assert ("Auth-Type", "Reject") in checks_of(v.code)


@pytest.mark.parametrize(
    "state, stored_mb, last_seen, sessions, saved_mb, saved_seen",
    [
        ("unused", 0, None, [], 0, None),  # no session: nothing written
        ("active", 2, NOW - HOUR, [(2_999_999, 0)], 2, NOW - HOUR),  # same MB, seen: no write
        ("active", 2, NOW - HOUR, [(2_999_999, 1)], 3, NOW),  # floor of 3,000,000 bytes is 3
        ("active", 2, None, [(2_500_000, 0)], 2, NOW),  # in use but never seen: seen now
        ("active", 5, NOW - HOUR, [(None, None)], 0, NOW),  # empty sums count as 0
    ],
)
def test_refresh_of_the_data_count(tenants, plan, make_batch, make_voucher, acct, now,
                                   state, stored_mb, last_seen, sessions, saved_mb, saved_seen):
    extra = {"activated_at": NOW - 2 * HOUR, "expires_at": NOW + HOUR} if state == "active" else {}
    v = make_voucher(make_batch(plan, data_cap_mb=100), "LOBBY-FFFF", state=state, data_used_mb=stored_mb,
                     last_seen_at=last_seen, **extra)
    for down, up in sessions:
        acct(v.code, NOW - HOUR, down=down, up=up)
    with CaptureQueriesContext(connection) as q:
        assert run() == ["Voucher check done: 0 change(s)."]
    v.refresh_from_db()
    assert (v.state, v.data_used_mb, v.last_seen_at) == (state, saved_mb, saved_seen)
    updates = [x["sql"] for x in q.captured_queries if x["sql"].startswith("UPDATE") and "voucher" in x["sql"]]
    assert len(updates) == (0 if (saved_mb, saved_seen) == (stored_mb, last_seen) else 1)
    assert audit_of(v.code) == []


def test_queries_and_what_each_organization_reads(tenants, plan, other_plan, make_batch, make_voucher, acct, now):
    """One grouped accounting query per Organization with vouchers to examine; none for an
    Organization whose vouchers have all ended; other Organizations' sessions never count."""
    tenants.org.vouchers_enabled = False  # the flag is the pages' business, not the check's
    tenants.org.save()
    v = make_voucher(make_batch(plan), "NORTH-AAAA")
    ended = make_voucher(make_batch(other_plan), "SOUTH-AAAA", state="expired")
    acct(v.code, NOW - HOUR, down=1_000_000)
    acct(v.code, NOW - 2 * HOUR, down=1_000_000)
    acct(ended.code, NOW - HOUR, down=9_000_000)
    with CaptureQueriesContext(connection) as q:
        lines = run()
    assert lines[0].startswith("NORTH-AAAA: activated") and lines[-1] == "Voucher check done: 1 change(s)."
    acct_queries = [x["sql"] for x in q.captured_queries if '"radacct"' in x["sql"] and x["sql"].startswith("SELECT")]
    assert len(acct_queries) == 1
    assert "GROUP BY" in acct_queries[0] and "MIN(" in acct_queries[0] and "SUM(" in acct_queries[0]
    v.refresh_from_db()
    assert v.data_used_mb == 2


def test_state_and_radius_rows_are_written_together(tenants, plan, other_plan, make_batch, make_voucher, acct, now,
                                                   monkeypatch, caplog):
    """A failed RADIUS rewrite leaves the voucher active (to be ended next run), never ended on
    paper but still accepted by FreeRADIUS; the other Organization's turn still runs."""
    from apps.subscribers.models import Voucher

    v = make_voucher(make_batch(plan), "NORTH-BBBB", state="active", activated_at=NOW - 30 * HOUR,
                     expires_at=NOW - HOUR, last_seen_at=NOW - HOUR)
    south = make_voucher(make_batch(other_plan), "SOUTH-BBBB", state="active", activated_at=NOW - 30 * HOUR,
                         expires_at=NOW - HOUR, last_seen_at=NOW - HOUR)
    real_sync = Voucher.sync_to_radius

    def sync(self):
        real_sync(self)
        if self.code == "NORTH-BBBB":
            raise RuntimeError("radcheck is locked")

    monkeypatch.setattr(Voucher, "sync_to_radius", sync)
    out = io.StringIO()
    with caplog.at_level(logging.WARNING, logger="apps.subscribers.vouchers"):
        with pytest.raises(CommandError, match=r"^Voucher check failed for 1 organization\(s\); see the log\.$"):
            call_command("mornivet", stdout=out)
    assert out.getvalue().splitlines() == ["SOUTH-BBBB: expired. Refused at next login."]
    v.refresh_from_db()
    south.refresh_from_db()
    assert v.state == "active" and south.state == "expired"
    assert ("Cleartext-Password", "pw-12345") in checks_of(v.code)
    assert audit_of(v.code) == []
    [failure] = [r for r in caplog.records if r.getMessage().startswith("Voucher check failed")]
    assert "Northwind Net" in failure.getMessage() and "radcheck is locked" in failure.getMessage()


def test_an_organization_that_fails_does_not_stop_the_rest(tenants, plan, other_plan, make_batch, make_voucher, acct,
                                                           now, monkeypatch):
    # Northwind Net comes first in the default order; its turn fails, Southpole's still runs.
    make_voucher(make_batch(plan), "NORTH-CCCC")
    south = make_voucher(make_batch(other_plan), "SOUTH-CCCC")
    acct("NORTH-CCCC", NOW - HOUR)
    acct("SOUTH-CCCC", NOW - HOUR)
    real = mornivet.vouchers

    def decide(state, now, first, expires_at, used, cap):
        if first is not None and used == 0 and state == "unused" and decide.calls == 0:
            decide.calls += 1
            raise ValueError("bad row")
        return real.decide(state, now, first, expires_at, used, cap)

    decide.calls = 0
    monkeypatch.setattr(mornivet, "vouchers", types.SimpleNamespace(
        decide=decide, expiry_from=real.expiry_from, ACTIVATE=real.ACTIVATE, EXPIRE=real.EXPIRE, USE_UP=real.USE_UP))
    out = io.StringIO()
    with pytest.raises(CommandError, match="failed for 1 organization"):
        call_command("mornivet", stdout=out)
    assert out.getvalue().splitlines() == ["SOUTH-CCCC: activated (expires %s)." % (NOW - HOUR + 24 * HOUR)]
    south.refresh_from_db()
    assert south.state == "active"


def test_lease_is_checked_before_each_change(tenants, plan, other_plan, make_batch, make_voucher, acct, now,
                                            monkeypatch, settings):
    """A lease of 0 seconds is renewed at every check: at the start, before each Organization and
    before each voucher's change; lost before SOUTH's activation, the run stops there."""
    from apps.cluster import leases

    settings.JOB_LEASE_SECONDS = 0
    make_voucher(make_batch(plan), "NORTH-DDDD")
    make_voucher(make_batch(other_plan), "SOUTH-DDDD")
    acct("NORTH-DDDD", NOW - HOUR)
    acct("SOUTH-DDDD", NOW - HOUR)
    calls = []
    answers = iter([True, True, True, True, False])

    def acquire(job_name, *args, **kwargs):
        calls.append((job_name, args, kwargs))
        return next(answers)

    monkeypatch.setattr(leases, "acquire_job_lease", acquire)
    lines = run()
    assert calls == [("mornivet", (), {"ttl_seconds": 0})] * 5
    assert lines == ["NORTH-DDDD: activated (expires %s)." % (NOW + 23 * HOUR),
                     "mornivet: lease lost to another node; stopping."]
    from apps.subscribers.models import Voucher

    assert Voucher.objects.get(code="SOUTH-DDDD").state == "unused"


def test_renewal_keeps_the_lease_with_this_node(tenants, plan, other_plan, make_batch, make_voucher, now):
    from apps.cluster.models import JobLease

    make_voucher(make_batch(plan), "NORTH-EEEE")
    make_voucher(make_batch(other_plan), "SOUTH-EEEE")
    assert run() == ["Voucher check done: 0 change(s)."]
    lease = JobLease.objects.get(job_name="mornivet")
    # Released at the end of the run: it ends one term after the run's start, whatever renewals.
    assert lease.expires_at <= lease.acquired_at + dt.timedelta(seconds=55) and lease.holder
