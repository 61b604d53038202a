"""The sessions page with real programs: FreeRADIUS writes the accounting rows the page lists,
and the disconnect action reaches a router's dynamic-authorization port (FreeRADIUS's listener)
or finds nothing listening."""
import pytest
from django.urls import reverse

from apps.radius.models import Nas, RadAcct
from apps.subscribers import lothmere
from tests.peers.freeradius import free_udp_port
from tests.peers.radius_sql import ROUTER_SECRET, add_router, radius_sql, radius_sql_server, router  # noqa: F401
from tests.sessions.conftest import ago, messages_of, session

pytestmark = [pytest.mark.postgres, pytest.mark.clock]


@pytest.fixture
def rendered(monkeypatch):
    seen = []
    real = lothmere.render
    monkeypatch.setattr(lothmere, "render", lambda r, t, c: seen.append(c) or real(r, t, c))
    return seen


def test_accounting_moves_a_session_from_online_to_ended(radius_sql, names, owner_client, rendered):
    add_router(names.org, "core")
    radius_sql.acct("anna", "Start", "sess-1")
    owner_client.get(reverse("session-list"))
    assert [r.username for r in rendered[-1]["online_sessions"]] == ["anna"]
    radius_sql.acct("anna", "Stop", "sess-1", session_time=61, input_octets=5, output_octets=7)
    owner_client.get(reverse("session-list"))
    assert list(rendered[-1]["online_sessions"]) == []
    ended, = rendered[-1]["recent_sessions"]
    assert (ended.username, ended.acctsessiontime, ended.acctinputoctets) == ("anna", 61, 5)


@pytest.mark.django_db(transaction=True)
def test_disconnect_reaches_the_router_or_says_it_did_not_answer(names, owner_client, router, settings):
    Nas.objects.create(nasname="127.0.0.1", shortname="core", type="mikrotik", secret=ROUTER_SECRET,
                       organization=names.org)
    row = session("anna", ago(minutes=3), nas="127.0.0.1")
    response = owner_client.post(reverse("session-disconnect", args=[row.pk]))
    (level, text), = messages_of(response)
    assert level == "success" and text.startswith("anna was disconnected from core.")
    assert 'User-Name = "anna"' in router.log()

    settings.COA_PORT = free_udp_port()  # nothing listens there
    response = owner_client.post(reverse("session-disconnect", args=[row.pk]))
    level, text = messages_of(response)[-1]  # the first answer's message was never shown
    assert level == "error" and "core did not answer" in text
    assert RadAcct.objects.get(pk=row.pk).acctstoptime is None
