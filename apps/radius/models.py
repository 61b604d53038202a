"""FreeRADIUS's own tables, under their real names and columns, so that a FreeRADIUS server
with its SQL module (stock PostgreSQL queries) reads and writes the same database."""
import uuid

from django.db import models
from django.utils import timezone


class InetField(models.TextField):
    """A column that PostgreSQL stores as inet (addresses and prefixes); text elsewhere.

    GenericIPAddressField cannot hold a prefix such as 2001:db8::/56, which FreeRADIUS writes
    into the prefix columns of radacct.
    """

    def db_type(self, connection):
        if connection.vendor == "postgresql":
            return "inet"
        return super().db_type(connection)


def _unique_id():
    return uuid.uuid4().hex


class RadAcct(models.Model):
    radacctid = models.BigAutoField(primary_key=True)
    acctsessionid = models.TextField(default="")
    acctuniqueid = models.TextField(unique=True, default=_unique_id)
    username = models.TextField(null=True, blank=True)
    realm = models.TextField(null=True, blank=True)
    nasipaddress = models.GenericIPAddressField()
    nasportid = models.TextField(null=True, blank=True)
    nasporttype = models.TextField(null=True, blank=True)
    acctstarttime = models.DateTimeField(null=True, blank=True)
    acctupdatetime = models.DateTimeField(null=True, blank=True)
    acctstoptime = models.DateTimeField(null=True, blank=True)
    acctinterval = models.BigIntegerField(null=True, blank=True)
    acctsessiontime = models.BigIntegerField(null=True, blank=True)
    acctauthentic = models.TextField(null=True, blank=True)
    connectinfo_start = models.TextField(null=True, blank=True)
    connectinfo_stop = models.TextField(null=True, blank=True)
    acctinputoctets = models.BigIntegerField(null=True, blank=True)
    acctoutputoctets = models.BigIntegerField(null=True, blank=True)
    calledstationid = models.TextField(null=True, blank=True)
    callingstationid = models.TextField(null=True, blank=True)
    acctterminatecause = models.TextField(null=True, blank=True)
    servicetype = models.TextField(null=True, blank=True)
    framedprotocol = models.TextField(null=True, blank=True)
    framedipaddress = models.GenericIPAddressField(null=True, blank=True)
    framedipv6address = models.GenericIPAddressField(null=True, blank=True)
    framedipv6prefix = InetField(null=True, blank=True)
    framedinterfaceid = models.TextField(null=True, blank=True)
    delegatedipv6prefix = InetField(null=True, blank=True)
    # "class" is a Python keyword; the column keeps FreeRADIUS's name.
    acct_class = models.TextField(null=True, blank=True, db_column="class")

    class Meta:
        db_table = "radacct"
        indexes = [
            models.Index(fields=["acctstarttime", "username"], name="radacct_start_user_idx"),
            # With the columns the voucher check adds up, so that its per-voucher totals are read
            # from the index alone: fetching each row from the table instead grows worse than
            # linearly once the table no longer fits the database's memory.
            models.Index(fields=["username", "acctstoptime"], name="radacct_user_stop_idx",
                         include=["acctstarttime", "acctinputoctets", "acctoutputoctets"]),
        ]

    def __str__(self):
        return "%s on %s from %s" % (self.username, self.nasipaddress, self.acctstarttime)


class RadPostAuth(models.Model):
    """One login attempt: FreeRADIUS's table plus the router's address and the reject reason, and
    without its password column, so a typed password is never stored."""

    id = models.BigAutoField(primary_key=True)
    username = models.TextField()
    reply = models.TextField(null=True, blank=True)
    calledstationid = models.TextField(null=True, blank=True)
    callingstationid = models.TextField(null=True, blank=True)
    authdate = models.DateTimeField(default=timezone.now)
    acct_class = models.TextField(null=True, blank=True, db_column="class")
    nasipaddress = models.GenericIPAddressField(null=True, blank=True)
    reason = models.TextField(null=True, blank=True, default="")

    class Meta:
        db_table = "radpostauth"
        indexes = [models.Index(fields=["username"], name="radpostauth_username_idx")]

    def __str__(self):
        return "%s %s at %s" % (self.username, self.reply, self.authdate)


class _AttributeRow(models.Model):
    username = models.TextField(default="")
    attribute = models.TextField(default="")
    op = models.CharField(max_length=2, default="==")
    value = models.TextField(default="")

    class Meta:
        abstract = True

    def __str__(self):
        return "%s %s %s %s" % (self.username, self.attribute, self.op, self.value)


class RadCheck(_AttributeRow):
    id = models.AutoField(primary_key=True)
    op = models.CharField(max_length=2, default=":=")

    class Meta:
        db_table = "radcheck"
        indexes = [models.Index(fields=["username", "attribute"], name="radcheck_username")]


class RadReply(_AttributeRow):
    id = models.AutoField(primary_key=True)
    op = models.CharField(max_length=2, default="=")

    class Meta:
        db_table = "radreply"
        indexes = [models.Index(fields=["username", "attribute"], name="radreply_username")]


class _GroupRow(models.Model):
    groupname = models.TextField(default="")
    attribute = models.TextField(default="")
    op = models.CharField(max_length=2, default="==")
    value = models.TextField(default="")

    class Meta:
        abstract = True


class RadGroupCheck(_GroupRow):
    """Present because FreeRADIUS's stock group queries read it; this system writes none."""

    id = models.AutoField(primary_key=True)

    class Meta:
        db_table = "radgroupcheck"


class RadGroupReply(_GroupRow):
    """Present because FreeRADIUS's stock group queries read it; this system writes none."""

    id = models.AutoField(primary_key=True)
    op = models.CharField(max_length=2, default="=")

    class Meta:
        db_table = "radgroupreply"


class RadUserGroup(models.Model):
    """Present because FreeRADIUS's stock group queries read it; this system writes none."""

    id = models.AutoField(primary_key=True)
    username = models.TextField(default="")
    groupname = models.TextField(default="")
    priority = models.IntegerField(default=0)

    class Meta:
        db_table = "radusergroup"


class Nas(models.Model):
    """A router that FreeRADIUS accepts requests from. No Organization = shared by all."""

    id = models.AutoField(primary_key=True)
    organization = models.ForeignKey(
        "accounts.Organization", null=True, blank=True, on_delete=models.CASCADE, related_name="routers"
    )
    nasname = models.TextField("address", db_index=True)
    shortname = models.TextField("name")
    type = models.TextField(default="other")
    ports = models.IntegerField(null=True, blank=True)
    secret = models.TextField()
    server = models.TextField(null=True, blank=True)
    community = models.TextField(null=True, blank=True)
    description = models.TextField(null=True, blank=True)

    class Meta:
        db_table = "nas"

    def __str__(self):
        return self.shortname or self.nasname
