"""Template permission flags: what the host's permission functions say, whether a superuser
must set up an Organization, and the admin setting as it stands."""
import pytest
from django.contrib.auth.models import AnonymousUser
from django.test import RequestFactory
from django.urls import reverse

from apps.accounts import permissions as host_permissions
from apps.accounts.mirtallow import permissions

KEYS = ["can_write", "current_membership", "needs_org_setup", "django_admin_enabled"]


def _request(user):
    request = RequestFactory().get("/")
    request.user = user
    request.session = {}
    return request


@pytest.fixture
def superuser(django_user_model):
    return django_user_model.objects.create_superuser("root", "root@example.org", "pw-root")


def test_anonymous(db, settings):
    settings.ENABLE_DJANGO_ADMIN = False
    flags = permissions(_request(AnonymousUser()))
    assert list(flags) == KEYS
    assert flags == {"can_write": False, "current_membership": None, "needs_org_setup": False,
                     "django_admin_enabled": False}


@pytest.mark.parametrize("who, member, writes, needs_setup", [
    ("owner", True, True, False),
    ("reader", True, False, False),
    ("superuser", False, False, True),
    ("superuser", True, True, False),
])
def test_signed_in(tenants, superuser, who, member, writes, needs_setup):
    from apps.accounts.models import Membership

    user = superuser if who == "superuser" else getattr(tenants, who)
    if who == "superuser" and member:
        Membership.objects.create(user=superuser, organization=tenants.org, role=Membership.Role.ADMIN)
    flags = permissions(request=_request(user))
    assert list(flags) == KEYS
    assert flags["can_write"] is writes and flags["needs_org_setup"] is needs_setup
    assert (flags["current_membership"] is not None) is member
    if member:
        assert flags["current_membership"].user == user


def test_a_user_without_membership_who_is_not_superuser(db, django_user_model):
    user = django_user_model.objects.create_user("newbie", password="pw")
    assert permissions(_request(user))["needs_org_setup"] is False


@pytest.mark.parametrize("value", [False, True, "yes", 0, None])
def test_the_admin_setting_passes_through(db, settings, value):
    settings.ENABLE_DJANGO_ADMIN = value
    assert permissions(_request(AnonymousUser()))["django_admin_enabled"] is value


def test_the_admin_setting_has_no_fallback(db, settings):
    del settings.ENABLE_DJANGO_ADMIN
    with pytest.raises(AttributeError):
        permissions(_request(AnonymousUser()))


def test_the_host_functions_are_called_for_every_request_in_order(db, monkeypatch):
    calls = []
    membership = object()

    class User:
        @property
        def is_authenticated(self):
            calls.append("is_authenticated")
            return True

        @property
        def is_superuser(self):
            calls.append("is_superuser")
            return True

    monkeypatch.setattr(host_permissions, "get_membership", lambda r: calls.append("get_membership") or membership)
    monkeypatch.setattr(host_permissions, "can_write", lambda r: calls.append("can_write") or "maybe")
    flags = permissions(_request(User()))
    assert calls == ["get_membership", "is_authenticated", "is_superuser", "can_write"]
    # any membership object, and the host's answers as they are
    assert flags["current_membership"] is membership and flags["needs_org_setup"] is False
    assert flags["can_write"] == "maybe"


def test_pages_show_the_flags(client, superuser):
    client.force_login(superuser)
    page = client.get(reverse("home")).content.decode()
    assert "not a member of any Organization" in page
    assert "Admin</a>" not in page
