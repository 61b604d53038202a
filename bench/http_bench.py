"""Requests a second that the application serves under gunicorn with 8 workers, with persistent
database connections (the settings) against a new connection per request (CONN_MAX_AGE 0).

Run on a private PostgreSQL:  tools/with-postgres /usr/bin/python3 bench/http_bench.py [--seconds 10]

An Organization with 2,000 subscribers and an owner signed in. For each set-up, gunicorn is
started with 8 sync workers on 127.0.0.1, and 16 client threads send, for the given number of
seconds each:

- API GET of one subscriber (/api/v1/subscribers/<name>/, a read key);
- API PATCH of one subscriber's phone number (a write key);
- the staff subscriber list (/subscribers/, its first page of 50), signed in.

The keys are many and taken in turn, so that no key reaches the API's limit of requests a minute.
Printed: requests a second of each, the ratio of the two set-ups, and the figures with a new
connection per request that this machine gave when persistent connections were added (GET
241-289, PATCH 128-168, list 119-148 a second), against which the target is 1.5x. Every answer
must be 200; any other is counted and printed.
"""
import argparse
import http.client
import json
import os
import shutil
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
os.environ.setdefault("DJANGO_SETTINGS_MODULE", "host.settings")

import django  # noqa: E402

django.setup()

from django.core.management import call_command  # noqa: E402
from django.db import connection  # noqa: E402

from tests.peers.gunicorn import _start, _stop  # noqa: E402

WORKERS = 8
CLIENTS = 16
KEYS = 300
# What this machine served with a new connection per request before connections were kept
# (requests a second, lowest and highest of its runs); the target is 1.5x.
BEFORE = {"GET": (241, 289), "PATCH": (128, 168), "list": (119, 148)}
TARGET = 1.5


def load():
    from django.contrib.auth import BACKEND_SESSION_KEY, HASH_SESSION_KEY, SESSION_KEY, get_user_model
    from django.contrib.sessions.backends.db import SessionStore

    from apps.accounts.models import Membership, Organization
    from apps.api import keys
    from apps.api.models import ApiKey
    from apps.subscribers.models import Plan
    from tests.peers.radius_load import make_subscribers

    org = Organization.objects.create(name="Bench Net", slug="bench")
    plans = [Plan.objects.create(organization=org, name="%d Mbps" % d, download_mbps=d, upload_mbps=d // 5)
             for d in (10, 50)]
    names = [name for name, _, _ in make_subscribers(org, plans, 2000)]
    owner = get_user_model().objects.create_user("bench-owner", password=None)
    Membership.objects.create(user=owner, organization=org, role=Membership.Role.OWNER)
    session = SessionStore()
    session[SESSION_KEY] = str(owner.pk)
    session[BACKEND_SESSION_KEY] = "django.contrib.auth.backends.ModelBackend"
    session[HASH_SESSION_KEY] = owner.get_session_auth_hash()
    session.create()
    made = {"read": [], "write": []}
    for scope in made:
        for i in range(KEYS):
            raw = keys.make_key()
            ApiKey.objects.create(organization=org, name="%s %d" % (scope, i), scope=scope, key_hash=keys.hash_key(raw),
                                  prefix=raw[:10])
            made[scope].append(raw)
    return names, made, session.session_key


def hammer(port, seconds, request):
    """CLIENTS threads calling request(conn, n) for `seconds`; returns (requests a second, not-200 count)."""
    done, bad = [0] * CLIENTS, [0] * CLIENTS
    stop = time.monotonic() + seconds

    def client(i):
        n = i
        while time.monotonic() < stop:
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            status = request(conn, n)
            conn.close()
            done[i] += 1
            bad[i] += status != 200
            n += CLIENTS

    start = time.monotonic()
    threads = [threading.Thread(target=client, args=(i,)) for i in range(CLIENTS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return sum(done) / (time.monotonic() - start), sum(bad)


def requests_of(names, keys, session):
    def status(conn, method, url, headers, body=None):
        conn.request(method, url, body=body, headers=headers)
        r = conn.getresponse()
        r.read()
        return r.status

    def get(conn, n):
        return status(conn, "GET", "/api/v1/subscribers/%s/" % names[n % len(names)],
                      {"Authorization": "Bearer " + keys["read"][n % KEYS]})

    def patch(conn, n):
        return status(conn, "PATCH", "/api/v1/subscribers/%s/" % names[n % len(names)],
                      {"Authorization": "Bearer " + keys["write"][n % KEYS], "Content-Type": "application/json"},
                      json.dumps({"phone": "+44 20 %07d" % n}))

    def listing(conn, n):
        return status(conn, "GET", "/subscribers/", {"Cookie": "sessionid=" + session})

    return {"GET": get, "PATCH": patch, "list": listing}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--rounds", type=int, default=2)
    args = parser.parse_args()
    if connection.vendor != "postgresql":
        sys.exit("needs PostgreSQL: run under tools/with-postgres")
    call_command("migrate", verbosity=0)
    names, keys, session = load()
    kinds = requests_of(names, keys, session)
    db = dict(connection.settings_dict)
    connection.close()

    work = Path(tempfile.mkdtemp(prefix="http-bench-"))
    # The same settings with a new connection per request.
    (work / "per_request_settings.py").write_text(
        "from host.settings import *  # noqa: F401,F403\nDATABASES['default']['CONN_MAX_AGE'] = 0\n")
    setups = {"persistent": {}, "per request": {"PYTHONPATH": str(work),
                                                "DJANGO_SETTINGS_MODULE": "per_request_settings"}}
    best = {(s, k): 0.0 for s in setups for k in kinds}
    bad = 0
    try:
        for _ in range(args.rounds):
            for setup, env in setups.items():
                server = _start(work, db, workers=WORKERS, extra_env=env)
                try:
                    for kind, request in kinds.items():
                        hammer(server.port, 1.0, request)  # every worker connected and warm
                        rate, wrong = hammer(server.port, args.seconds, request)
                        best[(setup, kind)] = max(best[(setup, kind)], rate)
                        bad += wrong
                finally:
                    _stop(server)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("gunicorn, %d workers, %d clients, best of %d rounds of %g s" % (WORKERS, CLIENTS, args.rounds, args.seconds))
    print("%-8s %14s %14s %8s %22s" % ("", "persistent", "per request", "ratio", "before (target 1.5x)"))
    for kind in kinds:
        mine, theirs = best[("persistent", kind)], best[("per request", kind)]
        low, high = BEFORE[kind]
        print("%-8s %10.0f r/s %10.0f r/s %7.2fx %9d-%d r/s: %.2f-%.2fx %s" % (
            kind, mine, theirs, mine / theirs, low, high, mine / high, mine / low,
            "met" if mine >= TARGET * high else ("met for the lower figure" if mine >= TARGET * low else "NOT met")))
    print("answers other than 200: %d" % bad)


if __name__ == "__main__":
    main()
