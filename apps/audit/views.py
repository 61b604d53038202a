"""The audit log pages: the current Organization's entries, newest first, and their CSV export.

Only the signed-in staff member's current Organization's entries are shown or exported. The
CSV cells come from `apps.audit.changes.csv_row` (formula guard included) under its
`CSV_HEADER`; the actor is shown by `apps.audit.who.name_of`.
"""
import csv

from django.contrib.auth.decorators import login_required
from django.core.paginator import Paginator
from django.http import StreamingHttpResponse
from django.shortcuts import render
from django.utils import formats, timezone

from apps.accounts.permissions import get_organization

PER_PAGE = 50
# Names for staff of the kinds of entry that `apps.audit.changes.KINDS` does not name.
MORE_KINDS = [
    ("ipv6pool", "IPv6 pools"),
    ("voucher_batch", "Voucher batches"),
    ("voucher", "Vouchers"),
    ("import", "Imports"),
    ("backup", "Backups"),
]
# The export is sent as it is made: the entries are read through a server-side cursor in chunks
# and written out in blocks of rows, so a large log takes the same memory as a small one.
EXPORT_CHUNK = 2000
EXPORT_BLOCK = 500


def _entries(org):
    from apps.audit.models import AuditEvent

    if org is None:
        return AuditEvent.objects.none()
    return AuditEvent.objects.filter(organization=org).order_by("-created_at", "-id")


def _actor(entry):
    from apps.audit import who

    return who.name_of(who.Who(entry.actor_name, entry.actor_kind, entry.address))


def _when(entry):
    return formats.date_format(timezone.localtime(entry.created_at), "DATETIME_FORMAT")


def _kind_names():
    """Entry kind -> its name for staff ("Voucher batches" for voucher_batch)."""
    from apps.audit import changes

    return dict(list(changes.KINDS) + MORE_KINDS)


def _kind(kind, names):
    return names.get(kind) or kind.replace("_", " ").capitalize()


@login_required
def audit_list(request):
    org = get_organization(request)
    page = Paginator(_entries(org), PER_PAGE).get_page(request.GET.get("page"))
    names = _kind_names()
    entries = [
        {
            "when": _when(entry),
            "who": _actor(entry),
            "kind": _kind(entry.object_kind, names),
            "summary": entry.summary,
            "target": entry.target,
            "changes": entry.changes or [],
            "address": entry.address or "",
        }
        for entry in page.object_list
    ]
    return render(request, "audit/audit_list.html",
                  {"organization": org, "page_obj": page, "entries": entries})


class _Echo:
    """A file whose write gives back what it is given: csv.writer's lines, one at a time."""

    def write(self, value):
        return value


class CsvStream(StreamingHttpResponse):
    """A CSV file sent in blocks as it is made. Reading `content` takes what is left of the
    stream at once, for callers that want the whole file."""

    @property
    def content(self):
        return b"".join(self.streaming_content)


def _export_blocks(org):
    from apps.audit import changes, who

    writer = csv.writer(_Echo())
    yield writer.writerow(changes.CSV_HEADER)
    if org is None:
        return
    zone = timezone.get_current_timezone()
    rows = (_entries(org)
            .values_list("created_at", "actor_name", "actor_kind", "address", "object_kind", "summary", "target",
                         "changes")
            .iterator(chunk_size=EXPORT_CHUNK))
    actors = {}  # an actor's shown name, asked once per actor
    block = []
    for created_at, actor_name, actor_kind, address, kind, summary, target, rows_changed in rows:
        key = (actor_name, actor_kind, address)
        shown = actors.get(key)
        if shown is None:
            shown = actors[key] = who.name_of(who.Who(*key))
        when = created_at.astimezone(zone).isoformat(sep=" ", timespec="seconds")
        block.append(writer.writerow(changes.csv_row(when, shown, kind, summary, target, rows_changed, address)))
        if len(block) == EXPORT_BLOCK:
            yield "".join(block)
            block = []
    if block:
        yield "".join(block)


@login_required
def audit_export(request):
    org = get_organization(request)
    response = CsvStream(_export_blocks(org), content_type="text/csv; charset=utf-8")
    name = "audit-%s.csv" % org.slug if org is not None else "audit.csv"
    response["Content-Disposition"] = 'attachment; filename="%s"' % name
    return response
