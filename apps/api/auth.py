"""The API's key check and its answers.

`api_view(needs_write=..., methods=...)` wraps an endpoint (it never changes the view itself,
which may be a compiled function) in a view that is exempt from the CSRF check, since programs
authenticate with their key and send no token. The wrapper answers, in this order: a method the
endpoint does not take (405, with Allow), a missing, unknown or revoked key (401), a read-only
key on a write endpoint (403), and more than `keys.LIMIT_PER_MINUTE` requests of one key within
the current minute (429). Otherwise it sets `request.api_org` and `request.api_key` and calls
the endpoint with the URL's arguments.

A key is sent as `Authorization: Bearer <key>`; it is looked up by its SHA-256 hash only.
"""
import functools

from django.core.serializers.json import DjangoJSONEncoder
from django.db import IntegrityError, transaction
from django.db.models import F
from django.http import JsonResponse
from django.utils import timezone

from apps.api import keys


def fail(code, **details):
    """The error answer for `code`: {"error": {"code", "message", details...}} with the code's
    HTTP status from `keys.MESSAGES`."""
    status, message = keys.MESSAGES[code]
    return JsonResponse({"error": {"code": code, "message": message, **details}}, status=status)


def respond(status, body):
    """A JSON answer: `body` (a mapping, its order kept) with HTTP status `status`."""
    return JsonResponse(body, status=status, encoder=DjangoJSONEncoder)


def _presented(request):
    header = request.META.get("HTTP_AUTHORIZATION", "")
    scheme, _, raw = header.partition(" ")
    raw = raw.strip()
    if scheme.lower() != "bearer" or not raw:
        return None
    return raw


def key_of(request):
    """The ApiKey (its Organization loaded) that the request presents, or None."""
    from apps.api.models import ApiKey

    raw = _presented(request)
    if raw is None:
        return None
    return (ApiKey.objects.select_related("organization")
            .filter(key_hash=keys.hash_key(raw), revoked_at__isnull=True).first())


def _count(key, now):
    """Counts this request against the key's current minute; returns the minute's count."""
    from apps.api.models import ApiKey, ApiKeyMinute

    minute = now.replace(second=0, microsecond=0)
    mine = ApiKeyMinute.objects.filter(key=key, minute=minute)
    for _ in range(3):
        if mine.update(count=F("count") + 1):
            break
        try:
            with transaction.atomic():
                ApiKeyMinute.objects.create(key=key, minute=minute, count=1)
        except IntegrityError:  # another worker began the minute first: count there
            continue
        # The first request of a minute: earlier minutes are done with.
        ApiKeyMinute.objects.filter(key=key, minute__lt=minute).delete()
        ApiKey.objects.filter(pk=key.pk).update(last_used_at=now)
        return 1
    return mine.values_list("count", flat=True).first() or 0


def api_view(needs_write=False, methods=("GET",)):
    """A decorator that lets a request through to the endpoint only with an accepted key."""
    from apps.api.models import ApiKey

    allowed = tuple(m.upper() for m in methods)

    def decorator(view):
        @functools.wraps(view)
        def wrapper(request, *args, **kwargs):
            if request.method not in allowed:
                answer = fail("method_not_allowed")
                answer["Allow"] = ", ".join(allowed)
                return answer
            key = key_of(request)
            if key is None:
                answer = fail("unauthorized")
                answer["WWW-Authenticate"] = 'Bearer realm="api"'
                return answer
            if needs_write and key.scope != ApiKey.Scope.WRITE:
                return fail("forbidden")
            now = timezone.now()
            if _count(key, now) > keys.LIMIT_PER_MINUTE:
                answer = fail("rate_limited")
                answer["Retry-After"] = str(60 - now.second)
                return answer
            request.api_org = key.organization
            request.api_key = key
            return view(request, *args, **kwargs)

        wrapper.csrf_exempt = True
        return wrapper

    return decorator
