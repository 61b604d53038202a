"""The subscriber write path shared by the staff pages and the API.

`save` stores a valid SubscriberForm for an Organization: the record, its password, its RADIUS
rows and its audit entry commit together; what the change means for the subscriber's live
sessions (a disconnect when it is suspended or cancelled, the new speed when its rate changed)
is done after the commit and reported as outcome pairs (ok, text). `change` does the same for a
stored subscriber as a read-modify-write under the subscriber's row lock. `delete` removes a cancelled
subscriber the same way. The actor is always a `Who` record (a staff member's or an API key's).

The audit recorder, the change rows and the live-action layer are reached through their modules
at each call, so tests and the host can replace their functions.
"""
from django.db import IntegrityError, transaction
from django.utils import timezone
from django.utils.text import capfirst

from apps.audit import changes as _changes
from apps.audit import record as _record
from apps.subscribers import live

NOT_CANCELLED = "not_cancelled"
DELETED = "deleted"
# The subscriber vanished between the caller's lookup and the deletion.
GONE = "gone"

# Form fields that are not the subscriber's own values.
_NOT_VALUES = ("organization", "password")


def _labels(form=None):
    """Field name -> label of the subscriber form's fields (from the model when no form)."""
    if form is not None:
        return _record.labels_of(form)
    from apps.subscribers.models import Subscriber

    names = ["plan", "full_name", "email", "phone", "username", "static_ipv4", "static_ipv6",
             "delegated_ipv6_prefix", "ipv6_pool", "status", "billing_day"]
    return {n: capfirst(str(Subscriber._meta.get_field(n).verbose_name)) for n in names}


def _values(subscriber, names):
    """The values staff read in the audit trail: the plan and pool by name, the status by its
    label, everything else as stored."""
    values = {}
    for name in names:
        if name in _NOT_VALUES:
            continue
        if name == "plan":
            value = subscriber.plan.name if subscriber.plan_id else None
        elif name == "ipv6_pool":
            value = subscriber.ipv6_pool.name if subscriber.ipv6_pool_id else None
        elif name == "status":
            value = subscriber.get_status_display()
        else:
            # An empty text and no value are the same to staff (a blank address field gives
            # the empty text in memory and NULL once stored).
            value = getattr(subscriber, name)
            if value == "":
                value = None
        values[name] = value
    return values


def prior(subscriber):
    """The before-state of a stored subscriber, taken before a form is bound to it."""
    return {
        "values": _values(subscriber, _labels().keys()),
        "status": subscriber.status,
        "rate": live.current_rate(subscriber.plan) if subscriber.plan_id else "",
    }


def _rows(before, subscriber, labels, password_set):
    """Change rows of a save; a new password shows as "(changed)", never its text."""
    after = _values(subscriber, labels)
    if before is None:
        rows = [[labels[n], "", v] for n, v in after.items() if v not in (None, "")]
        if password_set:
            rows.append([labels.get("password", "Password"), "", _changes.CHANGED])
        return rows
    old = {n: before["values"].get(n) for n in after}
    new = dict(after)
    if password_set:
        old["password"], new["password"] = "", "(set)"
    return _changes.diff(old, new, labels)


def _summary(username, rows):
    """The one-line summary of a change. `summary` writes each label with its first letter in
    lower case; a label that begins with an initialism ("IPv6 delegation pool") keeps it."""
    text = _changes.summary("subscriber", username, rows)
    for label in {row[0] for row in rows}:
        if label[1:2].isupper():
            text = text.replace(label[:1].lower() + label[1:], label)
    return text


def _store(organization, form, who, before):
    """The record, its password, its RADIUS rows and its audit entry of a valid form, in one
    transaction (a savepoint within the caller's). Returns the subscriber."""
    labels = _labels(form)
    password = form.cleaned_data.get("password") or ""
    with transaction.atomic():
        subscriber = form.save(commit=False)
        subscriber.organization = organization
        # A pool without a typed prefix hands out its next free one (ValueError when full).
        if subscriber.ipv6_pool_id and not subscriber.delegated_ipv6_prefix:
            subscriber.delegated_ipv6_prefix = subscriber.ipv6_pool.allocate(exclude_subscriber_pk=subscriber.pk)
        subscriber.save()
        form.save_m2m()
        if password:
            subscriber.set_password(password)
        subscriber.sync_to_radius()
        rows = _rows(before, subscriber, labels, bool(password))
        if before is None:
            event, summary = "subscriber.created", _changes.summary("subscriber", subscriber.username, [],
                                                                      created=True)
        else:
            event, summary = "subscriber.edited", _summary(subscriber.username, rows)
        _record.record(None, organization, event, subscriber.username, summary, rows, by=who)
    return subscriber


def _stored_or_refused(organization, form, who, before):
    """`_store`, or None when the store failed and the form, validated again, now refuses the
    values itself (its errors say why): another request took the user name, or the pool's last
    prefix, after the form was validated. Any other failure passes."""
    try:
        return _store(organization, form, who, before)
    except (IntegrityError, ValueError):
        form.full_clean()
        if not form.errors:
            raise
        return None


def save(organization, form, who, before):
    """Save a valid SubscriberForm into `organization` on behalf of `who`.

    `before` is `prior(subscriber)` for a change, None for a new subscriber. Returns
    (subscriber, notices): notices are the outcome pairs of what was done to the subscriber's
    live sessions after the commit (always empty for a new subscriber). The subscriber is None
    (and nothing saved) when another request took the user name, or the pool's last prefix,
    after the form was validated: the form then holds the refusal it would have given.

    A change of a stored subscriber is better made with `change`, which reads it under a lock.
    """
    subscriber = _stored_or_refused(organization, form, who, before)
    if subscriber is None or before is None:
        return subscriber, []
    return subscriber, _after_change(organization, subscriber, who, before)


def change(organization, subscriber, who, bind):
    """Change a stored subscriber of `organization` on behalf of `who`: a read-modify-write under
    its row lock, so that concurrent changes never undo each other.

    In one transaction the subscriber is read again with a lock (select_for_update: others who
    change it wait until this commits), its before-state is taken, and `bind(current)` makes the
    SubscriberForm from the values as read under the lock; a valid form is stored before the lock
    is released, and the live actions follow the commit. Returns (form, subscriber, before,
    notices): the subscriber is None when the form refused the values (nothing saved), and all
    but the notices are None when the subscriber is gone.
    """
    from apps.subscribers.models import Subscriber

    with transaction.atomic():
        current = (Subscriber.objects.select_for_update(of=("self",)).select_related("plan", "ipv6_pool")
                   .filter(pk=subscriber.pk, organization=organization).first())
        if current is None:
            return None, None, None, []
        before = prior(current)
        form = bind(current)
        if not form.is_valid():
            return form, None, before, []
        saved = _stored_or_refused(organization, form, who, before)
        if saved is None:
            return form, None, before, []
    return form, saved, before, _after_change(organization, saved, who, before)


def _after_change(organization, subscriber, who, before):
    """Live actions of a committed change, as outcome pairs."""
    from apps.subscribers.models import Subscriber

    status = subscriber.status
    if status != before["status"] and status in (Subscriber.Status.SUSPENDED, Subscriber.Status.CANCELLED):
        if not organization.apply_to_live_sessions:
            return []
        return disconnect_all(organization, subscriber.username, who)
    if status != Subscriber.Status.ACTIVE or subscriber.capped_period is not None:
        # Offline by RADIUS, or slowed or cut off by its allowance: the plan's rate must wait.
        return []
    rate = live.current_rate(subscriber.plan)
    if rate == before["rate"]:
        return []
    headline = 'Subscriber "%s" updated.' % subscriber.username
    return [live.apply_speed(organization, [subscriber.username], rate, who, "plan change", headline)]


def disconnect_all(organization, username, who):
    """End every live session of one of the Organization's subscribers; one pair per session."""
    return [live.disconnect_session(session, who) for session in live.live_sessions(organization, username)]


def delete(organization, subscriber, who):
    """Delete a cancelled subscriber: end its live sessions, remove its RADIUS rows, mark its
    user name as given up and record "subscriber.deleted". Returns (outcome, notices) with the
    outcome NOT_CANCELLED (nothing done), DELETED, or GONE."""
    from apps.radius.models import RadCheck, RadReply
    from apps.subscribers.models import Subscriber, UsernameOwner

    if subscriber.status != Subscriber.Status.CANCELLED:
        return NOT_CANCELLED, []
    # Sessions end first, while the name still has its owner: the live layer finds the router of
    # a session through the Organization that owns its user name. A cancelled subscriber's
    # RADIUS rows already refuse new logins, so nothing can start in between.
    notices = disconnect_all(organization, subscriber.username, who)
    labels = _labels()
    with transaction.atomic():
        stored = (Subscriber.objects.select_for_update(of=("self",)).select_related("plan", "ipv6_pool")
                  .filter(pk=subscriber.pk, organization=organization).first())
        if stored is None:
            return GONE, notices
        if stored.status != Subscriber.Status.CANCELLED:
            return NOT_CANCELLED, notices
        username = stored.username
        # Removal rows: each value in the old column, the new one empty.
        rows = [[labels[n], v, ""] for n, v in _values(stored, labels).items() if v not in (None, "")]
        RadCheck.objects.filter(username=username).delete()
        RadReply.objects.filter(username=username).delete()
        UsernameOwner.objects.filter(username=username, organization=organization, deleted_at__isnull=True).update(
            deleted_at=timezone.now())
        stored.delete()
        _record.record(None, organization, "subscriber.deleted", username,
                       _changes.summary("subscriber", username, [], deleted=True), rows, by=who)
    return DELETED, notices
