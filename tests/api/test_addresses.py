"""What every address under /api/v1/ answers: JSON and never a redirect, with or without the final
slash; refusals of the list's query parameters and of NUL characters (which PostgreSQL cannot
hold); and the user names a subscriber created through the API may have, each of which can then
be read, changed and deleted through it."""
import pytest

from apps.audit.models import AuditEvent
from apps.radius.models import RadCheck
from apps.subscribers.models import Subscriber

from .conftest import error_of

pytestmark = [pytest.mark.django_db, pytest.mark.postgres]


def json_answer(answer):
    assert answer["Content-Type"] == "application/json", answer.content[:200]
    assert not 300 <= answer.status_code < 400
    return answer.json()


@pytest.mark.parametrize("method, path, status, code, detail", [
    ("GET", "nothing/", 404, "not_found", ("what", "Address /api/v1/nothing/")),
    ("GET", "", 404, "not_found", ("what", "Address /api/v1/")),
    ("POST", "subscribers/amy/suspend/now", 404, "not_found", ("what", "Address /api/v1/subscribers/amy/suspend/now")),
    ("GET", "subscribers//", 404, "not_found", ("what", "Address /api/v1/subscribers//")),
    ("GET", "subscribers/amy/suspend", 405, "method_not_allowed", ("Allow", "POST")),
    ("PUT", "subscribers", 405, "method_not_allowed", ("Allow", "GET, POST")),
    ("POST", "plans/", 405, "method_not_allowed", ("Allow", "GET")),
    ("POST", "subscribers/amy", 405, "method_not_allowed", ("Allow", "GET, PATCH, DELETE")),
])
def test_unknown_addresses_and_methods(api, amy, method, path, status, code, detail):
    answer = api.send(method, path)
    body = json_answer(answer)
    assert (answer.status_code, body["error"]["code"]) == (status, code)
    name, value = detail
    assert (body["error"].get(name) if name.islower() else answer[name]) == value


def test_without_the_final_slash_the_operation_is_the_same(api, plan, tenants):
    created = api.post("subscribers", {"username": "rory", "plan": "Home 50/10"})
    assert (created.status_code, json_answer(created)["username"]) == (201, "rory")
    assert json_answer(api.get("subscribers"))["count"] == 1
    assert json_answer(api.patch("subscribers/rory", {"phone": "0700"}))["phone"] == "0700"
    assert json_answer(api.post("subscribers/rory/suspend/"))["status"] == "suspended"
    assert json_answer(api.post("subscribers/rory/password/", {"password": "n3w"}))["password_changed"] is True
    assert json_answer(api.patch("subscribers/rory/", {"status": "cancelled"}))["status"] == "cancelled"
    assert json_answer(api.delete("subscribers/rory"))["deleted"] is True
    assert json_answer(api.get("plans"))["results"][0]["name"] == "Home 50/10"


NUL = "The address holds a NUL character (%00), which no value here may hold."


@pytest.mark.parametrize("method, path, why", [
    ("GET", "subscribers/%00/", NUL),
    ("PATCH", "subscribers/a%00b", NUL),
    ("POST", "subscribers/%00/suspend", NUL),
    ("GET", "subscribers/?status=%00", NUL),
    ("GET", "subscribers/?plan=%00", NUL),
    ("GET", "plans/?%00=1", NUL),
])
def test_a_nul_character_in_the_address_is_refused(api, amy, method, path, why):
    answer = api.send(method, path, {"phone": "1"} if method == "PATCH" else None)
    assert (answer.status_code, json_answer(answer)["error"]) == (400, {
        "code": "bad_request", "message": "The request was refused; see why.", "why": why})


def test_a_nul_character_in_a_plan_name_is_no_plan(api, plan):
    answer = api.post("subscribers/", {"username": "rory", "plan": "Home\u0000"})
    assert answer.status_code == 400
    assert error_of(answer)["why"] == 'There is no plan named "Home\u0000" (GET plans lists them).'


LIMIT = "limit must be a whole number from 1 to 500."
OFFSET = "offset must be a whole number from 0 to 2147483647."


@pytest.mark.parametrize("query, why", [
    ("limit=abc", LIMIT), ("limit=1000", LIMIT), ("limit=0", LIMIT), ("limit=-5", LIMIT), ("limit=+5", LIMIT),
    ("limit=1e2", LIMIT), ("limit=%D9%A3", LIMIT), ("limit= 5", LIMIT), ("offset=-5", OFFSET),
    ("offset=2147483648", OFFSET), ("offset=1" + "0" * 4400, OFFSET),
    ("status=weird", "status must be one of: active, suspended, cancelled."),
    ("status=Active", "status must be one of: active, suspended, cancelled."),
])
def test_list_parameters_out_of_bounds_are_refused(api, amy, query, why):
    answer = api.get("subscribers/?" + query)
    assert (answer.status_code, error_of(answer)["code"], error_of(answer)["why"]) == (400, "bad_request", why)


@pytest.mark.parametrize("query, count, limit, offset, names", [
    ("", 3, 100, 0, ["amy", "bea", "cy"]),
    ("limit=&offset=&status=&plan=", 3, 100, 0, ["amy", "bea", "cy"]),
    ("limit=2&offset=1", 3, 2, 1, ["bea", "cy"]),
    ("limit=500&offset=2147483647", 3, 500, 2147483647, []),
    ("status=suspended", 1, 100, 0, ["bea"]),
    ("plan=Home+50%2F10", 3, 100, 0, ["amy", "bea", "cy"]),
    ("plan=Nothing", 0, 100, 0, []),
])
def test_list_parameters_within_bounds(api, amy, plan, query, count, limit, offset, names):
    for name, status in [("bea", "suspended"), ("cy", "active")]:
        Subscriber.objects.create(organization=amy.organization, plan=plan, username=name, status=status)
    body = json_answer(api.get("subscribers/?" + query))
    assert (body["count"], body["limit"], body["offset"]) == (count, limit, offset)
    assert [s["username"] for s in body["results"]] == names


# Names of every kind the rule lets through, up to the longest a RADIUS User-Name holds.
ACCEPTED = ["amy", "Amy-Pond_2", "0", "-amy", ".amy", "amy:home", "amy@isp.example", "password", "suspend",
            "x" * 253]


@pytest.mark.parametrize("name", ACCEPTED)
def test_a_name_the_api_accepts_is_reachable_through_it(api, plan, name):
    created = api.post("subscribers/", {"username": name, "plan": "Home 50/10", "password": "pw-1"})
    assert created.status_code == 201, created.content
    path = "subscribers/%s/" % name
    assert json_answer(api.get(path))["username"] == name
    assert json_answer(api.patch(path, {"full_name": "Named"}))["full_name"] == "Named"
    assert json_answer(api.post(path + "suspend"))["changed"] is True
    assert json_answer(api.post(path + "password", {"password": "pw-2"}))["password_changed"] is True
    assert json_answer(api.post(path + "disconnect"))["was_online"] is False
    assert json_answer(api.patch(path, {"status": "cancelled"}))["status"] == "cancelled"
    assert json_answer(api.delete(path))["deleted"] is True
    assert not Subscriber.objects.exists() and not RadCheck.objects.exists()


CHARACTERS = ("A username may use only letters (A-Z, a-z), digits (0-9) and the characters . - _ @ : - no "
              "spaces, slashes, accents or other characters - so that routers can log in with it and the API "
              "can reach it.")


@pytest.mark.parametrize("name, message", [
    ("a\tb", CHARACTERS),  # the RADIUS row writer's control-character refusal came as a 500
    ("a\nb", CHARACTERS),
    ("a/b", CHARACTERS),  # made, then unreachable: its address is subscribers/a/b/
    ("o'brien", CHARACTERS),  # made, and FreeRADIUS never matches it
    ("amy pond", CHARACTERS),
    ("..", "A username may not end with a dot or hold two dots in a row: RADIUS refuses such a login."),
    ("amy@isp", "A username may hold one @ only, followed by a domain with a dot in it (such as amy@example.net): "
                "RADIUS refuses other logins with an @."),
    ("x" * 254, "Ensure this value has at most 253 characters (it has 254)."),
])
def test_a_name_freeradius_or_the_api_could_not_use_is_refused(api, plan, name, message):
    answer = api.post("subscribers/", {"username": name, "plan": "Home 50/10", "password": "pw-1"})
    assert answer.status_code == 400
    assert error_of(answer)["fields"] == {"username": [message]}
    assert not Subscriber.objects.exists() and not RadCheck.objects.exists() and not AuditEvent.objects.exists()
