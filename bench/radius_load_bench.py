"""Logins a second through the host's FreeRADIUS site, against FreeRADIUS's own stock SQL set-up.

Run on a private PostgreSQL:  tools/with-postgres /usr/bin/python3 bench/radius_load_bench.py
                              [--subscribers 100000] [--requests 20000] [--in-flight 1,8,32,64] [--rounds 3]

100,000 subscribers of one Organization on four plans (eight in ten active, one suspended, one
cancelled), their RADIUS rows as the records write them, one router in the nas table. 20,000
Access-Requests from radclient: logins with the right password (accepted with the plan's rate,
or refused for the subscriber's state), with a wrong password and with unknown names. Each answer
is checked by radclient against the one it must get; a wrong answer or none counts as wrong.

Two servers, both Debian's FreeRADIUS in the foreground with their thread pools, Debian's
radiusd.conf as freeradius_site leaves it and no delay of refusals, take turns:

- the host's site (`freeradius_site`: sites-enabled/quorvane, its sql module and policies) on
  the application's database;
- the floor: the same rows copied into a database made by Debian's stock PostgreSQL schema
  (mods-config/sql/main/postgresql/schema.sql), read by Debian's stock sql module with its stock
  queries and pool, in a site that runs only `sql` and `pap` (and `sql` again in post-auth):
  FreeRADIUS's own cost of answering these logins from SQL, with none of the host's work (the
  router's Organization, the directory policy, the recorded reason).

Printed per number of requests in flight: the best accepts/s of each over the rounds, the ratio
(target at 32 in flight: at least 0.9x the floor) and the wrong answers (target 0); then the
login records the host's site wrote, against the requests it answered.
"""
import argparse
import io
import os
import re
import shutil
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
os.environ.setdefault("DJANGO_SETTINGS_MODULE", "host.settings")

import django  # noqa: E402

django.setup()

from django.core.management import call_command  # noqa: E402
from django.db import connection  # noqa: E402

from tests.peers.freeradius import FreeRadius, free_udp_port  # noqa: E402
from tests.peers.radius_ldap import RadiusLdap  # noqa: E402
from tests.peers.radius_load import Login, make_subscribers, send_logins  # noqa: E402

SECRET = "bench-router-secret"
STOCK = "/etc/freeradius/3.0"
TARGET = 0.9  # accepts/s against the floor at 32 in flight


def load(count):
    from apps.accounts.models import Organization
    from apps.radius.models import Nas
    from apps.subscribers.models import Plan

    org = Organization.objects.create(name="Bench Net", slug="bench")
    Nas.objects.create(nasname="127.0.0.1", shortname="bench-gw", secret=SECRET, organization=org)
    plans = [Plan.objects.create(organization=org, name="%d Mbps" % down, download_mbps=down, upload_mbps=down // 5)
             for down in (10, 20, 50, 100)]
    return make_subscribers(org, plans, count)


def logins(subscribers, count):
    """`count` logins: one in 13 with a wrong password, one in 41 for an unknown name, the rest
    with the right password; each with the answer it must get."""
    from apps.subscribers.models import REJECT_CANCELLED, REJECT_SUSPENDED

    tags = {"suspended": REJECT_SUSPENDED, "cancelled": REJECT_CANCELLED}
    out = []
    for k in range(count):
        name, status, plan = subscribers[(k * 7919) % len(subscribers)]
        if k % 41 == 1:
            out.append(Login("nobody%06d" % k, "pw", "Access-Reject"))
        elif status in tags:
            out.append(Login(name, "pw-" + name if k % 13 else "wrong", "Access-Reject",
                             (("Reply-Message", tags[status]),)))
        elif k % 13 == 0:
            out.append(Login(name, "wrong", "Access-Reject"))
        else:
            out.append(Login(name, "pw-" + name, "Access-Accept", (("Mikrotik-Rate-Limit", plan.rate()),)))
    return out


def quote(value):
    return "'%s'" % str(value).replace("\\", "\\\\").replace("'", "\\'")


def stock_database(db):
    """A database made by Debian's stock schema holding copies of the application's nas,
    radcheck and radreply rows; returns its settings."""
    import psycopg2

    name = db["NAME"] + "_stock"
    with connection.cursor() as cur:
        cur.execute("DROP DATABASE IF EXISTS %s" % name)
        cur.execute("CREATE DATABASE %s" % name)
    stock = dict(db, NAME=name)
    target = psycopg2.connect(host=db.get("HOST") or "127.0.0.1", port=db.get("PORT") or 5432, dbname=name,
                              user=db["USER"], password=db.get("PASSWORD") or "")
    with target, target.cursor() as out, connection.cursor() as cur:
        out.execute(Path(STOCK, "mods-config/sql/main/postgresql/schema.sql").read_text())
        for table, columns in (("nas", "id, nasname, shortname, type, ports, secret, server, community, description"),
                               ("radcheck", "id, username, attribute, op, value"),
                               ("radreply", "id, username, attribute, op, value")):
            buf = io.StringIO()
            cur.cursor.copy_expert("COPY (SELECT %s FROM %s) TO STDOUT" % (columns, table), buf)
            buf.seek(0)
            out.copy_expert("COPY %s (%s) FROM STDIN" % (table, columns), buf)
        out.execute("ANALYZE")
    target.close()
    return stock


def stock_site(directory, db, bare=False):
    """Debian's configuration as shipped, its stock sql module switched on for `db` (routers read
    from its nas table) and the same radiusd.conf edits as the host's (tracked requests, no
    proxy.conf, no delay of refusals), on loopback ports. The sites are Debian's default and
    inner-tunnel; `bare` puts a site that runs only sql and pap in their place. Returns
    (FreeRadius, auth port)."""
    from apps.radius import freeradius_site

    raddb = freeradius_site.copy_debian_config(directory)
    sql = Path(STOCK, "mods-available/sql").read_text()
    for old, new in (('dialect = "sqlite"', 'dialect = "postgresql"'),
                     ('\tdriver = "rlm_sql_null"', '\tdriver = "rlm_sql_${dialect}"'),
                     ('#\tserver = "localhost"', "\tserver = %s" % quote(db.get("HOST") or "127.0.0.1")),
                     ("#\tport = 3306", "\tport = %d" % int(db.get("PORT") or 5432)),
                     ('#\tlogin = "radius"', "\tlogin = %s" % quote(db["USER"])),
                     ('#\tpassword = "radpass"', "\tpassword = %s" % quote(db.get("PASSWORD") or "")),
                     ('\tradius_db = "radius"', "\tradius_db = %s" % quote(db["NAME"])),
                     ("#\tread_clients = yes", "\tread_clients = yes")):
        assert old in sql, old
        sql = sql.replace(old, new)
    (raddb / "mods-enabled/sql").write_text(sql)
    (raddb / "clients.conf").write_text("")
    port = free_udp_port()
    if bare:
        for stock in ("sites-enabled/default", "sites-enabled/inner-tunnel", "mods-enabled/eap"):
            (raddb / stock).unlink()
        (raddb / "sites-enabled/stock").write_text(BARE_SITE % port)
    else:
        for name in ("default", "inner-tunnel"):
            (raddb / "sites-enabled" / name).unlink()
            text = Path(STOCK, "sites-available", name).read_text()
            text = re.sub(r"^(\s*)ipaddr = \*", r"\g<1>ipaddr = 127.0.0.1", text, flags=re.M)
            text = re.sub(r"^(\s*)ipv6addr = ::(\s)", r"\g<1>ipv6addr = ::1\g<2>", text, flags=re.M)
            ports = iter(([port] if name == "default" else []) + [free_udp_port() for _ in range(4)])
            text = re.sub(r"^(\s*)port = (0|18120)$", lambda m: "%sport = %d" % (m.group(1), next(ports)), text,
                          flags=re.M)
            (raddb / "sites-enabled" / name).write_text(text)
    run = raddb / "run"
    run.mkdir()
    if os.geteuid() == 0:
        shutil.chown(run, "freerad", "freerad")
    conf = raddb / "radiusd.conf"
    text = conf.read_text()
    text = re.sub(r"^\$INCLUDE proxy\.conf$", "#$INCLUDE proxy.conf", text, flags=re.M)
    text = re.sub(r"^max_requests\s*=.*$", "max_requests = %d" % freeradius_site.MAX_REQUESTS, text, flags=re.M)
    text = re.sub(r"^(\s*)reject_delay\s*=.*$", r"\g<1>reject_delay = 0", text, count=1, flags=re.M)
    text = re.sub(r"^run_dir\s*=.*$", "run_dir = %s" % run, text, flags=re.M)
    text = re.sub(r"^logdir\s*=.*$", "logdir = %s" % run, text, flags=re.M)
    conf.write_text(text)
    return FreeRadius(raddb, debug=False), port


BARE_SITE = """
listen {
    type = auth
    ipaddr = 127.0.0.1
    port = %d
    virtual_server = stock
}
server stock {
    authorize {
        sql
        pap
    }
    authenticate {
        Auth-Type PAP {
            pap
        }
    }
    post-auth {
        sql
        Post-Auth-Type REJECT {
            sql
            attr_filter.access_reject
        }
    }
}
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--subscribers", type=int, default=100_000)
    parser.add_argument("--requests", type=int, default=20_000)
    parser.add_argument("--in-flight", default="1,8,32,64")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    if connection.vendor != "postgresql":
        sys.exit("needs PostgreSQL: run under tools/with-postgres")

    import time

    call_command("migrate", verbosity=0)
    t = time.perf_counter()
    subscribers = load(args.subscribers)
    requests = logins(subscribers, args.requests)
    db = dict(connection.settings_dict)
    stock_db = stock_database(db)
    print("loaded %d subscribers and their copy in the stock schema in %.1f s; %d requests: %d to accept, %d to refuse"
          % (args.subscribers, time.perf_counter() - t, len(requests),
             sum(r.code == "Access-Accept" for r in requests), sum(r.code != "Access-Accept" for r in requests)))

    from apps.radius.models import RadPostAuth

    work = Path(tempfile.mkdtemp(prefix="radius-load-bench-"))
    work.chmod(0o755)
    ours = RadiusLdap(work / "host", db, debug=False, reject_delay=0)
    stock, stock_port = stock_site(work / "stock", stock_db)
    answered = 0
    try:
        ours.server.start()
        stock.start()
        print("%-10s %16s %16s %8s %14s" % ("in flight", "host's site", "stock floor", "ratio", "wrong answers"))
        for in_flight in [int(n) for n in args.in_flight.split(",")]:
            processes = min(8, in_flight)
            best = {"host": 0.0, "stock": 0.0}
            wrong = {"host": 0, "stock": 0}
            for _ in range(args.rounds):
                for name, port in (("host", ours.auth_port), ("stock", stock_port)):
                    r = send_logins(port, SECRET, requests, in_flight, work / "requests", processes=processes)
                    best[name] = max(best[name], r.rate())
                    wrong[name] += r.wrong
                    answered += len(requests) - r.lost if name == "host" else 0
            ratio = best["host"] / best["stock"]
            note = ("  (target >= %.1fx: %s)" % (TARGET, "met" if ratio >= TARGET and not wrong["host"] else "NOT met")
                    if in_flight == 32 else "")
            print("%-10d %12.0f a/s %12.0f a/s %7.2fx %8d / %d%s" % (
                in_flight, best["host"], best["stock"], ratio, wrong["host"], len(requests) * args.rounds, note))
            if wrong["stock"]:
                print("           (the stock floor answered %d wrong)" % wrong["stock"])
    finally:
        ours.server.stop()
        stock.stop()
        shutil.rmtree(work, ignore_errors=True)
    rows = RadPostAuth.objects.count()
    reasons = RadPostAuth.objects.values_list("reply", "reason").distinct().count()
    print("login records written by the host's site: %d for %d answered requests (%d kinds of reply and reason)"
          % (rows, answered, reasons))


if __name__ == "__main__":
    main()
