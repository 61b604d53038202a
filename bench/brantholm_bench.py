"""How long the duplicate IPv6 prefix report takes on 100,000 subscribers, against its grouped
queries run bare.

Run on a private PostgreSQL:  tools/with-postgres /usr/bin/python3 bench/brantholm_bench.py

100,000 subscribers in 4 Organizations, each with a delegated prefix and a WAN prefix (a tenth
of them blank), of which 50 values of each field are shared by two or three subscribers of one
Organization: the report has two headers and 100 lines. Timed over several rounds, taking turns:

- the command's whole run (call_command): its two grouped queries and the query of user names
  for each reported group;
- the two grouped queries alone, their captured SQL run through a bare cursor (fetching every
  row): what the database must do to find the groups at all.

Target: the whole run within 1.5x of its grouped queries run bare.
"""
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
from django.test.utils import CaptureQueriesContext  # noqa: E402

from timing import bare_cursor, paired_median, rounds  # noqa: E402

SUBSCRIBERS = 100_000
ORGANIZATIONS = 4
SHARED = 50  # values shared within one Organization, per field
REPEAT = 9
TARGET = 1.5  # the run against its grouped queries through a bare cursor


def load():
    from apps.accounts.models import Organization
    from apps.subscribers.models import Plan, Subscriber

    orgs = [Organization.objects.create(name="Net %d" % i, slug="net%d" % i) for i in range(ORGANIZATIONS)]
    plans = [Plan.objects.create(organization=o, name="Home", download_mbps=100, upload_mbps=20) for o in orgs]
    rnd = random.Random(3)
    delegated = ["2001:db8:%x:%x00::/56" % (i >> 8, i & 0xff) for i in range(SUBSCRIBERS)]
    wan = ["2001:db9:%x:%x::/64" % (i >> 16, i & 0xffff) for i in range(SUBSCRIBERS)]
    for i in rnd.sample(range(SUBSCRIBERS), SUBSCRIBERS // 10):
        delegated[i] = ""
    for i in rnd.sample(range(SUBSCRIBERS), SUBSCRIBERS // 10):
        wan[i] = ""
    # Shared values: a later subscriber of the same Organization takes an earlier one's value.
    for values in (delegated, wan):
        for _ in range(SHARED):
            a = rnd.randrange(0, SUBSCRIBERS - 2 * ORGANIZATIONS)
            for k in range(1, rnd.choice((2, 3))):
                values[a + k * ORGANIZATIONS] = values[a] or "2001:db8:ffff:%x::/64" % a
                values[a] = values[a + k * ORGANIZATIONS]
    Subscriber.objects.bulk_create(
        [Subscriber(organization=orgs[i % ORGANIZATIONS], plan=plans[i % ORGANIZATIONS], username="sub%06d" % i,
                    delegated_ipv6_prefix=delegated[i], static_ipv6=wan[i]) for i in range(SUBSCRIBERS)],
        batch_size=5000,
    )
    with connection.cursor() as cur:
        cur.execute("ANALYZE")


def run():
    out, err = io.StringIO(), io.StringIO()
    try:
        call_command("brantholm", stdout=out, stderr=err)
    except SystemExit:
        pass
    return err.getvalue()



def main():
    call_command("migrate", verbosity=0)
    t = time.perf_counter()
    load()
    print("loaded %d subscribers in %d Organizations in %.1f s" % (SUBSCRIBERS, ORGANIZATIONS, time.perf_counter() - t))

    with CaptureQueriesContext(connection) as ctx:
        report = run()
    lines = report.splitlines()
    statements = [q["sql"] for q in ctx.captured_queries]
    grouped = [s for s in statements if "GROUP BY" in s]
    print("report: %d lines; statements per run: %d, of which grouped: %d" % (len(lines), len(statements), len(grouped)))
    assert len(grouped) == 2 and len(lines) > 2 * SHARED, report

    run_t, bare_t = rounds(REPEAT, run, bare_cursor(grouped))
    run_s, bare_s = min(run_t), min(bare_t)
    ratio = run_s / bare_s
    print("best of %d rounds, taking turns" % REPEAT)
    print("brantholm run:                          %.3f s" % run_s)
    print("its grouped queries, bare cursor:       %.3f s   ratio %.2fx (target <= %.1fx: %s);"
          " median of the rounds' ratios %.2fx"
          % (bare_s, ratio, TARGET, "met" if ratio <= TARGET else "NOT met", paired_median(run_t, bare_t)))


if __name__ == "__main__":
    main()
