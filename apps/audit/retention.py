"""Removal of old audit entries."""
import calendar

from django.utils import timezone

KEEP_MONTHS = 13


def _months_back(moment, months):
    year, month = divmod(moment.month - 1 - months, 12)
    year += moment.year
    month += 1
    day = min(moment.day, calendar.monthrange(year, month)[1])
    return moment.replace(year=year, month=month, day=day)


def prune():
    """Delete the entries older than 13 months; returns how many were removed."""
    from apps.audit.models import AuditEvent

    cutoff = _months_back(timezone.now(), KEEP_MONTHS)
    _total, per_model = AuditEvent.objects.filter(created_at__lt=cutoff).delete()
    return per_model.get(AuditEvent._meta.label, 0)
