"""The allowance check as cluster nodes run it: each node its own process on the PostgreSQL test
database, with its clock at 2024-03-20 12:00 UTC (libfaketime, so the accounting rows below fall in
the current period whatever the real date), mailing through a real SMTP server on 127.0.0.1.

- two nodes, a lease of 1.5 seconds and a run of several seconds: the run keeps its lease, the
  second node skips, and every alert is mailed once;
- a node killed (SIGKILL) the moment the mail server has accepted an alert: the next run does not
  mail it again."""
import datetime as dt
import os
import signal
import time

import pytest

from apps.accounts.models import Organization
from apps.cluster.models import JobLease
from apps.subscribers.models import AlertSent
from tests.cluster.conftest import can_set_hostname, clock_env, needs_postgres, node_env, script_argv, start_node
from tests.peers.smtp import SmtpSink

from .conftest import GB, local

pytestmark = [pytest.mark.postgres, pytest.mark.django_db(transaction=True)]

MOMENT = dt.datetime(2024, 3, 20, 12, 0, tzinfo=dt.timezone.utc)
LEASE = 1.5
SKIPPED = "quillon: another node holds the lease this tick; skipping."
# One run of the command under a lease of argv[1] seconds, whoever asks for the lease.
QUILLON = script_argv("""
    import functools, sys
    from apps.cluster import leases
    leases.acquire_job_lease = functools.partial(leases.acquire_job_lease, ttl_seconds=float(sys.argv[1]))
    from django.core.management import call_command
    call_command("quillon")
""")


@pytest.fixture(scope="module")
def clock():
    """One clock for every node of the module (computed once, so the nodes agree)."""
    return clock_env(MOMENT)


@pytest.fixture
def due(tenants, make_plan, make_sub, acct):
    """Subscribers of Northwind at 85 % of their data allowance: one 80 % alert each."""
    def make(n):
        needs_postgres()
        Organization.objects.update(usage_alerts_enabled=True)
        plan = make_plan(data_cap_gb=10)
        names = ["s%02d" % i for i in range(n)]
        for name in names:
            make_sub(name, plan=plan)
            acct(name, local(2024, 3, 2), down=85 * GB // 10)
        return names

    return make


def quillon(sink, clock, hostname=None):
    env = node_env(**clock, **sink.env(), QUORVANE_TEST_JOB_LEASE_SECONDS=str(LEASE))
    return start_node(QUILLON + [str(LEASE)], env, hostname=hostname)


def finished(node, timeout=60):
    out, err = node.communicate(timeout=timeout)
    return out.splitlines(), err, node.returncode


def test_a_run_longer_than_its_lease_is_not_joined_by_another_node(due, clock):
    names = due(16)
    # Under their own host names where the machine allows it, so only the lease tells them apart.
    a_name, b_name = ("node-a", "node-b") if can_set_hostname() else (None, None)
    with SmtpSink(delay=0.3) as sink:  # 16 alerts: about five seconds, over three lease lengths
        a = quillon(sink, clock, a_name)
        sink.wait_for(1)
        time.sleep(2 * LEASE)  # the lease as node A first took it has run out by now
        b = quillon(sink, clock, b_name)
        b_lines, b_err, b_code = finished(b)
        a_lines, a_err, a_code = finished(a)
    assert (a_code, b_code) == (0, 0), a_err + b_err
    assert b_lines == [SKIPPED]
    assert a_lines == ["%s: usage alert sent (data 80%%)." % n for n in names] + ["Allowance check done: 0 change(s)."]
    assert sorted(to for (to,), _ in sink.messages) == ["%s@example.org" % n for n in names]
    assert AlertSent.objects.count() == 16
    # Released at the end: it ends one term after the run's start, long past, not a term after the
    # last renewal, so the next tick of either node takes it at once.
    lease = JobLease.objects.get(job_name="quillon")
    assert lease.expires_at < lease.acquired_at


def test_an_alert_accepted_just_before_the_node_died_is_not_mailed_again(due, clock):
    (name,) = due(1)
    node = {}
    # The mail server stores the message, then the node dies before it hears the answer.
    with SmtpSink(accepted=lambda n: os.kill(node["pid"], signal.SIGKILL)) as sink:
        a = quillon(sink, clock)
        node["pid"] = a.pid
        _, err, code = finished(a)
        assert code == -signal.SIGKILL, err
        sink.accepted = None
        deadline = time.monotonic() + 20
        lines, err, code = finished(quillon(sink, clock))
        while lines == [SKIPPED] and time.monotonic() < deadline:  # the dead node's lease runs out
            lines, err, code = finished(quillon(sink, clock))
    assert code == 0, err
    assert lines == ["Allowance check done: 0 change(s)."]
    assert [to for to, _ in sink.messages] == [["%s@example.org" % name]]
    assert AlertSent.objects.filter(subscriber__username=name, threshold=80).count() == 1
