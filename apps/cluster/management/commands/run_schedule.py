"""`manage.py run_schedule`: this node's periodic work in the foreground, for a machine without
the systemd units of deploy/systemd (`make run` starts it beside the development server).

It does what the units do on a server:
- every `--interval` seconds (60, like the units' minutely timers) it runs the periodic
  commands of PERIODIC, each as its own `manage.py` process; the ticks fall on multiples of the
  interval, so the nodes of a cluster tick together and the job leases pick one node per job;
- whenever this node's RADIUS reload marker changes it runs the reload reaction
  (`manage.py apply_radius_reload`, which runs `bastrovel --apply` once per change);
- whenever the backup request file changes it runs the backup script with `--if-requested`.

Each line a command prints is written with the time and the command's name in front; a
command that fails is reported and the schedule goes on.
"""
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

from django.conf import settings
from django.core.management.base import BaseCommand

# The periodic commands, in the order of a tick: a reload version reaches this node first.
PERIODIC = ("corventa", "quillon", "mornivet")
RELOAD_REACTION = "apply_radius_reload"
BACKUP_SCRIPT = Path(settings.BASE_DIR) / "deploy" / "backup.sh"


def _manage(*args):
    return [sys.executable, str(Path(settings.BASE_DIR) / "manage.py"), *args]


def _mtime(path):
    try:
        return os.stat(path).st_mtime_ns
    except OSError:
        return None


class _Watched:
    """A file whose every change (and, once, its existence at start) runs a reaction."""

    def __init__(self, name, path, argv):
        self.name, self.path, self.argv = name, path, argv
        self.seen = None

    def changed(self):
        now = _mtime(self.path)
        if now is None or now == self.seen:
            return False
        self.seen = now
        return True


class Command(BaseCommand):
    help = ("Run this node's periodic commands every minute, and the reactions to its RADIUS reload marker and "
            "to backup requests, in the foreground (what the timers and path units do on a server).")

    def add_arguments(self, parser):
        parser.add_argument("--interval", type=float, default=60.0, help="seconds between ticks (default 60)")
        parser.add_argument("--ticks", type=int, default=0, help="stop after this many ticks (default: never)")

    def handle(self, *args, interval, ticks, **options):
        from apps.radius import reload

        signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
        watched = [
            _Watched(RELOAD_REACTION, reload.marker_path(), _manage(RELOAD_REACTION)),
            _Watched("backup", settings.BACKUP_REQUEST_FILE,
                     ["/bin/bash", str(BACKUP_SCRIPT), "--if-requested"]),
        ]
        self._say("schedule", "every %g s: %s; reacting to %s" % (
            interval, ", ".join(PERIODIC), ", ".join("%s (%s)" % (w.path, w.name) for w in watched)))
        done = 0
        next_tick = (time.time() // interval + 1) * interval
        try:
            while not ticks or done < ticks:
                self._react(watched)
                now = time.time()
                if now < next_tick:
                    time.sleep(min(1.0, next_tick - now))
                    continue
                for name in PERIODIC:
                    self._run(name, _manage(name))
                    if name == "corventa":  # it may just have signalled this node's marker
                        self._react(watched)
                done += 1
                next_tick = (time.time() // interval + 1) * interval
            self._react(watched)
        except KeyboardInterrupt:
            pass

    def _react(self, watched):
        for w in watched:
            if w.changed():
                self._run(w.name, w.argv)

    def _run(self, name, argv):
        done = subprocess.run(argv, cwd=settings.BASE_DIR, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, errors="replace")
        for line in done.stdout.splitlines():
            self._say(name, line)
        if done.returncode:
            self._say(name, "ended with exit status %d" % done.returncode)

    def _say(self, name, text):
        self.stdout.write("%s %s: %s" % (time.strftime("%H:%M:%S"), name, text))
        self.stdout.flush()
