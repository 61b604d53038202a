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
