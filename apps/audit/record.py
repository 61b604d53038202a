"""The audit recorder: writes AuditEvent rows and makes change rows [label, old, new].

`record` writes through the caller's connection with a plain create, so inside an open
transaction the entry commits or rolls back with the change it describes. The actor of a
page's entry is `apps.audit.who.staff(request)` (the signed-in staff member and the client
address); change rows come from `apps.audit.changes` (`diff`, `is_secret`), so secret fields
are masked the same way everywhere. Both modules' functions are looked up at each call.
"""
from django.utils.text import capfirst

from apps.audit import changes as _changes
from apps.audit import who as _who


def _actor_of_request(request):
    actor = _who.staff(request)
    return actor.name, actor.kind, actor.address


def _cell(value):
    """A change-row value as JSON can store it; dates, decimals and the like as text."""
    if value is None or isinstance(value, (str, bool, int, float)):
        return value
    return str(value)


_NOT_GIVEN = object()


def record(request, organization, event, target, summary, changes=None, *, actor=None, actor_kind=None,
           by=_NOT_GIVEN):
    """Write one audit entry. A page passes its request; commands pass `actor` and
    `actor_kind`; the importer passes `by` (a Who record, a name, or None when nobody was
    named: the entry then names "the importer")."""
    from apps.audit.models import AuditEvent

    if request is not None:
        name, kind, address = _actor_of_request(request)
    elif by is None:
        name, kind, address = "the importer", AuditEvent.ActorKind.SYSTEM, None
    elif by is not _NOT_GIVEN:
        if hasattr(by, "name") and hasattr(by, "kind"):
            name, kind, address = by.name, by.kind, getattr(by, "address", None)
        else:
            name, kind, address = str(by), AuditEvent.ActorKind.SYSTEM, None
    else:
        name = actor if actor is not None else "system"
        kind, address = (actor_kind or AuditEvent.ActorKind.SYSTEM), None
    rows = [[_cell(v) for v in row] for row in (changes or [])]
    return AuditEvent.objects.create(
        organization=organization,
        actor_name=str(name or "")[:200],
        actor_kind=str(kind or AuditEvent.ActorKind.SYSTEM),
        address=(str(address)[:64] if address else None),
        object_kind=str(event).split(".", 1)[0][:50],
        event=str(event)[:100],
        target=str(target if target is not None else "")[:300],
        summary=str(summary or ""),
        changes=rows,
    )


def _fields(obj):
    return [f for f in obj._meta.concrete_fields]


def snapshot(obj):
    """Field name -> stored value of each concrete field (a foreign key as its key)."""
    return {f.name: f.value_from_object(obj) for f in _fields(obj)}


def labels_of(form):
    """Field name -> label of each field of a bound form, in form order."""
    return {name: str(form[name].label) for name in form.fields}


def _label(obj, name, labels):
    if labels and labels.get(name):
        return labels[name]
    return capfirst(str(obj._meta.get_field(name).verbose_name))


def _shown(value, field=None):
    """A value as a change row shows it: the label of a field's choice as the form offers it
    ("MikroTik" for mikrotik), on/off for a flag, the empty text for none. A choice whose label
    begins with the value itself (a RADIUS attribute and its description) keeps the value, as the
    pages show it. The stored value stays as it is."""
    if field is not None and field.choices:
        for choice, label in field.flatchoices:
            if choice == value and isinstance(choice, bool) == isinstance(value, bool):
                return value if str(label).startswith(str(value)) else str(label)
    if value is True:
        return "on"
    if value is False:
        return "off"
    return "" if value is None else value


def initial(obj, labels=None, only=None):
    """Change rows describing a new record: [label, "", value] per field that has a value
    (a choice by its label, flags as "on"/"off"), as new lists the caller may change.

    The key and the Organization are left out; secret fields show "(changed)".
    """
    rows = []
    for field in _fields(obj):
        if field.primary_key or field.name == "organization":
            continue
        if only is not None and field.name not in only:
            continue
        value = field.value_from_object(obj)
        if value is None or value == "":
            continue
        label = _label(obj, field.name, labels)
        if _changes.is_secret(field.name):
            rows.append([label, "", _changes.CHANGED])
        else:
            rows.append([label, "", _shown(value, field)])
    return rows


def changed(before, obj, labels, only=None):
    """Change rows of the fields (those of `labels`, limited to `only`) that differ between
    the snapshot `before` and the saved record, with choices by their labels, flags as "on"/"off"
    and none as the empty text (so none and the empty text are no change), as new lists the
    caller may change."""
    keys = [k for k in before if k in labels and (only is None or k in only)]
    after = snapshot(obj)
    fields = {f.name: f for f in _fields(obj)}
    rows = _changes.diff({k: _shown(before[k], fields.get(k)) for k in keys},
                         {k: _shown(v, fields.get(k)) for k, v in after.items()}, labels)
    return [list(row) for row in rows]
