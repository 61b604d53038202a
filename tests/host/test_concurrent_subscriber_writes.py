"""Concurrent writes of subscribers on PostgreSQL, through the API and the staff pages, each request
in its own thread with its own database connection: a change never undoes another one made at the
same time, and simultaneous creates of one user name make one subscriber and answer every other
request with the refusal the form gives."""
import threading

import pytest
from django.db import connections
from django.test import Client
from django.urls import reverse

from apps.radius.models import RadCheck
from apps.subscribers import actions
from apps.subscribers.models import Plan, Subscriber, UsernameOwner
from tests.api.conftest import Api, make_key
from tests.peers import needs_postgres

pytestmark = [pytest.mark.postgres, pytest.mark.django_db(transaction=True)]

TAKEN = "Subscriber with this Username already exists."
WAIT = 10  # seconds any thread waits for another at most


@pytest.fixture
def world(tenants):
    needs_postgres("row locks and concurrent transactions")
    plan = Plan.objects.create(organization=tenants.org, name="Home 50/10", download_mbps=50, upload_mbps=10)
    amy = Subscriber.objects.create(organization=tenants.org, plan=plan, username="amy", phone="0700")
    amy.sync_to_radius()
    tenants.plan, tenants.amy, tenants.key = plan, amy, make_key(tenants.org, "billing")
    return tenants


def in_threads(calls):
    """Runs each call in its own thread (its own connection) and returns their results in order;
    an exception comes back as the result of its call."""
    results = [None] * len(calls)

    def run(i, call):
        try:
            results[i] = call()
        except Exception as exc:  # noqa: BLE001 (reported as the call's result)
            results[i] = exc
        finally:
            connections.close_all()

    threads = [threading.Thread(target=run, args=(i, c), name="call-%d" % i) for i, c in enumerate(calls)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(3 * WAIT)
    assert not any(t.is_alive() for t in threads)
    return results


def api_client(world):
    api = Api(world.key)
    api.client.raise_request_exception = False
    return api


def page_client(world):
    client = Client(raise_request_exception=False)
    client.force_login(world.owner)
    return client


def all_wait_before_the_insert(monkeypatch, parties):
    """Every create passes the form's checks, then waits for the others before its row is
    written: the moment at which two requests both found the name free."""
    barrier = threading.Barrier(parties, timeout=WAIT)
    check = Subscriber._check_name_free

    def waiting(self):
        barrier.wait()
        return check(self)

    monkeypatch.setattr(Subscriber, "_check_name_free", waiting)


def test_simultaneous_api_creates_of_one_name(world, monkeypatch):
    all_wait_before_the_insert(monkeypatch, 16)
    clients = [api_client(world) for _ in range(16)]
    answers = in_threads([lambda c=c: c.post("subscribers/", {"username": "rory", "plan": "Home 50/10"})
                          for c in clients])
    statuses = sorted(getattr(a, "status_code", repr(a)) for a in answers)
    assert statuses == [201] + [400] * 15, [getattr(a, "content", a)[:200] for a in answers]
    for refused in (a for a in answers if a.status_code == 400):
        assert refused.json()["error"]["fields"] == {"username": [TAKEN]}
    assert Subscriber.objects.filter(username="rory").count() == 1 == UsernameOwner.objects.filter(
        username="rory").count()


def test_simultaneous_page_creates_of_one_name(world, monkeypatch):
    all_wait_before_the_insert(monkeypatch, 16)
    clients = [page_client(world) for _ in range(16)]
    data = {"organization": str(world.org.pk), "plan": str(world.plan.pk), "username": "rory", "status": "active",
            "billing_day": "1", "password": "pw-rory"}
    answers = in_threads([lambda c=c: c.post(reverse("subscriber-create"), data) for c in clients])
    statuses = sorted(getattr(a, "status_code", repr(a)) for a in answers)
    assert statuses == [200] * 15 + [302], [getattr(a, "content", a)[:200] for a in answers]
    for refused in (a for a in answers if a.status_code == 200):
        assert TAKEN.encode() in refused.content  # the field's error on the form shown again
    assert Subscriber.objects.filter(username="rory").count() == 1


def first_waits_for_second(monkeypatch):
    """The first request (thread call-0) pauses once it has taken the subscriber's before-state,
    until the second one is done or WAIT/5 seconds have passed: with a lock, the second waits
    for the first instead."""
    started, second_done = threading.Event(), threading.Event()
    prior = actions.prior

    def pausing(subscriber):
        state = prior(subscriber)
        if threading.current_thread().name == "call-0" and not started.is_set():
            started.set()
            second_done.wait(WAIT / 5)
        return state

    monkeypatch.setattr(actions, "prior", pausing)

    def run(first, second):
        def later():
            assert started.wait(WAIT)
            try:
                return second()
            finally:
                second_done.set()
        return in_threads([first, later])

    return run


@pytest.mark.parametrize("first, second, expected", [
    # A change of the name while a suspension goes through: both stay.
    ("api rename", "api suspend", {"full_name": "Amy Pond", "status": "suspended"}),
    # The staff page's suspension while the API changes the phone: both stay.
    ("page suspend", "api phone", {"phone": "0800", "status": "suspended"}),
])
def test_concurrent_changes_keep_each_other(world, monkeypatch, first, second, expected):
    api, page = api_client(world), page_client(world)
    requests = {
        "api rename": lambda: api.patch("subscribers/amy/", {"full_name": "Amy Pond"}),
        "api suspend": lambda: api.post("subscribers/amy/suspend"),
        "api phone": lambda: api.patch("subscribers/amy/", {"phone": "0800"}),
        "page suspend": lambda: page.post(reverse("subscriber-suspend", args=[world.amy.pk])),
    }
    answers = first_waits_for_second(monkeypatch)(requests[first], requests[second])
    assert [getattr(a, "status_code", a) for a in answers] in ([200, 200], [302, 200])
    stored = Subscriber.objects.get(pk=world.amy.pk)
    assert {name: getattr(stored, name) for name in expected} == expected
    # The RADIUS rows follow the record: the suspended subscriber's logins are refused.
    assert RadCheck.objects.filter(username="amy", attribute="Auth-Type", value="Reject").exists()
