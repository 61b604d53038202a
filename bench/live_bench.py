"""How long a speed change over 200 live sessions takes when their router does not answer,
against one exchange's time-out (what a single session costs) and the 200 time-outs that
exchanges one after another would cost.

Run:  /usr/bin/python3 bench/live_bench.py

The router is a UDP socket on 127.0.0.1 that takes every request and never answers, so each
exchange waits for coa's whole time-out (TIMEOUT seconds, ATTEMPTS times). The records live in a
throw-away SQLite test database. While the single session's exchange waits, a pure-Python thread
counts how far it gets, against how far it gets in the same time on its own: it only moves while
the waiting exchange has let go of the GIL. (It does not run during the 200: a thread that never
sleeps holds the GIL for whole switch intervals, which would slow every exchange's own steps.)
Target: 200 sessions in under twice one exchange's time-out.
"""
import os
import socket
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
os.environ.setdefault("DJANGO_SETTINGS_MODULE", "host.settings")
os.environ["QUORVANE_DB"] = "sqlite"

import django  # noqa: E402

django.setup()

from django.conf import settings  # noqa: E402
from django.db import connection  # noqa: E402
from django.utils import timezone  # noqa: E402

SESSIONS = 200


class Counter(threading.Thread):
    """Counts loop turns of pure Python until stopped: it moves only while it holds the GIL."""

    def __init__(self):
        super().__init__(daemon=True)
        self.turns = 0
        self.stop = threading.Event()

    def run(self):
        while not self.stop.is_set():
            self.turns += 1


def timed(fn, count=False):
    counter = Counter()
    if count:
        counter.start()
    t = time.perf_counter()
    result = fn()
    elapsed = time.perf_counter() - t
    if count:
        counter.stop.set()
        counter.join()
    return elapsed, counter.turns, result


def free_turns(seconds):
    """Loop turns of the counter alone in `seconds`."""
    counter = Counter()
    counter.start()
    time.sleep(seconds)
    counter.stop.set()
    counter.join()
    return counter.turns


def main():
    from apps.accounts.models import Organization
    from apps.radius import coa
    from apps.radius.models import Nas, RadAcct
    from apps.subscribers import live
    from apps.subscribers.models import Plan, Subscriber

    silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    silent.bind(("127.0.0.1", 0))
    settings.COA_PORT = silent.getsockname()[1]

    with tempfile.TemporaryDirectory() as tmp:
        settings.DATABASES["default"].setdefault("TEST", {})["NAME"] = str(Path(tmp) / "bench.sqlite3")
        connection.creation.create_test_db(verbosity=0, autoclobber=True)
        org = Organization.objects.create(name="Bench Net", slug="bench", apply_to_live_sessions=True)
        plan = Plan.objects.create(organization=org, name="Home", download_mbps=50, upload_mbps=10)
        Nas.objects.create(nasname="127.0.0.1", shortname="silent", type="mikrotik", secret="s3cret",
                           organization=org)
        names = ["user%03d" % i for i in range(SESSIONS)]
        for i, name in enumerate(names):
            Subscriber.objects.create(organization=org, plan=plan, username=name)
            RadAcct.objects.create(username=name, acctsessionid="s%d" % i, acctuniqueid="u%d" % i,
                                   nasipaddress="127.0.0.1", framedipaddress="100.64.%d.%d" % (i // 250, i % 250 + 1),
                                   acctstarttime=timezone.now())

        def speed(users):
            return live.apply_speed(org, users, "20M/100M", ("bench", "system", None), "plan speed change", "Bench.")

        one_s, turns, (ok, text) = timed(lambda: speed(names[:1]), count=True)
        assert not ok and "did not answer" in text, text
        alone = free_turns(one_s)
        all_s, _, (ok, text) = timed(lambda: speed(names))
        assert not ok and text.count("did not answer") == SESSIONS, text[:300]
        connection.creation.destroy_test_db(connection.settings_dict["NAME"], verbosity=0)
    silent.close()

    print("router that does not answer: coa time-out %gs x %d attempts" % (coa.TIMEOUT, coa.ATTEMPTS))
    print("1 session:    %.2f s (one exchange's time-out)" % one_s)
    print("%d sessions: %.2f s = %.2fx one exchange (target < 2x); one after another: ~%.0f s"
          % (SESSIONS, all_s, all_s / one_s, SESSIONS * one_s))
    print("GIL while an exchange waits: a pure-Python thread ran %d loop turns, %.0f%% of the %d it runs alone"
          % (turns, 100.0 * turns / alone, alone))
    return 0 if all_s < 2 * one_s else 1


if __name__ == "__main__":
    sys.exit(main())
