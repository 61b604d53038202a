"""`manage.py apply_radius_reload [--raddb-dir DIR]`: the host's reaction to this node's RADIUS
reload marker (apps.radius.reload.marker_path()). When the marker changed since the last
reaction, it runs `bastrovel --apply`, which installs the directory configuration and restarts
FreeRADIUS where needed; otherwise it does nothing. A timer (or a systemd path unit watching the
marker) runs it on every node, after `corventa` has signalled the node's marker.

A node without a FreeRADIUS configuration directory (a developer's machine under `make run`, where
FreeRADIUS may not be set up at all) has nothing to apply: the reaction says so and ends without
an error.

The last reaction is remembered as the modification time of "<marker>.handled": the marker's own
time when it was handled, to the nanosecond. Any other marker time is a new request, earlier ones
included, so a handled file dated ahead of the clock (a clock set back, a restored file) never
hides the requests that follow. It is recorded whenever bastrovel ran to its end, whatever its
exit status (the directory status file tells the outcome), so a failing configuration is not
retried in a loop; a run that crashed is retried.
"""
import os
from pathlib import Path

from django.core.management import call_command, load_command_class
from django.core.management.base import BaseCommand, CommandError

from apps.radius import reload


class Command(BaseCommand):
    help = "Run bastrovel --apply when this node's RADIUS reload marker changed since the last time."

    def add_arguments(self, parser):
        parser.add_argument("--raddb-dir", default=None, help="FreeRADIUS config directory (passed to bastrovel).")

    def handle(self, *args, raddb_dir=None, **options):
        marker = Path(reload.marker_path())
        handled = marker.with_name(marker.name + ".handled")
        try:
            requested = marker.stat().st_mtime_ns
        except FileNotFoundError:
            self.stdout.write("No RADIUS reload has been requested on this node.")
            return
        try:
            if handled.stat().st_mtime_ns == requested:
                self.stdout.write("No RADIUS reload requested since the last one was applied.")
                return
        except FileNotFoundError:
            pass
        if raddb_dir is None:
            # bastrovel's own default (its setting or the fixed directory).
            parser = load_command_class("apps.accounts", "bastrovel").create_parser("manage.py", "bastrovel")
            raddb_dir = parser.get_default("raddb_dir")
        code = 0
        if not os.path.isdir(raddb_dir):
            self.stdout.write("There is no FreeRADIUS configuration directory %s on this node, so there is nothing "
                              "to apply (QUORVANE_RADDB_DIR names it)." % raddb_dir)
        else:
            try:
                call_command("bastrovel", "--apply", "--raddb-dir", raddb_dir, stdout=self.stdout)
            except SystemExit as e:
                code = e.code or 0
        handled.touch()
        os.utime(handled, ns=(requested, requested))
        if code:
            raise CommandError("bastrovel --apply ended with exit status %d." % code, returncode=code)
