"""The API's write rules: reading a body, the field rules, the form data, the refusal body of a
refused form and the notice list."""
import json
import random

import pytest

from apps.api import writes as W

NOT_JSON = "The body is not valid JSON."
NOT_OBJECT = 'The body must be a JSON object, like {"plan": "Home 50/10"}.'
MEDIA = "Send the body as JSON, with Content-Type: application/json."
CHANGE_ALLOWED = "full_name, email, phone, plan, status, billing_day"


def test_constants():
    assert W.TEXT == ("username", "full_name", "email", "phone", "plan", "status")
    assert W.FIELDS == W.TEXT + ("billing_day",)
    assert W.STATUSES == ("active", "suspended", "cancelled")


# --- parse ------------------------------------------------------------------------------------

@pytest.mark.parametrize("content_type, passes", [
    ("application/json", True),
    ("Application/JSON; charset=UTF-8", True),
    (" application/json ;boundary=x", True),
    ("\u00a0application/json\u2003", True),        # Python's white space, beyond ASCII
    ("application/json-patch+json", False),
    ("text/json", False),
    ("application/jsonx", False),
    ("", False),
    (None, False),
])
def test_media_type(content_type, passes):
    value, why = W.parse(b'{"plan": "Gold"}', content_type)
    assert (value, why) == (({"plan": "Gold"}, None) if passes else (None, MEDIA))


def test_media_type_is_tested_before_the_body():
    assert W.parse(b"not json at all", "text/plain") == (None, MEDIA)


@pytest.mark.parametrize("raw, why", [
    (b"not json", NOT_JSON),
    (b"", NOT_JSON),
    (b'{"plan": "Gold"', NOT_JSON),
    (b'\xef\xbb\xbf{"plan": "Gold"}', NOT_JSON),           # byte-order mark
    (b'{"plan": "G\xff"}', NOT_JSON),                       # not UTF-8
    (b'{"plan": "\xed\xa0\x80"}', NOT_JSON),                # a surrogate written as UTF-8
    (b'{"plan": "\\ud800"}', NOT_JSON),                     # a lone surrogate escape
    (b'{"\\udfff": "x"}', NOT_JSON),
    (b'{"billing_day": ' + b"9" * 5000 + b"}", NOT_JSON),   # more digits than int() takes
    (b"[" * 100000, NOT_JSON),                              # nesting deeper than the reader goes
    (b'{"a": ' * 100000, NOT_JSON),
    (b"[]", NOT_OBJECT),
    (b'["plan", "Gold"]', NOT_OBJECT),
    (b'"Gold"', NOT_OBJECT),
    (b"15", NOT_OBJECT),
    (b"true", NOT_OBJECT),
    (b"null", NOT_OBJECT),
])
def test_bodies_refused(raw, why):
    assert W.parse(raw, "application/json") == (None, why)


@pytest.mark.parametrize("raw, expected", [
    (b'{"plan": "A", "phone": "1", "plan": "B"}', [("plan", "B"), ("phone", "1")]),  # last value, first place
    (b' {"z": 1, "a": 2.5, "m": [1, {"x": null}]} ', [("z", 1), ("a", 2.5), ("m", [1, {"x": None}])]),
    (b'{"n": NaN, "big": 123456789012345678901234567890}', None),
    ('{"full_name": "Zo\u00eb \\ud83d\\ude00"}', [("full_name", "Zo\u00eb \U0001F600")]),  # text is read too
    (b'{}', []),
])
def test_bodies_read_as_the_interpreter_reads_them(raw, expected):
    value, why = W.parse(raw, "application/json")
    assert why is None and type(value) is dict
    text = raw.decode() if isinstance(raw, bytes) else raw
    assert list(value.items()) == list(json.loads(text).items())
    if expected is not None:
        assert list(value.items()) == expected


def _random_body(rng):
    """A body of the kinds clients send, sometimes broken by one edit."""
    keys = ["plan", "full_name", "email", "phone", "billing_day", "status", "username", "password", "x\u00e9",
            'q"uote', "back\\slash", "tab\t", "\u2028line"]
    texts = ["", "amy", "Amy Pond", "+44 20 7946 0000", "caf\u00e9", "\U0001F600", "a\"b", "c\\d", "\n\r\t\b\f",
             "/", "\x7f", "\u0000", "x" * 40]

    def value():
        kind = rng.randrange(9)
        if kind < 4:
            return rng.choice(texts)
        if kind == 4:
            return rng.choice([0, -0, 1, -17, 15, 10 ** 17, -(10 ** 17), 10 ** 18, 10 ** 19])
        if kind == 5:
            return rng.choice([1.5, -0.0, 1e3, 15.0])
        if kind == 6:
            return rng.choice([True, False, None])
        return rng.choice([[], {}, [1, "a"], {"k": "v"}])

    members = [(rng.choice(keys), value()) for _ in range(rng.randrange(0, 8))]
    sep = rng.choice([",", ", ", " ,\n", "\t,\r\n"])
    text = "{" + sep.join("%s%s:%s%s" % (json.dumps(k, ensure_ascii=rng.random() < 0.5), rng.choice(["", " "]),
                                         rng.choice(["", " ", "\n"]), json.dumps(v, ensure_ascii=rng.random() < 0.5))
                          for k, v in members) + "}"
    if rng.random() < 0.2:
        text = rng.choice(["", " ", "\n"]) + text + rng.choice(["", " ", "\r\n"])
    raw = text.encode()
    if rng.random() < 0.25 and raw:  # one byte changed, dropped or added
        i = rng.randrange(len(raw))
        edit = rng.randrange(3)
        byte = bytes([rng.choice(b'{}[]:,"\\ 0a-.e\x00\x80\xc3\xff')])
        raw = raw[:i] + (byte if edit != 1 else b"") + raw[i + (edit != 2):]
    return raw


def _expected(raw):
    try:
        value = json.loads(raw.decode("utf-8"))
    except (ValueError, RecursionError):
        return None, NOT_JSON
    if not isinstance(value, dict):
        return None, NOT_OBJECT
    if any(0xD800 <= ord(c) <= 0xDFFF for k, v in value.items() for t in (k, v) if isinstance(t, str) for c in t):
        return None, NOT_JSON
    return value, None


def test_bodies_agree_with_the_interpreters_reader():
    rng = random.Random(20261227)
    for _ in range(3000):
        raw = _random_body(rng)
        value, why = W.parse(raw, "application/json")
        expected, expected_why = _expected(raw)
        assert why == expected_why, raw
        if expected is not None:
            assert list(value.items()) == list(expected.items()), raw
            # Same kinds of value, not only equal ones (1 == 1.0 == True).
            assert [type(v) for v in value.values()] == [type(v) for v in expected.values()], raw


# --- changes ----------------------------------------------------------------------------------

@pytest.mark.parametrize("body, creating, why", [
    ({}, True, "A new subscriber needs: username, plan."),
    ({}, False, "Nothing to change: send at least one of %s." % CHANGE_ALLOWED),
    ({"username": "", "plan": "Gold"}, True, "A new subscriber needs: username."),
    ({"username": "amy", "plan": None}, True, "A new subscriber needs: plan."),
    ({"username": 7, "plan": "Gold"}, True, "username must be text."),
    ({"username": 0, "plan": "Gold"}, True, "A new subscriber needs: username."),
    ({"username": [], "plan": {}}, True, "A new subscriber needs: username, plan."),
    ({"speed": 1, "colour": "red"}, False, "Unknown fields: colour, speed. Allowed: %s." % CHANGE_ALLOWED),
    ({"Plan": "Gold"}, False, "Unknown field: Plan. Allowed: %s." % CHANGE_ALLOWED),
    ({"plan": "Gold", "Extra": 1}, True,
     "Unknown field: Extra. Allowed: username, full_name, email, phone, plan, status, billing_day, password."),
    ({"username": "b", "password": "p"}, False,
     "A username cannot be changed with the API (it is the subscriber's login)."),
    ({"password": "p", "zz": 1}, False, "Set a password with POST subscribers/<username>/password."),
    ({"email": None}, False, "email must be text."),
    ({"full_name": 1, "email": 2}, False, "full_name must be text."),
    ({"username": "a", "plan": "p", "password": 5}, True, "password must be text."),
    ({"billing_day": True}, False, "billing_day must be a whole number."),
    ({"billing_day": 15.0}, False, "billing_day must be a whole number."),
    ({"billing_day": "15"}, False, "billing_day must be a whole number."),
    ({"status": "Active"}, False, "status must be one of: active, suspended, cancelled."),
    ({"status": 3, "billing_day": "x"}, False, "status must be text."),
])
def test_changes_refused(body, creating, why):
    assert W.changes(body, creating) == (None, why)


@pytest.mark.parametrize("body, creating", [
    ({"username": "amy", "plan": "Gold", "billing_day": 10 ** 30, "password": " "}, True),
    ({"billing_day": 0}, False),
    ({"billing_day": -3, "status": "cancelled"}, False),
    ({"billing_day": 99, "plan": "Gold", "full_name": ""}, False),
])
def test_changes_accepted_as_a_copy(body, creating):
    wanted, why = W.changes(body, creating)
    assert why is None and wanted == body and wanted is not body
    assert list(wanted) == list(body)
    wanted["plan"] = "changed"
    assert body.get("plan") != "changed"


# --- password ---------------------------------------------------------------------------------

@pytest.mark.parametrize("body, expected", [
    ({"password": "n3w"}, ("n3w", None)),
    ({"password": "   "}, ("   ", None)),
    ({}, (None, 'Send {"password": "..."} and nothing else.')),
    ({"password": "x", "username": "amy"}, (None, 'Send {"password": "..."} and nothing else.')),
    ({"Password": "x"}, (None, 'Send {"password": "..."} and nothing else.')),
    ({"password": ""}, (None, "password must be text, and not empty.")),
    ({"password": None}, (None, "password must be text, and not empty.")),
    ({"password": 1234}, (None, "password must be text, and not empty.")),
])
def test_password(body, expected):
    assert W.password(body) == expected


# --- form_data, invalid, live -----------------------------------------------------------------

def test_form_data_of_a_new_subscriber():
    data = W.form_data(None, {"full_name": "Amy", "plan": "Gold"}, 7, 12)
    assert list(data.items()) == [
        ("organization", "7"), ("username", ""), ("full_name", "Amy"), ("email", ""), ("phone", ""),
        ("status", "active"), ("billing_day", "1"), ("plan", "12"), ("password", "")]


def test_form_data_of_a_change():
    current = {"username": "amy", "full_name": "Amy", "email": None, "phone": "1", "status": "suspended",
               "billing_day": 15, "static_ipv4": None, "ipv6_pool": 3}
    data = W.form_data(current, {"phone": "2", "billing_day": 20, "plan": "Gold", "extra": True}, 7, 12)
    assert list(data.items()) == [
        ("organization", "7"), ("username", "amy"), ("full_name", "Amy"), ("email", ""), ("phone", "2"),
        ("status", "suspended"), ("billing_day", "20"), ("plan", "12"), ("password", ""),
        ("static_ipv4", ""), ("ipv6_pool", "3"), ("extra", "True")]
    assert W.form_data({}, {}, 10 ** 20, 5000)["organization"] == str(10 ** 20)


def test_invalid():
    status, body = W.invalid({"username": ["Subscriber with this Username already exists."],
                              "__all__": ["Two problems.", "Second."], "email": ["Enter a valid email address."]})
    assert status == 400
    assert body == {"error": {
        "code": "invalid",
        "message": "Not saved. request: Two problems. Second.; email: Enter a valid email address.; "
                   "username: Subscriber with this Username already exists.",
        "fields": {"request": ["Two problems.", "Second."], "email": ["Enter a valid email address."],
                   "username": ["Subscriber with this Username already exists."]}}}
    assert list(body["error"]) == ["code", "message", "fields"]
    assert list(body["error"]["fields"]) == ["request", "email", "username"]
    assert W.invalid({}) == (400, {"error": {"code": "invalid", "message": "Not saved. ", "fields": {}}})


def test_live():
    assert W.live([]) == []
    assert W.live([(True, "a"), (0, "b"), ("yes", "c")]) == [
        {"ok": True, "message": "a"}, {"ok": False, "message": "b"}, {"ok": True, "message": "c"}]
    with pytest.raises((TypeError, ValueError)):
        W.live([(True, "a", "extra")])


def test_arguments_by_name_and_their_errors():
    assert W.parse(content_type="application/json", raw=b"{}") == ({}, None)
    for call, text in [(lambda: W.parse(b"{}"), "missing 1 required positional argument: 'content_type'"),
                       (lambda: W.live([], []), "takes 1 positional argument but 2 were given"),
                       (lambda: W.password(body={}, x=1), "unexpected keyword argument 'x'"),
                       (lambda: W.changes({}, True, creating=True), "multiple values for argument 'creating'")]:
        with pytest.raises(TypeError, match=text):
            call()
