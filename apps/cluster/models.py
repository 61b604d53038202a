"""Records shared by the nodes of a cluster: job leases and the RADIUS reload counter."""
from django.db import connection, models, transaction


class JobLease(models.Model):
    job_name = models.CharField(max_length=100, unique=True)
    holder = models.CharField(max_length=255, default="", blank=True)
    acquired_at = models.DateTimeField(null=True, blank=True)
    expires_at = models.DateTimeField(null=True, blank=True, default=None)

    def __str__(self):
        return "%s held by %s until %s" % (self.job_name, self.holder or "nobody", self.expires_at)


class RadiusReloadSignal(models.Model):
    """The cluster-wide RADIUS reload version: a single row, pk 1."""

    version = models.BigIntegerField(default=0)

    def __str__(self):
        return "RADIUS reload version %d" % self.version

    @classmethod
    def bump(cls):
        """Raise the version by one and return the new value.

        One UPDATE ... RETURNING: the database increments under its own row lock, so concurrent
        bumps on several nodes get distinct, consecutive values.
        """
        table = connection.ops.quote_name(cls._meta.db_table)
        with transaction.atomic():
            cls.objects.get_or_create(pk=1)
            with connection.cursor() as cursor:
                if connection.vendor == "postgresql" or (
                    connection.vendor == "sqlite" and _sqlite_has_returning()
                ):
                    cursor.execute(
                        "UPDATE %s SET version = version + 1 WHERE id = 1 RETURNING version" % table
                    )
                    return int(cursor.fetchone()[0])
                # Other engines: the UPDATE takes the row lock, the read in the same
                # transaction sees our own increment.
                cursor.execute("UPDATE %s SET version = version + 1 WHERE id = 1" % table)
                cursor.execute("SELECT version FROM %s WHERE id = 1" % table)
                return int(cursor.fetchone()[0])

    @classmethod
    def current(cls):
        """The current version, 0 before the first bump."""
        value = cls.objects.filter(pk=1).values_list("version", flat=True).first()
        return int(value or 0)


def _sqlite_has_returning():
    import sqlite3

    return sqlite3.sqlite_version_info >= (3, 35, 0)
