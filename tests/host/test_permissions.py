"""The page guards: who reaches a view, who is sent to sign in, who gets 403."""
import pytest
from django.core.exceptions import PermissionDenied
from django.http import HttpResponse
from django.contrib.auth.models import AnonymousUser
from django.test import RequestFactory

from apps.accounts import permissions
from apps.accounts.models import Membership, Organization


def _view(request, *args, **kwargs):
    return HttpResponse("reached %r %r" % (args, sorted(kwargs.items())))


def _request(user, session=None):
    request = RequestFactory().get("/plans/7/?x=1")
    request.user = user
    request.session = session if session is not None else {}
    return request


@pytest.mark.parametrize("guard, who, outcome", [
    (permissions.write_required, "owner", 200),
    (permissions.write_required, "reader", 403),
    (permissions.write_required, "loner", 403),
    (permissions.write_required, "anonymous", 302),
    (permissions.owner_required, "owner", 200),
    (permissions.owner_required, "reader", 403),
    (permissions.owner_required, "loner", 403),
    (permissions.owner_required, "anonymous", 302),
])
def test_guards(tenants, django_user_model, guard, who, outcome):
    users = {
        "owner": tenants.owner,
        "reader": tenants.reader,
        "loner": django_user_model.objects.create_user("loner", is_superuser=True),
        "anonymous": AnonymousUser(),
    }
    wrapped = guard(_view)
    request = _request(users[who])
    if outcome == 403:
        with pytest.raises(PermissionDenied):
            wrapped(request, 7, pk=7)
        return
    response = wrapped(request, 7, pk=7)
    assert response.status_code == outcome
    if outcome == 302:
        assert response["Location"] == "/accounts/login/?next=/plans/7/%3Fx%3D1"
    else:
        assert response.content == b"reached (7,) [('pk', 7)]"


def test_guard_wraps_a_builtin_and_keeps_its_name():
    wrapped = permissions.write_required(len)
    assert wrapped.__name__ == "len" and wrapped.__wrapped__ is len


def test_current_organization_follows_the_session_only_within_memberships(tenants):
    second = Organization.objects.create(name="Second", slug="second")
    Membership.objects.create(user=tenants.owner, organization=second, role=Membership.Role.VIEWER)
    owner = tenants.owner
    assert permissions.get_organization(_request(owner)) == tenants.org
    chosen = _request(owner, {permissions.SESSION_KEY: second.pk})
    assert permissions.get_organization(chosen) == second
    assert not permissions.can_write(chosen)
    # A session naming an Organization the user does not belong to falls back to the first.
    foreign = _request(owner, {permissions.SESSION_KEY: tenants.other_org.pk})
    assert permissions.get_organization(foreign) == tenants.org
    assert permissions.get_organization(_request(AnonymousUser())) is None
