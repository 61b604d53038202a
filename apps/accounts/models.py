"""Tenants, staff memberships and the per-Organization settings records."""
from django.conf import settings
from django.core.validators import MaxValueValidator, MinValueValidator
from django.db import models

from apps.accounts.fields import EncryptedTextField


class Organization(models.Model):
    class AuthBackend(models.TextChoices):
        LOCAL = "local", "Passwords stored in this system"
        LDAP = "ldap", "Passwords checked against the directory"

    name = models.CharField(max_length=200)
    slug = models.SlugField(max_length=120, unique=True)
    auth_backend = models.CharField(
        "passwords checked by", max_length=10, choices=AuthBackend.choices, default=AuthBackend.LOCAL
    )
    apply_to_live_sessions = models.BooleanField(
        "apply changes to live sessions", default=True
    )
    portal_enabled = models.BooleanField("customer portal", default=False)
    usage_alerts_enabled = models.BooleanField("usage alerts", default=False)
    vouchers_enabled = models.BooleanField("vouchers", default=False)
    require_2fa = models.BooleanField("require two-factor sign-in", default=False)
    alerts_problem = models.CharField(max_length=300, blank=True, default="")
    alerts_problem_at = models.DateTimeField(null=True, blank=True)

    class Meta:
        ordering = ["name", "id"]

    def __str__(self):
        return self.name


class Membership(models.Model):
    class Role(models.TextChoices):
        OWNER = "owner", "Owner"
        ADMIN = "admin", "Administrator"
        OPERATOR = "operator", "Operator"
        VIEWER = "viewer", "Viewer (read only)"

    # Roles that may change records; VIEWER only reads.
    WRITE_ROLES = (Role.OWNER, Role.ADMIN, Role.OPERATOR)

    user = models.ForeignKey(settings.AUTH_USER_MODEL, on_delete=models.CASCADE, related_name="memberships")
    organization = models.ForeignKey(Organization, on_delete=models.CASCADE, related_name="memberships")
    role = models.CharField(max_length=20, choices=Role.choices, default=Role.VIEWER)

    class Meta:
        unique_together = [("user", "organization")]
        ordering = ["organization_id", "id"]

    def __str__(self):
        return "%s in %s (%s)" % (self.user, self.organization, self.role)

    @property
    def can_write(self):
        return self.role in self.WRITE_ROLES


class LdapAuthConfig(models.Model):
    class Security(models.TextChoices):
        LDAPS = "ldaps", "LDAPS (TLS from the start, port 636)"
        STARTTLS = "starttls", "StartTLS (port 389)"
        NONE = "none", "No encryption"

    organization = models.OneToOneField(Organization, on_delete=models.CASCADE, related_name="ldap_config")
    server_host = models.CharField("directory server", max_length=253, blank=True)
    port = models.IntegerField(
        "port", default=636, validators=[MinValueValidator(1), MaxValueValidator(65535)]
    )
    security = models.CharField("encryption", max_length=10, choices=Security.choices, default=Security.LDAPS)
    ca_certificate = models.TextField("CA certificate", blank=True)
    verify_certificate = models.BooleanField("verify the server certificate", default=True)
    bind_dn = models.CharField("search account DN", max_length=255, blank=True)
    # Encrypted at rest; the attribute holds the clear text the FreeRADIUS module needs.
    bind_password = EncryptedTextField(
        "search account password", blank=True, purpose="ldap-bind-password", plain_max_length=255
    )
    search_base = models.CharField("search base", max_length=255, blank=True)
    username_attribute = models.CharField("username attribute", max_length=50, default="uid")

    def __str__(self):
        return "Directory settings of %s" % self.organization


class MailSettings(models.Model):
    class Security(models.TextChoices):
        STARTTLS = "starttls", "STARTTLS (port 587)"
        TLS = "tls", "TLS (port 465)"
        NONE = "none", "No encryption"

    organization = models.OneToOneField(Organization, on_delete=models.CASCADE, related_name="mail_settings")
    use_own_server = models.BooleanField("use our own mail server", default=False)
    from_name = models.CharField("sender name", max_length=100, blank=True)
    reply_to = models.EmailField("reply-to address", blank=True)
    from_address = models.EmailField("sender address", blank=True)
    smtp_host = models.CharField("SMTP server", max_length=253, blank=True)
    smtp_port = models.PositiveIntegerField(
        "SMTP port", null=True, blank=True, default=587, validators=[MinValueValidator(1), MaxValueValidator(65535)]
    )
    smtp_security = models.CharField(
        "SMTP encryption", max_length=10, choices=Security.choices, default=Security.STARTTLS
    )
    smtp_username = models.CharField("SMTP username", max_length=254, blank=True)
    smtp_password_encrypted = models.TextField("SMTP password", blank=True)

    def __str__(self):
        return "Mail settings of %s" % self.organization


class BackupRun(models.Model):
    """One run of the backup script. A run that an Organization asked for on its settings page
    names it; a scheduled run names none."""

    ok = models.BooleanField(default=False)
    host = models.CharField(max_length=100, blank=True)
    tables = models.PositiveIntegerField(default=0)
    size = models.CharField(max_length=20, blank=True)
    message = models.CharField(max_length=300, blank=True)
    created_at = models.DateTimeField(auto_now_add=True)
    requested_by = models.ForeignKey("Organization", null=True, blank=True, on_delete=models.SET_NULL,
                                     related_name="backup_requests")

    class Meta:
        ordering = ["-created_at", "-id"]

    def __str__(self):
        return "Backup on %s at %s" % (self.host, self.created_at)


class TotpDevice(models.Model):
    """A staff user's TOTP authenticator. `last_step` is the last accepted time step: a code
    of that step or an earlier one is refused, so a code cannot be replayed."""

    user = models.OneToOneField(settings.AUTH_USER_MODEL, on_delete=models.CASCADE, related_name="totp")
    secret = EncryptedTextField(purpose="totp-secret")
    confirmed = models.BooleanField(default=False)
    last_step = models.BigIntegerField(default=0)
    created_at = models.DateTimeField(auto_now_add=True)

    def __str__(self):
        return "TOTP of %s" % self.user


class RecoveryCode(models.Model):
    """One unused recovery code, as a hash. A used code is deleted."""

    user = models.ForeignKey(settings.AUTH_USER_MODEL, on_delete=models.CASCADE, related_name="recovery_codes")
    code_hash = models.CharField(max_length=64)
    created_at = models.DateTimeField(auto_now_add=True)


class SignInFailure(models.Model):
    """A failed password or two-factor attempt, counted by the sign-in throttle."""

    class Kind(models.TextChoices):
        PASSWORD = "password", "Password"
        TOTP = "totp", "Two-factor code"
        PORTAL = "portal", "Customer portal password"

    kind = models.CharField(max_length=10, choices=Kind.choices)
    username = models.CharField(max_length=150, blank=True, default="", db_index=True)
    address = models.CharField(max_length=64, null=True, blank=True, db_index=True)
    at = models.DateTimeField(auto_now_add=True, db_index=True)

    @classmethod
    def name_of(cls, username):
        """The typed user name as a failure row keeps and counts it: cut to the column's length,
        and a NUL (which PostgreSQL can neither store nor compare) as U+FFFD, so a posted name
        is always counted instead of failing the count."""
        return username[: cls._meta.get_field("username").max_length].replace("\x00", "\ufffd")
