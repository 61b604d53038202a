"""The request overhead of the API's subscriber writes, against the same rules written plainly
in Python.

Run on a private PostgreSQL:  tools/with-postgres /usr/bin/python3 bench/api_bench.py

(a) Reading and checking a request: `parse`, `changes` and `form_data` of apps.api.writes on a
    nine-field create body and a two-field change body, against the same three steps written
    plainly in Python below (json.loads and the same checks). Best of several runs, interleaved.
(b) Whole requests: PATCH requests through the framework's test client to the compiled `change`
    endpoint, against the same requests to a Python view written here that takes the same steps
    with the plain rules, the same SubscriberForm and the same write path (actions.change), behind
    the same key check. Requests alternate between the two, each changing a phone number; the
    processor time of each request is taken, and the ratio of the means is given with its 95%
    interval from the pairwise differences. The shared steps (form, records, database) are
    nearly all of a request, so the ratio is close to 1.
(c) The endpoints' own share of those requests: the same calls with the shared steps answered by
    stand-ins, so only what each endpoint does itself is timed.
"""
import gc
import json
import os
import statistics
import sys
import time
import types
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
os.environ.setdefault("DJANGO_SETTINGS_MODULE", "host.settings")

import django  # noqa: E402

django.setup()

from django.conf import settings  # noqa: E402
from django.core.management import call_command  # noqa: E402
from django.test import Client  # noqa: E402
from django.urls import clear_url_caches, path  # noqa: E402

REQUESTS = 2000

# ---------------------------------------------------------------------------------------------
# The write rules, plainly in Python

TEXT = ("username", "full_name", "email", "phone", "plan", "status")
FIELDS = TEXT + ("billing_day",)
STATUSES = ("active", "suspended", "cancelled")
CREATE = FIELDS + ("password",)
CHANGE = tuple(f for f in FIELDS if f != "username")


def parse(raw, content_type):
    media = (content_type or "").split(";", 1)[0].strip().lower()
    if media != "application/json":
        return None, "Send the body as JSON, with Content-Type: application/json."
    try:
        if isinstance(raw, bytes):
            raw = raw.decode("utf-8")
        value = json.loads(raw)
    except (ValueError, RecursionError):
        return None, "The body is not valid JSON."
    if not isinstance(value, dict):
        return None, 'The body must be a JSON object, like {"plan": "Home 50/10"}.'
    return value, None


def changes(body, creating):
    allowed = CREATE if creating else CHANGE
    unknown = sorted(k for k in body if k not in allowed)
    if unknown:
        if not creating and "username" in unknown:
            return None, "A username cannot be changed with the API (it is the subscriber's login)."
        if not creating and "password" in unknown:
            return None, "Set a password with POST subscribers/<username>/password."
        return None, "Unknown field%s: %s. Allowed: %s." % ("s" if len(unknown) > 1 else "", ", ".join(unknown),
                                                          ", ".join(allowed))
    if creating:
        missing = [k for k in ("username", "plan") if not body.get(k)]
        if missing:
            return None, "A new subscriber needs: %s." % ", ".join(missing)
    elif not body:
        return None, "Nothing to change: send at least one of %s." % ", ".join(allowed)
    for name in TEXT + ("password",):
        if name in body and not isinstance(body[name], str):
            return None, "%s must be text." % name
    if "billing_day" in body:
        value = body["billing_day"]
        if isinstance(value, bool) or not isinstance(value, int):
            return None, "billing_day must be a whole number."
    if "status" in body and body["status"] not in STATUSES:
        return None, "status must be one of: %s." % ", ".join(STATUSES)
    return dict(body), None


def form_data(current, wanted, organization_pk, plan_pk):
    data = {"organization": str(organization_pk), "username": "", "full_name": "", "email": "", "phone": "",
            "status": "active", "billing_day": "1", "plan": "", "password": ""}
    for key, value in (current or {}).items():
        data[key] = "" if value is None else str(value)
    for key, value in wanted.items():
        if key != "plan":
            data[key] = str(value)
    data["plan"] = str(plan_pk)
    return data


CREATE_BODY = json.dumps({"username": "amy", "full_name": "Amy Pond", "email": "amy@example.org",
                          "phone": "+44 20 7946 0000", "plan": "Home 50/10", "status": "active", "billing_day": 15,
                          "password": "s3cret-pass"}).encode()
CHANGE_BODY = json.dumps({"phone": "0700 123456", "plan": "Home 50/10"}).encode()
CURRENT = {"username": "amy", "full_name": "Amy Pond", "email": "amy@example.org", "phone": "0700",
           "status": "active", "billing_day": 15, "static_ipv4": None, "static_ipv6": "",
           "delegated_ipv6_prefix": "", "ipv6_pool": None}


def steps(rules, raw, content_type, current, creating):
    body, _ = rules.parse(raw, content_type)
    wanted, _ = rules.changes(body, creating)
    return rules.form_data(current, wanted, 7, 12)


def best_per_call(fn, number=20000, repeat=7):
    best = float("inf")
    for _ in range(repeat):
        t = time.perf_counter()
        for _ in range(number):
            fn()
        best = min(best, (time.perf_counter() - t) / number)
    return best


def bench_rules():
    from apps.api import writes

    plain = sys.modules[__name__]
    cases = [("nine-field create", CREATE_BODY, "application/json", None, True),
             ("two-field change", CHANGE_BODY, "application/json; charset=utf-8", CURRENT, False)]
    print("(a) parse, changes and form_data, per request (best of 7 x 20,000)")
    ratios = []
    for label, raw, ct, current, creating in cases:
        assert steps(writes, raw, ct, current, creating) == steps(plain, raw, ct, current, creating)
        ours = plain_time = float("inf")
        for _ in range(3):  # interleaved rounds
            ours = min(ours, best_per_call(lambda: steps(writes, raw, ct, current, creating)))
            plain_time = min(plain_time, best_per_call(lambda: steps(plain, raw, ct, current, creating)))
        ratios.append(plain_time / ours)
        print("    %-18s  apps.api.writes %6.2f us   plain Python %6.2f us   ratio %.2fx"
              % (label, ours * 1e6, plain_time * 1e6, plain_time / ours))
    return ratios


# ---------------------------------------------------------------------------------------------
# Whole requests

def plain_change_view():
    """The change endpoint's steps in plain Python, behind the same key check."""
    from apps.api import shape
    from apps.api.auth import api_view, fail, respond
    from apps.audit import who
    from apps.subscribers import actions
    from apps.subscribers.forms import SubscriberForm
    from apps.subscribers.models import Plan, Subscriber

    @api_view(needs_write=True, methods=("PATCH",))
    def change(request, username):
        subscriber = (Subscriber.objects.filter(organization=request.api_org, username=username)
                      .select_related("plan").first())
        if subscriber is None:
            return fail("not_found", what="Subscriber %s" % username)
        body, why = parse(request.body, request.META.get("CONTENT_TYPE"))
        if why is None:
            body, why = changes(body, False)
        if why:
            return fail("bad_request", why=why)
        plan_key = subscriber.plan_id
        if "plan" in body:
            plan = Plan.objects.filter(organization=request.api_org, name=body["plan"]).first()
            if plan is None:
                return fail("bad_request", why='There is no plan named "%s" (GET plans lists them).' % body["plan"])
            plan_key = plan.pk
        wanted_plan = plan_key if "plan" in body else None

        def bind(stored):
            current = {name: getattr(stored, name) for name in (
                "username", "full_name", "email", "phone", "status", "billing_day", "static_ipv4", "static_ipv6",
                "delegated_ipv6_prefix")}
            current["ipv6_pool"] = stored.ipv6_pool_id
            return SubscriberForm(form_data(current, body, request.api_org.pk, wanted_plan or stored.plan_id),
                                  instance=stored, organization=request.api_org)

        form, saved, _, notices = actions.change(request.api_org, subscriber,
                                                 who.api_key(request, request.api_key.name), bind)
        if saved is None:
            return respond(400, {"error": {"code": "invalid", "fields": {k: [str(m) for m in v]
                                                                         for k, v in form.errors.items()}}})
        answer = shape.subscriber(saved)
        answer["live_sessions"] = [{"ok": bool(ok), "message": text} for ok, text in notices]
        return respond(200, answer)

    return change


def bench_requests():
    from apps.accounts.models import Organization
    from apps.api import ganthel, keys
    from apps.api.models import ApiKey
    from apps.subscribers.models import Plan, Subscriber

    call_command("migrate", verbosity=0)
    org = Organization.objects.create(name="Bench Net", slug="bench-api")
    plan = Plan.objects.create(organization=org, name="Home 50/10", download_mbps=50, upload_mbps=10)
    for name in ("ours", "plain"):
        Subscriber.objects.create(organization=org, plan=plan, username=name, full_name="Bench " + name,
                                  email=name + "@example.org")
    raw = keys.make_key()
    ApiKey.objects.create(organization=org, name="bench", scope=ApiKey.Scope.WRITE, key_hash=keys.hash_key(raw))
    keys.LIMIT_PER_MINUTE = 10 ** 9  # the benchmark is one busy key

    urls = types.ModuleType("bench_api_urls")
    urls.urlpatterns = [path("ours/<str:username>/", ganthel.change),
                        path("plain/<str:username>/", plain_change_view())]
    sys.modules["bench_api_urls"] = urls
    settings.ROOT_URLCONF = "bench_api_urls"
    clear_url_caches()

    client = Client()
    headers = {"HTTP_AUTHORIZATION": "Bearer " + raw}
    times = {"ours": [], "plain": []}

    def one(side, i):
        body = json.dumps({"phone": "0700 %06d" % i, "full_name": "Bench %s %d" % (side, i)})
        t = time.process_time_ns()
        answer = client.patch("/%s/%s/" % (side, side), body, content_type="application/json", **headers)
        times[side].append(time.process_time_ns() - t)
        assert answer.status_code == 200, answer.content

    for i in range(50):  # warm-up: caches, connections, first imports
        one("ours", i)
        one("plain", i)
    times = {"ours": [], "plain": []}
    gc.collect()
    gc.disable()
    try:
        for i in range(REQUESTS):
            first, second = ("ours", "plain") if i % 2 == 0 else ("plain", "ours")
            one(first, 1000 + i)
            one(second, 1000 + i)
    finally:
        gc.enable()
    ours, plain = times["ours"], times["plain"]
    mean_ours = statistics.fmean(ours)
    differences = [p - o for p, o in zip(plain, ours)]  # request i of each side ran next to the other
    gain = statistics.fmean(differences)
    margin = 1.96 * statistics.stdev(differences) / len(differences) ** 0.5
    ratio = statistics.fmean(plain) / mean_ours
    print("(b) %d PATCH requests each through the test client, alternating (processor time per request)" % REQUESTS)
    print("    ganthel.change %8.1f us   plain Python view %8.1f us   ratio %.4fx  (95%% interval %.4f-%.4f);"
          " medians %.1f and %.1f us" % (mean_ours / 1e3, statistics.fmean(plain) / 1e3, ratio,
                                        1 + (gain - margin) / mean_ours, 1 + (gain + margin) / mean_ours,
                                        statistics.median(ours) / 1e3, statistics.median(plain) / 1e3))
    return ratio


def bench_own_work():
    """The endpoints' own work: the same change requests with the steps both sides share (the
    key check, the record lookups, the before-state, the form and the save) replaced by
    stand-ins that answer at once, so that only what each endpoint does itself is timed."""
    from django.test import RequestFactory

    from apps.api import ganthel
    from apps.api.models import ApiKey
    from apps.subscribers import actions, forms, models

    subscriber = models.Subscriber.objects.select_related("plan").get(username="ours")
    key = ApiKey.objects.get(name="bench")

    class Found:
        def filter(self, **kwargs):
            return self

        def select_related(self, *names):
            return self

        def first(self):
            return subscriber

    class Form:
        errors = {}

        def __init__(self, data, instance=None, organization=None):
            self.data = data

        def is_valid(self):
            return True

    saved = (actions.change, models.Subscriber.objects, ganthel.SubscriberForm, forms.SubscriberForm)
    actions.change = lambda org, stored, who, bind: (bind(stored), subscriber, None, [])
    models.Subscriber.objects = Found()
    ganthel.SubscriberForm = forms.SubscriberForm = Form
    try:
        views = {"ours": ganthel.change.__wrapped__, "plain": plain_change_view().__wrapped__}
        requests = []
        for i in range(REQUESTS):
            request = RequestFactory().patch("/x", json.dumps({"phone": "0700 %06d" % i}),
                                             content_type="application/json")
            request.api_org, request.api_key = subscriber.organization, key
            requests.append(request)
        best = {"ours": float("inf"), "plain": float("inf")}
        for _ in range(7):
            for side, view in views.items():
                t = time.perf_counter()
                for request in requests:
                    view(request, username="ours")
                best[side] = min(best[side], (time.perf_counter() - t) / len(requests))
    finally:
        actions.change, models.Subscriber.objects, ganthel.SubscriberForm, forms.SubscriberForm = saved
    print("(c) the endpoints' own work per change request, shared steps answered by stand-ins (best of 7)")
    print("    ganthel.change %6.1f us   plain Python view %6.1f us   ratio %.2fx"
          % (best["ours"] * 1e6, best["plain"] * 1e6, best["plain"] / best["ours"]))
    return best["plain"] / best["ours"]


def main():
    rule_ratios = bench_rules()
    request_ratio = bench_requests()
    own_ratio = bench_own_work()
    print("ratios: rules %s (target >= 3x); requests %.4fx (target >= 1.0x); endpoints' own work %.2fx"
          % (", ".join("%.2fx" % r for r in rule_ratios), request_ratio, own_ratio))


if __name__ == "__main__":
    main()
