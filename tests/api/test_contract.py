"""The API held to its own OpenAPI document: every operation the document lists is called for its
success and for each error it documents, through the address the document's server and path give,
and each answer's status, content type, headers and body are checked against the document's
schemas (python3-jsonschema). The document itself passes Redocly CLI's lint and swagger-cli."""
import json
import os
import subprocess
from pathlib import Path
from urllib.parse import urlsplit

import pytest
from django.db import OperationalError
from django.test import Client
from django.urls import reverse

from apps.api import auth, keys
from apps.api.spec import ERRORS
from apps.subscribers.models import Plan, Subscriber

from .conftest import make_key

pytestmark = [pytest.mark.django_db, pytest.mark.postgres]

ROOT = Path(__file__).resolve().parents[2]
REDOCLY = ROOT / "tools/node/node_modules/.bin/redocly"
SWAGGER_CLI = ROOT / "tools/node/node_modules/.bin/swagger-cli"
LIMIT = 2048  # the largest body the server takes, for the too_large calls


@pytest.fixture
def document(owner_client):
    return json.loads(owner_client.get(reverse("api-openapi")).content)


def as_json_schema(node):
    """An OpenAPI 3.0 schema as JSON Schema: "nullable" becomes a type that admits null."""
    if isinstance(node, list):
        return [as_json_schema(n) for n in node]
    if not isinstance(node, dict):
        return node
    out = {k: as_json_schema(v) for k, v in node.items() if k not in ("nullable", "discriminator", "example")}
    if node.get("nullable"):
        out["type"] = [node["type"], "null"]
    return out


class World:
    """The records the calls need, and a client that calls the document's addresses."""

    def __init__(self, tenants, document):
        self.org = tenants.org
        self.prefix = urlsplit(document["servers"][0]["url"]).path
        self.key = make_key(tenants.org, "billing").raw
        self.read_key = make_key(tenants.org, "reports", scope="read").raw
        plan = Plan.objects.create(organization=tenants.org, name="Home 50/10", download_mbps=50, upload_mbps=10)
        for name, status, email in [("amy", "active", ""), ("gone", "cancelled", ""), ("resting", "suspended", ""),
                                    ("faulty", "active", "not an address"), ("faulty-s", "suspended", "nope")]:
            Subscriber.objects.create(organization=tenants.org, plan=plan, username=name, status=status, email=email)
        self.client = Client(raise_request_exception=False)

    def call(self, method, path, body=None, key="write", query="", raw=None):
        headers = {}
        if key is not None:
            headers["HTTP_AUTHORIZATION"] = "Bearer " + (self.key if key == "write" else self.read_key)
        address = self.prefix + path + query
        data = raw if raw is not None else (json.dumps(body) if body is not None else "")
        return self.client.generic(method, address, data, content_type="application/json", **headers)


# The successful call of each operation: (username in the path, query, body).
SUCCESS = {
    "list": ("", "?status=active&limit=2&offset=0", None),
    "read": ("amy", "", None),
    "plans": ("", "", None),
    "create": ("", "", {"username": "rory", "plan": "Home 50/10", "password": "s3cret"}),
    "change": ("amy", "", {"phone": "0700", "plan": "Home 50/10"}),
    "suspend": ("amy", "", None),
    "reactivate": ("resting", "", None),
    "password": ("amy", "", {"password": "n3w-pass"}),
    "disconnect": ("amy", "", None),
    "delete": ("gone", "", None),
}
# Calls refused with the operation's own errors: (code, username, query, body).
OWN_ERRORS = {
    "list": [("bad_request", "", "?limit=0", None), ("bad_request", "", "?status=weird", None)],
    "create": [("bad_request", "", "", {"username": "x"}),
               ("invalid", "", "", {"username": "a b", "plan": "Home 50/10"})],
    "change": [("bad_request", "amy", "", {"username": "x"}), ("invalid", "amy", "", {"email": "nope"})],
    "suspend": [("invalid", "faulty", "", None)],
    "reactivate": [("invalid", "faulty-s", "", None)],
    "password": [("bad_request", "amy", "", {}), ("invalid", "amy", "", {"password": "a\tb"})],
    "delete": [("not_cancelled", "amy", "", None)],
}


def error_calls(operation, method, path, code, world, monkeypatch):
    """The calls of the operation that the document says answer with `code`, as thunks."""
    username, query, body = SUCCESS[operation]

    def call(username=username, query=query, body=body, key="write", method=method):
        return world.call(method, path.replace("{username}", username), body, query=query, key=key)

    def with_patch(target, name, value):
        def thunk():
            with monkeypatch.context() as patch:
                patch.setattr(target, name, value)
                return call()
        return thunk

    def raising(exc):
        def key_of(request):
            raise exc
        return key_of

    generic = {
        "unauthorized": lambda: call(key=None),
        "forbidden": lambda: call(key="read"),
        "method_not_allowed": lambda: call(method="PUT"),
        "too_large": lambda: world.call(method, path.replace("{username}", username),
                                        raw=b'{"a": "' + b"x" * LIMIT + b'"}'),
        "rate_limited": with_patch(keys, "LIMIT_PER_MINUTE", 0),
        "server_error": with_patch(auth, "key_of", raising(RuntimeError("a fault"))),
        "unavailable": with_patch(auth, "key_of", raising(OperationalError("the database went away"))),
        "not_found": lambda: call(username="nobody"),
        "bad_request": lambda: call(query="?x=%00"),
    }
    found = [generic[code]] if code in generic else []
    for own_code, name, own_query, own_body in OWN_ERRORS.get(operation, []):
        if own_code == code:
            found.append(lambda n=name, q=own_query, b=own_body: call(username=n, query=q, body=b))
    assert found, "no call of %s answers %s" % (operation, code)
    return found


def test_every_operation_answers_as_documented(tenants, document, monkeypatch, settings):
    import jsonschema

    settings.DATA_UPLOAD_MAX_MEMORY_SIZE = LIMIT
    world = World(tenants, document)
    resolver = jsonschema.RefResolver.from_schema(as_json_schema(document))
    met = set()
    for path, item in document["paths"].items():
        for method, operation in item.items():
            if method == "parameters":
                continue
            name, method = operation["operationId"], method.upper()
            for status, response in operation["responses"].items():
                if "$ref" in response:
                    component = response["$ref"].rsplit("/", 1)[1]
                    response = document["components"]["responses"][component]
                    thunks = [(code, thunk) for code in component.split("_or_")
                              for thunk in error_calls(name, method, path, code, world, monkeypatch)]
                else:
                    username, query, body = SUCCESS[name]
                    thunks = [(None, lambda: world.call(method, path.replace("{username}", username), body,
                                                        query=query))]
                validator = jsonschema.Draft4Validator(
                    as_json_schema(response["content"]["application/json"]["schema"]), resolver=resolver)
                for code, thunk in thunks:
                    answer = thunk()
                    where = "%s %s %s: %s" % (method, path, code or "success", answer.content[:300])
                    assert (str(answer.status_code), answer["Content-Type"]) == (status, "application/json"), where
                    body = json.loads(answer.content)
                    assert list(validator.iter_errors(body)) == [], where
                    if code is not None:
                        assert body["error"]["code"] == code, where
                    for header, described in response.get("headers", {}).items():
                        if header == "Retry-After" and code not in ("rate_limited", "unavailable"):
                            continue  # the header of the other code of a shared status
                        assert answer.has_header(header), where
                        if described["schema"]["type"] == "integer":
                            assert answer[header].isdigit(), where
                    met.add((name, code))
    assert {name for name, _ in met} == set(SUCCESS)
    assert {code for _, code in met} == {code for code, _ in ERRORS} | {None}


def test_the_checkers_find_no_problem(document, tmp_path):
    if not (REDOCLY.exists() and SWAGGER_CLI.exists()):
        from tests.peers import missing

        missing("needs Redocly CLI and swagger-cli (tools/install-deps installs them into tools/node)")
    saved = tmp_path / "quorvane-openapi.json"
    saved.write_text(json.dumps(document, indent=2))
    env = dict(os.environ, REDOCLY_TELEMETRY="off", REDOCLY_SUPPRESS_UPDATE_NOTICE="true")
    lint = subprocess.run([str(REDOCLY), "lint", "--format=json", str(saved)], capture_output=True, text=True,
                          cwd=tmp_path, env=env, timeout=120)
    report = json.loads(lint.stdout[lint.stdout.index("{"):])
    assert (lint.returncode, report["totals"]["errors"], report["totals"]["warnings"]) == (0, 0, 0), report
    validate = subprocess.run([str(SWAGGER_CLI), "validate", str(saved)], capture_output=True, text=True,
                              cwd=tmp_path, env=env, timeout=120)
    assert validate.returncode == 0 and "is valid" in validate.stdout, validate.stdout + validate.stderr
