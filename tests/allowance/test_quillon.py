"""The allowance check command: lease, caps, lifts, live actions, texts, failures, queries."""
import datetime
import io
import logging
import types

import pytest
from django.core.management import CommandError, call_command
from django.utils import timezone

from apps.accounts.models import Organization
from apps.audit.models import AuditEvent
from apps.cluster.models import JobLease
from apps.radius.models import RadCheck, RadReply
from apps.subscribers.models import Plan, Subscriber
from tests.conftest import command_lines

from .conftest import GB, local

# The command's queries (subscriber filter, usage subqueries, savepoints) run on both engines.
pytestmark = [pytest.mark.postgres, pytest.mark.clock]

D = datetime.date
TODAY = D(2024, 3, 20)
START, RESET = D(2024, 3, 1), D(2024, 4, 1)
NEXT_LOGIN = "Applies from their next login (this Organization applies changes from the next login)."
FULL_SPEED = "Their next login gets the plan's full speed."
SKIP = "quillon: another node holds the lease this tick; skipping."
ACTOR = "the allowance check"


@pytest.fixture(autouse=True)
def fixed_today(monkeypatch, quillon):
    monkeypatch.setattr(quillon, "timezone", types.SimpleNamespace(localdate=lambda: TODAY, now=timezone.now))


@pytest.fixture
def prunes(monkeypatch, quillon):
    """Counts the audit prunes; set .removed for what prune() answers."""
    box = types.SimpleNamespace(calls=0, removed=0)

    def prune():
        box.calls += 1
        return box.removed

    monkeypatch.setattr(quillon, "retention", types.SimpleNamespace(prune=prune))
    return box


def run():
    return command_lines("quillon")


def warnings(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "apps.subscribers.allowance"]


def audits(event):
    return list(AuditEvent.objects.filter(event=event).values_list("target", "summary", "actor_name", "actor_kind"))


def radius_rows(username):
    return (
        sorted(RadCheck.objects.filter(username=username).values_list("attribute", "value")),
        sorted(RadReply.objects.filter(username=username).values_list("attribute", "value")),
    )


def test_lease_held_elsewhere_prints_only_the_skip_line(
    tenants, make_sub, acct, live, prunes, django_assert_num_queries
):
    make_sub("sub1")
    acct("sub1", local(2024, 3, 2), down=6 * GB)
    JobLease.objects.create(job_name="quillon", holder="node-b", expires_at=timezone.now() + datetime.timedelta(seconds=50))

    with django_assert_num_queries(2):  # the lease row: read, conditional update
        assert run() == [SKIP]
    assert prunes.calls == 0
    assert Subscriber.objects.get(username="sub1").capped_period is None


@pytest.mark.parametrize("removed, warned", [(0, []), (3, ["Audit log: removed 3 entries older than 13 months"])])
def test_nothing_to_check_still_prunes_and_counts(tenants, make_plan, make_sub, live, prunes, caplog, removed, warned):
    make_sub("free", plan=make_plan())  # no allowance: not visited
    prunes.removed = removed
    caplog.set_level(logging.WARNING)
    assert run() == ["Allowance check done: 0 change(s)."]
    assert prunes.calls == 1
    assert warnings(caplog) == warned
    lease = JobLease.objects.get(job_name="quillon")
    assert lease.expires_at is not None and lease.expires_at <= lease.acquired_at + datetime.timedelta(seconds=55)


@pytest.mark.parametrize(
    "acts_live, sessions, detail",
    [
        (False, ["a"], NEXT_LOGIN),
        (True, [], "They were not online."),
        (True, ["a", "b"], "Disconnected a. Disconnected b."),
    ],
)
def test_a_cut_cap(tenants, make_plan, make_sub, acct, live, prunes, caplog, acts_live, sessions, detail):
    Organization.objects.filter(pk=tenants.org.pk).update(apply_to_live_sessions=acts_live)
    sub = make_sub("sub1", plan=make_plan(data_cap_gb=5, cap_action="cut"))
    sub.set_password("pw")
    sub.sync_to_radius()
    acct("sub1", local(2024, 3, 2), down=6 * GB)
    live.sessions["sub1"] = sessions
    caplog.set_level(logging.WARNING)

    used = "6.0 GB of 5 GB used; resets 1 Apr 2024"
    assert run() == [
        "sub1: data allowance used up (%s) - cut off until 2024-04-01. %s" % (used, detail),
        "Allowance check done: 1 change(s).",
    ]
    assert Subscriber.objects.get(pk=sub.pk).capped_period == START
    assert radius_rows("sub1") == (
        [("Auth-Type", "Reject"), ("Cleartext-Password", "pw")],
        [("Reply-Message", "quorvane: allowance used up")],
    )
    expected_calls = [("live_sessions", tenants.org.pk, "sub1")] + [
        ("disconnect_session", s, ACTOR, "allowance used up") for s in sessions
    ]
    assert live.calls == (expected_calls if acts_live else [])
    assert warnings(caplog) == [
        "Allowance used up (data): sub1 (%s, period from 2024-03-01): cut off until 2024-04-01" % used
    ]
    assert audits("allowance.capped") == [
        ("sub1", "sub1 used up their data allowance (%s): cut off until 2024-04-01" % used, ACTOR, "system")
    ]
    # Still over in the same period: nothing more happens.
    assert run() == ["Allowance check done: 0 change(s)."]


@pytest.mark.parametrize(
    "caps, down, seconds, which",
    [
        (dict(data_cap_gb=5), 6 * GB, 0, "data"),
        (dict(data_cap_gb=5, time_cap_hours=10), 0, 36000, "time"),
        (dict(data_cap_gb=5, time_cap_hours=10), 5 * GB, 40000, "data and time"),
    ],
)
def test_which_allowance_is_named(tenants, make_plan, make_sub, acct, live, prunes, caps, down, seconds, which):
    make_sub("sub1", plan=make_plan(**caps))
    acct("sub1", local(2024, 3, 2), down=down, seconds=seconds)
    assert run()[0].startswith("sub1: %s allowance used up (" % which)


def test_a_slow_cap_pushes_the_slowed_rate(tenants, make_plan, make_sub, acct, live, prunes):
    plan = make_plan(data_cap_gb=5, cap_action="slow", cap_slow_download_mbps=10, cap_slow_upload_mbps=1)
    make_sub("sub1", plan=plan)
    acct("sub1", local(2024, 3, 2), down=6 * GB)

    lines = run()

    assert lines[0] == (
        "sub1: data allowance used up (6.0 GB of 5 GB used; resets 1 Apr 2024) - slowed to 1M/10M until "
        "2024-04-01. Speed 1M/10M sent."  # the layer's text, even though its flag is false
    )
    assert live.calls == [
        ("apply_speed", tenants.org.pk, ["sub1"], "1M/10M", ACTOR, "allowance used up", "sub1 used up their allowance.")
    ]
    assert ("Mikrotik-Rate-Limit", "1M/10M") in radius_rows("sub1")[1]


def test_a_slowing_plan_without_slowed_speeds_sends_no_rate(tenants, make_plan, make_sub, acct, live, prunes, caplog):
    make_sub("sub1", plan=make_plan(name="Lite", data_cap_gb=5, cap_action="slow"))
    acct("sub1", local(2024, 3, 2), down=6 * GB)
    caplog.set_level(logging.WARNING)

    lines = run()

    assert lines[0] == (
        "sub1: data allowance used up (6.0 GB of 5 GB used; resets 1 Apr 2024) - slowed (the plan has no "
        "slowed speed set) until 2024-04-01. " + NEXT_LOGIN
    )
    assert "None" not in " ".join(lines)
    assert live.calls == []
    assert Subscriber.objects.get(username="sub1").capped_period == START
    assert any("Lite" in w and "no slowed speed" in w for w in warnings(caplog))


def test_a_cap_from_an_earlier_period_is_lifted_then_capped_again(tenants, make_plan, make_sub, acct, live, prunes, caplog):
    make_sub("sub1", plan=make_plan(data_cap_gb=5, cap_action="cut"), capped_period=D(2024, 2, 1))
    acct("sub1", local(2024, 3, 2), down=6 * GB)
    caplog.set_level(logging.WARNING)

    assert run() == ["sub1: allowance cap lifted. " + FULL_SPEED, "Allowance check done: 1 change(s)."]
    assert live.calls == []  # a cutting plan gets no live action on a lift
    assert audits("allowance.lifted") == [("sub1", "Lifted the allowance cap on sub1", ACTOR, "system")]
    assert "Allowance cap lifted: sub1" in warnings(caplog)
    assert run()[0].startswith("sub1: data allowance used up")


def test_a_lift_on_a_plan_that_now_slows_restores_the_full_rate(tenants, make_plan, make_sub, acct, live, prunes):
    plan = make_plan(data_cap_gb=50, cap_action="slow", cap_slow_download_mbps=2, cap_slow_upload_mbps=1)
    make_sub("sub1", plan=plan, capped_period=START)  # capped while the plan cut off at 5 GB
    acct("sub1", local(2024, 3, 2), down=6 * GB)

    assert run()[0] == "sub1: allowance cap lifted. Speed 20M/100M sent."
    assert live.calls == [
        ("current_rate", plan.pk),
        ("apply_speed", tenants.org.pk, ["sub1"], "20M/100M", ACTOR, "allowance cap lifted",
         "sub1's allowance cap was lifted."),
    ]


def test_only_active_subscribers_are_capped_but_all_reach_the_alert_pass(
    tenants, make_plan, make_sub, acct, live, prunes, monkeypatch, quillon
):
    plan = make_plan(data_cap_gb=5)
    for name, status in [("a-act", "active"), ("b-sus", "suspended"), ("c-can", "cancelled")]:
        make_sub(name, plan=plan, status=status)
        acct(name, local(2024, 3, 2), down=6 * GB)
    make_sub("other", org=tenants.other_org, plan=make_plan(org=tenants.other_org))  # no allowance
    Organization.objects.update(usage_alerts_enabled=True)
    passes = []
    monkeypatch.setattr(
        quillon.Command, "_alerts",
        lambda self, org, subs, totals: passes.append((org.name, [s.username for s in subs], sorted(totals))),
    )

    lines = run()

    assert [line.split(":")[0] for line in lines[:-1]] == ["a-act"]
    assert passes == [("Northwind Net", ["a-act", "b-sus", "c-can"], ["a-act", "b-sus", "c-can"])]


def test_a_capped_subscriber_without_a_plan_is_lifted_and_never_capped(
    tenants, make_sub, acct, live, prunes, monkeypatch, quillon
):
    capped = make_sub("capped", capped_period=START)
    uncapped = make_sub("uncapped")
    for name in ("capped", "uncapped"):
        acct(name, local(2024, 3, 2), down=60 * GB)
    synced = []
    monkeypatch.setattr(Subscriber, "sync_to_radius", lambda self: synced.append(self.username))

    def without_plans(*args, **kwargs):
        found = list(Subscriber.objects.filter(pk__in=[capped.pk, uncapped.pk]))
        for s in found:
            s._state.fields_cache["plan"] = None  # as if the plan row were gone
        return types.SimpleNamespace(filter=lambda *a, **k: types.SimpleNamespace(select_related=lambda *a: found))

    fake_model = types.SimpleNamespace(objects=types.SimpleNamespace(filter=without_plans), Status=Subscriber.Status)
    monkeypatch.setattr(quillon, "Subscriber", fake_model)

    assert run() == ["capped: allowance cap lifted. " + FULL_SPEED, "Allowance check done: 1 change(s)."]
    assert synced == ["capped"]
    assert Subscriber.objects.get(pk=capped.pk).capped_period is None


def test_one_organizations_failure_leaves_the_others_and_rolls_back_its_cap(
    tenants, make_plan, make_sub, acct, live, prunes, monkeypatch, caplog
):
    make_sub("a1")
    make_sub("b1", org=tenants.other_org)
    for name in ("a1", "b1"):
        acct(name, local(2024, 3, 2), down=6 * GB)
    real_sync = Subscriber.sync_to_radius

    def sync(self):
        if self.username == "a1":
            raise RuntimeError("router table locked")
        real_sync(self)

    monkeypatch.setattr(Subscriber, "sync_to_radius", sync)
    caplog.set_level(logging.WARNING)
    out = io.StringIO()

    with pytest.raises(CommandError, match=r"^Allowance check failed for 1 organization\(s\); see the log\.$"):
        call_command("quillon", stdout=out)

    assert out.getvalue().splitlines() == [
        "b1: data allowance used up (6.0 GB of 5 GB used; resets 1 Apr 2024) - cut off until 2024-04-01. "
        "They were not online."
    ]
    assert Subscriber.objects.get(username="a1").capped_period is None  # the save was rolled back
    assert Subscriber.objects.get(username="b1").capped_period == START
    assert [t for t, *_ in audits("allowance.capped")] == ["b1"]
    assert "Allowance check failed for Northwind Net: RuntimeError: router table locked" in warnings(caplog)
    assert prunes.calls == 1


def test_the_lease_is_checked_before_each_change(tenants, make_sub, acct, live, prunes, monkeypatch, settings):
    """With a lease of 0 seconds every check renews it: at the start, before each Organization and
    before each cap or lift. Lost before a2's cap, the run stops there."""
    from apps.cluster import leases

    settings.JOB_LEASE_SECONDS = 0
    Organization.objects.create(name="Zeta Fibre", slug="zeta")
    for name, org in [("a1", tenants.org), ("a2", tenants.org), ("b1", tenants.other_org)]:
        make_sub(name, org=org)
        acct(name, local(2024, 3, 2), down=6 * GB)
    answers = iter([True, True, True, False])
    asked = []
    monkeypatch.setattr(leases, "acquire_job_lease", lambda *a, **k: asked.append((a, k)) or next(answers))

    lines = run()

    assert asked == [(("quillon",), {"ttl_seconds": 0})] * 4
    assert [line.split(":")[0] for line in lines] == ["a1", "quillon"]
    assert lines[-1] == "quillon: lease lost to another node; stopping."
    assert Subscriber.objects.get(username="a2").capped_period is None
    assert prunes.calls == 0


def test_queries_per_run(tenants, make_plan, make_sub, live, prunes, django_assert_num_queries, monkeypatch):
    Organization.objects.update(usage_alerts_enabled=True)
    monkeypatch.setenv("QUORVANE_MAIL_HOST", "127.0.0.1")
    monkeypatch.setenv("QUORVANE_MAIL_FROM", "alerts@isp.example")
    plan = make_plan(data_cap_gb=5)
    for n, day in enumerate([1, 1, 15, 28, 15]):
        make_sub("s%d" % n, plan=plan, billing_day=day)
    JobLease.objects.create(job_name="quillon")  # a free lease row, as after the first run ever

    # lease 2, organizations 1; Northwind: subscribers 1, usage 3 (three billing days),
    # mail settings 1, alerts sent 1; Southpole (well within the lease): subscribers 1; release 1.
    with django_assert_num_queries(11):
        assert run() == ["Allowance check done: 0 change(s)."]


@pytest.mark.parametrize("zone, today, day", [("America/Sao_Paulo", D(2018, 11, 10), 4), ("America/Havana", D(2023, 11, 20), 5)])
def test_a_period_starting_on_a_daylight_saving_day_does_not_stop_the_run(
    tenants, make_sub, acct, live, prunes, monkeypatch, quillon, zone, today, day
):
    from django.test import override_settings

    monkeypatch.setattr(quillon, "timezone", types.SimpleNamespace(localdate=lambda: today, now=timezone.now))
    with override_settings(TIME_ZONE=zone):
        make_sub("sub1", billing_day=day)
        acct("sub1", local(today.year, today.month, day + 1), down=6 * GB)
        lines = run()
    assert lines[0].startswith("sub1: data allowance used up")
    assert lines[-1] == "Allowance check done: 1 change(s)."
