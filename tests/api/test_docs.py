"""The API documentation page and the OpenAPI download."""
import json

import pytest
from django.urls import reverse

from apps.api import keys, spec

SCHEMA = "/usr/share/openapi-specification/schemas/v3.0/schema.json"  # the official OpenAPI 3.0 schema


def test_signed_out_visitors_are_sent_to_sign_in(client):
    for name in ("api-docs", "api-openapi"):
        answer = client.get(reverse(name))
        assert answer.status_code == 302 and answer["Location"].startswith(reverse("login")), name


def test_docs_page(reader_client):
    answer = reader_client.get(reverse("api-docs"))  # any signed-in staff member
    assert answer.status_code == 200
    ctx = answer.context[-1]
    assert [k for k in ctx.flatten() if k in ("base", "endpoints", "errors", "notes", "limit")] == [
        "base", "endpoints", "errors", "notes", "limit"]
    assert ctx["base"] == "http://testserver/api/v1/"
    assert ctx["notes"] is spec.NOTES and ctx["limit"] == keys.LIMIT_PER_MINUTE
    rows = ctx["endpoints"]
    assert [r["name"] for r in rows] == [e["name"] for e in spec.ENDPOINTS]
    create = next(r for r in rows if r["name"] == "create")
    assert list(create)[:-2] == list(spec.ENDPOINTS[3]) and list(create)[-2:] == ["curl", "body_fields"]
    # Without a plan, the examples name the placeholder the page explains.
    assert create["curl"] == spec.curl(spec.ENDPOINTS[3], "http://testserver/api/v1/", spec.PLAN_PLACEHOLDER)
    assert ctx["plan_placeholder"] is True and ctx["example_plan"] == spec.PLAN_PLACEHOLDER
    assert create["body_fields"][0] == ("username", "string", spec.SUBSCRIBER_FIELDS["username"][1], True)
    assert create["body_fields"][1][3] is False
    assert next(r for r in rows if r["name"] == "suspend")["body_fields"] == []
    statuses = {code: status for code, status, _ in ctx["errors"]}
    assert [code for code, _, _ in ctx["errors"]] == [code for code, _ in spec.ERRORS]
    assert statuses["invalid"] == 400 and statuses["not_found"] == 404 and statuses["rate_limited"] == 429
    page = answer.content.decode()
    assert "http://testserver/api/v1/subscribers/amy/password" in page and "<script" not in page


def test_the_examples_use_the_organizations_first_plan(owner_client, tenants):
    from apps.subscribers.models import Plan

    for org, name in [(tenants.org, "Zeta 100"), (tenants.org, "Alpha 20"), (tenants.other_org, "Aardvark")]:
        Plan.objects.create(organization=org, name=name)
    answer = owner_client.get(reverse("api-docs"))
    create = next(r for r in answer.context["endpoints"] if r["name"] == "create")
    assert create["curl"].endswith(""" -d '{"username": "amy", "plan": "Alpha 20"}'""")
    assert answer.context["plan_placeholder"] is False
    assert "Home 50/10" not in answer.content.decode() and "Aardvark" not in answer.content.decode()


def test_docs_rows_follow_the_catalogue(owner_client, monkeypatch):
    # Catalogue entries without body, with body but no required, and with a required field that
    # the body does not list; an error whose code is "invalid" never looks in MESSAGES.
    monkeypatch.setattr(spec, "ENDPOINTS", [
        {"name": "a", "curl": "kept place", "method": "GET", "path": "x/"},
        {"name": "b", "body": ["email", "phone"], "method": "POST", "path": "y/"},
        {"name": "c", "body": ["phone"], "required": ["phone", "plan"], "method": "POST", "path": "z/"},
    ])
    monkeypatch.setattr(spec, "ERRORS", [("invalid", "refused form"), ("not_found", "gone")])
    monkeypatch.setattr(spec, "INVALID_STATUS", 422)
    monkeypatch.setattr(keys, "MESSAGES", {"not_found": (410, "gone")})
    ctx = owner_client.get(reverse("api-docs")).context[-1]
    a, b, c = ctx["endpoints"]
    assert list(a) == ["name", "curl", "method", "path", "body_fields"] and a["body_fields"] == []
    assert a["curl"] == 'curl -X GET "http://testserver/api/v1/x/" \\\n     -H "Authorization: Bearer $QUORVANE_API_KEY"'
    assert [f[3] for f in b["body_fields"]] == [False, False]
    assert c["body_fields"] == [("phone", "string", spec.SUBSCRIBER_FIELDS["phone"][1], True)]
    assert ctx["errors"] == [("invalid", 422, "refused form"), ("not_found", 410, "gone")]


def test_catalogue_is_consistent():
    fields = set(spec.SUBSCRIBER_FIELDS)
    for entry in spec.ENDPOINTS:
        assert set(entry.get("body", [])) <= fields and set(entry.get("required", [])) <= set(entry.get("body", []))
        assert set(entry["errors"]) <= {code for code, _ in spec.ERRORS}
    assert {code for code, _ in spec.ERRORS} - {"invalid"} == set(keys.MESSAGES)


def test_download(owner_client):
    answer = owner_client.get(reverse("api-openapi"))
    assert answer.status_code == 200
    assert answer["Content-Type"] == "application/json"
    assert answer["Content-Disposition"] == 'attachment; filename="quorvane-openapi.json"'
    text = answer.content.decode("ascii")  # every character outside ASCII is escaped
    doc = spec.openapi("http://testserver/api/v1/")
    assert text == json.dumps(doc, indent=2)
    assert "\\u2014" in text and doc["servers"] == [{"url": "http://testserver/api/v1"}]


@pytest.mark.parametrize("host, secure, prefix, base", [
    ("localhost", False, "/", "http://localhost/api/v1/"),
    ("127.0.0.1:8443", True, "/", "https://127.0.0.1:8443/api/v1/"),
    ("testserver", False, "/isp/", "http://testserver/isp/api/v1/"),
])
def test_base_follows_host_scheme_and_prefix(owner_client, host, secure, prefix, base):
    from django.urls import set_script_prefix

    extra = {"HTTP_HOST": host, "secure": secure}
    download, docs = reverse("api-openapi"), reverse("api-docs")
    set_script_prefix(prefix)  # what the WSGI handler does with SCRIPT_NAME (the test client does not)
    try:
        doc = json.loads(owner_client.get(download, **extra).content)
        page = owner_client.get(docs, **extra).context[-1]
    finally:
        set_script_prefix("/")
    assert doc["servers"][0]["url"] == base.rstrip("/") and page["base"] == base
    assert page["endpoints"][0]["curl"].startswith('curl -X GET "%ssubscribers"' % base)


def test_the_document_is_valid_openapi(owner_client):
    jsonschema = pytest.importorskip("jsonschema")
    try:
        with open(SCHEMA) as f:
            schema = json.load(f)
    except FileNotFoundError:
        from tests.peers import missing

        missing("needs the OpenAPI 3.0 schema (package openapi-specification)")
    validator = jsonschema.Draft4Validator(schema)
    doc = json.loads(owner_client.get(reverse("api-openapi")).content)
    assert list(validator.iter_errors(doc)) == []
    # The schema does catch a broken document.
    broken = dict(doc, paths={"no-slash": {}})
    del broken["info"]
    assert len(list(validator.iter_errors(broken))) >= 1
    # Every endpoint and every error code is described.
    operations = {op["operationId"] for item in doc["paths"].values() for k, op in item.items() if k != "parameters"}
    assert operations == {e["name"] for e in spec.ENDPOINTS}
    codes = {c for item in doc["paths"].values() for k, op in item.items() if k != "parameters"
             for r in op["responses"].values() if "$ref" in r for c in r["$ref"].split("/")[-1].split("_or_")}
    assert codes == {code for code, _ in spec.ERRORS}
