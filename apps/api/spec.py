"""The API's catalogue: its endpoints, the fields of a subscriber body, its error codes and
notes, the example command of each endpoint, and the OpenAPI document made from all of them.

The documentation page and the OpenAPI download read this module; the error statuses come from
`apps.api.keys.MESSAGES` (and `INVALID_STATUS` for a refused form), so that the pages always
say what the API answers.
"""
import json
from urllib.parse import urljoin

from apps.api import keys

# A refused form ("invalid") is answered with this status and the form's messages by field.
INVALID_STATUS = 400

# Field name -> (JSON type, what it is, an example value).
SUBSCRIBER_FIELDS = {
    "username": ("string", "The RADIUS login: letters, digits and . - _ @ : (see the notes); unique across the "
                           "whole system and fixed once created.", "amy"),
    "full_name": ("string", "The customer's name, for your own reference.", "Amy Pond"),
    "email": ("string", "The customer's email address.", "amy@example.org"),
    "phone": ("string", "The customer's phone number.", "+44 20 7946 0000"),
    "plan": ("string", "The name of one of your plans (GET plans lists them).", "Home 50/10"),
    "status": ("string", "One of active, suspended, cancelled.", "active"),
    "billing_day": ("integer", "The day of the month (1 to 28) on which the data allowance starts again.", 1),
    "password": ("string", "The password the subscriber's router or device logs in with; never shown again.",
                 "s3cret-pass"),
}

STATUSES = ["active", "suspended", "cancelled"]

# The list's number parameters: name -> (lowest, highest, default). A value outside its bounds,
# or one that is not a whole number written in digits, is refused with bad_request rather than
# replaced: a client that asked for more than it was given would take a page for the whole list.
LIST_NUMBERS = {"limit": (1, 500, 100), "offset": (0, 2147483647, 0)}

# What an answer "unavailable" tells the client to wait, in seconds.
RETRY_AFTER_SECONDS = 10

# Errors every request can meet, and those of every endpoint that writes. bad_request: any query
# parameter holding a NUL character; too_large: any body over the server's limit.
_ALWAYS = ["bad_request", "unauthorized", "method_not_allowed", "too_large", "rate_limited", "server_error",
           "unavailable"]
_WRITING = ["forbidden"] + _ALWAYS

ENDPOINTS = [
    {"name": "list", "method": "GET", "path": "subscribers", "scope": "read",
     "summary": "List your subscribers by username, 100 at a time (limit from 1 to 500, offset from 0); "
                "filter with status and plan.",
     "answer": (200, "SubscriberPage", "The total count and one page of subscribers."),
     "errors": _ALWAYS},
    {"name": "read", "method": "GET", "path": "subscribers/{username}", "scope": "read",
     "summary": "One subscriber.",
     "answer": (200, "Subscriber", "The subscriber."),
     "errors": ["not_found"] + _ALWAYS},
    {"name": "plans", "method": "GET", "path": "plans", "scope": "read",
     "summary": "Your plans by name; a subscriber's plan is given by its name.",
     "answer": (200, "PlanList", "The plans."),
     "errors": _ALWAYS},
    {"name": "create", "method": "POST", "path": "subscribers", "scope": "write",
     "summary": "Add a subscriber.",
     "body": ["username", "full_name", "email", "phone", "plan", "status", "billing_day", "password"],
     "required": ["username", "plan"],
     "answer": (201, "Subscriber", "The new subscriber."),
     "errors": ["invalid"] + _WRITING},
    {"name": "change", "method": "PATCH", "path": "subscribers/{username}", "scope": "write",
     "summary": "Change some of a subscriber's fields; those not sent keep their values.",
     "body": ["full_name", "email", "phone", "plan", "status", "billing_day"], "example": ["phone", "plan"],
     "answer": (200, "SubscriberChanged", "The saved subscriber and what was done to its live sessions."),
     "errors": ["not_found", "invalid"] + _WRITING},
    {"name": "suspend", "method": "POST", "path": "subscribers/{username}/suspend", "scope": "write",
     "summary": "Suspend a subscriber: its logins are refused and its live sessions are ended.",
     "answer": (200, "SubscriberStatus", "The subscriber, its live sessions, and whether the status changed."),
     "errors": ["not_found", "invalid"] + _WRITING},
    {"name": "reactivate", "method": "POST", "path": "subscribers/{username}/reactivate", "scope": "write",
     "summary": "Make a subscriber active again.",
     "answer": (200, "SubscriberStatus", "The subscriber, its live sessions, and whether the status changed."),
     "errors": ["not_found", "invalid"] + _WRITING},
    {"name": "password", "method": "POST", "path": "subscribers/{username}/password", "scope": "write",
     "summary": "Give a subscriber a new password.",
     "body": ["password"], "required": ["password"],
     "answer": (200, "PasswordChanged", "The password was changed; it is not sent back."),
     "errors": ["not_found", "invalid"] + _WRITING},
    {"name": "disconnect", "method": "POST", "path": "subscribers/{username}/disconnect", "scope": "write",
     "summary": "End a subscriber's live sessions on their routers; the subscriber may log in again.",
     "answer": (200, "Disconnected", "Whether it was online and what each router answered."),
     "errors": ["not_found"] + _WRITING},
    {"name": "delete", "method": "DELETE", "path": "subscribers/{username}", "scope": "write",
     "summary": "Delete a cancelled subscriber (cancel it first with a change of status).",
     "answer": (200, "Deleted", "The subscriber is gone; its live sessions were ended."),
     "errors": ["not_found", "not_cancelled"] + _WRITING},
]

ERRORS = [
    ("bad_request", "The body is not JSON sent as Content-Type: application/json, is not an object, names a "
                    "field that is not allowed or misses a required one, has a value of the wrong type, or "
                    "names a plan you do not have; or a query parameter of the list is out of its bounds; or "
                    "the address or its query holds a NUL character. why says which."),
    ("unauthorized", "No API key was sent, or it is unknown or revoked."),
    ("forbidden", "The key may only read, and the endpoint changes something."),
    ("not_found", "You have no subscriber of that username, or the API has no such address; what names it."),
    ("method_not_allowed", "The address does not take that method; the Allow header lists those it takes."),
    ("invalid", "The values were refused; fields gives the messages of each field (request for the body "
                "as a whole), and nothing was saved."),
    ("not_cancelled", "Only a cancelled subscriber can be deleted; username and status say which and how."),
    ("too_large", "The body is larger than the server takes; limit gives the most it takes, in bytes."),
    ("rate_limited", "The key made too many requests this minute; Retry-After says how many seconds to wait."),
    ("server_error", "The server failed to answer; the fault was logged for its operators."),
    ("unavailable", "The server cannot reach its database for now; Retry-After says how many seconds to wait."),
]

# The terms under which the document is given (it describes this server's own API); its address
# is the documentation page, which says them among the notes.
LICENSE = "Proprietary: for the programs of this server's Organizations"

NOTES = [
    "Send your API key with every request, as the header Authorization: Bearer followed by the key. "
    "An Organization's owners make and revoke keys on its settings page; a read-only key may only read.",
    "Send bodies as JSON objects with Content-Type: application/json. Field names are exact, case "
    "included; billing_day is a whole number, every other field text.",
    "Every answer is a JSON object, never a redirect or a page. A refusal is {\"error\": {\"code\": ..., "
    "\"message\": ...}} with the details its code lists below.",
    "Every address may be written with or without a final slash (subscribers or subscribers/): both are the "
    "same operation.",
    "A subscriber's username may use only letters (A-Z, a-z), digits (0-9) and . - _ @ :, with at most one @ "
    "followed by a domain with a dot in it, no two dots in a row and no dot at its end: RADIUS could not "
    "match any other.",
    "Changes that end or alter live sessions say what each router answered in live_sessions, a list of "
    "objects with ok and message; the answer is 200 whatever the routers said.",
    "A subscriber's username cannot change, and its password is never part of an answer.",
    "Every change is recorded in the audit log under the name of the key that made it.",
    "Terms: " + LICENSE + "; the API and this description are not licensed for any other use.",
]


# Stands in the example commands for the plan's name while the Organization has no plan.
PLAN_PLACEHOLDER = "<name of one of your plans>"


def _url(entry, base, username="amy"):
    return base + entry["path"].replace("{username}", username)


def _example(entry, plan=None):
    """The example body of an endpoint: the fields its entry names for it, else its required
    fields, else all of its fields; `plan` in place of the example plan name when given."""
    names = (entry.get("example") or [n for n in entry.get("body", []) if n in entry.get("required", ())]
             or entry.get("body", []))
    example = {n: SUBSCRIBER_FIELDS[n][2] for n in names}
    if plan is not None and "plan" in example:
        example["plan"] = plan
    return example


def curl(entry, base, plan=None):
    """The example command for calling one endpoint at `base`, naming `plan` (one of the
    Organization's plans, or PLAN_PLACEHOLDER) where the body names one."""
    parts = ['curl -X %s "%s"' % (entry["method"], _url(entry, base)),
             '-H "Authorization: Bearer $QUORVANE_API_KEY"']
    if entry.get("body"):
        parts.append('-H "Content-Type: application/json"')
        parts.append("-d '%s'" % json.dumps(_example(entry, plan)))
    return " \\\n     ".join(parts)


# ---------------------------------------------------------------------------------------------
# The OpenAPI document

def _ref(name, kind="schemas"):
    return {"$ref": "#/components/%s/%s" % (kind, name)}


def _notices():
    return {"type": "array", "items": _ref("LiveNotice")}


# The details that an error of each code carries besides code and message, with their schemas.
_DETAILS = {
    "bad_request": {"why": {"type": "string", "description": "What is wrong with the request."}},
    "not_found": {"what": {"type": "string", "description": "What was not found, e.g. Subscriber amy."}},
    "not_cancelled": {"username": {"type": "string", "description": "The subscriber."},
                      "status": {"type": "string", "enum": STATUSES, "description": "Its current status."}},
    "invalid": {"fields": {"type": "object", "description": "The messages of each field that was refused.",
                           "additionalProperties": {"type": "array", "items": {"type": "string"}}}},
    "too_large": {"limit": {"type": "integer", "description": "The largest body the server takes, in bytes."}},
}


def _error_schema_name(code):
    return "".join(part.capitalize() for part in code.split("_")) + "Error"


def _error_schemas():
    """One schema per error code: the value of "error" in its answers, the code pinned."""
    found = {}
    for code, text in ERRORS:
        details = _DETAILS.get(code, {})
        found[_error_schema_name(code)] = {
            "type": "object", "description": text, "additionalProperties": False,
            "required": ["code", "message", *details],
            "properties": {"code": {"type": "string", "enum": [code]}, "message": {"type": "string"}, **details}}
    return found


def _schemas():
    text = {"type": "string"}
    subscriber = {
        "type": "object",
        "additionalProperties": False,
        "properties": {
            "username": text, "full_name": text, "email": text, "phone": text,
            "plan": {"type": "string", "nullable": True},
            "status": {"type": "string", "enum": STATUSES},
            "billing_day": {"type": "integer", "minimum": 1, "maximum": 28},
            "static_ipv4": {"type": "string", "nullable": True},
            "static_ipv6": {"type": "string", "nullable": True},
            "delegated_ipv6_prefix": {"type": "string", "nullable": True},
            "ipv6_pool": {"type": "string", "nullable": True},
        },
        "required": ["username", "full_name", "email", "phone", "plan", "status", "billing_day", "static_ipv4",
                     "static_ipv6", "delegated_ipv6_prefix", "ipv6_pool"],
    }

    def body(names, required=()):
        schema = {"type": "object", "additionalProperties": False, "properties": {}}
        for name in names:
            kind, description, example = SUBSCRIBER_FIELDS[name]
            schema["properties"][name] = {"type": kind, "description": description, "example": example}
        schema["properties"].get("status", {}).update({"enum": STATUSES})
        if required:
            schema["required"] = list(required)
        return schema

    def plus(**extra):
        return {"type": "object", "additionalProperties": False, "properties": {**subscriber["properties"], **extra},
                "required": subscriber["required"] + list(extra)}

    def closed(required, properties):
        return {"type": "object", "additionalProperties": False, "required": required, "properties": properties}

    plan = {"name": text, "vendor": text,
            "download_mbps": {"type": "integer", "nullable": True},
            "upload_mbps": {"type": "integer", "nullable": True},
            "data_cap_gb": {"type": "integer", "nullable": True},
            "time_cap_hours": {"type": "string", "nullable": True,
                               "description": "Hours as a decimal number in text, e.g. 1.5."},
            "is_active": {"type": "boolean"}}
    by_name = {e["name"]: e for e in ENDPOINTS}
    return {
        "Subscriber": subscriber,
        "SubscriberPage": closed(["count", "limit", "offset", "results"], {
            "count": {"type": "integer"}, "limit": {"type": "integer"}, "offset": {"type": "integer"},
            "results": {"type": "array", "items": _ref("Subscriber")}}),
        "Plan": closed(list(plan), plan),
        "PlanList": closed(["results"], {"results": {"type": "array", "items": _ref("Plan")}}),
        "SubscriberCreate": body(by_name["create"]["body"], by_name["create"]["required"]),
        "SubscriberChange": dict(body(by_name["change"]["body"]), minProperties=1),
        "NewPassword": body(by_name["password"]["body"], by_name["password"]["required"]),
        "LiveNotice": closed(["ok", "message"], {"ok": {"type": "boolean"}, "message": text}),
        "SubscriberChanged": plus(live_sessions=_notices()),
        "SubscriberStatus": plus(live_sessions=_notices(), changed={"type": "boolean"}),
        "PasswordChanged": closed(["username", "password_changed"], {
            "username": text, "password_changed": {"type": "boolean", "enum": [True]}}),
        "Disconnected": closed(["username", "was_online", "live_sessions"], {
            "username": text, "was_online": {"type": "boolean"}, "live_sessions": _notices()}),
        "Deleted": closed(["username", "deleted", "live_sessions"], {
            "username": text, "deleted": {"type": "boolean", "enum": [True]}, "live_sessions": _notices()}),
        **_error_schemas(),
    }


def _status(code):
    return INVALID_STATUS if code == "invalid" else keys.MESSAGES[code][0]


# The headers of the answers of some codes.
_HEADERS = {
    "rate_limited": {"Retry-After": {"schema": {"type": "integer"}, "description": "Seconds until the next minute."}},
    "unavailable": {"Retry-After": {"schema": {"type": "integer"}, "description": "Seconds to wait."}},
    "method_not_allowed": {"Allow": {"schema": {"type": "string"}, "description": "The methods the address takes."}},
}


def _error_response(codes):
    """The response of one status for the error codes that share it. The value of "error" is
    the schema of the one code, or, when codes share the status, one of their schemas chosen by
    its code (a discriminator), so that a validator can tell which applies."""
    texts = dict(ERRORS)
    if len(codes) == 1:
        detail = _ref(_error_schema_name(codes[0]))
    else:
        detail = {"oneOf": [_ref(_error_schema_name(c)) for c in codes],
                  "discriminator": {"propertyName": "code", "mapping": {
                      c: "#/components/schemas/" + _error_schema_name(c) for c in codes}}}
    response = {"description": " Or: ".join("%s: %s" % (c, texts[c]) for c in codes) if len(codes) > 1
                else texts[codes[0]],
                "content": {"application/json": {"schema": {
                    "type": "object", "required": ["error"], "additionalProperties": False,
                    "properties": {"error": detail}}}}}
    headers = {}
    for code in codes:
        headers.update(_HEADERS.get(code, {}))
    if headers:
        response["headers"] = headers
    return response


def _list_parameters():
    limit, offset = LIST_NUMBERS["limit"], LIST_NUMBERS["offset"]
    return [
        {"name": "status", "in": "query", "required": False, "description": "Only the subscribers of this status.",
         "schema": {"type": "string", "enum": STATUSES}},
        {"name": "plan", "in": "query", "required": False,
         "description": "Only the subscribers of the plan of this name (an empty page when you have no such plan).",
         "schema": {"type": "string"}},
        {"name": "limit", "in": "query", "required": False, "description": "How many subscribers to give at most.",
         "schema": {"type": "integer", "minimum": limit[0], "maximum": limit[1], "default": limit[2]}},
        {"name": "offset", "in": "query", "required": False,
         "description": "How many subscribers to skip, in the order of their user names.",
         "schema": {"type": "integer", "minimum": offset[0], "maximum": offset[1], "default": offset[2]}},
    ]


def _operation(entry, responses):
    status, schema, description = entry["answer"]
    operation = {
        "operationId": entry["name"],
        "summary": entry["summary"],
        "security": [{"apiKey": []}],
        "responses": {str(status): {"description": description,
                                    "content": {"application/json": {"schema": _ref(schema)}}}},
    }
    if entry["name"] == "list":
        operation["parameters"] = _list_parameters()
    if entry.get("body"):
        schema_name = {"create": "SubscriberCreate", "change": "SubscriberChange", "password": "NewPassword"}
        operation["requestBody"] = {"required": True, "content": {"application/json": {
            "schema": _ref(schema_name[entry["name"]]), "example": _example(entry)}}}
    # Several codes may share a status (400: bad_request and invalid): one response per status,
    # described by all of its codes, kept once among the components.
    by_status = {}
    for code in entry["errors"]:
        by_status.setdefault(str(_status(code)), []).append(code)
    for status_text, codes in sorted(by_status.items()):
        name = "_or_".join(codes)
        responses.setdefault(name, _error_response(codes))
        operation["responses"][status_text] = _ref(name, "responses")
    return operation


def _used_only(document):
    """The document without the components that nothing refers to."""
    components = document["components"]
    while True:
        text = json.dumps({k: v for k, v in document.items() if k != "components"}) + json.dumps(components)
        unused = [(kind, name) for kind in ("schemas", "responses") for name in components[kind]
                  if '"#/components/%s/%s"' % (kind, name) not in text]
        if not unused:
            return document
        for kind, name in unused:
            del components[kind][name]


def openapi(base):
    """The OpenAPI 3.0.3 document of the API served at `base` (its absolute /api/v1/ address):
    the server is the base without its final slash, and the paths begin with one."""
    paths, responses = {}, {}
    for entry in ENDPOINTS:
        item = paths.setdefault("/" + entry["path"], {})
        if "{username}" in entry["path"]:
            item["parameters"] = [{"name": "username", "in": "path", "required": True,
                                   "description": "The subscriber's username (a NUL character in it is refused "
                                                  "with bad_request).",
                                   "schema": {"type": "string", "minLength": 1}}]
        item[entry["method"].lower()] = _operation(entry, responses)
    return _used_only({
        "openapi": "3.0.3",
        "info": {
            "title": "Quorvane API",
            "version": "1",
            "description": "Create, change, suspend and delete your Organization's RADIUS subscribers "
                           "\u2014 with at most %d requests per minute and key. " % keys.LIMIT_PER_MINUTE
                           + " ".join(NOTES),
            "license": {"name": LICENSE, "url": urljoin(base, "../docs/")},
        },
        "servers": [{"url": base.rstrip("/")}],
        "security": [{"apiKey": []}],
        "paths": paths,
        "components": {
            "securitySchemes": {"apiKey": {"type": "http", "scheme": "bearer",
                                           "description": "An API key of your Organization."}},
            "schemas": _schemas(),
            "responses": dict(sorted(responses.items())),
        },
    })
