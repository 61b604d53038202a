"""The staff pages on a large Organization: their query counts against a small one, their time
against their queries run bare, and the audit CSV's memory.

Run on a private PostgreSQL:  tools/with-postgres /usr/bin/python3 bench/pages_bench.py

A large Organization (10,000 subscribers, 2,000 plans, 200 voucher batches of 100, 100,000
audit entries, 10,000 accounting rows of which 1,000 sessions are open) and a small one (ten
of each). Every list page and detail page, the voucher CSV and the audit CSV are asked for by a
signed-in owner through the framework's test client (the whole middleware stack and the
template), once per Organization:

- queries: the large Organization's page must run as many queries as the small one's;
- time: the large Organization's page over several rounds, taking turns with its own captured
  SQL run through a bare cursor (fetching every row); the ratio is the best page time over the
  best bare time, and should be at most 1.5x;
- the audit CSV streams: a fresh process exports 10,000 and then, in another fresh process,
  100,000 entries; the peak resident size while exporting, over the size before it, may grow
  by less than 20 MB between the two.

With --profile, each large page is also run once under the profiler and its time is split by
where it was spent: the framework's templates and form widgets (with the URL reversing and the
value formatting they ask for), the query layer and the database driver, and the rest (the
middleware, the views and this system's modules).
"""
import cProfile
import datetime
import json
import os
import pstats
import random
import resource
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
os.environ.setdefault("DJANGO_SETTINGS_MODULE", "host.settings")

import django  # noqa: E402

django.setup()

from django.core.management import call_command  # noqa: E402
from django.db import connection  # noqa: E402
from django.test import Client  # noqa: E402
from django.test.utils import CaptureQueriesContext  # noqa: E402
from django.urls import reverse  # noqa: E402
from django.utils import timezone  # noqa: E402

from timing import bare_cursor, rounds  # noqa: E402

REPEAT = 7
TARGET = 1.5  # a page against its queries through a bare cursor
MEMORY_TARGET_MB = 20
LARGE = dict(subscribers=10_000, plans=2_000, batches=200, per_batch=100, audit=100_000, sessions=10_000, open=1_000)
SMALL = dict(subscribers=10, plans=10, batches=10, per_batch=10, audit=10, sessions=10, open=5)


def load(slug, n):
    """An Organization with its owner and n's numbers of records; returns (owner, records)."""
    from django.contrib.auth import get_user_model

    from apps.accounts.models import Membership, Organization
    from apps.audit.models import AuditEvent
    from apps.radius.models import RadAcct
    from apps.subscribers.models import IPv6DelegationPool, Plan, Subscriber, UsernameOwner, Voucher, VoucherBatch

    org = Organization.objects.create(name="Net " + slug, slug=slug, vouchers_enabled=True)
    owner = get_user_model().objects.create_user(username="owner-" + slug, password="pw-" + slug)
    Membership.objects.create(user=owner, organization=org, role=Membership.Role.OWNER)
    plans = Plan.objects.bulk_create(
        [Plan(organization=org, name="Plan %05d" % i, download_mbps=10 + i % 90, upload_mbps=5, data_cap_gb=100 + i)
         for i in range(n["plans"])], batch_size=2000)
    pool = IPv6DelegationPool.objects.create(organization=org, name="Pool", base_prefix="2001:db8:%x00::/40" % len(slug))
    names = ["%s-%06d" % (slug, i) for i in range(n["subscribers"])]
    Subscriber.objects.bulk_create(
        [Subscriber(organization=org, plan=plans[i % len(plans)], username=name, email=name + "@example.org",
                    full_name="Subscriber %d" % i, ipv6_pool=pool if i % 2 else None,
                    delegated_ipv6_prefix="2001:db8:%x%02x:%x00::/56" % (len(slug), i >> 8, i & 0xff) if i % 2 else "")
         for i, name in enumerate(names)], batch_size=2000)
    UsernameOwner.objects.bulk_create([UsernameOwner(username=name, organization=org) for name in names], batch_size=2000)
    batches = [VoucherBatch.objects.create(organization=org, plan=plans[b % len(plans)], name="Batch %03d" % b,
                                           quantity=n["per_batch"], code_prefix="%s%03d-" % (slug[:3].upper(), b),
                                           duration_hours=24)
               for b in range(n["batches"])]
    Voucher.objects.bulk_create(
        [Voucher(organization=org, batch=batch, code="%s%04d" % (batch.code_prefix, v), password="pw%04d" % v)
         for batch in batches for v in range(n["per_batch"])], batch_size=5000)
    now = timezone.now()
    rnd = random.Random(len(slug))
    AuditEvent.objects.bulk_create(
        [AuditEvent(organization=org, created_at=now - datetime.timedelta(seconds=i * 37), actor_name="owner-" + slug,
                    actor_kind="staff", address="203.0.113.%d" % (i % 250), object_kind="plan", event="plan.edited",
                    target="Plan %05d" % (i % 2000), summary="Changed plan Plan %05d: download speed" % (i % 2000),
                    changes=[["Download speed", str(rnd.randrange(1, 99)), str(rnd.randrange(1, 99))]])
         for i in range(n["audit"])], batch_size=5000)
    RadAcct.objects.bulk_create(
        [RadAcct(username=names[i % len(names)], acctsessionid="s%d" % i, acctuniqueid="%s-u%d" % (slug, i),
                 nasipaddress="127.0.0.1", framedipaddress="10.%d.%d.%d" % (i >> 16 & 255, i >> 8 & 255, i & 255),
                 acctstarttime=now - datetime.timedelta(minutes=5 + i % 5000),
                 acctstoptime=None if i < n["open"] else now - datetime.timedelta(minutes=1),
                 acctsessiontime=60 * (i % 500), acctinputoctets=rnd.randrange(10**8), acctoutputoctets=rnd.randrange(10**9))
         for i in range(n["sessions"])], batch_size=5000)
    return owner, dict(plan=plans[0], pool=pool, batch=batches[0],
                       subscriber=Subscriber.objects.filter(organization=org).order_by("pk").first())


def pages(records):
    """(label, URL) of every page measured."""
    return [
        ("dashboard", reverse("home")),
        ("subscriber list", reverse("subscriber-list")),
        ("subscriber detail", reverse("subscriber-edit", args=[records["subscriber"].pk])),
        ("plan list", reverse("plan-list")),
        ("plan detail", reverse("plan-edit", args=[records["plan"].pk])),
        ("pool list", reverse("ipv6-pool-list")),
        ("pool detail", reverse("ipv6-pool-edit", args=[records["pool"].pk])),
        ("voucher batch list", reverse("voucher-batch-list")),
        ("voucher batch detail", reverse("voucher-batch-detail", args=[records["batch"].pk])),
        ("voucher sheet", reverse("voucher-sheet", args=[records["batch"].pk])),
        ("voucher CSV", reverse("voucher-sheet-csv", args=[records["batch"].pk])),
        ("session list", reverse("session-list")),
        ("top users", reverse("top-users")),
        ("connection log", reverse("connection-log")),
        ("audit list", reverse("audit-list")),
        ("audit CSV", reverse("audit-export")),
    ]


def fetch(client, url):
    response = client.get(url)
    assert response.status_code == 200, (url, response.status_code)
    body = b"".join(response.streaming_content) if response.streaming else response.content
    return len(body)


def queries_of(client, url):
    with CaptureQueriesContext(connection) as ctx:
        fetch(client, url)
    return [q["sql"] for q in ctx.captured_queries]


# Where a profiled function's own time goes, by the file it is in. The framework's rendering is
# its template engine, template tags and filters, form widgets and the text, number, date and
# URL helpers they call; the database is the query layer (making the records included) and the
# driver. The interpreter's built-ins and the standard library's helpers take the side of the
# functions that called them, in the shares of the time they spent for each.
RENDERING = ("/django/template/", "/django/templatetags/", "/django/forms/", "/django/utils/html.py",
             "/django/utils/safestring.py", "/django/utils/formats.py", "/django/utils/dateformat.py",
             "/django/utils/numberformat.py", "/django/utils/text.py", "/django/utils/functional.py",
             "/django/utils/translation/", "/django/utils/timezone.py", "/django/utils/encoding.py",
             "/django/urls/", "/django/middleware/csrf.py", "/django/contrib/humanize/", "/gettext.py")
DATABASE = ("/django/db/", "/psycopg2/")
HELPERS = ("/usr/lib/python3.11/", "/asgiref/", "/django/utils/hashable.py", "<frozen ")


def where_spent(client, url):
    """(rendering, database, rest) shares of the page's profiled time."""
    profile = cProfile.Profile()
    profile.enable()
    fetch(client, url)
    profile.disable()
    stats = pstats.Stats(profile).stats
    sides = {}

    def side(key, seen=()):
        """{kind: share} of one function's own time."""
        if key in sides:
            return sides[key]
        filename, _, name = key
        if filename == "~" and "psycopg2" in name:
            found = {"database": 1.0}
        elif filename not in ("~",) and not any(part in filename for part in HELPERS):
            found = {"database" if any(part in filename for part in DATABASE) else
                     "rendering" if any(part in filename for part in RENDERING) else "rest": 1.0}
        else:
            callers = {c: t[2] for c, t in stats[key][4].items() if c not in seen and c != key}
            total = sum(callers.values())
            if not total:
                found = {"rest": 1.0}
            else:
                found = {}
                for caller, own in callers.items():
                    for kind, share in side(caller, seen + (key,)).items():
                        found[kind] = found.get(kind, 0.0) + share * own / total
        if not seen:
            sides[key] = found
        return found

    spent = {"rendering": 0.0, "database": 0.0, "rest": 0.0}
    for key, (_, _, own, _, _) in stats.items():
        for kind, share in side(key).items():
            spent[kind] += own * share
    total = sum(spent.values()) or 1.0
    return spent["rendering"] / total, spent["database"] / total, spent["rest"] / total


def export_peak(slug, entries):
    """In a fresh process: export the CSV of `slug` cut to its newest `entries` entries; returns
    (peak resident MB before, after)."""
    out = subprocess.run([sys.executable, __file__, "--export", slug, str(entries)], check=True, capture_output=True,
                         text=True, env=os.environ)
    return json.loads(out.stdout.strip().splitlines()[-1])


def resident_mb(field):
    """This process's resident size (VmRSS) or its peak since the last reset (VmHWM), in MB."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def reset_peak():
    """Starts the peak resident size (VmHWM) again from the current size."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def export_child(slug, entries):
    from django.contrib.auth import get_user_model
    from django.db import transaction

    from apps.audit.models import AuditEvent

    client = Client()
    client.force_login(get_user_model().objects.get(username="owner-" + slug))
    # Only the newest `entries` entries stay for this export: the older ones are deleted in a
    # transaction that is rolled back afterwards.
    with transaction.atomic():
        newest = AuditEvent.objects.filter(organization__slug=slug).order_by("-created_at", "-id")
        cut = list(newest.values_list("created_at", flat=True)[entries:entries + 1])
        if cut:
            AuditEvent.objects.filter(organization__slug=slug, created_at__lte=cut[0]).delete()
        before = resident_mb("VmRSS")
        reset_peak()
        response = client.get(reverse("audit-export"))
        size = sum(len(block) for block in response.streaming_content) if response.streaming else len(response.content)
        after = resident_mb("VmHWM")
        transaction.set_rollback(True)
    print(json.dumps([before, after, size]))


def main(profile=False):
    call_command("migrate", verbosity=0)
    t = time.perf_counter()
    big_owner, big = load("large", LARGE)
    small_owner, small = load("small", SMALL)
    with connection.cursor() as cur:
        cur.execute("ANALYZE")
    print("loaded the two Organizations in %.1f s" % (time.perf_counter() - t))
    big_client, small_client = Client(), Client()
    big_client.force_login(big_owner)
    small_client.force_login(small_owner)

    print("%-22s %8s %8s %10s %10s %7s  target <= %.1fx%s" % (
        "page", "queries", "(small)", "page ms", "bare ms", "ratio", TARGET,
        "   profiled: rendering / database / rest" if profile else ""))
    for (label, url), (_, small_url) in zip(pages(big), pages(small)):
        fetch(big_client, url)  # warm-up
        statements = queries_of(big_client, url)
        small_count = len(queries_of(small_client, small_url))
        page_t, bare_t = rounds(REPEAT, lambda: fetch(big_client, url), bare_cursor(statements))
        ratio = min(page_t) / min(bare_t)
        shares = "   %3.0f%% / %3.0f%% / %3.0f%%" % tuple(100 * x for x in where_spent(big_client, url)) if profile else ""
        print("%-22s %8d %8d %10.1f %10.1f %6.2fx  %-7s%s%s" % (
            label, len(statements), small_count, min(page_t) * 1e3, min(bare_t) * 1e3, ratio,
            "met" if ratio <= TARGET else "NOT met", shares,
            "" if len(statements) == small_count else "  (query count differs)"))

    small_peak = export_peak("large", 10_000)
    large_peak = export_peak("large", 100_000)
    growth_small = small_peak[1] - small_peak[0]
    growth_large = large_peak[1] - large_peak[0]
    grows = growth_large - growth_small
    print("audit CSV, each export in a fresh process: 10,000 entries (%d bytes) peak %.1f MB, %.1f MB over the "
          "size before it; 100,000 entries (%d bytes) peak %.1f MB, %.1f MB over; grows by %.1f MB "
          "(target < %d MB: %s)" % (small_peak[2], small_peak[1], growth_small, large_peak[2], large_peak[1],
                                    growth_large, grows, MEMORY_TARGET_MB, "met" if grows < MEMORY_TARGET_MB else "NOT met"))


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--export":
        export_child(sys.argv[2], int(sys.argv[3]))
    else:
        main(profile="--profile" in sys.argv[1:])
