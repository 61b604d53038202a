"""The API's key check: methods, keys, scopes, the per-key limit, and its answers."""
import json

import pytest
from django.test import RequestFactory
from django.utils import timezone

from apps.api import auth, keys
from apps.api.models import ApiKeyMinute

from .conftest import error_of

pytestmark = pytest.mark.clock


def test_reads_need_a_key(api, client, amy):
    assert api.get("subscribers/amy/").json()["username"] == "amy"
    for headers in ({}, {"HTTP_AUTHORIZATION": "Bearer"}, {"HTTP_AUTHORIZATION": "Basic " + api.key.raw},
                    {"HTTP_AUTHORIZATION": "Bearer qvk_not-a-key"}):
        answer = client.get("/api/v1/subscribers/amy/", **headers)
        assert answer.status_code == 401 and error_of(answer)["code"] == "unauthorized", headers
        assert answer["WWW-Authenticate"].startswith("Bearer")


def test_a_revoked_key_is_refused(api, key, amy):
    key.record.revoked_at = timezone.now()
    key.record.save()
    assert api.get("subscribers/amy/").status_code == 401


@pytest.mark.parametrize("method, path", [
    ("POST", "subscribers/"), ("PATCH", "subscribers/amy/"), ("DELETE", "subscribers/amy/"),
    ("POST", "subscribers/amy/suspend"), ("POST", "subscribers/amy/reactivate"),
    ("POST", "subscribers/amy/password"), ("POST", "subscribers/amy/disconnect"),
])
def test_a_read_only_key_may_not_write(read_key, amy, method, path):
    from .conftest import Api

    answer = Api(read_key).send(method, path, {"phone": "1"})
    assert answer.status_code == 403 and error_of(answer)["code"] == "forbidden"
    amy.refresh_from_db()
    assert (amy.phone, amy.status) == ("0700", "active")


def test_a_read_only_key_may_read(read_key, amy, plan):
    from .conftest import Api

    reader = Api(read_key)
    assert reader.get("subscribers/").json()["results"][0]["username"] == "amy"
    assert reader.get("plans/").json() == {"results": [
        {"name": "Home 50/10", "vendor": "mikrotik", "download_mbps": 50, "upload_mbps": 10, "data_cap_gb": None,
         "time_cap_hours": None, "is_active": True}]}


@pytest.mark.parametrize("method, path, allow", [
    ("PUT", "subscribers/", "GET, POST"),
    ("GET", "subscribers/amy/password", "POST"),
    ("POST", "subscribers/amy/", "GET, PATCH, DELETE"),
    ("DELETE", "plans/", "GET"),
])
def test_other_methods_are_refused_with_allow(api, amy, method, path, allow):
    answer = api.send(method, path, {})
    assert answer.status_code == 405 and error_of(answer)["code"] == "method_not_allowed"
    assert answer["Allow"] == allow


def test_writes_need_no_csrf_token(api, plan):
    # The API client enforces CSRF checks like a browser would; the key is what counts.
    assert api.post("subscribers/", {"username": "rory", "plan": "Home 50/10"}).status_code == 201


def test_the_limit_per_minute_and_key(api, other_key, amy, monkeypatch):
    from .conftest import Api

    monkeypatch.setattr(keys, "LIMIT_PER_MINUTE", 3)
    assert [api.get("subscribers/amy/").status_code for _ in range(4)] == [200, 200, 200, 429]
    refused = api.get("subscribers/amy/")
    assert error_of(refused)["code"] == "rate_limited" and 0 < int(refused["Retry-After"]) <= 60
    # Another key counts on its own.
    assert Api(other_key).get("subscribers/").status_code == 200
    assert api.key.record.__class__.objects.get(pk=api.key.record.pk).last_used_at is not None


def test_a_new_minute_starts_afresh_and_drops_the_old(api, key, amy, monkeypatch):
    monkeypatch.setattr(keys, "LIMIT_PER_MINUTE", 1)
    old = timezone.now().replace(second=0, microsecond=0) - timezone.timedelta(minutes=5)
    ApiKeyMinute.objects.create(key=key.record, minute=old, count=999)
    assert api.get("subscribers/amy/").status_code == 200
    assert list(ApiKeyMinute.objects.values_list("count", flat=True)) == [1]


def test_the_wrapper_leaves_the_view_alone_and_passes_the_arguments(key, tenants):
    seen = {}

    def view(request, username):
        seen.update(org=request.api_org, key=request.api_key, username=username)
        return auth.respond(200, {"ok": True})

    wrapped = auth.api_view(needs_write=True, methods=("POST",))(view)
    assert wrapped is not view and wrapped.__wrapped__ is view and wrapped.csrf_exempt
    assert not hasattr(view, "csrf_exempt")
    request = RequestFactory().post("/x", HTTP_AUTHORIZATION="Bearer " + key.raw)
    assert wrapped(request, username="amy").status_code == 200
    assert seen == {"org": tenants.org, "key": key.record, "username": "amy"}


def test_fail_and_respond():
    answer = auth.fail("not_found", what="Subscriber bob")
    assert answer.status_code == 404 and answer["Content-Type"] == "application/json"
    assert json.loads(answer.content) == {"error": {"code": "not_found", "message": keys.MESSAGES["not_found"][1],
                                       "what": "Subscriber bob"}}
    assert all(status != 200 for status, _ in keys.MESSAGES.values())
    body = {"b": 1, "a": [timezone.datetime(2026, 1, 2)]}
    answer = auth.respond(201, body)
    assert answer.status_code == 201 and list(json.loads(answer.content)) == ["b", "a"]
