"""Staff pages for an Organization's subscribers: the list, create and edit pages, their extra
RADIUS attributes, and suspending and reactivating.

Every save goes through `apps.subscribers.actions` (record, RADIUS rows and audit entry in one
transaction, live actions after the commit), the same path the API takes; a change of a stored
subscriber is made from its values as read under its row lock (`actions.change`). Records are
always fetched together with the staff member's Organization, so another tenant's subscriber
answers 404, and a save always lands in that Organization whatever a form posted. An extra
attribute row is added and removed the way a plan's is (`sorrelix.add_attribute` and
`remove_attribute`: the row, the RADIUS rows and the audit entry in one transaction).
"""
from django.contrib import messages
from django.contrib.auth.decorators import login_required
from django.core.paginator import Paginator
from django.db.models import Q
from django.http import Http404
from django.shortcuts import get_object_or_404, redirect, render

from apps.accounts.permissions import get_membership, get_organization, write_required
from apps.audit import who
from apps.subscribers import actions, live, sorrelix
from apps.subscribers.forms import SubscriberAttributeForm, SubscriberForm
from apps.subscribers.models import Plan, Subscriber

PER_PAGE = 50
ORDERS = {"changed": ("-updated_at", "-pk"), "username": ("username",)}
FORM = "subscribers/subscriber_form.html"


def _own_post(request, org):
    """The posted data with `organization` replaced by the staff member's own, so that the
    form validates in the caller's tenant whatever a crafted post names."""
    data = request.POST.copy()
    data["organization"] = str(org.pk)
    return data


def _mine(request, pk):
    org = get_organization(request)
    if org is None:
        raise Http404("No organization.")
    subscriber = get_object_or_404(Subscriber.objects.select_related("plan", "ipv6_pool"), pk=pk, organization=org)
    return org, subscriber


def _problems(form):
    """A refused form's errors, in one line."""
    return " ".join(str(m) for errors in form.errors.values() for m in errors)


def _show(request, pair):
    ok, text = pair
    (messages.success if ok else messages.error)(request, text)


def _save(request, org, form):
    """actions.save of a new subscriber, or None with the reason on the form when the save was
    refused (a name taken or a pool used up between the check and the save)."""
    try:
        subscriber, _ = actions.save(org, form, who.staff(request), None)
    except ValueError as exc:
        form.add_error(None, "Not saved: %s. Check the form and try again." % exc)
        return None
    return subscriber


def _change(request, org, subscriber, data_of):
    """actions.change of a stored subscriber, the form made by data_of(current) from the values
    read under its lock. Returns (form, saved subscriber or None, before-state, notices); a
    subscriber that is gone in the meantime answers 404."""
    made = []

    def bind(current):
        made.append(SubscriberForm(data_of(current), instance=current, organization=org))
        return made[-1]

    try:
        form, saved, before, notices = actions.change(org, subscriber, who.staff(request), bind)
    except ValueError as exc:
        if not made:
            raise
        made[-1].add_error(None, "Not saved: %s. Check the form and try again." % exc)
        return made[-1], None, None, []
    if form is None:
        raise Http404("No such subscriber.")
    return form, saved, before, notices


def _report(request, org, subscriber, before, notices):
    """Flash messages for a committed change and what it did to live sessions."""
    from apps.radius import coa

    name = subscriber.username
    if subscriber.status != before["status"] and subscriber.status == Subscriber.Status.SUSPENDED:
        applied = org.apply_to_live_sessions
        results = notices if applied else live.live_sessions(org, name)
        _show(request, coa.suspension_summary(name, results, applied))
    elif subscriber.status != before["status"] and subscriber.status == Subscriber.Status.CANCELLED:
        texts = [text for _, text in notices]
        ok = all(bool(flag) for flag, _ in notices)
        _show(request, (ok, " ".join(['Subscriber "%s" was cancelled.' % name] + texts)))
    elif notices:
        for pair in notices:
            _show(request, pair)
    elif subscriber.status != before["status"] and subscriber.status == Subscriber.Status.ACTIVE:
        messages.success(request, 'Subscriber "%s" was reactivated.' % name)
    else:
        messages.success(request, 'Subscriber "%s" updated and re-synced to RADIUS.' % name)


@login_required
def subscriber_list(request):
    membership = get_membership(request)
    org = membership.organization if membership is not None else None
    if org is None:
        return render(request, "subscribers/subscriber_list.html", {"organization": None, "page_obj": None})
    plans = list(Plan.objects.filter(organization=org).order_by("name").only("pk", "name"))
    found = Subscriber.objects.filter(organization=org).select_related("plan")
    q = request.GET.get("q", "").strip()
    if "\x00" in q:  # no stored text holds a NUL, and PostgreSQL refuses one in a query
        found = found.none()
    elif q:
        found = found.filter(Q(username__icontains=q) | Q(full_name__icontains=q) | Q(email__icontains=q)
                             | Q(phone__icontains=q))
    status = request.GET.get("status", "")
    if status in Subscriber.Status.values:
        found = found.filter(status=status)
    else:
        status = ""
    plan = request.GET.get("plan", "")
    if plan not in {str(p.pk) for p in plans}:
        plan = ""
    if plan:
        found = found.filter(plan_id=int(plan))
    order = request.GET.get("order", "changed")
    if order not in ORDERS:
        order = "changed"
    page = Paginator(found.order_by(*ORDERS[order]), PER_PAGE).get_page(request.GET.get("page"))
    # The current filters, for the links between pages.
    keep = request.GET.copy()
    keep.pop("page", None)
    return render(request, "subscribers/subscriber_list.html", {
        "organization": org, "can_write": membership.can_write, "page_obj": page, "plans": plans,
        "statuses": Subscriber.Status.choices, "q": q, "status": status, "plan": plan, "order": order,
        "query": keep.urlencode(),
    })


def _new_subscriber_form(*args, **kwargs):
    """The form of a new subscriber. The password's help text speaks of editing a subscriber, so
    here the field shows its own description instead."""
    form = SubscriberForm(*args, **kwargs)
    form.fields["password"].help_text = ""
    return form


@write_required
def subscriber_create(request):
    org = get_organization(request)
    if org is None:
        raise Http404("No organization.")
    if request.method == "POST":
        form = _new_subscriber_form(_own_post(request, org), organization=org)
        if form.is_valid():
            subscriber = _save(request, org, form)
            if subscriber is not None:
                messages.success(request, 'Subscriber "%s" created.' % subscriber.username)
                return redirect("subscriber-edit", subscriber.pk)
    else:
        form = _new_subscriber_form(initial={"organization": org.pk}, organization=org)
    return render(request, FORM, {"form": form, "organization": org})


@write_required
def subscriber_edit(request, pk):
    org, subscriber = _mine(request, pk)
    if request.method == "POST":
        posted = _own_post(request, org)
        form, saved, before, notices = _change(request, org, subscriber, lambda current: posted)
        if saved is not None:
            _report(request, org, saved, before, notices)
            return redirect("subscriber-edit", subscriber.pk)
        # Shown with the stored values, not those the refused form wrote into the record.
        subscriber = Subscriber.objects.select_related("plan", "ipv6_pool").get(pk=subscriber.pk)
    else:
        form = SubscriberForm(instance=subscriber, organization=org)
    return render(request, FORM, {
        "form": form, "organization": org, "editing": subscriber,
        "extra_attributes": subscriber.extra_attributes.order_by("pk"),
        "attribute_form": SubscriberAttributeForm(),
        "live_sessions": live.live_sessions(org, subscriber.username),
    })


def _stored_data(subscriber, **changes):
    """The edit form's data as the record stands, with `changes` applied."""
    data = {
        "organization": str(subscriber.organization_id),
        "plan": str(subscriber.plan_id or ""),
        "full_name": subscriber.full_name,
        "email": subscriber.email,
        "phone": subscriber.phone,
        "username": subscriber.username,
        "static_ipv4": subscriber.static_ipv4 or "",
        "static_ipv6": subscriber.static_ipv6,
        "delegated_ipv6_prefix": subscriber.delegated_ipv6_prefix,
        "ipv6_pool": str(subscriber.ipv6_pool_id or ""),
        "status": subscriber.status,
        "billing_day": str(subscriber.billing_day),
        "password": "",
    }
    data.update(changes)
    return data


def _set_status(request, pk, status, already):
    org, subscriber = _mine(request, pk)
    if request.method != "POST":
        return redirect("subscriber-edit", subscriber.pk)
    if subscriber.status == status:
        messages.info(request, already % subscriber.username)
        return redirect("subscriber-edit", subscriber.pk)
    # The other values as they stand under the lock, so that a concurrent change is kept.
    form, saved, before, notices = _change(request, org, subscriber,
                                           lambda current: _stored_data(current, status=status))
    if saved is None:
        messages.error(request, 'Subscriber "%s" was not changed: %s' % (subscriber.username, _problems(form)))
    else:
        _report(request, org, saved, before, notices)
    return redirect("subscriber-edit", subscriber.pk)


@write_required
def subscriber_suspend(request, pk):
    return _set_status(request, pk, Subscriber.Status.SUSPENDED, 'Subscriber "%s" is already suspended.')


@write_required
def subscriber_reactivate(request, pk):
    return _set_status(request, pk, Subscriber.Status.ACTIVE, 'Subscriber "%s" is already active.')


# The change rows of an attribute row's audit entry: the subscriber is the entry's target.
ATTRIBUTE_ROWS = ("attribute", "value")


@write_required
def subscriber_attribute_add(request, pk):
    org, subscriber = _mine(request, pk)
    if request.method == "POST":
        form = SubscriberAttributeForm(request.POST)
        if form.is_valid():
            row = sorrelix.add_attribute(request, org, subscriber, form, "subscriber", subscriber.username,
                                         only=ATTRIBUTE_ROWS)
            messages.success(request, "Added %s to %s." % (row.attribute, subscriber.username))
        else:
            messages.error(request, "The attribute was not added: %s" % _problems(form))
    return redirect("subscriber-edit", subscriber.pk)


@write_required
def subscriber_attribute_delete(request, pk, attribute_pk):
    org, subscriber = _mine(request, pk)
    row = get_object_or_404(subscriber.extra_attributes, pk=attribute_pk)
    if request.method == "POST":
        sorrelix.remove_attribute(request, org, subscriber, row, "subscriber", subscriber.username,
                                  only=ATTRIBUTE_ROWS)
        messages.success(request, "Removed %s from %s." % (row.attribute, subscriber.username))
    return redirect("subscriber-edit", subscriber.pk)
