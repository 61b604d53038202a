"""Template context every page shares."""
from django.utils.functional import SimpleLazyObject

from apps.accounts.permissions import get_organization


def organization(request):
    """The staff member's current Organization for the layout, read only when a page shows it.

    A page whose own context names `organization` keeps its own value.
    """
    return {"organization": SimpleLazyObject(lambda: get_organization(request))}
