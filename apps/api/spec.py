"""The API's catalogue: its endpoints, the fields of a subscriber body, its error codes and
notes, the example command of each endpoint, and the OpenAPI document made from all of them.

The documentation page and the OpenAPI download read this module; the error statuses come from
`apps.api.keys.MESSAGES` (and `INVALID_STATUS` for a refused form), so that the pages always
say what the API answers.
"""
import json

from apps.api import keys

# A refused form ("invalid") is answered with this status and the form's messages by field.
INVALID_STATUS = 400

# Field name -> (JSON type, what it is, an example value).
SUBSCRIBER_FIELDS = {
    "username": ("string", "The RADIUS login; unique across the whole system and fixed once created.", "amy"),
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

# Errors every request can meet, and those of every endpoint that writes.
_ALWAYS = ["unauthorized", "method_not_allowed", "rate_limited"]
_WRITING = ["forbidden"] + _ALWAYS

ENDPOINTS = [
    {"name": "list", "method": "GET", "path": "subscribers/", "scope": "read",
     "summary": "List your subscribers by username, 100 at a time (limit up to 500, offset); "
                "filter with status and plan.",
     "answer": (200, "SubscriberPage", "The total count and one page of subscribers."),
     "errors": _ALWAYS},
    {"name": "read", "method": "GET", "path": "subscribers/{username}/", "scope": "read",
     "summary": "One subscriber.",
     "answer": (200, "Subscriber", "The subscriber."),
     "errors": ["not_found"] + _ALWAYS},
    {"name": "plans", "method": "GET", "path": "plans/", "scope": "read",
     "summary": "Your plans by name; a subscriber's plan is given by its name.",
     "answer": (200, "PlanList", "The plans."),
     "errors": _ALWAYS},
    {"name": "create", "method": "POST", "path": "subscribers/", "scope": "write",
     "summary": "Add a subscriber.",
     "body": ["username", "full_name", "email", "phone", "plan", "status", "billing_day", "password"],
     "required": ["username", "plan"],
     "answer": (201, "Subscriber", "The new subscriber."),
     "errors": ["bad_request", "invalid"] + _WRITING},
    {"name": "change", "method": "PATCH", "path": "subscribers/{username}/", "scope": "write",
     "summary": "Change some of a subscriber's fields; those not sent keep their values.",
     "body": ["full_name", "email", "phone", "plan", "status", "billing_day"], "example": ["phone", "plan"],
     "answer": (200, "SubscriberChanged", "The saved subscriber and what was done to its live sessions."),
     "errors": ["not_found", "bad_request", "invalid"] + _WRITING},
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
     "errors": ["not_found", "bad_request", "invalid"] + _WRITING},
    {"name": "disconnect", "method": "POST", "path": "subscribers/{username}/disconnect", "scope": "write",
     "summary": "End a subscriber's live sessions on their routers; the subscriber may log in again.",
     "answer": (200, "Disconnected", "Whether it was online and what each router answered."),
     "errors": ["not_found"] + _WRITING},
    {"name": "delete", "method": "DELETE", "path": "subscribers/{username}/", "scope": "write",
     "summary": "Delete a cancelled subscriber (cancel it first with a change of status).",
     "answer": (200, "Deleted", "The subscriber is gone; its live sessions were ended."),
     "errors": ["not_found", "not_cancelled"] + _WRITING},
]

ERRORS = [
    ("bad_request", "The body is not JSON sent as Content-Type: application/json, is not an object, names a "
                    "field that is not allowed or misses a required one, has a value of the wrong type, or "
                    "names a plan you do not have; why says which."),
    ("unauthorized", "No API key was sent, or it is unknown or revoked."),
    ("forbidden", "The key may only read, and the endpoint changes something."),
    ("not_found", "You have no subscriber of that username; what names it."),
    ("method_not_allowed", "The address does not take that method; the Allow header lists those it takes."),
    ("invalid", "The values were refused; fields gives the messages of each field (request for the body "
                "as a whole), and nothing was saved."),
    ("not_cancelled", "Only a cancelled subscriber can be deleted; username and status say which and how."),
    ("rate_limited", "The key made too many requests this minute; Retry-After says how many seconds to wait."),
]

NOTES = [
    "Send your API key with every request, as the header Authorization: Bearer followed by the key. "
    "An Organization's owners make and revoke keys on its settings page; a read-only key may only read.",
    "Send bodies as JSON objects with Content-Type: application/json. Field names are exact, case "
    "included; billing_day is a whole number, every other field text.",
    "Every answer is a JSON object. A refusal is {\"error\": {\"code\": ..., \"message\": ...}} with the "
    "details its code lists below.",
    "Changes that end or alter live sessions say what each router answered in live_sessions, a list of "
    "objects with ok and message; the answer is 200 whatever the routers said.",
    "A subscriber's username cannot change, and its password is never part of an answer.",
    "Every change is recorded in the audit log under the name of the key that made it.",
]


def _url(entry, base, username="amy"):
    return base + entry["path"].replace("{username}", username)


def _example(entry):
    """The example body of an endpoint: the fields its entry names for it, else its required
    fields, else all of its fields."""
    names = (entry.get("example") or [n for n in entry.get("body", []) if n in entry.get("required", ())]
             or entry.get("body", []))
    return {n: SUBSCRIBER_FIELDS[n][2] for n in names}


def curl(entry, base):
    """The example command for calling one endpoint at `base`."""
    parts = ['curl -X %s "%s"' % (entry["method"], _url(entry, base)),
             '-H "Authorization: Bearer $QUORVANE_API_KEY"']
    if entry.get("body"):
        parts.append('-H "Content-Type: application/json"')
        parts.append("-d '%s'" % json.dumps(_example(entry)))
    return " \\\n     ".join(parts)


# ---------------------------------------------------------------------------------------------
# The OpenAPI document

def _ref(name):
    return {"$ref": "#/components/schemas/%s" % name}


def _notices():
    return {"type": "array", "items": _ref("LiveNotice")}


def _schemas():
    text = {"type": "string"}
    subscriber = {
        "type": "object",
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
        "required": ["username", "full_name", "email", "phone", "plan", "status", "billing_day"],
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

    def plus(base, **extra):
        return {"allOf": [_ref(base), {"type": "object", "properties": extra, "required": list(extra)}]}

    by_name = {e["name"]: e for e in ENDPOINTS}
    return {
        "Subscriber": subscriber,
        "SubscriberPage": {"type": "object", "required": ["count", "limit", "offset", "results"], "properties": {
            "count": {"type": "integer"}, "limit": {"type": "integer"}, "offset": {"type": "integer"},
            "results": {"type": "array", "items": _ref("Subscriber")}}},
        "Plan": {"type": "object", "properties": {
            "name": text, "vendor": text,
            "download_mbps": {"type": "integer", "nullable": True},
            "upload_mbps": {"type": "integer", "nullable": True},
            "data_cap_gb": {"type": "integer", "nullable": True},
            "time_cap_hours": {"type": "string", "nullable": True},
            "is_active": {"type": "boolean"}}},
        "PlanList": {"type": "object", "properties": {"results": {"type": "array", "items": _ref("Plan")}}},
        "SubscriberCreate": body(by_name["create"]["body"], by_name["create"]["required"]),
        "SubscriberChange": dict(body(by_name["change"]["body"]), minProperties=1),
        "NewPassword": body(by_name["password"]["body"], by_name["password"]["required"]),
        "LiveNotice": {"type": "object", "required": ["ok", "message"], "properties": {
            "ok": {"type": "boolean"}, "message": text}},
        "SubscriberChanged": plus("Subscriber", live_sessions=_notices()),
        "SubscriberStatus": plus("Subscriber", live_sessions=_notices(), changed={"type": "boolean"}),
        "PasswordChanged": {"type": "object", "required": ["username", "password_changed"], "properties": {
            "username": text, "password_changed": {"type": "boolean", "enum": [True]}}},
        "Disconnected": {"type": "object", "required": ["username", "was_online", "live_sessions"], "properties": {
            "username": text, "was_online": {"type": "boolean"}, "live_sessions": _notices()}},
        "Deleted": {"type": "object", "required": ["username", "deleted", "live_sessions"], "properties": {
            "username": text, "deleted": {"type": "boolean", "enum": [True]}, "live_sessions": _notices()}},
        "Error": {"type": "object", "required": ["error"], "properties": {"error": {
            "type": "object", "required": ["code", "message"], "properties": {
                "code": {"type": "string", "enum": [code for code, _ in ERRORS if code != "invalid"]},
                "message": text,
                "why": {"type": "string", "description": "bad_request: what is wrong with the request."},
                "what": {"type": "string", "description": "not_found: what was not found, e.g. Subscriber amy."},
                "username": {"type": "string", "description": "not_cancelled: the subscriber."},
                "status": {"type": "string", "description": "not_cancelled: its current status."}}}}},
        "Invalid": {"type": "object", "required": ["error"], "properties": {"error": {
            "type": "object", "required": ["code", "message", "fields"], "properties": {
                "code": {"type": "string", "enum": ["invalid"]},
                "message": text,
                "fields": {"type": "object", "additionalProperties": {"type": "array", "items": text}}}}}},
    }


def _status(code):
    return INVALID_STATUS if code == "invalid" else keys.MESSAGES[code][0]


def _responses():
    """One reusable response per error code."""
    found = {}
    for code, text in ERRORS:
        schema = "Invalid" if code == "invalid" else "Error"
        found[code] = {"description": text, "content": {"application/json": {"schema": _ref(schema)}}}
    found["rate_limited"]["headers"] = {"Retry-After": {"schema": {"type": "integer"},
                                                        "description": "Seconds until the next minute."}}
    found["method_not_allowed"]["headers"] = {"Allow": {"schema": {"type": "string"},
                                                        "description": "The methods the address takes."}}
    return found


def _operation(entry):
    status, schema, description = entry["answer"]
    operation = {
        "operationId": entry["name"],
        "summary": entry["summary"],
        "security": [{"apiKey": []}],
        "responses": {str(status): {"description": description,
                                    "content": {"application/json": {"schema": _ref(schema)}}}},
    }
    if entry.get("body"):
        schema_name = {"create": "SubscriberCreate", "change": "SubscriberChange", "password": "NewPassword"}
        operation["requestBody"] = {"required": True, "content": {"application/json": {
            "schema": _ref(schema_name[entry["name"]]), "example": _example(entry)}}}
    # Several codes may share a status (400: bad_request and invalid): one response per status,
    # described by all of its codes.
    by_status = {}
    for code in entry["errors"]:
        by_status.setdefault(str(_status(code)), []).append(code)
    for status_text, codes in sorted(by_status.items()):
        if len(codes) == 1:
            operation["responses"][status_text] = {"$ref": "#/components/responses/%s" % codes[0]}
        else:
            texts = dict(ERRORS)
            operation["responses"][status_text] = {
                "description": " Or: ".join("%s: %s" % (c, texts[c]) for c in codes),
                "content": {"application/json": {"schema": {"oneOf": [
                    _ref("Invalid" if c == "invalid" else "Error") for c in codes]}}}}
    return operation


def openapi(base):
    """The OpenAPI 3.0.3 document of the API served at `base` (its absolute /api/v1/ address)."""
    paths = {}
    for entry in ENDPOINTS:
        item = paths.setdefault("/" + entry["path"], {})
        if "{username}" in entry["path"]:
            item["parameters"] = [{"name": "username", "in": "path", "required": True,
                                   "description": "The subscriber's username.", "schema": {"type": "string"}}]
        item[entry["method"].lower()] = _operation(entry)
    return {
        "openapi": "3.0.3",
        "info": {
            "title": "Quorvane API",
            "version": "1",
            "description": "Create, change, suspend and delete your Organization's RADIUS subscribers "
                           "\u2014 with at most %d requests per minute and key. " % keys.LIMIT_PER_MINUTE
                           + " ".join(NOTES),
        },
        "servers": [{"url": base}],
        "security": [{"apiKey": []}],
        "paths": paths,
        "components": {
            "securitySchemes": {"apiKey": {"type": "http", "scheme": "bearer",
                                           "description": "An API key of your Organization."}},
            "schemas": _schemas(),
            "responses": _responses(),
        },
    }
