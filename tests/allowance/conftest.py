"""Records for the allowance tests: plans, subscribers, accounting rows, a recording live layer."""
import datetime
import itertools

import pytest
from django.utils import timezone

GB = 10**9
_ids = itertools.count(1)


@pytest.fixture
def make_plan(tenants):
    from apps.subscribers.models import Plan

    def make(org=None, **fields):
        fields.setdefault("name", "Plan %d" % next(_ids))
        fields.setdefault("download_mbps", 100)
        fields.setdefault("upload_mbps", 20)
        return Plan.objects.create(organization=org or tenants.org, **fields)

    return make


@pytest.fixture
def make_sub(tenants, make_plan):
    from apps.subscribers.models import Subscriber

    def make(username, plan=None, org=None, **fields):
        org = org or (plan.organization if plan else tenants.org)
        plan = plan or make_plan(org=org, data_cap_gb=5)
        fields.setdefault("email", username + "@example.org")
        return Subscriber.objects.create(organization=org, plan=plan, username=username, **fields)

    return make


def local(y, m, d, hh=0, mm=0):
    return timezone.make_aware(datetime.datetime(y, m, d, hh, mm))


@pytest.fixture
def acct(db):
    """Writes one accounting row: acct("sub1", start, down=..., up=..., seconds=...)."""
    from apps.radius.models import RadAcct

    def make(username, start, down=0, up=0, seconds=0, stop=None):
        n = next(_ids)
        return RadAcct.objects.create(
            username=username, nasipaddress="127.0.0.1", acctsessionid="s%d" % n, acctuniqueid="u%d" % n,
            acctstarttime=start, acctstoptime=stop, acctoutputoctets=down, acctinputoctets=up,
            acctsessiontime=seconds,
        )

    return make


class FakeLive:
    """Stands in for the live-action layer: records each call, answers with set texts."""

    def __init__(self):
        self.calls = []
        self.sessions = {}  # username -> list of sessions
        self.current = "20M/100M"

    def live_sessions(self, organization, username):
        self.calls.append(("live_sessions", organization.pk, username))
        return list(self.sessions.get(username, []))

    def disconnect_session(self, session, actor, reason=None):
        self.calls.append(("disconnect_session", session, actor, reason))
        return False, "Disconnected %s." % session

    def apply_speed(self, organization, usernames, rate, actor, reason, headline):
        self.calls.append(("apply_speed", organization.pk, usernames, rate, actor, reason, headline))
        return False, "Speed %s sent." % rate

    def current_rate(self, plan):
        self.calls.append(("current_rate", plan.pk))
        return self.current


@pytest.fixture
def quillon():
    from apps.subscribers.management.commands import quillon

    return quillon


@pytest.fixture
def live(monkeypatch, quillon):
    fake = FakeLive()
    monkeypatch.setattr(quillon, "live", fake)
    return fake


@pytest.fixture
def smtp(monkeypatch):
    """A real SMTP server on 127.0.0.1 that this server's mail settings point at."""
    from tests.peers.smtp import SmtpSink

    sink = SmtpSink()
    # The environment is set before the server's thread starts: changing it while another thread
    # reads the clock can crash a run under libfaketime (tools/test-clock).
    for k, v in sink.env().items():
        monkeypatch.setenv(k, v)
    with sink:
        yield sink
