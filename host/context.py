"""Template context every page shares."""
from django.utils.functional import SimpleLazyObject

from apps.accounts.permissions import get_organization, memberships


def organization(request):
    """The staff member's current Organization for the layout, and the memberships the header's
    switch offers, each read only when a page shows it.

    A page whose own context names `organization` keeps its own value.
    """
    return {"organization": SimpleLazyObject(lambda: get_organization(request)),
            "staff_memberships": SimpleLazyObject(lambda: memberships(request))}
