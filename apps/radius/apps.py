from pathlib import Path

from django.apps import AppConfig
from django.db.models.signals import post_migrate

LOGIN_ROWS = Path(__file__).resolve().parent / "freeradius" / "login_rows.sql"


def install_login_rows(using="default", **kwargs):
    """(Re)creates the database functions through which FreeRADIUS reads a login's rows, on
    PostgreSQL (FreeRADIUS reads no other database)."""
    from django.db import connections

    connection = connections[using]
    if connection.vendor != "postgresql":
        return
    with connection.cursor() as cursor:
        cursor.execute(LOGIN_ROWS.read_text())


class RadiusConfig(AppConfig):
    name = "apps.radius"
    label = "radius"
    default_auto_field = "django.db.models.BigAutoField"

    def ready(self):
        post_migrate.connect(install_login_rows, sender=self, dispatch_uid="apps.radius.install_login_rows")
