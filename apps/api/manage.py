"""Creating and revoking an Organization's API keys, for the Organization settings page.

`create` gives the raw key once and stores only its hash (`apps.api.keys`); `revoke` marks a
key of that Organization as revoked. Both write their audit entry in the same transaction as
the change. Refusals are `ValueError`s whose text is a sentence for staff.
"""
from django.db import transaction
from django.utils import timezone

from apps.api import keys

NAME_MAX = 100
NO_NAME = "Enter a name for the API key, such as the program that will use it."
LONG_NAME = "Enter a name of at most %d characters for the API key." % NAME_MAX
BAD_SCOPE = "Choose what the API key may do: read only, or read and write."
# Ids beyond this cannot exist in the table; larger numbers would overflow the database's integer.
_MAX_ID = 2**63 - 1


def create(request, organization, name, scope):
    """Create a key named `name` (stripped) with the access `scope` (a value of ApiKey.Scope)
    for `organization`; return the raw key."""
    from apps.api.models import ApiKey
    from apps.audit import record as audit

    name = name.strip() if isinstance(name, str) else ""
    if not name:
        raise ValueError(NO_NAME)
    if len(name) > NAME_MAX:
        raise ValueError(LONG_NAME)
    if not isinstance(scope, str) or scope not in ApiKey.Scope.values:
        raise ValueError(BAD_SCOPE)
    label = ApiKey.Scope(scope).label
    raw = keys.make_key()
    with transaction.atomic():
        ApiKey.objects.create(organization=organization, name=name, scope=scope, key_hash=keys.hash_key(raw),
                              prefix=keys.prefix_of(raw))
        audit.record(request, organization, "api.key_created", name, "Created API key %s" % name,
                     [["Name", "", name], ["Access", "", str(label)]])
    return raw


def _key_id(text):
    """The id in posted text: ASCII digits with blanks around them, else None."""
    text = str(text).strip()
    if not (text.isascii() and text.isdigit()):
        return None
    value = int(text)
    return value if 0 < value <= _MAX_ID else None


def revoke(request, organization, key_id):
    """Revoke the key of `organization` whose id is `key_id` (text); True when a key that was in
    use is revoked now. A missing or malformed id, another Organization's key and a key that is
    already revoked give False."""
    from apps.api.models import ApiKey
    from apps.audit import record as audit

    pk = _key_id(key_id) if key_id is not None else None
    if pk is None:
        return False
    with transaction.atomic():
        key = ApiKey.objects.select_for_update().filter(pk=pk, organization=organization,
                                                         revoked_at__isnull=True).first()
        if key is None:
            return False
        key.revoked_at = timezone.now()
        key.save(update_fields=["revoked_at"])
        audit.record(request, organization, "api.key_revoked", key.name, "Revoked API key %s" % key.name)
    return True
