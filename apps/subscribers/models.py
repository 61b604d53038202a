"""Subscribers, plans, IPv6 delegation pools and vouchers, and how they become FreeRADIUS rows.

FreeRADIUS reads the per-user rows of radcheck and radreply. `sync_to_radius()` of a subscriber,
a plan or a voucher rewrites the rows of the user names concerned from the stored state.
"""
import ipaddress
import secrets

from django.core.exceptions import ValidationError
from django.core.validators import MaxValueValidator, MinValueValidator
from django.db import models, transaction

from apps.accounts.models import Organization
from apps.radius.models import RadAcct, RadCheck, RadReply

# Extra reply attributes staff may add to a plan or a subscriber: (value, label) pairs.
PLAN_ATTRIBUTE_CHOICES = [
    ("Session-Timeout", "Session-Timeout: seconds until the router ends the session, e.g. 86400"),
    ("Idle-Timeout", "Idle-Timeout: seconds of inactivity before the session ends, e.g. 900"),
    ("Acct-Interim-Interval", "Acct-Interim-Interval: seconds between accounting updates, e.g. 300"),
    ("Framed-Pool", "Framed-Pool: name of an address pool on the router, e.g. customers"),
    ("Framed-MTU", "Framed-MTU: largest packet size on the link, e.g. 1480"),
    ("Filter-Id", "Filter-Id: name of a filter or policy configured on the router"),
    ("Class", "Class: free text the router returns in accounting records"),
    ("Reply-Message", "Reply-Message: a text shown to the user by some routers"),
    ("Mikrotik-Group", "Mikrotik-Group: a PPP or hotspot profile on a MikroTik router"),
    ("Mikrotik-Address-List", "Mikrotik-Address-List: an address list on a MikroTik router"),
]
ATTRIBUTE_CHOICES = PLAN_ATTRIBUTE_CHOICES + [
    ("Framed-Route", "Framed-Route: a route to the subscriber, e.g. 198.51.100.0/29 0.0.0.0 1"),
    ("Framed-IPv6-Route", "Framed-IPv6-Route: an IPv6 route to the subscriber"),
]
# How FreeRADIUS reads the value of each attribute of the choice lists (its dictionary type):
# "integer" is an unsigned 32-bit number, "octets" takes a leading 0x as hexadecimal, "text" has
# its backslash escapes read. Attributes not listed here are text.
ATTRIBUTE_TYPES = {
    "Session-Timeout": "integer",
    "Idle-Timeout": "integer",
    "Acct-Interim-Interval": "integer",
    "Framed-Pool": "text",
    "Framed-MTU": "integer",
    "Filter-Id": "text",
    "Class": "octets",
    "Reply-Message": "text",
    "Mikrotik-Group": "text",
    "Mikrotik-Address-List": "text",
    "Framed-Route": "text",
    "Framed-IPv6-Route": "text",
}
# Vendor attributes travel inside a Vendor-Specific attribute, which leaves 247 bytes of value.
VENDOR_ATTRIBUTES = {"Mikrotik-Group", "Mikrotik-Address-List", "Mikrotik-Rate-Limit", "Cisco-AVPair"}

# Upper bounds of the integer fields, the same on every database: PostgreSQL's integer column,
# or less where the value goes somewhere smaller (minutes sent to routers as 32-bit seconds, a
# voucher duration that must still give a date).
MAX_INTEGER = 2147483647
MAX_MINUTES = 4294967295 // 60
MAX_VOUCHER_HOURS = 10 * 365 * 24


class BoundedPositiveIntegerField(models.PositiveIntegerField):
    """A positive integer whose number input offers what the record accepts: the least and
    greatest values of the field's own validators (a quantity of at least 1, not 0). The least
    one is also the form field's; the greatest stays the record's check, so that a number too
    large is refused once, by the record, with the value kept for the record's other checks.
    The database column and migrations are those of the plain field."""

    def formfield(self, **kwargs):
        greatest = None
        for validator in self._validators:
            if isinstance(validator, MinValueValidator):
                kwargs.setdefault("min_value", validator.limit_value)
            elif isinstance(validator, MaxValueValidator):
                greatest = validator.limit_value
        field = super().formfield(**kwargs)
        if greatest is not None:
            field.widget.attrs.setdefault("max", greatest)
        return field

    def deconstruct(self):
        name, _, args, kwargs = super().deconstruct()
        return name, "django.db.models.PositiveIntegerField", args, kwargs

REJECT_SUSPENDED = "quorvane: account suspended"
REJECT_CANCELLED = "quorvane: account cancelled"
REJECT_USED_UP = "quorvane: allowance used up"
REJECT_VOUCHER_EXPIRED = "quorvane: voucher expired"
REJECT_VOUCHER_USED_UP = "quorvane: voucher used up"

PASSWORD_ATTRIBUTE = "Cleartext-Password"


def radius_value(value, attribute=None):
    """The text of a value for a RADIUS row, refusing what FreeRADIUS would not send as typed.

    With `attribute`, the value must suit that attribute's type (ATTRIBUTE_TYPES, text for the
    rest): no back-quotes or quotes around it (FreeRADIUS's SQL module expands or unquotes such
    values), no control characters, a whole number for an integer attribute, no backslash in a
    text, and no longer than the attribute holds (253 bytes, 247 for a vendor attribute).
    Without one (a user name, which FreeRADIUS only matches, never reads), only a leading
    back-quote and control characters are refused. The ValueError carries the forms' message.
    """
    from apps.radius import values

    text = str(value)
    if attribute is None:
        problem = values.name_problem(text)
    else:
        problem = values.value_problem(
            text,
            ATTRIBUTE_TYPES.get(attribute, "text"),
            values.MAX_VENDOR_VALUE if attribute in VENDOR_ATTRIBUTES else values.MAX_VALUE,
        )
    if problem:
        raise ValueError(problem)
    return text


def validate_ipv6_prefix(value):
    """A prefix field holds an IPv6 network with its length and no host bits set."""
    if value in (None, ""):
        return
    text = str(value).strip()
    try:
        if "/" not in text:
            raise ValueError
        ipaddress.IPv6Network(text, strict=True)
    except ValueError:
        raise ValidationError(
            "Enter an IPv6 prefix with its length, such as 2001:db8:ab00::/56.", code="invalid_prefix"
        )


def _write_rows(usernames, checks, replies, keep_password=True):
    """Replace the radcheck and radreply rows of `usernames` by `checks` and `replies`.

    `checks` and `replies` are lists of (username, attribute, op, value); every value has
    passed `radius_value` before anything is deleted. The Cleartext-Password row is kept
    unless `keep_password` is false (it is the only copy of a subscriber's password).
    """
    with transaction.atomic():
        old_checks = RadCheck.objects.filter(username__in=usernames)
        if keep_password:
            old_checks = old_checks.exclude(attribute=PASSWORD_ATTRIBUTE)
        old_checks.delete()
        RadReply.objects.filter(username__in=usernames).delete()
        RadCheck.objects.bulk_create(
            [RadCheck(username=u, attribute=a, op=o, value=v) for u, a, o, v in checks]
        )
        RadReply.objects.bulk_create(
            [RadReply(username=u, attribute=a, op=o, value=v) for u, a, o, v in replies]
        )


def _rate_text(upload, download):
    """Rate text "UPM/DOWNM", upload first; "" when neither speed is limited.

    A missing side is written as 0, which MikroTik reads as no limit on that side.
    """
    if not upload and not download:
        return ""
    return "%dM/%dM" % (int(upload or 0), int(download or 0))


class Plan(models.Model):
    class CapAction(models.TextChoices):
        CUT = "cut", "Cut off until the allowance resets"
        SLOW = "slow", "Slow down until the allowance resets"

    VENDOR_CHOICES = [
        ("mikrotik", "MikroTik"),
        ("cisco", "Cisco"),
        ("juniper", "Juniper"),
        ("other", "Other"),
    ]
    CAP_COUNTS_CHOICES = [
        (False, "Downloads only"),
        (True, "Downloads and uploads"),
    ]

    organization = models.ForeignKey(Organization, on_delete=models.CASCADE, related_name="plans")
    name = models.CharField(max_length=100)
    vendor = models.CharField("router platform", max_length=20, choices=VENDOR_CHOICES, default="mikrotik")
    download_mbps = BoundedPositiveIntegerField(
        "download speed (Mbps)", null=True, blank=True, validators=[MaxValueValidator(MAX_INTEGER)]
    )
    upload_mbps = BoundedPositiveIntegerField(
        "upload speed (Mbps)", null=True, blank=True, validators=[MaxValueValidator(MAX_INTEGER)]
    )
    primary_profile_name = models.CharField("primary profile name", max_length=100, blank=True, default="")
    secondary_profile_name = models.CharField("secondary profile name", max_length=100, blank=True, default="")
    shaping_rate_kbps = BoundedPositiveIntegerField(
        "shaping rate (Kbps)", null=True, blank=True, validators=[MaxValueValidator(MAX_INTEGER)]
    )
    simultaneous_use = BoundedPositiveIntegerField(
        "simultaneous logins", default=1, validators=[MinValueValidator(1), MaxValueValidator(MAX_INTEGER)]
    )
    session_timeout_minutes = BoundedPositiveIntegerField(
        "session timeout (minutes)", null=True, blank=True, validators=[MaxValueValidator(MAX_MINUTES)]
    )
    idle_timeout_minutes = BoundedPositiveIntegerField(
        "idle timeout (minutes)", null=True, blank=True, validators=[MaxValueValidator(MAX_MINUTES)]
    )
    data_cap_gb = BoundedPositiveIntegerField(
        "data allowance (GB)", null=True, blank=True, validators=[MaxValueValidator(MAX_INTEGER)]
    )
    time_cap_hours = models.DecimalField(
        "time allowance (hours)", max_digits=7, decimal_places=1, null=True, blank=True,
        validators=[MinValueValidator(0)],
    )
    cap_counts = models.BooleanField(
        "what counts towards the data allowance", choices=CAP_COUNTS_CHOICES, default=False
    )
    cap_action = models.CharField(
        "when an allowance is used up", max_length=10, choices=CapAction.choices, default=CapAction.CUT
    )
    cap_slow_download_mbps = BoundedPositiveIntegerField(
        "slowed download speed (Mbps)", null=True, blank=True, validators=[MaxValueValidator(MAX_INTEGER)]
    )
    cap_slow_upload_mbps = BoundedPositiveIntegerField(
        "slowed upload speed (Mbps)", null=True, blank=True, validators=[MaxValueValidator(MAX_INTEGER)]
    )
    is_active = models.BooleanField("active", default=True)

    class Meta:
        ordering = ["name"]

    def __str__(self):
        return self.name

    def rate(self):
        """The plan's full speed as a rate text ("" = unlimited)."""
        return _rate_text(self.upload_mbps, self.download_mbps)

    def reply_rows(self):
        """(attribute, op, value) reply rows that every login on this plan gets."""
        rows = []
        if self.session_timeout_minutes:
            rows.append(("Session-Timeout", "=", self.session_timeout_minutes * 60))
        if self.idle_timeout_minutes:
            rows.append(("Idle-Timeout", "=", self.idle_timeout_minutes * 60))
        if self.vendor != "mikrotik" and self.primary_profile_name:
            rows.append(("Filter-Id", "=", self.primary_profile_name))
        if self.vendor == "mikrotik" and self.primary_profile_name:
            rows.append(("Mikrotik-Group", "=", self.primary_profile_name))
        if self.vendor == "cisco" and self.secondary_profile_name:
            rows.append(("Cisco-AVPair", "+=", "ip:sub-qos-policy-out=" + self.secondary_profile_name))
        for extra in self.extra_attributes.all().order_by("pk"):
            rows.append((extra.attribute, "=", extra.value))
        return rows

    def sync_to_radius(self):
        """Rewrite the RADIUS rows of every subscriber and voucher on this plan."""
        with transaction.atomic():
            for subscriber in self.subscribers.select_related("organization", "plan"):
                subscriber.sync_to_radius()
            for voucher in Voucher.objects.filter(batch__plan=self).select_related("batch", "batch__plan"):
                voucher.sync_to_radius()


def _attribute_str(row):
    return "%s = %s" % (row.attribute, row.value)


def extra_attributes(owner_field, owner, choices):
    """The abstract base of a record's extra RADIUS attribute rows: `owner_field`, the foreign key
    to the record (`owner`) that holds the rows as its `extra_attributes`, then `attribute` (one of
    `choices`) and `value`, in this order. Made for one owner at a time, so the owner's key comes
    first, as in the table."""
    return type("ExtraAttribute", (models.Model,), {
        "__module__": __name__,
        owner_field: models.ForeignKey(owner, on_delete=models.CASCADE, related_name="extra_attributes"),
        "attribute": models.CharField(max_length=64, choices=choices),
        "value": models.CharField(max_length=253),
        "Meta": type("Meta", (), {"abstract": True}),
        "__str__": _attribute_str,
    })


class PlanAttribute(extra_attributes("plan", Plan, PLAN_ATTRIBUTE_CHOICES)):
    """An extra reply attribute of every login on the plan."""


class IPv6DelegationPool(models.Model):
    organization = models.ForeignKey(Organization, on_delete=models.CASCADE, related_name="ipv6_pools")
    name = models.CharField(max_length=100)
    base_prefix = models.CharField("pool prefix", max_length=64)
    delegation_length = models.PositiveSmallIntegerField(
        "delegation length", default=56, validators=[MinValueValidator(1), MaxValueValidator(128)]
    )
    is_active = models.BooleanField("active", default=True)

    class Meta:
        ordering = ["name", "id"]

    def __str__(self):
        return "%s (%s)" % (self.name, self.base_prefix)

    def allocate(self, exclude_subscriber_pk=None):
        """A free delegated prefix of this pool; ValueError when none is left."""
        from apps.subscribers import ipv6

        taken = Subscriber.objects.filter(organization_id=self.organization_id).exclude(delegated_ipv6_prefix="")
        if exclude_subscriber_pk is not None:
            taken = taken.exclude(pk=exclude_subscriber_pk)
        prefix = ipv6.next_free_delegation(
            self.base_prefix,
            self.delegation_length,
            list(taken.values_list("delegated_ipv6_prefix", flat=True)),
        )
        if prefix is None:
            raise ValueError("no free prefix left in this pool")
        return prefix


class UsernameOwner(models.Model):
    """Which Organization owns (or owned, until deleted_at) a RADIUS user name."""

    username = models.CharField(max_length=253, db_index=True)
    organization = models.ForeignKey(Organization, on_delete=models.CASCADE, related_name="username_owners")
    deleted_at = models.DateTimeField(null=True, blank=True)
    created_at = models.DateTimeField(auto_now_add=True)

    def __str__(self):
        return "%s owned by %s" % (self.username, self.organization)


class Subscriber(models.Model):
    class Status(models.TextChoices):
        ACTIVE = "active", "Active"
        SUSPENDED = "suspended", "Suspended"
        CANCELLED = "cancelled", "Cancelled"

    BILLING_DAY_CHOICES = [(d, str(d)) for d in range(1, 29)]

    organization = models.ForeignKey(Organization, on_delete=models.CASCADE, related_name="subscribers")
    # Protected: a subscriber without a plan would have no rate and no allowance rules.
    plan = models.ForeignKey(Plan, on_delete=models.PROTECT, related_name="subscribers")
    full_name = models.CharField("full name", max_length=200, blank=True, default="")
    email = models.EmailField("email", blank=True, default="")
    phone = models.CharField("phone", max_length=50, blank=True, default="")
    username = models.CharField("username", max_length=253, unique=True)
    static_ipv4 = models.GenericIPAddressField("static IP address", protocol="IPv4", null=True, blank=True)
    # Not null: an empty text means none, so grouping by prefix never puts all blanks together.
    static_ipv6 = models.CharField(
        "IPv6 WAN prefix", max_length=64, blank=True, default="", validators=[validate_ipv6_prefix]
    )
    delegated_ipv6_prefix = models.CharField(
        "delegated IPv6 prefix", max_length=64, blank=True, default="", validators=[validate_ipv6_prefix]
    )
    ipv6_pool = models.ForeignKey(
        IPv6DelegationPool, verbose_name="IPv6 delegation pool", null=True, blank=True,
        on_delete=models.SET_NULL, related_name="subscribers",
    )
    status = models.CharField("status", max_length=20, choices=Status.choices, default=Status.ACTIVE)
    billing_day = models.PositiveSmallIntegerField(
        "billing day", choices=BILLING_DAY_CHOICES, default=1,
        validators=[MinValueValidator(1), MaxValueValidator(28)],
    )
    capped_period = models.DateField("capped in period", null=True, blank=True)
    # When the record was last saved; the subscriber list shows the newest changes first.
    updated_at = models.DateTimeField("last changed", auto_now=True, db_index=True)

    class Meta:
        ordering = ["username"]
        # An Organization's subscribers by prefix: who holds a value (the duplicate report asks
        # once per shared value) and which values its pools have handed out.
        indexes = [
            models.Index(fields=["organization", "delegated_ipv6_prefix"], name="subscriber_org_delegated"),
            models.Index(fields=["organization", "static_ipv6"], name="subscriber_org_wan"),
        ]

    def __str__(self):
        return self.username

    def clean(self):
        """A new subscriber may not take a voucher code as its name (save() refuses it too);
        said here so that forms show it on the field instead of failing at save."""
        if self._state.adding and self.username and Voucher.objects.filter(code=self.username).exists():
            raise ValidationError({"username": "Subscriber with this Username already exists."})

    def save(self, *args, **kwargs):
        """Keep the user-name ownership rules: a name is fixed once created, and a new
        subscriber may not take a name that another Organization owns or owned, nor a
        voucher code."""
        creating = self._state.adding
        with transaction.atomic():
            if creating:
                self._check_name_free()
            elif not kwargs.get("update_fields") or "username" in kwargs["update_fields"]:
                stored = Subscriber.objects.filter(pk=self.pk).values_list("username", flat=True).first()
                if stored is not None and stored != self.username:
                    raise ValueError("a subscriber's username cannot be changed")
            super().save(*args, **kwargs)
            if creating:
                UsernameOwner.objects.get_or_create(
                    username=self.username, organization_id=self.organization_id, deleted_at=None
                )

    def _check_name_free(self):
        if UsernameOwner.objects.filter(username=self.username).exclude(organization_id=self.organization_id).exists():
            raise ValueError("the username %s belongs to another Organization" % self.username)
        if Voucher.objects.filter(code=self.username).exists():
            raise ValueError("the username %s is a voucher code" % self.username)

    def set_password(self, raw):
        """Store the subscriber's local password as its Cleartext-Password check row."""
        value = radius_value(raw, PASSWORD_ATTRIBUTE)
        with transaction.atomic():
            RadCheck.objects.filter(username=self.username, attribute=PASSWORD_ATTRIBUTE).delete()
            RadCheck.objects.create(username=self.username, attribute=PASSWORD_ATTRIBUTE, op=":=", value=value)

    def has_password(self):
        return RadCheck.objects.filter(username=self.username, attribute=PASSWORD_ATTRIBUTE).exists()

    def slow_rate(self):
        """The slowed rate text when the plan slows down on a used-up allowance, else None.

        Same rule as the rate of the caps module, except that a positive speed below 1 Mbit/s
        becomes 1 rather than 0 (0 would mean unlimited to the router).
        """
        plan = self.plan
        if plan is None or plan.cap_action == Plan.CapAction.CUT:
            return None
        down, up = plan.cap_slow_download_mbps, plan.cap_slow_upload_mbps
        if not down or not up or down < 0 or up < 0:
            return None
        return "%dM/%dM" % (max(1, int(up)), max(1, int(down)))

    def _reject_reason(self):
        if self.status == self.Status.SUSPENDED:
            return REJECT_SUSPENDED
        if self.status == self.Status.CANCELLED:
            return REJECT_CANCELLED
        if self.capped_period is not None and self.plan.cap_action == Plan.CapAction.CUT:
            return REJECT_USED_UP
        return None

    def radius_rows(self):
        """(checks, replies) as lists of (attribute, op, value) for this subscriber."""
        plan = self.plan
        checks, replies = [], []
        reason = self._reject_reason()
        if reason:
            checks.append(("Auth-Type", ":=", "Reject"))
            replies.append(("Reply-Message", ":=", reason))
            return checks, replies
        if plan.simultaneous_use:
            checks.append(("Simultaneous-Use", ":=", plan.simultaneous_use))
        rate = plan.rate()
        if self.capped_period is not None:
            rate = self.slow_rate() or rate
        if rate and plan.vendor == "mikrotik":
            replies.append(("Mikrotik-Rate-Limit", "=", rate))
        replies.extend(plan.reply_rows())
        if self.static_ipv4:
            replies.append(("Framed-IP-Address", "=", self.static_ipv4))
        if self.static_ipv6:
            replies.append(("Framed-IPv6-Prefix", "=", self.static_ipv6))
        if self.delegated_ipv6_prefix:
            replies.append(("Delegated-IPv6-Prefix", "=", self.delegated_ipv6_prefix))
        # ":=" so that a subscriber's own attribute replaces a plan row of the same name.
        for extra in self.extra_attributes.all().order_by("pk"):
            replies.append((extra.attribute, ":=", extra.value))
        return checks, replies

    def sync_to_radius(self):
        """Rewrite this subscriber's radcheck and radreply rows from its stored state.

        The password row stays, except while the Organization checks passwords against its
        directory: then no local password may remain that a shared router would accept.
        """
        name = radius_value(self.username)
        checks, replies = self.radius_rows()
        checks = [(name, a, o, radius_value(v, a)) for a, o, v in checks]
        replies = [(name, a, o, radius_value(v, a)) for a, o, v in replies]
        local = self.organization.auth_backend != Organization.AuthBackend.LDAP
        _write_rows([name], checks, replies, keep_password=local)


class SubscriberAttribute(extra_attributes("subscriber", Subscriber, ATTRIBUTE_CHOICES)):
    """An extra reply attribute of the subscriber's logins, in place of a plan row of the same name."""


class AlertSent(models.Model):
    subscriber = models.ForeignKey(Subscriber, on_delete=models.CASCADE, related_name="alerts_sent")
    period_start = models.DateField()
    allowance = models.CharField(max_length=10)
    threshold = models.PositiveSmallIntegerField()
    sent_at = models.DateTimeField(auto_now_add=True)

    class Meta:
        unique_together = [("subscriber", "period_start", "allowance", "threshold")]


# The form's hint for the two ends of a fixed validity window (the form's own texts say nothing).
WINDOW_HELP = "Fixed window only: date and time, e.g. 2024-07-01 08:00."


class VoucherBatch(models.Model):
    class Validity(models.TextChoices):
        FROM_FIRST_USE = "first_use", "From first use"
        WINDOW = "window", "Fixed window"

    organization = models.ForeignKey(Organization, on_delete=models.CASCADE, related_name="voucher_batches")
    name = models.CharField(max_length=100)
    plan = models.ForeignKey(Plan, on_delete=models.PROTECT, related_name="voucher_batches")
    quantity = BoundedPositiveIntegerField(validators=[MinValueValidator(1), MaxValueValidator(10000)])
    code_prefix = models.CharField(max_length=20, blank=True, default="")
    validity_kind = models.CharField(
        "validity", max_length=20, choices=Validity.choices, default=Validity.FROM_FIRST_USE
    )
    duration_hours = BoundedPositiveIntegerField(
        "duration (hours)", null=True, blank=True, validators=[MaxValueValidator(MAX_VOUCHER_HOURS)]
    )
    starts_at = models.DateTimeField("valid from", null=True, blank=True, help_text=WINDOW_HELP)
    ends_at = models.DateTimeField("valid until", null=True, blank=True, help_text=WINDOW_HELP)
    data_cap_mb = BoundedPositiveIntegerField(
        "data limit (MB)", null=True, blank=True, validators=[MaxValueValidator(MAX_INTEGER)]
    )
    simultaneous_use = BoundedPositiveIntegerField(
        "simultaneous logins", default=1, validators=[MinValueValidator(1), MaxValueValidator(MAX_INTEGER)]
    )
    price_display = models.CharField("price", max_length=50, blank=True, default="")
    notes = models.TextField(blank=True, default="")
    created_at = models.DateTimeField(auto_now_add=True)

    class Meta:
        ordering = ["-created_at", "-id"]

    def __str__(self):
        return self.name

    def clean(self):
        """A batch must say when its vouchers end, or they would never expire."""
        errors = {}
        if self.validity_kind == self.Validity.FROM_FIRST_USE:
            if not self.duration_hours or self.duration_hours <= 0:
                errors["duration_hours"] = "Enter how many hours a voucher lasts after its first login."
        elif self.validity_kind == self.Validity.WINDOW:
            if self.starts_at is None:
                errors["starts_at"] = "Enter when the vouchers become valid."
            if self.ends_at is None:
                errors["ends_at"] = "Enter when the vouchers stop being valid."
            elif self.starts_at is not None and self.ends_at <= self.starts_at:
                errors["ends_at"] = "The end of the window must come after its start."
        if errors:
            raise ValidationError(errors)

    def generate(self):
        """Make the batch's vouchers and their RADIUS rows, all in one transaction (all or none).

        Codes are unique among every login name: candidates are drawn a round at a time and
        checked against each source of names with one query per source. Vouchers and rows are
        written with a few many-row inserts. Returns the vouchers made, in the order their codes
        were drawn; fewer than `quantity` only when no new code could be found for the rest.
        """
        from apps.subscribers import vouchers

        codes = _free_codes(self.code_prefix, self.quantity, vouchers.make_code)
        made = [
            Voucher(organization_id=self.organization_id, batch=self, code=code, password=password)
            for code, password in zip(codes, _voucher_passwords(len(codes)))
        ]
        shared = self.plan.reply_rows()  # the same for every voucher of the batch
        checks, replies = [], []
        for voucher in made:
            name = radius_value(voucher.code)
            voucher_checks, voucher_replies = voucher.radius_rows(shared)
            checks += [(name, a, o, radius_value(v, a)) for a, o, v in voucher_checks]
            replies += [(name, a, o, radius_value(v, a)) for a, o, v in voucher_replies]
        columns = ("organization_id", "batch_id", "code", "password", "state", "data_used_mb")
        with transaction.atomic():
            _insert_rows(Voucher, columns, [
                (v.organization_id, self.pk, v.code, v.password, v.state, v.data_used_mb) for v in made
            ])
            # New codes have no RADIUS rows (see _names_taken): nothing to replace.
            _insert_rows(RadCheck, ("username", "attribute", "op", "value"), checks)
            _insert_rows(RadReply, ("username", "attribute", "op", "value"), replies)
            keys = dict(Voucher.objects.filter(batch=self).values_list("code", "pk"))
        for voucher in made:
            voucher.pk = keys[voucher.code]
            voucher._state.adding = False
            voucher._state.db = transaction.get_connection().alias
        return made


def _insert_rows(model, columns, rows):
    """Inserts `rows` (tuples of database values for `columns`) into the model's table with a
    few statements of many rows each: bulk_create would build every row through the fields'
    machinery, which costs several times what the database does."""
    connection = transaction.get_connection()
    quote = connection.ops.quote_name
    head = "INSERT INTO %s (%s) VALUES " % (quote(model._meta.db_table), ", ".join(quote(c) for c in columns))
    one = "(%s)" % ", ".join(["%s"] * len(columns))
    per_statement = max(1, (connection.features.max_query_params or 30000) // len(columns))
    with connection.cursor() as cursor:
        for start in range(0, len(rows), per_statement):
            part = rows[start:start + per_statement]
            cursor.execute(head + ", ".join([one] * len(part)), [value for row in part for value in row])


# Voucher passwords are typed from a printed sheet: lower-case letters and digits without the
# look-alikes 0/o and 1/l/i.
VOUCHER_PASSWORD_ALPHABET = "abcdefghjkmnpqrstuvwxyz23456789"
VOUCHER_PASSWORD_LENGTH = 10

# How many rounds of candidates a batch draws, and how many draws per code a round may take,
# before it stops short (only a chooser that keeps repeating taken codes gets there).
CODE_ROUNDS = 20


def _voucher_passwords(n):
    """n passwords from the secure random source, drawn in bulk: a byte below the largest
    multiple of the alphabet's size picks the symbol at its remainder, the others are dropped,
    so every symbol is equally likely."""
    size = len(VOUCHER_PASSWORD_ALPHABET)
    table = bytes(ord(VOUCHER_PASSWORD_ALPHABET[b % size]) for b in range(256))
    dropped = bytes(range(256 - 256 % size, 256))
    wanted = n * VOUCHER_PASSWORD_LENGTH
    text = ""
    while len(text) < wanted:
        text += secrets.token_bytes(wanted - len(text) + 16).translate(table, dropped).decode("ascii")
    return [text[i:i + VOUCHER_PASSWORD_LENGTH] for i in range(0, wanted, VOUCHER_PASSWORD_LENGTH)]


def _free_codes(prefix, wanted, make_code):
    """Up to `wanted` new codes from make_code(prefix), in the order drawn, none of them a name
    in use anywhere (see _names_taken) nor drawn twice."""
    chosen, seen = [], set()
    for _round in range(CODE_ROUNDS):
        need = wanted - len(chosen)
        if need <= 0:
            break
        candidates = []
        for _draw in range(need * CODE_ROUNDS):
            if len(candidates) == need:
                break
            code = make_code(prefix)
            if code not in seen:
                seen.add(code)
                candidates.append(code)
        if not candidates:
            break
        taken = _names_taken(candidates)
        chosen += [code for code in candidates if code not in taken]
    return chosen


def _names_taken(names):
    """Which of `names` are in use anywhere: a voucher code, a subscriber, a name any
    Organization owns or owned, or a name with RADIUS rows or sessions (the voucher check
    counts every session of a code, so an old login's sessions must never become a voucher's).
    One query per source."""
    taken = set(Voucher.objects.filter(code__in=names).values_list("code", flat=True))
    for model in (Subscriber, UsernameOwner, RadCheck, RadReply, RadAcct):
        taken.update(model.objects.filter(username__in=names).values_list("username", flat=True).distinct())
    return taken


class Voucher(models.Model):
    class State(models.TextChoices):
        UNUSED = "unused", "Unused"
        ACTIVE = "active", "Active"
        EXPIRED = "expired", "Expired"
        USED_UP = "used_up", "Used up"

    organization = models.ForeignKey(Organization, on_delete=models.CASCADE, related_name="vouchers")
    batch = models.ForeignKey(VoucherBatch, on_delete=models.CASCADE, related_name="vouchers")
    code = models.CharField(max_length=64, unique=True)
    password = models.CharField(max_length=64)
    state = models.CharField(max_length=20, choices=State.choices, default=State.UNUSED)
    activated_at = models.DateTimeField(null=True, blank=True)
    expires_at = models.DateTimeField(null=True, blank=True)
    data_used_mb = models.BigIntegerField(default=0)
    last_seen_at = models.DateTimeField(null=True, blank=True)

    class Meta:
        ordering = ["code"]

    def __str__(self):
        return self.code

    def radius_rows(self, plan_replies=None):
        """(checks, replies) as lists of (attribute, op, value) for this voucher. `plan_replies`
        are the plan's reply rows when the caller has read them already (a whole batch shares
        them)."""
        if self.state == self.State.EXPIRED:
            return [("Auth-Type", ":=", "Reject")], [("Reply-Message", ":=", REJECT_VOUCHER_EXPIRED)]
        if self.state == self.State.USED_UP:
            return [("Auth-Type", ":=", "Reject")], [("Reply-Message", ":=", REJECT_VOUCHER_USED_UP)]
        batch = self.batch
        plan = batch.plan
        checks = [
            (PASSWORD_ATTRIBUTE, ":=", self.password),
            ("Simultaneous-Use", ":=", batch.simultaneous_use or 1),
        ]
        replies = []
        rate = plan.rate()
        if rate and plan.vendor == "mikrotik":
            replies.append(("Mikrotik-Rate-Limit", "=", rate))
        replies.extend(plan.reply_rows() if plan_replies is None else plan_replies)
        return checks, replies

    def sync_to_radius(self):
        """Rewrite this voucher's radcheck and radreply rows from its state."""
        name = radius_value(self.code)
        checks, replies = self.radius_rows()
        checks = [(name, a, o, radius_value(v, a)) for a, o, v in checks]
        replies = [(name, a, o, radius_value(v, a)) for a, o, v in replies]
        _write_rows([name], checks, replies, keep_password=False)
