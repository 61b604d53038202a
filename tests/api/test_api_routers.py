"""The API's disconnect and suspend against a real router port: FreeRADIUS's
dynamic-authorization listener on a free loopback port, reached through the live-action layer."""
import pytest
from django.db import connection
from django.utils import timezone

from apps.radius.models import RadAcct
from apps.subscribers import live
from apps.subscribers.models import Subscriber
from tests.peers.radius_sql import add_router, router  # noqa: F401 (fixture)


def online(username, session_id):
    return RadAcct.objects.create(username=username, acctsessionid=session_id, nasipaddress="127.0.0.1",
                                  framedipaddress="100.64.0.7", acctstarttime=timezone.now())


def test_disconnect_reaches_the_router_and_reports_a_silent_one(api, tenants, amy, router):
    add_router(tenants.org, "lab-router")
    online("amy", "81a00020")
    answer = api.post("subscribers/amy/disconnect")
    assert answer.status_code == 200
    body = answer.json()
    assert body["username"] == "amy" and body["was_online"] is True
    assert body["live_sessions"] == [{"ok": True, "message": "amy was disconnected from lab-router. The session shows "
                                      "as ended as soon as the router confirms it, usually within seconds."}]
    request = router.log()[router.log().rindex("Received Disconnect-Request"):]
    assert 'User-Name = "amy"' in request and 'Acct-Session-Id = "81a00020"' in request

    router.stop()
    answer = api.post("subscribers/amy/disconnect")
    assert answer.status_code == 200 and answer.json()["was_online"] is True
    [notice] = answer.json()["live_sessions"]
    assert notice["ok"] is False and notice["message"].startswith("lab-router did not answer")


@pytest.mark.django_db(transaction=True)
def test_a_suspension_ends_the_sessions_after_the_commit(api, tenants, amy, router, monkeypatch):
    add_router(tenants.org, "lab-router")
    online("amy", "81a00021")
    seen = []
    real = live.disconnect_session

    def disconnect(session, actor, reason=None):
        seen.append((connection.in_atomic_block, Subscriber.objects.get(username="amy").status, actor.name))
        return real(session, actor)

    monkeypatch.setattr(live, "disconnect_session", disconnect)
    answer = api.post("subscribers/amy/suspend")
    assert answer.status_code == 200 and answer.json()["changed"] is True
    assert [n["ok"] for n in answer.json()["live_sessions"]] == [True]
    assert seen == [(False, "suspended", "API key billing")]
    assert "Received Disconnect-Request" in router.log()
