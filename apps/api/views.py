"""The API's read endpoints (subscribers and plans of the key's Organization), the per-method
dispatch of the addresses that several endpoints share, and the answers that every address
gives before or instead of its endpoint.

Every answer is a JSON object, refusals included: a body larger than the server takes (413
too_large, after the body was read and dropped, so that the client receives the answer), a
method the address does not take (405), a NUL character in the address or its query (400
bad_request: no stored text can hold one), an address the API does not have (404 not_found),
and a database that cannot be reached (503 unavailable, with Retry-After).
"""
import importlib
import logging

from django.conf import settings
from django.db import InterfaceError, OperationalError

from apps.api import shape, spec
from apps.api.auth import api_view, fail, respond

log = logging.getLogger(__name__)

# How much of a refused body is read and dropped before the answer; a larger one is not read to
# its end, and the client may then lose the answer when the connection closes.
DRAIN_AT_MOST = 64 * 1024 * 1024
CHUNK = 64 * 1024


def _refused_query(request):
    """bad_request for a query parameter of the list out of its bounds, else None; the values."""
    found = {}
    for name, (low, high, default) in spec.LIST_NUMBERS.items():
        text = request.GET.get(name, "")
        if text == "":
            found[name] = default
        elif text.isascii() and text.isdigit() and len(text) <= 12 and low <= int(text) <= high:
            found[name] = int(text)
        else:
            return fail("bad_request", why="%s must be a whole number from %d to %d." % (name, low, high)), found
    status = request.GET.get("status", "")
    if status and status not in spec.STATUSES:
        return fail("bad_request", why="status must be one of: %s." % ", ".join(spec.STATUSES)), found
    return None, found


@api_view(methods=("GET",))
def subscriber_list(request):
    """GET subscribers?status=&plan=&limit=&offset=: the Organization's subscribers by user name."""
    from apps.subscribers.models import Subscriber

    refusal, numbers = _refused_query(request)
    if refusal is not None:
        return refusal
    found = Subscriber.objects.filter(organization=request.api_org).select_related("plan", "ipv6_pool")
    if request.GET.get("status"):
        found = found.filter(status=request.GET["status"])
    if request.GET.get("plan"):
        found = found.filter(plan__name=request.GET["plan"])
    limit, offset = numbers["limit"], numbers["offset"]
    found = found.order_by("username")
    return respond(200, {"count": found.count(), "limit": limit, "offset": offset,
                         "results": [shape.subscriber(s) for s in found[offset:offset + limit]]})


@api_view(methods=("GET",))
def subscriber_detail(request, username):
    from apps.subscribers.models import Subscriber

    found = (Subscriber.objects.filter(organization=request.api_org, username=username)
             .select_related("plan", "ipv6_pool").first())
    if found is None:
        return fail("not_found", what="Subscriber %s" % username)
    return respond(200, shape.subscriber(found))


@api_view(methods=("GET",))
def plan_list(request):
    """GET plans: the Organization's plans by name; a subscriber's plan is given by its name."""
    from apps.subscribers.models import Plan

    plans = Plan.objects.filter(organization=request.api_org).order_by("name", "pk")
    return respond(200, {"results": [shape.plan(p) for p in plans]})


def _too_large(request):
    """too_large when the declared body is over the server's limit (the body read and dropped
    first, up to DRAIN_AT_MOST), else None."""
    limit = settings.DATA_UPLOAD_MAX_MEMORY_SIZE
    try:
        length = int(request.META.get("CONTENT_LENGTH") or 0)
    except ValueError:
        length = 0
    if limit is None or length <= limit:
        return None
    left = min(length, DRAIN_AT_MOST)
    while left > 0:
        chunk = request.read(min(CHUNK, left))
        if not chunk:
            break
        left -= len(chunk)
    return fail("too_large", limit=limit)


def _holds_nul(request, kwargs):
    texts = [v for v in kwargs.values() if isinstance(v, str)]
    texts += [t for key, values in request.GET.lists() for t in [key, *values]]
    return any("\x00" in t for t in texts)


def unavailable():
    answer = fail("unavailable")
    answer["Retry-After"] = str(spec.RETRY_AFTER_SECONDS)
    return answer


def by_method(**endpoints):
    """One view for an address that several endpoints share: METHOD="module:name" each. The
    endpoint is imported at the request, so the URL table loads while a module is not built."""

    def view(request, *args, **kwargs):
        refusal = _too_large(request)
        if refusal is not None:
            return refusal
        target_name = endpoints.get(request.method)
        if target_name is None:
            answer = fail("method_not_allowed")
            answer["Allow"] = ", ".join(endpoints)
            return answer
        if _holds_nul(request, kwargs):
            return fail("bad_request", why="The address holds a NUL character (%00), which no value here may hold.")
        module, name = target_name.split(":")
        try:
            target = importlib.import_module(module)
        except ModuleNotFoundError as exc:
            if exc.name != module:
                raise
            log.warning("The API endpoint %s is not installed on this server.", module)
            return unavailable()
        try:
            return getattr(target, name)(request, *args, **kwargs)
        except (OperationalError, InterfaceError) as exc:
            log.warning("The API could not reach the database for %s %s: %s", request.method, request.path, exc)
            return unavailable()

    view.csrf_exempt = True
    return view


def unknown_address(request, *args, **kwargs):
    """Any other address under the API's prefix."""
    refusal = _too_large(request)
    return refusal if refusal is not None else fail("not_found", what="Address %s" % request.path)


unknown_address.csrf_exempt = True
