"""Fixtures of the API tests: API keys of the two Organizations, a client that calls the API
with a key, and plans."""
import json
from dataclasses import dataclass

import pytest
from django.test import Client

from tests.pages.conftest import speed_calls  # noqa: F401 (fixture)


@dataclass
class Key:
    raw: str
    record: object


def make_key(org, name, scope="write"):
    from apps.api import keys
    from apps.api.models import ApiKey

    raw = keys.make_key()
    record = ApiKey.objects.create(organization=org, name=name, scope=scope, key_hash=keys.hash_key(raw),
                                   prefix=raw[:10])
    return Key(raw, record)


class Api:
    """The test client calling the API with one key; `send` takes a body (a mapping becomes JSON,
    bytes go as they are) and a content type."""

    def __init__(self, key):
        self.client = Client(enforce_csrf_checks=True)  # programs send no CSRF token
        self.key = key

    def send(self, method, path, body=None, content_type="application/json", key=None, **extra):
        headers = {"HTTP_AUTHORIZATION": "Bearer " + (key if key is not None else self.key.raw)}
        headers.update(extra)
        if body is not None and not isinstance(body, (bytes, str)):
            body = json.dumps(body)
        call = getattr(self.client, method.lower())
        if method == "GET" or (body is None and method == "DELETE"):
            return call("/api/v1/" + path, **headers)
        return call("/api/v1/" + path, body if body is not None else b"", content_type=content_type, **headers)

    def __getattr__(self, method):
        return lambda path, body=None, **kw: self.send(method.upper(), path, body, **kw)


@pytest.fixture
def key(tenants):
    return make_key(tenants.org, "billing")


@pytest.fixture
def read_key(tenants):
    return make_key(tenants.org, "reports", scope="read")


@pytest.fixture
def other_key(tenants):
    return make_key(tenants.other_org, "far billing")


@pytest.fixture
def api(key):
    return Api(key)


@pytest.fixture
def plan(tenants):
    from apps.subscribers.models import Plan

    return Plan.objects.create(organization=tenants.org, name="Home 50/10", vendor="mikrotik",
                               download_mbps=50, upload_mbps=10)


@pytest.fixture
def amy(tenants, plan):
    from apps.subscribers.models import Subscriber

    sub = Subscriber.objects.create(organization=tenants.org, plan=plan, username="amy", full_name="Amy Pond",
                                    email="amy@example.org", phone="0700")
    sub.set_password("pw-amy")
    sub.sync_to_radius()
    return sub


def error_of(response):
    return response.json()["error"]
