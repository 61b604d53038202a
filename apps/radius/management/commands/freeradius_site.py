"""`manage.py freeradius_site [--raddb-dir DIR]`: makes a FreeRADIUS configuration directory laid
out as Debian ships it (/etc/freeradius/3.0) into this host's server: the site
sites-enabled/quorvane, the `sql` module on this host's PostgreSQL database (routers read from the
nas table), the post-auth query that keeps the reject reason and never the typed password, no
proxying. See apps/radius/freeradius_site.py; then `manage.py bastrovel --apply` writes the
directory modules and policies the site runs, and restarts FreeRADIUS."""
import os

from django.conf import settings
from django.core.management.base import BaseCommand, CommandError

from apps.radius import freeradius_site


class Command(BaseCommand):
    help = "Configure a FreeRADIUS directory (Debian layout) with this host's site and SQL module."

    def add_arguments(self, parser):
        parser.add_argument("--raddb-dir", default=os.environ.get("QUORVANE_RADDB_DIR", freeradius_site.DEBIAN_RADDB),
                            help="FreeRADIUS config directory.")
        parser.add_argument("--listen", default="*", help="Address FreeRADIUS listens on.")
        parser.add_argument("--auth-port", type=int, default=1812)
        parser.add_argument("--acct-port", type=int, default=1813)
        parser.add_argument("--group", default=os.environ.get("QUORVANE_FR_GROUP", "freerad"),
                            help="FreeRADIUS's group, which may read the SQL module (it holds the database password).")

    def handle(self, *args, raddb_dir, listen, auth_port, acct_port, group, **options):
        db = settings.DATABASES["default"]
        if db["ENGINE"] != "django.db.backends.postgresql":
            raise CommandError("FreeRADIUS reads the host's PostgreSQL database; set QUORVANE_DB=postgres.")
        freeradius_site.configure(raddb_dir, db, ipaddr=listen, auth_port=auth_port, acct_port=acct_port, group=group)
        self.stdout.write("Configured %s: site quorvane on %s ports %d/%d, sql on database %s." % (
            raddb_dir, listen, auth_port, acct_port, db["NAME"]))
