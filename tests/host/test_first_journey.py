"""The README's first journey: an owner adds a plan, a subscriber and a router on the staff pages;
FreeRADIUS with the host's site on the application's PostgreSQL database (started after the router
was added, since it reads the routers when it starts) then accepts the subscriber's radtest at the
plan's speed; after Suspend the live session is disconnected at the router's own CoA port and the
next login is refused."""
import pytest
from django.urls import reverse
from django.utils import timezone

from apps.radius.models import Nas, RadAcct
from apps.subscribers.models import Plan, Subscriber
from tests.pages.conftest import plan_data
from tests.peers.freeradius import start_coa_router
from tests.peers.radius_ldap import radius_ldap  # noqa: F401 (fixture)

pytestmark = [pytest.mark.postgres, pytest.mark.django_db(transaction=True)]

SECRET = "our-router-secret"


def test_a_new_subscriber_logs_in_at_the_plans_speed_and_not_after_suspend(
        owner_client, tenants, radius_ldap, settings, tmp_path):  # noqa: F811
    settings.RADIUS_RELOAD_MARKER = str(tmp_path / "radius-reload")
    settings.RADIUS_RELOAD_APPLIED_MARKER = str(tmp_path / "radius-reload-applied")
    router = start_coa_router(tmp_path / "router", SECRET)  # the router's Disconnect and CoA port
    try:
        assert owner_client.post(reverse("plan-create"), plan_data(tenants.org, name="Home 50/10")).status_code == 302
        plan = Plan.objects.get(organization=tenants.org)
        response = owner_client.post(reverse("subscriber-create"), {
            "plan": plan.pk, "full_name": "Amy Pond", "username": "amy", "password": "fish-custard",
            "status": "active", "billing_day": "1"})
        assert response.status_code == 302, response.context["form"].errors
        response = owner_client.post(reverse("router-create"), {
            "shortname": "office", "nasname": "127.0.0.1", "secret": SECRET, "type": "mikrotik",
            "ports": router.port, "description": ""})
        assert response.status_code == 302 and Nas.objects.get().organization == tenants.org

        with radius_ldap.running():
            reply = radius_ldap.radtest("amy", "fish-custard", SECRET)
            assert reply.code == "Access-Accept", reply.output + radius_ldap.log()[-3000:]
            assert reply.get("Mikrotik-Rate-Limit") == "10M/50M"
            assert radius_ldap.radtest("amy", "wrong", SECRET).code == "Access-Reject"

            RadAcct.objects.create(username="amy", acctsessionid="81a0", nasipaddress="127.0.0.1",
                                   framedipaddress="100.64.0.5", acctstarttime=timezone.now())
            amy = Subscriber.objects.get(username="amy")
            assert owner_client.post(reverse("subscriber-suspend", args=[amy.pk])).status_code == 302
            assert 'Acct-Session-Id = "81a0"' in router.log()[router.log().rindex("Disconnect-Request"):]
            assert radius_ldap.radtest("amy", "fish-custard", SECRET).code == "Access-Reject"
        assert radius_ldap.reasons("amy")[-1] == "quorvane: account suspended"
    finally:
        router.stop()
