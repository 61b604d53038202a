"""How long the allowance check takes on a large Organization, against its queries run bare.

Run on a private PostgreSQL:  tools/with-postgres /usr/bin/python3 bench/quillon_bench.py

10,000 subscribers on three billing days, 1,000,000 accounting rows (bulk-loaded with COPY),
usage alerts on with a mail server configured, nobody near an allowance: a steady-state run that
reads everything and changes nothing. Timed, best of N, interleaved:

- the command's whole run (call_command);
- the same queries run bare through the query layer: the lease, the Organizations, the
  subscribers with their plans, one usage aggregate per billing day, the mail settings, the
  alerts already sent and the prune, each evaluated in full, with no logic around them;
- the command's captured SQL run through a bare cursor (fetching every row): the database's
  own share, without building any records.

Target: the whole run within 1.3x of its SQL through a bare cursor.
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
os.environ.setdefault("QUORVANE_MAIL_HOST", "127.0.0.1")
os.environ.setdefault("QUORVANE_MAIL_FROM", "alerts@isp.example")

import django  # noqa: E402

django.setup()

from django.core.management import call_command  # noqa: E402
from django.db import connection  # noqa: E402
from django.utils import timezone  # noqa: E402

from timing import command_against_bare  # noqa: E402

SUBSCRIBERS = 10_000
ROWS = 1_000_000
BILLING_DAYS = (1, 10, 20)
REPEAT = 9
TARGET = 1.3  # the run against its SQL through a bare cursor


def load():
    from apps.accounts.models import Organization
    from apps.subscribers.models import Plan, Subscriber, UsernameOwner

    org = Organization.objects.create(name="Bench Net", slug="bench", usage_alerts_enabled=True)
    plan = Plan.objects.create(organization=org, name="Big", download_mbps=100, upload_mbps=20,
                               data_cap_gb=100000, time_cap_hours=100000)
    names = ["bench%05d" % i for i in range(SUBSCRIBERS)]
    Subscriber.objects.bulk_create(
        [Subscriber(organization=org, plan=plan, username=n, email=n + "@example.org",
                    billing_day=BILLING_DAYS[i % len(BILLING_DAYS)]) for i, n in enumerate(names)],
        batch_size=2000,
    )
    UsernameOwner.objects.bulk_create([UsernameOwner(username=n, organization=org) for n in names], batch_size=2000)

    rnd = random.Random(7)
    now = timezone.now()
    buf = io.StringIO()
    for i in range(ROWS):
        start = now - datetime.timedelta(seconds=rnd.randrange(0, 60 * 86400))
        buf.write("s%d\tu%d\t%s\t127.0.0.1\t%s\t%d\t%d\t%d\n" % (
            i, i, names[i % SUBSCRIBERS], start.isoformat(), rnd.randrange(60, 7200),
            rnd.randrange(0, 10**8), rnd.randrange(0, 10**9)))
    buf.seek(0)
    with connection.cursor() as cur:
        cur.cursor.copy_expert(
            "COPY radacct (acctsessionid, acctuniqueid, username, nasipaddress, acctstarttime, "
            "acctsessiontime, acctinputoctets, acctoutputoctets) FROM STDIN", buf)
        cur.execute("ANALYZE")


def orm_queries():
    """The command's queries, one after another, through the query layer and nothing else."""
    import datetime as dt

    from django.db.models import Exists, OuterRef, Q, Sum

    from apps.accounts.models import MailSettings, Organization
    from apps.audit import retention
    from apps.cluster.leases import acquire_job_lease
    from apps.radius.models import RadAcct
    from apps.subscribers import scoping, usage
    from apps.subscribers.models import AlertSent, Subscriber, UsernameOwner

    acquire_job_lease("quillon")
    today = timezone.localdate()
    for org in Organization.objects.all():
        subs = list(
            Subscriber.objects.filter(organization=org)
            .filter(Q(plan__data_cap_gb__isnull=False) | Q(plan__time_cap_hours__isnull=False)
                    | Q(capped_period__isnull=False))
            .select_related("plan")
        )
        old = Exists(UsernameOwner.objects.filter(username=OuterRef("username"), deleted_at__gt=OuterRef("acctstarttime")))
        for day in BILLING_DAYS:
            start, reset = usage.period(today, day)
            since = timezone.make_aware(dt.datetime.combine(start, dt.time()))
            until = timezone.make_aware(dt.datetime.combine(reset, dt.time()))
            names = [s.username for s in subs if s.billing_day == day]
            list(
                RadAcct.objects.filter(username__in=scoping.subscriber_usernames(org))
                .filter(username__in=names, acctstarttime__gte=since, acctstarttime__lt=until)
                .filter(~old).values("username")
                .annotate(down=Sum("acctoutputoctets"), up=Sum("acctinputoctets"), seconds=Sum("acctsessiontime"))
            )
        MailSettings.objects.filter(organization=org).first()
        list(AlertSent.objects.filter(subscriber__in=subs).values_list("subscriber_id", "period_start", "allowance", "threshold"))
    retention.prune()


def main():
    call_command("migrate", verbosity=0)
    t = time.perf_counter()
    load()
    print("loaded %d subscribers and %d accounting rows in %.1f s" % (SUBSCRIBERS, ROWS, time.perf_counter() - t))

    command_against_bare("quillon", "Allowance check done: 0 change(s).", orm_queries, REPEAT, TARGET)


if __name__ == "__main__":
    main()
