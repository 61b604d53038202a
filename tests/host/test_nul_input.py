"""A NUL character in typed text: PostgreSQL can neither store nor compare one, so every page that
reads such text refuses it where it reads it (the sign-in form's field error, no such user, an
empty filter result) instead of answering 500. Runs on both databases; the fault shows on
PostgreSQL."""
import pytest
from django.test import Client
from django.urls import reverse
from django.utils import timezone

from apps.accounts.models import SignInFailure
from apps.portal.views import WRONG_LOGIN
from apps.radius.models import RadAcct
from tests.portal.conftest import PASSWORD, make_customer

pytestmark = pytest.mark.postgres


@pytest.fixture
def carla(tenants):
    """carla of org A, with a portal password and one ended session."""
    tenants.org.portal_enabled = True
    tenants.org.save()
    customer = make_customer(tenants.org)
    now = timezone.now()
    RadAcct.objects.create(username="carla", nasipaddress="10.0.0.1", acctsessionid="s1", acctuniqueid="u1",
                           acctstarttime=now - timezone.timedelta(hours=2), acctstoptime=now)
    return customer.subscriber


def test_staff_sign_in_refuses_the_name_with_its_field_error(tenants):
    client = Client()
    response = client.post(reverse("login"), {"username": "oli\x00via", "password": "pw-olivia"})
    assert response.status_code == 200
    assert response.context["form"].errors["username"] == ["Null characters are not allowed."]
    assert "_auth_user_id" not in client.session
    # Counted by the throttle like any failure, under a name the database can hold.
    assert list(SignInFailure.objects.values_list("kind", "username")) == [("password", "oli\ufffdvia")]


def test_portal_sign_in_finds_no_such_subscriber(carla, settings):
    settings.PORTAL_ALLOW_HTTP = True
    client = Client()
    response = client.post(reverse("portal-login"), {"username": "car\x00la", "password": PASSWORD})
    assert response.status_code == 200
    assert response.context["error"] == WRONG_LOGIN
    assert list(SignInFailure.objects.values_list("kind", "username")) == [("portal", "car\ufffdla")]
    assert client.get(reverse("portal-home")).status_code == 302  # not signed in


@pytest.mark.parametrize("typed, found", [("carla", True), ("car\x00la", False), ("carla\x00", False)])
def test_login_check_finds_no_subscriber_by_a_name_with_a_nul(owner_client, carla, typed, found):
    response = owner_client.post(reverse("check-login"), {"username": typed, "password": PASSWORD, "router": ""})
    assert response.status_code == 200
    result = response.context["result"]
    assert result["accepted"] is found
    assert ("no such subscriber" in result["summary"]) is not found


@pytest.mark.parametrize("page, key", [("subscriber-list", "q"), ("session-list", "username")])
@pytest.mark.parametrize("typed, shown", [("carla", 1), ("car\x00la", 0), ("\x00", 0)])
def test_a_filter_with_a_nul_matches_nothing(owner_client, carla, page, key, typed, shown):
    response = owner_client.get(reverse(page), {key: typed})
    assert response.status_code == 200
    rows = response.context["page_obj"] if page == "subscriber-list" else response.context["recent_sessions"]
    assert len(list(rows)) == shown
