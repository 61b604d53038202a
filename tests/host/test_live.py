"""The live-action layer against a real FreeRADIUS acting as the routers' CoA port."""
import pytest
from django.test import override_settings
from django.utils import timezone

from apps.audit.models import AuditEvent
from apps.radius.models import RadAcct
from apps.subscribers import live
from apps.subscribers.models import Plan, Subscriber
from tests.conftest import ROUTER_SECRET
from tests.peers.freeradius import start_coa_router

ACTOR = ("the allowance check", AuditEvent.ActorKind.SYSTEM, None)


@pytest.fixture(scope="module")
def coa_router(tmp_path_factory):
    server = start_coa_router(tmp_path_factory.mktemp("coa-router"), ROUTER_SECRET)
    yield server
    server.stop()


@pytest.fixture
def on_router(coa_router):
    with override_settings(COA_PORT=coa_router.port):
        yield coa_router


def session(username, nas="127.0.0.1", sid="s-1"):
    return RadAcct.objects.create(username=username, nasipaddress=nas, acctsessionid=sid,
                                  framedipaddress="100.64.0.9", acctstarttime=timezone.now())


@pytest.fixture
def subscribers(tenants):
    plan = Plan.objects.create(organization=tenants.org, name="Home", download_mbps=50, upload_mbps=10)
    for name in ("alice", "bob"):
        Subscriber.objects.create(organization=tenants.org, plan=plan, username=name)
    return plan


@pytest.mark.clock
def test_live_sessions_are_the_open_ones_of_the_organizations_own_name(tenants, subscribers):
    mine = session("alice")
    RadAcct.objects.create(username="alice", nasipaddress="127.0.0.1", acctstoptime=timezone.now())
    assert live.live_sessions(tenants.org, "alice") == [mine]
    assert live.live_sessions(tenants.other_org, "alice") == []
    assert live.live_sessions(None, "alice") == []


def test_disconnect_reaches_the_router(on_router, router_nas, subscribers):
    ok, text = live.disconnect_session(session("alice"), ACTOR, reason="allowance used up")
    assert (ok, text) == (True, "alice was disconnected from test-router. The session shows as ended as soon "
                                "as the router confirms it, usually within seconds.")


def test_requests_go_to_the_routers_own_port(coa_router, tenants, make_nas, subscribers):
    """A router whose Disconnect and CoA port is set gets its requests there, with no setting."""
    router = make_nas(organization=tenants.org, shortname="mt")
    router.ports = coa_router.port
    router.save()
    ok, text = live.disconnect_session(session("alice"), ACTOR)
    assert ok, text
    session("bob", sid="b-1")
    ok, text = live.apply_speed(tenants.org, ["bob"], "5M/10M", ACTOR, "plan speed change", 'Plan "Home" updated.')
    assert ok and "applied to 1 live session straight away" in text
    assert 'Mikrotik-Rate-Limit = "5M/10M"' in coa_router.log()


def test_disconnect_without_a_known_router(on_router, subscribers):
    ok, text = live.disconnect_session(session("alice", nas="192.0.2.1"), ACTOR)
    assert not ok and text.startswith("No router with the address 192.0.2.1 is set up here")


def test_another_organizations_router_is_not_used(on_router, tenants, make_nas, subscribers):
    make_nas(organization=tenants.other_org, shortname="their-router")
    ok, text = live.disconnect_session(session("alice"), ACTOR)
    assert not ok and "No router" in text


def test_speed_change_goes_live_on_mikrotik_only(on_router, tenants, make_nas, subscribers):
    make_nas(organization=tenants.org, shortname="mt")
    make_nas(nasname="127.0.0.2", type="cisco", shortname="edge")
    session("alice", sid="a-1")
    session("bob", nas="127.0.0.2", sid="b-1")
    names = Subscriber.objects.filter(plan=subscribers).values_list("username", flat=True)
    ok, text = live.apply_speed(tenants.org, names, "20M/100M", ACTOR, "plan speed change", 'Plan "Home" updated.')
    assert ok, text
    assert text == ('Plan "Home" updated. The new speed (20M/100M) was applied to 1 live session straight away, '
                    "without disconnecting anyone. 1 live session on routers Quorvane cannot change live gets it "
                    "at the next login.")
    assert 'Mikrotik-Rate-Limit = "20M/100M"' in on_router.log()


def test_organization_that_applies_at_next_login_sends_nothing(on_router, tenants, router_nas, subscribers):
    tenants.org.apply_to_live_sessions = False
    tenants.org.save()
    session("alice")
    ok, text = live.apply_speed(tenants.org, ["alice"], "7M/77M", ACTOR, "plan speed change", "Changed.")
    assert ok and "keeps the old speed until its next login" in text
    assert "7M/77M" not in on_router.log()


@pytest.mark.parametrize("down, up, rate", [(50, 10, "10M/50M"), (None, None, ""), (50, None, "0M/50M")])
def test_current_rate(tenants, down, up, rate):
    assert live.current_rate(Plan(organization=tenants.org, name="x", download_mbps=down, upload_mbps=up)) == rate


@pytest.fixture
def many_sessions(tenants, make_nas):
    """Twelve subscribers of org A, each with a session on the Organization's MikroTik."""
    plan = Plan.objects.create(organization=tenants.org, name="Wide", download_mbps=50, upload_mbps=10)
    make_nas(organization=tenants.org, shortname="mt")
    names = ["user%02d" % i for i in range(12)]
    for i, name in enumerate(names):
        Subscriber.objects.create(organization=tenants.org, plan=plan, username=name)
        session(name, sid="s-%d" % i)
    return names


def test_the_exchanges_of_one_call_wait_for_their_routers_together(tenants, many_sessions, monkeypatch):
    """Every exchange must be under way at once: each fake router answers only when all twelve
    requests have arrived, which one-after-another exchanges would never reach."""
    import threading

    from apps.radius import coa

    all_in = threading.Barrier(len(many_sessions), timeout=10)

    def router(host, secret, rate, **session):
        all_in.wait()
        return {"status": "done", "cause": None, "detail": ""}

    monkeypatch.setattr(coa, "change_speed", router)
    ok, text = live.apply_speed(tenants.org, many_sessions, "20M/100M", ACTOR, "plan speed change", "Done.")
    assert (ok, text) == (True, "Done. The new speed (20M/100M) was applied to 12 live sessions straight away, "
                                "without disconnecting anyone.")


def test_outcomes_keep_their_wording_and_the_order_of_the_sessions(tenants, make_nas, subscribers, monkeypatch):
    from apps.radius import coa

    for name in ("carol", "dave", "erin", "frank"):
        Subscriber.objects.create(organization=tenants.org, plan=subscribers, username=name)
    make_nas(organization=tenants.org, shortname="mt")
    make_nas(nasname="127.0.0.2", type="cisco", shortname="edge")
    for i, (name, nas) in enumerate([("alice", "127.0.0.1"), ("bob", "127.0.0.1"), ("carol", "127.0.0.1"),
                                     ("dave", "127.0.0.1"), ("erin", "127.0.0.2"), ("frank", "192.0.2.9")]):
        session(name, nas=nas, sid="m-%d" % i)
    answers = {
        "alice": {"status": "done", "cause": None, "detail": ""},
        "bob": {"status": "refused", "cause": 503, "detail": "Session-Context-Not-Found"},
        "carol": {"status": "no_answer", "cause": None, "detail": "no reply within 6 seconds"},
    }

    def router(host, secret, rate, user_name=None, **session):
        if user_name == "dave":
            raise ValueError("the shared secret must be non-empty bytes")
        return answers[user_name]

    monkeypatch.setattr(coa, "change_speed", router)
    names = ["alice", "bob", "carol", "dave", "erin", "frank"]
    ok, text = live.apply_speed(tenants.org, names, "20M/100M", ACTOR, "plan speed change", "Changed.")
    assert (ok, text) == (False, (
        "Changed. The new speed (20M/100M) was applied to 1 live session straight away, without disconnecting "
        "anyone. 3 could not be changed and get it at the next login: mt says bob's session no longer exists there. "
        "mt did not answer about carol (no reply within 6 seconds). The speed change for dave to mt could not be "
        "made (the shared secret must be non-empty bytes). 2 live sessions on routers Quorvane cannot change live "
        "get it at the next login."))


def test_the_routers_of_all_sessions_are_read_in_one_query(tenants, make_nas, subscribers, monkeypatch,
                                                           django_assert_num_queries):
    from apps.radius import coa

    make_nas(organization=tenants.org, shortname="mt")
    make_nas(nasname="127.0.0.2", shortname="mt2")
    for i in range(6):
        session(["alice", "bob"][i % 2], nas="127.0.0.%d" % (1 + i % 3), sid="q-%d" % i)
    monkeypatch.setattr(coa, "change_speed", lambda *a, **k: {"status": "done", "cause": None, "detail": ""})
    with django_assert_num_queries(2):  # the open sessions, then their routers
        ok, text = live.apply_speed(tenants.org, ["alice", "bob"], "20M/100M", ACTOR, "plan speed change", "Done.")
    assert "applied to 4 live sessions" in text and "2 live sessions" in text
