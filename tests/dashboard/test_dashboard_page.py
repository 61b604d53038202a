"""The dashboard page: counts with their links, who is online, the four status cards and the week's
data, from the Organization's own records and the status files on disk."""
import datetime as dt
import json

import pytest
from django.urls import reverse
from django.utils import timezone

from apps.accounts.models import LdapAuthConfig, Organization
from apps.radius.models import Nas
from tests.sessions.conftest import ago, names, session  # noqa: F401 (names: fixture)

pytestmark = pytest.mark.clock


def cards_of(response):
    return {card["title"]: card for card in response.context["cards"]}


def test_the_landing_page_without_any_status(owner_client, names, status_files):
    response = owner_client.get(reverse("home"))
    assert response.status_code == 200
    cards = cards_of(response)
    assert set(cards) == {"Secure address", "Passwords are checked by Quorvane", "RADIUS server", "No routers yet"}
    assert response.context["online"] == "Nobody right now"
    assert [label for label, _, _ in response.context["counts"]] == ["Subscribers", "Plans", "IPv6 pools",
                                                                       "Voucher batches"]
    text = response.content.decode()
    for name in ("subscriber-list", "plan-list", "ipv6-pool-list", "voucher-batch-list"):
        assert reverse(name) in text
    # The cards link to the pages they name.
    assert 'on the <a href="%s">Authentication page</a>.' % reverse("auth-settings") in text
    assert 'on the <a href="%s">Routers page</a>.' % reverse("router-list") in text


def test_cards_read_the_status_files_and_the_records(owner_client, names, status_files):
    https, ldap = status_files
    until = (timezone.now() + dt.timedelta(days=90)).strftime("%Y-%m-%dT%H:%M:%SZ")
    https.write_text("MODE=certificate\nNAMES=portal.example.net\nNOT_AFTER=%s\nSOURCE=letsencrypt\n" % until)
    org = names.org
    org.auth_backend = Organization.AuthBackend.LDAP
    org.save()
    LdapAuthConfig.objects.create(organization=org, server_host="ldap.example.net", port=636, security="ldaps",
                                  bind_dn="cn=s", bind_password="x", search_base="dc=x", username_attribute="uid")
    ldap.write_text(json.dumps({"generated_at": timezone.now().timestamp(), "applied": True,
                                "organizations": {str(org.pk): {"ok": True, "message": "", "kept_previous": False}},
                                "install": {"ok": True, "changed": True, "message": "Installed."}}))
    Nas.objects.create(nasname="10.0.0.1", shortname="core", secret="s", organization=org)
    Nas.objects.create(nasname="router.example.net", shortname="by name", secret="s", organization=org)
    session("anna", ago(minutes=5), nas="10.0.0.1", acctinputoctets=2 ** 30, acctoutputoctets=2 ** 30)
    session("eve", ago(minutes=5), nas="10.0.0.1")  # another Organization's subscriber on this router
    cards = cards_of(owner_client.get(reverse("home")))
    assert cards["Secure address: portal.example.net"]["level"] == "ok"
    assert cards["Directory login is working"]["detail"].startswith(
        "Passwords are checked against ldap.example.net over LDAPS (encrypted).")
    assert cards["Your latest changes are in use"]["level"] == "ok"
    quiet = cards["1 router has sent no sessions for 24 hours"]
    assert quiet["detail"].startswith("by name (never)")


def test_online_and_the_week(owner_client, names, status_files):
    Nas.objects.create(nasname="10.0.0.1", shortname="core", secret="s", organization=names.org)
    session("anna", ago(minutes=5), nas="10.0.0.1", acctinputoctets=2 ** 30, acctoutputoctets=0)
    session("bob", ago(days=2), ago(days=2) + dt.timedelta(hours=1), acctinputoctets=2 ** 29, acctoutputoctets=0)
    session("eve", ago(minutes=5), nas="10.0.0.1", acctinputoctets=2 ** 40, acctoutputoctets=0)
    response = owner_client.get(reverse("home"))
    assert response.context["online"] == "anna, on core"
    week = response.context["week"]
    assert len(week) == 7 and week[-1]["label"] == "Today"
    assert week[-1]["height"] == 150 and week[-1]["gb"] == "1.0"   # eve's terabyte is another Organization's
    assert [d["gb"] for d in week].count("0") == 5


def test_without_an_organization(client, django_user_model, status_files):
    client.force_login(django_user_model.objects.create_user("loner", password="x"))
    response = client.get(reverse("home"))
    assert response.status_code == 200 and "No Organization" in response.content.decode()
