"""How long the largest voucher batch (10,000) takes to generate, on SQLite and on PostgreSQL,
against making its vouchers one at a time.

Run:  /usr/bin/python3 bench/voucher_bench.py
      (SQLite here, then PostgreSQL under tools/with-postgres; --here runs only the database the
      settings name)

Each database is a throw-away test database (SQLite in a file under a temporary directory, so
the figure includes real writes). The database already holds 20,000 subscribers, names owned
before and accounting rows, so the uniqueness check has something to look through. Timed:

- `VoucherBatch.generate()` of a batch of 10,000 (best of 3, each a new batch): codes, the
  set-based check against every source of names, the vouchers and their RADIUS rows in bulk,
  one transaction. Target: under 2 s.
- the same work one voucher at a time (five existence queries per code, a save, the voucher's
  RADIUS rows), as the batch was made before, on 500 vouchers and scaled to 10,000.
"""
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))
os.environ.setdefault("DJANGO_SETTINGS_MODULE", "host.settings")

BATCH = 10_000
ONE_BY_ONE = 500
REPEAT = 3
TARGET_S = 2.0


def setup_database(tmp):
    from django.conf import settings
    from django.db import connection

    if connection.vendor == "sqlite":
        settings.DATABASES["default"].setdefault("TEST", {})["NAME"] = str(Path(tmp) / "bench.sqlite3")
    connection.creation.create_test_db(verbosity=0, autoclobber=True)


def load_other_names(org, plan):
    from django.utils import timezone

    from apps.radius.models import RadAcct
    from apps.subscribers.models import Subscriber, UsernameOwner

    names = ["member%05d" % i for i in range(20_000)]
    Subscriber.objects.bulk_create([Subscriber(organization=org, plan=plan, username=n) for n in names],
                                   batch_size=2000)
    UsernameOwner.objects.bulk_create([UsernameOwner(username=n, organization=org) for n in names],
                                      batch_size=2000)
    now = timezone.now()
    RadAcct.objects.bulk_create(
        [RadAcct(username=n, acctsessionid="s%d" % i, acctuniqueid="u%d" % i, nasipaddress="127.0.0.1",
                 acctstarttime=now) for i, n in enumerate(names)], batch_size=2000)


def one_at_a_time(batch, n):
    """The batch made as before: each code checked with its own queries, each voucher saved and
    given its RADIUS rows on its own."""
    import secrets

    from apps.radius.models import RadAcct, RadCheck
    from apps.subscribers import vouchers
    from apps.subscribers.models import VOUCHER_PASSWORD_ALPHABET, Subscriber, UsernameOwner, Voucher

    def taken(code):
        return (Voucher.objects.filter(code=code).exists() or Subscriber.objects.filter(username=code).exists()
                or UsernameOwner.objects.filter(username=code).exists()
                or RadCheck.objects.filter(username=code).exists() or RadAcct.objects.filter(username=code).exists())

    for _ in range(n):
        code = vouchers.make_code(batch.code_prefix)
        while taken(code):
            code = vouchers.make_code(batch.code_prefix)
        voucher = Voucher.objects.create(organization_id=batch.organization_id, batch=batch, code=code,
                                         password="".join(secrets.choice(VOUCHER_PASSWORD_ALPHABET) for _ in range(10)))
        voucher.sync_to_radius()


def run_here():
    import django

    django.setup()
    from django.db import connection

    from apps.accounts.models import Organization
    from apps.radius.models import RadCheck
    from apps.subscribers.models import Plan, PlanAttribute, VoucherBatch

    with tempfile.TemporaryDirectory() as tmp:
        setup_database(tmp)
        org = Organization.objects.create(name="Bench Net", slug="bench", vouchers_enabled=True)
        plan = Plan.objects.create(organization=org, name="Day pass", download_mbps=20, upload_mbps=5,
                                   session_timeout_minutes=1440)
        PlanAttribute.objects.create(plan=plan, attribute="Acct-Interim-Interval", value="300")
        load_other_names(org, plan)

        def new_batch(name, quantity):
            return VoucherBatch.objects.create(organization=org, plan=plan, name=name, quantity=quantity,
                                               code_prefix="LOBBY-", duration_hours=24)

        batch = new_batch("One by one", ONE_BY_ONE)
        t = time.perf_counter()
        one_at_a_time(batch, ONE_BY_ONE)
        old = (time.perf_counter() - t) * BATCH / ONE_BY_ONE

        times = []
        for i in range(REPEAT):
            batch = new_batch("Run %d" % i, BATCH)
            t = time.perf_counter()
            made = batch.generate()
            times.append(time.perf_counter() - t)
            assert len(made) == BATCH and batch.vouchers.count() == BATCH
            assert RadCheck.objects.filter(username__in=[v.code for v in made[:100]]).count() == 200
        best = min(times)

        engine = {"sqlite": "SQLite (file)", "postgresql": "PostgreSQL"}[connection.vendor]
        print("%s: %d vouchers in %.2f s (target < %.0f s: %s); one at a time: ~%.1f s (from %d), %.0fx faster" % (
            engine, BATCH, best, TARGET_S, "met" if best < TARGET_S else "MISSED", old, ONE_BY_ONE, old / best))
        connection.creation.destroy_test_db(connection.settings_dict["NAME"], verbosity=0)
    return best < TARGET_S


def main():
    if "--here" in sys.argv or os.environ.get("QUORVANE_DB") == "postgres":
        return 0 if run_here() else 1
    env = dict(os.environ, QUORVANE_DB="sqlite")
    here = subprocess.run([sys.executable, __file__, "--here"], env=env).returncode
    there = subprocess.run([str(ROOT / "tools" / "with-postgres"), sys.executable, __file__, "--here"]).returncode
    return here or there


if __name__ == "__main__":
    sys.exit(main())
