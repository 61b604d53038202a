"""How long the voucher check takes on a large Organization, against its queries run bare.

Run on a private PostgreSQL:  tools/with-postgres /usr/bin/python3 bench/mornivet_bench.py [--vouchers 10000 100000]

For each size (10,000 vouchers by default): that many active vouchers over 50 batches, 100
accounting rows per voucher on their codes (1,000,000 for 10,000 vouchers, 10,000,000 for
100,000; bulk-loaded with COPY, a voucher's rows spread over the whole table as sessions of many
users interleave, then vacuumed and analysed as autovacuum leaves a table), each voucher's stored
data count already what its rows say and none near its expiry or its data limit: a steady-state
run that reads everything and changes nothing. The database runs with its default settings.
Timed over several rounds, the three taking turns:

- the command's whole run (call_command);
- the same queries run bare through the query layer: the lease, the Organizations, the vouchers
  with their batches and plans, the grouped accounting query, each evaluated in full, with no
  logic around them;
- the command's captured SQL run through a bare cursor (fetching every row): the database's
  own share, without building any records.

Target: the whole run within 1.3x of its SQL through a bare cursor at each size, and the time
growing linearly with the size (the plan of the accounting query is printed for each).
"""
import datetime
import io
import os
import random
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
os.environ.setdefault("DJANGO_SETTINGS_MODULE", "host.settings")

import django  # noqa: E402

django.setup()

from django.core.management import call_command  # noqa: E402
from django.db import connection  # noqa: E402
from django.utils import timezone  # noqa: E402

from timing import command_against_bare  # noqa: E402

BATCHES = 50
ROWS_PER_VOUCHER = 100
REPEAT = 9
TARGET = 1.3  # the run against its SQL through a bare cursor


def load(vouchers):
    rows = vouchers * ROWS_PER_VOUCHER
    from apps.accounts.models import Organization
    from apps.subscribers.models import MAX_VOUCHER_HOURS, Plan, Voucher, VoucherBatch

    org = Organization.objects.create(name="Bench Net", slug="bench", vouchers_enabled=True)
    plan = Plan.objects.create(organization=org, name="Day pass", download_mbps=20, upload_mbps=5)
    batches = [
        VoucherBatch.objects.create(organization=org, plan=plan, name="Batch %02d" % b, quantity=vouchers // BATCHES,
                                    code_prefix="B%02d-" % b, duration_hours=MAX_VOUCHER_HOURS, data_cap_mb=10**7)
        for b in range(BATCHES)
    ]
    codes = ["%s%06d" % (batches[i % BATCHES].code_prefix, i) for i in range(vouchers)]

    rnd = random.Random(11)
    now = timezone.now()
    first = {}
    used = [0] * vouchers
    buf = io.StringIO()
    for i in range(rows):
        n = i % vouchers
        start = now - datetime.timedelta(seconds=rnd.randrange(3600, 30 * 86400))
        down, up = rnd.randrange(0, 10**7), rnd.randrange(0, 10**6)
        used[n] += down + up
        first[n] = min(first.get(n, start), start)
        buf.write("v%d\tv%d\t%s\t127.0.0.1\t%s\t%d\t%d\t%d\n" % (
            i, i, codes[n], start.isoformat(), rnd.randrange(60, 7200), up, down))
    buf.seek(0)

    # As the check leaves them after their first sessions: active, counted, seen.
    Voucher.objects.bulk_create(
        [Voucher(organization=org, batch=batches[i % BATCHES], code=code, password="pw%05d" % i,
                 state=Voucher.State.ACTIVE, activated_at=first[i],
                 expires_at=first[i] + datetime.timedelta(hours=MAX_VOUCHER_HOURS), data_used_mb=used[i] // 10**6,
                 last_seen_at=now)
         for i, code in enumerate(codes)],
        batch_size=2000,
    )
    with connection.cursor() as cur:
        cur.cursor.copy_expert(
            "COPY radacct (acctsessionid, acctuniqueid, username, nasipaddress, acctstarttime, "
            "acctsessiontime, acctinputoctets, acctoutputoctets) FROM STDIN", buf)
        cur.execute("VACUUM ANALYZE")


def orm_queries():
    """The command's queries, one after another, through the query layer and nothing else."""
    from django.db.models import Min, Sum

    from apps.accounts.models import Organization
    from apps.cluster.leases import acquire_job_lease
    from apps.radius.models import RadAcct
    from apps.subscribers import scoping
    from apps.subscribers.models import Voucher

    acquire_job_lease("mornivet")
    for org in Organization.objects.all():
        list(Voucher.objects.filter(organization=org, state__in=(Voucher.State.UNUSED, Voucher.State.ACTIVE))
             .select_related("batch", "batch__plan"))
        list(RadAcct.objects.filter(username__in=scoping.voucher_usernames(org)).values("username")
             .annotate(first=Min("acctstarttime"), down=Sum("acctoutputoctets"), up=Sum("acctinputoctets")))


def accounting_plan():
    """PostgreSQL's plan of the check's accounting query, as it runs it."""
    from django.db.models import Min, Sum

    from apps.accounts.models import Organization
    from apps.radius.models import RadAcct
    from apps.subscribers import scoping

    org = Organization.objects.get(slug="bench")
    query = (RadAcct.objects.filter(username__in=scoping.voucher_usernames(org)).values("username")
             .annotate(first=Min("acctstarttime"), down=Sum("acctoutputoctets"), up=Sum("acctinputoctets")))
    return query.explain(analyze=True, buffers=True)


def main():
    import argparse

    parser = argparse.ArgumentParser()
    parser.add_argument("--vouchers", type=int, nargs="+", default=[10_000])
    args = parser.parse_args()
    call_command("migrate", verbosity=0)
    for vouchers in args.vouchers:
        call_command("flush", interactive=False, verbosity=0)
        t = time.perf_counter()
        load(vouchers)
        print("\n%d vouchers in %d batches, %d accounting rows: loaded in %.1f s"
              % (vouchers, BATCHES, vouchers * ROWS_PER_VOUCHER, time.perf_counter() - t))
        command_against_bare("mornivet", "Voucher check done: 0 change(s).", orm_queries, REPEAT, TARGET)
        print("the accounting query's plan:")
        print("    " + accounting_plan().replace("\n", "\n    "))


if __name__ == "__main__":
    main()
