"""The audit log pages: the current Organization's entries, newest first, and their CSV export.

Only the signed-in staff member's current Organization's entries are shown or exported. The
CSV cells come from `apps.audit.changes.csv_row` (formula guard included) under its
`CSV_HEADER`; the actor is shown by `apps.audit.who.name_of`.
"""
import csv

from django.contrib.auth.decorators import login_required
from django.core.paginator import Paginator
from django.http import HttpResponse
from django.shortcuts import render
from django.utils import timezone

from apps.accounts.permissions import get_organization

PER_PAGE = 50


def _entries(org):
    from apps.audit.models import AuditEvent

    if org is None:
        return AuditEvent.objects.none()
    return AuditEvent.objects.filter(organization=org).order_by("-created_at", "-id")


def _actor(entry):
    from apps.audit import who

    return who.name_of(who.Who(entry.actor_name, entry.actor_kind, entry.address))


def _when(entry):
    return timezone.localtime(entry.created_at).isoformat(sep=" ", timespec="seconds")


@login_required
def audit_list(request):
    org = get_organization(request)
    page = Paginator(_entries(org), PER_PAGE).get_page(request.GET.get("page"))
    entries = [
        {
            "when": _when(entry),
            "who": _actor(entry),
            "kind": entry.object_kind,
            "summary": entry.summary,
            "target": entry.target,
            "changes": entry.changes or [],
            "address": entry.address or "",
        }
        for entry in page.object_list
    ]
    return render(request, "audit/audit_list.html",
                  {"organization": org, "page_obj": page, "entries": entries})


@login_required
def audit_export(request):
    from apps.audit import changes

    org = get_organization(request)
    response = HttpResponse(content_type="text/csv; charset=utf-8")
    name = "audit-%s.csv" % org.slug if org is not None else "audit.csv"
    response["Content-Disposition"] = 'attachment; filename="%s"' % name
    writer = csv.writer(response)
    writer.writerow(changes.CSV_HEADER)
    for entry in _entries(org).iterator():
        writer.writerow(changes.csv_row(_when(entry), _actor(entry), entry.object_kind, entry.summary,
                                        entry.target, entry.changes, entry.address))
    return response
