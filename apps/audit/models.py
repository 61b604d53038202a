"""The audit log: one row per recorded change."""
from django.db import models
from django.utils import timezone


class AuditEvent(models.Model):
    class ActorKind(models.TextChoices):
        STAFF = "staff", "Staff member"
        CUSTOMER = "customer", "Customer"
        SYSTEM = "system", "System"
        API = "api", "API key"

    created_at = models.DateTimeField(default=timezone.now, db_index=True)
    organization = models.ForeignKey(
        "accounts.Organization", null=True, blank=True, on_delete=models.SET_NULL, related_name="audit_events"
    )
    actor_name = models.CharField(max_length=200, blank=True, default="")
    actor_kind = models.CharField(max_length=20, choices=ActorKind.choices, default=ActorKind.STAFF)
    # Text rather than an address type: whatever a proxy hands on must never make the write fail.
    address = models.CharField(max_length=64, null=True, blank=True)
    object_kind = models.CharField(max_length=50, blank=True, default="")
    event = models.CharField(max_length=100)
    target = models.CharField(max_length=300, blank=True, default="")
    summary = models.TextField(blank=True, default="")
    changes = models.JSONField(default=list, blank=True)

    class Meta:
        ordering = ["-created_at", "-id"]
        indexes = [models.Index(fields=["organization", "-created_at"])]

    def __str__(self):
        return "%s %s %s" % (self.created_at, self.event, self.target)
