"""Who may see and change what: the current Organization of a request and the page guards.

The current Organization is the one chosen in the session (key "organization_id", set by the
switch in the page header) when the user is a member of it, else the one of the user's
memberships with the lowest id. Write
access belongs to the roles in Membership.WRITE_ROLES; the owner pages need Role.OWNER.
"""
import functools

from django.contrib.auth.views import redirect_to_login
from django.core.exceptions import PermissionDenied

SESSION_KEY = "organization_id"


def _memberships(request):
    from apps.accounts.models import Membership

    user = getattr(request, "user", None)
    if user is None or not user.is_authenticated:
        return None
    return Membership.objects.filter(user=user).select_related("organization")


def get_membership(request):
    """The signed-in user's Membership in the current Organization, or None."""
    memberships = _memberships(request)
    if memberships is None:
        return None
    session = getattr(request, "session", None)
    chosen = session.get(SESSION_KEY) if session is not None else None
    if chosen is not None:
        try:
            found = memberships.filter(organization_id=int(chosen)).first()
        except (TypeError, ValueError):
            found = None
        if found is not None:
            return found
    return memberships.order_by("organization_id").first()


def memberships(request):
    """The signed-in user's memberships, by Organization name: the choices of the switch."""
    found = _memberships(request)
    return [] if found is None else list(found.order_by("organization__name", "organization_id"))


def get_organization(request):
    """The signed-in staff member's current Organization, or None."""
    membership = get_membership(request)
    return membership.organization if membership is not None else None


def can_write(request):
    """True when the signed-in user may change records of the current Organization."""
    membership = get_membership(request)
    return membership is not None and membership.can_write


def is_owner(request):
    from apps.accounts.models import Membership

    membership = get_membership(request)
    return membership is not None and membership.role == Membership.Role.OWNER


def _guard(allowed):
    def decorator(view):
        # No inspect.signature here: compiled views may have none. Arguments pass through.
        @functools.wraps(view)
        def wrapper(request, *args, **kwargs):
            if not request.user.is_authenticated:
                return redirect_to_login(request.get_full_path())
            if not allowed(request):
                raise PermissionDenied
            return view(request, *args, **kwargs)

        return wrapper

    return decorator


def write_required(view):
    """Only staff with write access to their current Organization reach the view."""
    return _guard(can_write)(view)


def owner_required(view):
    """Only owners of their current Organization reach the view."""
    return _guard(is_owner)(view)
