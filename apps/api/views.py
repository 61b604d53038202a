"""The API's read endpoints (subscribers and plans of the key's Organization) and the per-method
dispatch of the addresses that several endpoints share."""
import importlib

from django.http import HttpResponse

from apps.api import shape
from apps.api.auth import api_view, fail, respond

# Most subscribers one list answer carries.
MAX_LIMIT = 500


def _int(value, default, low, high):
    try:
        number = int(value)
    except (TypeError, ValueError):
        return default
    return min(max(number, low), high)


@api_view(methods=("GET",))
def subscriber_list(request):
    """GET subscribers/?status=&plan=&limit=&offset=: the Organization's subscribers by user name."""
    from apps.subscribers.models import Subscriber

    found = Subscriber.objects.filter(organization=request.api_org).select_related("plan", "ipv6_pool")
    if request.GET.get("status"):
        found = found.filter(status=request.GET["status"])
    if request.GET.get("plan"):
        found = found.filter(plan__name=request.GET["plan"])
    limit = _int(request.GET.get("limit"), 100, 1, MAX_LIMIT)
    offset = _int(request.GET.get("offset"), 0, 0, 2**62)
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
    """GET plans/: the Organization's plans by name; a subscriber's plan is given by its name."""
    from apps.subscribers.models import Plan

    plans = Plan.objects.filter(organization=request.api_org).order_by("name", "pk")
    return respond(200, {"results": [shape.plan(p) for p in plans]})


def by_method(**endpoints):
    """One view for an address that several endpoints share: METHOD="module:name" each. The
    endpoint is imported at the request, so the URL table loads while a module is not built."""

    def view(request, *args, **kwargs):
        spec = endpoints.get(request.method)
        if spec is None:
            answer = fail("method_not_allowed")
            answer["Allow"] = ", ".join(endpoints)
            return answer
        module, name = spec.split(":")
        try:
            target = importlib.import_module(module)
        except ModuleNotFoundError as exc:
            if exc.name != module:
                raise
            return HttpResponse("This endpoint is not installed on this server yet.", status=503,
                                content_type="text/plain")
        return getattr(target, name)(request, *args, **kwargs)

    view.csrf_exempt = True
    return view
