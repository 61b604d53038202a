"""Job leases: one conditional update decides the holder; races are settled by the database."""
import datetime as dt
import json
import os
from unittest import mock

import pytest
from django.db import connection
from django.test.utils import CaptureQueriesContext

from apps.cluster import leases
from apps.cluster.models import JobLease

from .conftest import needs_postgres, node_env, run_in_rounds, run_node, script_argv

pytestmark = pytest.mark.clock

T = dt.datetime(2024, 5, 1, 10, 0, tzinfo=dt.timezone.utc)
TTL = dt.timedelta(seconds=55)
US = dt.timedelta(microseconds=1)


def row(name="quillon"):
    return JobLease.objects.get(job_name=name)


@pytest.mark.django_db
@pytest.mark.parametrize(
    "before, now, taken",
    [
        (None, T, True),  # no row yet: created, then taken
        (dict(holder="", expires_at=None), T, True),  # free
        (dict(holder="me", expires_at=T + TTL), T, True),  # ours: renewed whatever its expiry
        (dict(holder="me", expires_at=T - TTL), T, True),
        (dict(holder="other", expires_at=T - US), T, True),  # lapsed a microsecond ago
        (dict(holder="other", expires_at=T), T, False),  # an expiry equal to now is still held
        (dict(holder="other", expires_at=T + TTL), T, False),
    ],
)
def test_who_gets_the_lease(before, now, taken):
    if before is not None:
        JobLease.objects.create(job_name="quillon", acquired_at=T - TTL, **before)
    assert leases.acquire_job_lease("quillon", holder="me", now=now) is taken
    lease = row()
    if taken:
        assert (lease.holder, lease.acquired_at, lease.expires_at) == ("me", now, now + TTL)
    else:
        assert (lease.holder, lease.acquired_at, lease.expires_at) == (before["holder"], T - TTL,
                                                                     before["expires_at"])
    assert JobLease.objects.count() == 1


@pytest.mark.django_db
def test_taken_lease_excludes_others_until_it_lapses():
    assert leases.acquire_job_lease("mornivet", 55, "node-a", T)
    assert not leases.acquire_job_lease("mornivet", holder="node-b", now=T + TTL)
    assert leases.acquire_job_lease(job_name="mornivet", ttl_seconds=55, holder="node-b", now=T + TTL + US)
    assert row("mornivet").holder == "node-b"
    # Other names are other leases.
    assert leases.acquire_job_lease("quillon", holder="node-a", now=T + TTL)


@pytest.mark.django_db
@pytest.mark.parametrize("ttl, expiry", [(0, T), (0.5, T + dt.timedelta(milliseconds=500)), (120, T + dt.timedelta(minutes=2))])
def test_time_to_live(ttl, expiry):
    assert leases.acquire_job_lease("quillon", ttl_seconds=ttl, holder="a", now=T)
    assert row().expires_at == expiry
    # A ttl of 0 leaves the lease to any node whose clock is later.
    assert leases.acquire_job_lease("quillon", holder="b", now=expiry + US)


@pytest.mark.django_db
@pytest.mark.parametrize("given, hostname, node", [(None, "node-a.example", "node-a.example"),
                                                   ("", "Node-A", "Node-A"),
                                                   (None, "", "node")])
def test_holder_defaults_to_this_process(given, hostname, node):
    """The node is its host name; the holder is one process on it: host name, process id, the
    process's start (clock ticks since boot) and the kernel's boot id."""
    with open("/proc/sys/kernel/random/boot_id") as f:
        boot = f.read().strip()
    with open("/proc/self/stat") as f:
        started = f.read().rsplit(")", 1)[1].split()[19]
    with mock.patch("socket.gethostname", return_value=hostname):
        assert leases.node_id() == node
        assert leases.holder_id() == "%s/%d/%s/%s" % (node, os.getpid(), started, boot)
        assert leases.acquire_job_lease("quillon", holder=given, now=T)
        assert row().holder == leases.holder_id()


@pytest.mark.django_db
def test_defaults_ttl_55_and_the_current_time():
    assert leases.DEFAULT_TTL_SECONDS == 55
    before = dt.datetime.now(dt.timezone.utc)
    assert leases.acquire_job_lease("quillon")
    lease = row()
    assert before <= lease.acquired_at <= dt.datetime.now(dt.timezone.utc)
    assert lease.expires_at - lease.acquired_at == TTL
    assert lease.holder == leases.holder_id()


@pytest.mark.django_db
def test_a_released_lease_ends_when_asked_and_only_its_holder_releases_it():
    assert leases.acquire_job_lease("quillon", holder="a", now=T)
    assert leases.acquire_job_lease("quillon", holder="a", now=T + TTL)  # renewed for a long run
    assert leases.release_job_lease("quillon", holder="b", until=T + TTL) is False
    assert row().expires_at == T + 2 * TTL
    assert leases.release_job_lease("quillon", holder="a", until=T + TTL) is True
    assert (row().holder, row().expires_at) == ("a", T + TTL)
    assert leases.acquire_job_lease("quillon", holder="b", now=T + TTL + US)
    assert leases.release_job_lease("quillon", holder="b") is True
    assert row().expires_at is None


@pytest.mark.django_db
def test_one_lookup_and_one_update_once_the_row_exists():
    leases.acquire_job_lease("quillon", holder="a", now=T)
    with CaptureQueriesContext(connection) as queries:
        assert not leases.acquire_job_lease("quillon", holder="b", now=T)
    sql = [q["sql"] for q in queries.captured_queries]
    assert len(sql) == 2 and sql[0].startswith("SELECT") and sql[1].startswith("UPDATE")
    assert "FOR UPDATE" not in sql[0]


@pytest.mark.django_db
def test_errors_reach_the_caller():
    with mock.patch("socket.gethostname", side_effect=OSError("no name")), pytest.raises(OSError):
        leases.acquire_job_lease("quillon")
    with pytest.raises(TypeError):
        leases.acquire_job_lease("quillon", holder="a", now=T, ttl_seconds="55")


# Each racer takes part in ROUNDS rounds. Round r acts at its own `now` (a minute after the
# previous one, so every round finds the lease lapsed), and all racers are released into round r
# together, connected and waiting, so their updates reach the row together. Round 0 also races
# get_or_create.
RACERS, ROUNDS = 16, 20
RACER = """
import json, sys, datetime as dt
from apps.cluster.leases import acquire_job_lease
from django.db import connection
me = sys.argv[1]
connection.ensure_connection()
t0 = dt.datetime(2024, 5, 1, 10, 0, tzinfo=dt.timezone.utc)
won = []
for r in range(%d):
    meet(r)
    won.append(acquire_job_lease("race", holder=me, now=t0 + dt.timedelta(minutes=r)))
print(json.dumps(won))
""" % ROUNDS


@pytest.mark.postgres
@pytest.mark.django_db(transaction=True)
def test_racing_nodes_get_one_holder_per_round():
    needs_postgres()
    outputs = run_in_rounds(RACER, [["n%d" % i] for i in range(RACERS)], ROUNDS, node_env())
    results = [json.loads(out) for out, _ in outputs]
    winners = [[i for i in range(RACERS) if results[i][r]] for r in range(ROUNDS)]
    assert all(len(w) == 1 for w in winners), winners
    lease = row("race")
    assert lease.holder == "n%d" % winners[-1][0]
    assert lease.acquired_at == T + dt.timedelta(minutes=ROUNDS - 1)
    assert JobLease.objects.filter(job_name="race").count() == 1


@pytest.mark.postgres
@pytest.mark.django_db(transaction=True)
def test_lease_held_by_another_node_is_taken_only_after_expiry(hostnames):
    """Two nodes told apart by their own host names, each on its own clock (no `now` given):
    the node's clock, django.utils.timezone.now, reads the instant the test gives it."""
    needs_postgres()
    env = node_env()
    take = script_argv("""
        import sys, datetime as dt
        from django.utils import timezone
        from apps.cluster.leases import acquire_job_lease, holder_id
        at = dt.datetime.fromisoformat(sys.argv[1])
        timezone.now = lambda: at
        print(acquire_job_lease("quillon", ttl_seconds=4, holder=sys.argv[2] if len(sys.argv) > 2 else None),
              holder_id())
    """)

    def node(hostname, at, holder=None):
        done = run_node(take + [at.isoformat()] + ([holder] if holder else []), env, hostname=hostname)
        assert done.returncode == 0, done.stderr
        taken, me = done.stdout.split()
        assert me.startswith(hostname + "/")
        return taken, me

    four = dt.timedelta(seconds=4)
    taken, a = node("node-a", T)
    assert taken == "True"
    assert (row().holder, row().acquired_at, row().expires_at) == (a, T, T + four)
    assert node("node-b", T + four)[0] == "False"  # held up to and including its expiry
    assert (row().holder, row().acquired_at) == (a, T)
    # Another run on node-a is another holder; the holder itself renews at any time, which moves
    # the expiry on.
    assert node("node-a", T + four / 2)[0] == "False"
    assert node("node-a", T + four / 2, holder=a)[0] == "True"
    assert node("node-b", T + four)[0] == "False"
    assert node("node-b", T + four / 2 + four)[0] == "False"
    taken, b = node("node-b", T + four / 2 + four + US)
    assert taken == "True"
    assert (row().holder, row().acquired_at, row().expires_at) == (b, T + four / 2 + four + US,
                                                                   T + four / 2 + 2 * four + US)


@pytest.mark.postgres
@pytest.mark.django_db(transaction=True)
def test_two_runs_on_one_host_are_two_holders():
    """Two processes on this one machine (one host name), each asking with its own defaults: the
    second finds the lease held, by a holder that names the first process."""
    needs_postgres()
    take = script_argv("""
        import os
        from apps.cluster.leases import acquire_job_lease
        print(acquire_job_lease("quillon"), os.getpid())
    """)
    results, pids = [], []
    for _ in range(2):
        done = run_node(take, node_env())
        assert done.returncode == 0, done.stderr
        taken, pid = done.stdout.split()
        results.append(taken)
        pids.append(pid)
    assert results == ["True", "False"]
    assert row().holder.startswith("%s/%s/" % (leases.node_id(), pids[0]))  # still the first run's
