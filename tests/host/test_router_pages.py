"""The Routers pages: an Organization's routers (FreeRADIUS's clients) listed, added, changed and
removed; the shared secret never shown back or audited; a RADIUS reload requested after each
change, since FreeRADIUS reads the routers when it starts."""
import pytest
from django.db import connection
from django.test import Client
from django.urls import reverse

from apps.accounts.models import Membership
from apps.audit.models import AuditEvent
from apps.radius import reload
from apps.radius.models import Nas
from tests.conftest import _member
from tests.pages.conftest import messages_of

SECRET = "kept-between-us-42"


def router_data(**changes):
    data = {"shortname": "core", "nasname": "192.0.2.1", "secret": SECRET, "type": "mikrotik", "ports": "",
            "description": "Main office"}
    data.update(changes)
    return data


@pytest.fixture
def reloads(monkeypatch):
    """The reload requests, each answered with `.answer`, noting whether a transaction was open (the
    tests that look at it run without one of their own)."""
    class Reloads(list):
        answer = True

    calls = Reloads()

    def request():
        calls.append(connection.in_atomic_block)
        return calls.answer

    monkeypatch.setattr(reload, "request_radius_reload", request)
    return calls


@pytest.fixture
def operator_client(tenants):
    client = Client()
    client.force_login(_member("otto", tenants.org, Membership.Role.OPERATOR))
    return client


@pytest.fixture
def core(tenants):
    return Nas.objects.create(organization=tenants.org, shortname="core", nasname="192.0.2.1", secret=SECRET,
                              type="mikrotik", description="Main office")


@pytest.fixture
def far(tenants):
    return Nas.objects.create(organization=tenants.other_org, shortname="far", nasname="198.51.100.9",
                              secret="far-away-secret", type="other")


def test_the_list_shows_the_organizations_own_routers_without_their_secrets(owner_client, reader_client, core, far):
    for client in (owner_client, reader_client):
        response = client.get(reverse("router-list"))
        assert response.status_code == 200
        page = response.content.decode()
        assert "192.0.2.1" in page and "Main office" in page and "3799" in page
        assert "198.51.100.9" not in page and SECRET not in page and "\u201c42\u201d" in page
    # Only staff who may change routers get the links that change them.
    assert reverse("router-edit", args=[core.pk]) in owner_client.get(reverse("router-list")).content.decode()
    assert reverse("router-edit", args=[core.pk]) not in reader_client.get(reverse("router-list")).content.decode()


@pytest.mark.parametrize("name, method", [
    ("router-create", "get"), ("router-create", "post"), ("router-edit", "get"), ("router-edit", "post"),
    ("router-delete", "post"),
])
def test_read_only_members_are_refused_and_other_organizations_get_404(reader_client, outsider_client, core,
                                                                       reloads, name, method):
    url = reverse(name, args=[] if name == "router-create" else [core.pk])
    assert getattr(reader_client, method)(url, router_data(nasname="192.0.2.7")).status_code == 403
    if name != "router-create":
        assert getattr(outsider_client, method)(url, router_data(nasname="192.0.2.8")).status_code == 404
    assert list(Nas.objects.values_list("nasname", flat=True)) == ["192.0.2.1"]
    assert not AuditEvent.objects.exists() and reloads == []


@pytest.mark.django_db(transaction=True)
def test_an_operator_adds_a_router_in_their_own_organization(operator_client, tenants, reloads):
    # A crafted post that names another Organization still adds the router to the operator's own.
    data = router_data(nasname=" 2001:DB8::0:1 ", ports="1700", organization=tenants.other_org.pk)
    response = operator_client.post(reverse("router-create"), data)
    assert response.status_code == 302 and response.url == reverse("router-list")
    router = Nas.objects.get()
    assert (router.organization, router.nasname, router.secret, router.ports, router.type) == (
        tenants.org, "2001:db8::1", SECRET, 1700, "mikrotik")
    assert reloads == [False]  # after the commit
    assert messages_of(response) == [("success", 'Router "core" added. The RADIUS server was asked to reload '
                                                 "its routers.")]
    entry = AuditEvent.objects.get()
    assert (entry.organization, entry.event, entry.target, entry.summary) == (
        tenants.org, "router.created", "core", "Added router core")
    assert ["Shared secret", "", "(changed)"] in entry.changes and ["Address", "", "2001:db8::1"] in entry.changes
    assert SECRET not in str(entry.changes) + entry.summary


@pytest.mark.parametrize("changes, field, error", [
    ({"nasname": "router.example.net"}, "nasname", "Enter the router's IP address, such as 192.0.2.1."),
    ({"nasname": "198.51.100.9"}, "nasname", "A router with this address is already set up here."),
    ({"secret": ""}, "secret", "Enter the shared secret the router is set up with."),
    ({"secret": "line\nbreak"}, "secret", "The shared secret cannot hold line breaks or other control characters."),
    ({"ports": "65536"}, "ports", "Ensure this value is less than or equal to 65535."),
    ({"shortname": "  "}, "shortname", "This field is required."),
    ({"type": "nokia"}, "type", "Select a valid choice. nokia is not one of the available choices."),
])
def test_a_refused_router_is_shown_again_with_the_reason(owner_client, far, reloads, changes, field, error):
    response = owner_client.post(reverse("router-create"), router_data(**changes))
    assert response.status_code == 200
    assert response.context["form"].errors == {field: [error]}
    # The secret typed is not sent back.
    assert SECRET not in response.content.decode()
    assert Nas.objects.count() == 1 and not AuditEvent.objects.exists() and reloads == []


@pytest.mark.django_db(transaction=True)
def test_editing_keeps_the_secret_unless_a_new_one_is_given(owner_client, core, tenants, reloads):
    url = reverse("router-edit", args=[core.pk])
    form = owner_client.get(url).content.decode()
    assert SECRET not in form and "Stored (ends in \u201c42\u201d); leave empty to keep it." in form

    response = owner_client.post(url, router_data(secret="", ports="3799"))
    assert response.status_code == 302
    core.refresh_from_db()
    assert (core.secret, core.ports) == (SECRET, 3799)
    entry = AuditEvent.objects.get()
    assert (entry.event, entry.summary, entry.changes) == (
        "router.edited", "Changed router core: disconnect and CoA port", [["Disconnect and CoA port", "", 3799]])

    owner_client.post(url, router_data(secret="a-new-one-99", ports="3799"))
    core.refresh_from_db()
    assert core.secret == "a-new-one-99"
    assert AuditEvent.objects.order_by("-id").first().changes == [["Shared secret", "", "(changed)"]]
    assert reloads == [False, False]

    response = owner_client.post(url, router_data(secret="", ports="3799"))
    assert messages_of(response)[-1] == ("success", 'Router "core" saved (nothing changed).')
    assert AuditEvent.objects.count() == 2 and len(reloads) == 2


@pytest.mark.django_db(transaction=True)
def test_removing_a_router(owner_client, core, tenants, reloads):
    url = reverse("router-delete", args=[core.pk])
    assert owner_client.get(url).url == reverse("router-edit", args=[core.pk])
    assert Nas.objects.exists()
    reloads.answer = False
    response = owner_client.post(url)
    assert response.url == reverse("router-list") and not Nas.objects.exists()
    assert messages_of(response) == [("warning", 'Router "core" removed. The RADIUS server could not be told to '
                                                 "reload, so it does not know of this change yet. Ask whoever runs "
                                                 "the server to check it.")]
    entry = AuditEvent.objects.get()
    assert (entry.organization, entry.event, entry.summary) == (tenants.org, "router.deleted", "Removed router core")
    assert reloads == [False]
