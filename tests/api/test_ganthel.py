"""The API's write endpoints through the framework's test client: create, change, the status
endpoints, a new password, disconnect and delete, and what each refuses."""
import json
import logging

import pytest
from django.forms.models import model_to_dict
from django.utils import timezone

from apps.api import ganthel
from apps.audit.models import AuditEvent
from apps.radius.models import RadAcct, RadCheck
from apps.subscribers import actions, live
from apps.subscribers.models import IPv6DelegationPool, Plan, Subscriber, UsernameOwner

from .conftest import Api, error_of

SHAPE = ["username", "full_name", "email", "phone", "plan", "status", "billing_day", "static_ipv4", "static_ipv6",
         "delegated_ipv6_prefix", "ipv6_pool"]


@pytest.fixture
def bob(tenants):
    """Org B's subscriber, with everything a change could touch."""
    far = Plan.objects.create(organization=tenants.other_org, name="Far plan")
    Plan.objects.create(organization=tenants.other_org, name="Only far")
    sub = Subscriber.objects.create(organization=tenants.other_org, plan=far, username="bob", full_name="Bob",
                                    static_ipv4="100.64.9.9", status="cancelled")
    sub.set_password("pw-bob")
    sub.sync_to_radius()
    return sub


def stored(sub):
    sub = Subscriber.objects.get(pk=sub.pk)
    return (model_to_dict(sub), sub.updated_at,
            sorted(RadCheck.objects.filter(username=sub.username).values_list("attribute", "value")))


@pytest.fixture
def saves(monkeypatch):
    """Records whether the write path was asked for a before-state or to store a form."""
    calls = []
    prior, store = actions.prior, actions._store
    monkeypatch.setattr(actions, "prior", lambda s: calls.append("prior") or prior(s))
    monkeypatch.setattr(actions, "_store", lambda *a: calls.append("store") or store(*a))
    return calls


# --- create -----------------------------------------------------------------------------------

def test_create(api, tenants, plan, key):
    answer = api.post("subscribers/", {"username": "rory", "plan": "Home 50/10", "full_name": "Rory",
                                       "billing_day": 15, "password": "s3cret-pw"})
    assert answer.status_code == 201
    body = answer.json()
    assert list(body) == SHAPE and "live_sessions" not in body
    assert (body["username"], body["plan"], body["billing_day"], body["status"]) == ("rory", "Home 50/10", 15, "active")
    assert "s3cret-pw" not in answer.content.decode()
    sub = Subscriber.objects.get(username="rory")
    assert sub.organization == tenants.org
    assert RadCheck.objects.get(username="rory", attribute="Cleartext-Password").value == "s3cret-pw"
    entry = AuditEvent.objects.get()
    assert (entry.event, entry.actor_name, entry.actor_kind, entry.organization) == (
        "subscriber.created", "API key billing", "api", tenants.org)


@pytest.mark.parametrize("username, field_message", [
    ("amy", "Subscriber with this Username already exists."),      # a second create of the name
    ("bob", "Subscriber with this Username already exists."),      # another Organization's
    ("gone", "Subscriber with this Username already exists."),     # given up by another Organization
])
@pytest.mark.clock
def test_create_of_a_taken_name(api, tenants, amy, bob, username, field_message):
    UsernameOwner.objects.create(username="gone", organization=tenants.other_org, deleted_at=timezone.now())
    answer = api.post("subscribers/", {"username": username, "plan": "Home 50/10"})
    assert answer.status_code == 400
    assert answer.json() == {"error": {"code": "invalid", "message": "Not saved. username: " + field_message,
                                       "fields": {"username": [field_message]}}}
    assert Subscriber.objects.count() == 2 and not AuditEvent.objects.exists()


def test_create_with_values_the_form_refuses(api, plan):
    answer = api.post("subscribers/", {"username": "rory", "plan": "Home 50/10", "email": "nope",
                                       "billing_day": 0, "status": "cancelled"})
    assert answer.status_code == 400
    fields = error_of(answer)["fields"]
    assert list(fields) == ["billing_day", "email"]
    assert fields["email"] == ["Enter a valid email address."]
    assert not Subscriber.objects.exists()


# --- change -----------------------------------------------------------------------------------

def test_change(api, amy, speed_calls):
    answer = api.patch("subscribers/amy/", {"phone": "0800", "billing_day": 20})
    assert answer.status_code == 200
    body = answer.json()
    assert list(body) == SHAPE + ["live_sessions"] and body["live_sessions"] == []
    assert (body["phone"], body["billing_day"], body["plan"]) == ("0800", 20, "Home 50/10")
    amy.refresh_from_db()
    assert (amy.phone, amy.billing_day, amy.full_name, amy.email) == ("0800", 20, "Amy Pond", "amy@example.org")
    assert RadCheck.objects.get(username="amy", attribute="Cleartext-Password").value == "pw-amy"
    entry = AuditEvent.objects.get()
    assert (entry.event, entry.changes) == ("subscriber.edited", [["Phone", "0700", "0800"], ["Billing day", 1, 20]])


def test_change_keeps_the_stored_addresses_and_pool(api, tenants, amy):
    pool = IPv6DelegationPool.objects.create(organization=tenants.org, name="P", base_prefix="2001:db8::/48")
    Subscriber.objects.filter(pk=amy.pk).update(static_ipv4="100.64.0.9", static_ipv6="2001:db8:1:2::/64",
                                                delegated_ipv6_prefix="2001:db8:0:100::/56", ipv6_pool=pool)
    for method, path, body in (("PATCH", "subscribers/amy/", {"phone": "1"}), ("POST", "subscribers/amy/suspend", None),
                               ("POST", "subscribers/amy/password", {"password": "n3w"})):
        assert api.send(method, path, body).status_code == 200, path
        amy.refresh_from_db()
        assert (amy.static_ipv4, amy.static_ipv6, amy.delegated_ipv6_prefix, amy.ipv6_pool) == (
            "100.64.0.9", "2001:db8:1:2::/64", "2001:db8:0:100::/56", pool), path


def test_a_change_of_plan_pushes_the_new_rate(api, tenants, amy, speed_calls):
    Plan.objects.create(organization=tenants.org, name="Fast", download_mbps=200, upload_mbps=20)
    speed_calls.answer = (True, 'Subscriber "amy" updated. The new speed (20M/200M) was applied to 1 live session.')
    answer = api.patch("subscribers/amy/", {"plan": "Fast"})
    assert answer.json()["live_sessions"] == [{"ok": True, "message": speed_calls.answer[1]}]
    [call] = speed_calls
    assert (call["usernames"], call["rate"], call["actor"].name, call["actor"].kind) == (
        ["amy"], "20M/200M", "API key billing", "api")


@pytest.mark.parametrize("body", [{"plan": "Home 50/10"}, {"phone": "0700", "full_name": "Amy Pond"}, {"status": "active"}])
def test_a_change_to_the_stored_values_is_still_saved(api, amy, saves, body):
    assert api.patch("subscribers/amy/", body).status_code == 200
    assert saves == ["prior", "store"] and AuditEvent.objects.get().summary == "Saved subscriber amy (nothing changed)"


@pytest.mark.clock
def test_a_change_cancels_and_the_write_path_ends_the_sessions(api, amy, monkeypatch):
    RadAcct.objects.create(username="amy", acctsessionid="s1", nasipaddress="127.0.0.1", acctstarttime=timezone.now())
    monkeypatch.setattr(live, "disconnect_session", lambda session, actor: (True, "ended " + session.acctsessionid))
    answer = api.patch("subscribers/amy/", {"status": "cancelled"})
    assert answer.json()["status"] == "cancelled"
    assert answer.json()["live_sessions"] == [{"ok": True, "message": "ended s1"}]


# --- tenancy and refusal order ----------------------------------------------------------------

ENDPOINTS = [("PATCH", "subscribers/%s/"), ("POST", "subscribers/%s/suspend"), ("POST", "subscribers/%s/reactivate"),
             ("POST", "subscribers/%s/password"), ("POST", "subscribers/%s/disconnect"), ("DELETE", "subscribers/%s/"),
             ("GET", "subscribers/%s/")]


@pytest.mark.parametrize("method, path", ENDPOINTS)
@pytest.mark.parametrize("body", [{"status": "active", "password": "x"}, b"{not json", None])
def test_another_organizations_subscriber_is_not_found(api, bob, saves, method, path, body, monkeypatch):
    before = stored(bob)
    monkeypatch.setattr(live, "live_sessions", lambda *a: pytest.fail("looked at another tenant's sessions"))
    for username in ("bob", "nobody"):
        answer = api.send(method, path % username, body)
        assert answer.status_code == 404, (method, path)
        assert error_of(answer)["what"] == "Subscriber %s" % username
    assert stored(bob) == before and saves == [] and not AuditEvent.objects.exists()


def test_a_plan_only_another_organization_has_is_refused(api, amy, bob, saves):
    for method, path, body in (("PATCH", "subscribers/amy/", {"plan": "Only far", "email": "bad"}),
                               ("POST", "subscribers/", {"username": "new", "plan": "Only far"})):
        answer = api.send(method, path, body)
        assert answer.status_code == 400
        assert error_of(answer)["why"] == 'There is no plan named "Only far" (GET plans lists them).'
    assert saves == [] and not Subscriber.objects.filter(username="new").exists()


@pytest.mark.parametrize("raw, content_type, why", [
    (b"plan=Gold", "application/x-www-form-urlencoded", "Send the body as JSON, with Content-Type: application/json."),
    (b'{"plan": "Gold"}', "text/json", "Send the body as JSON, with Content-Type: application/json."),
    (b'{"plan": "Gold"}', "", "Send the body as JSON, with Content-Type: application/json."),
    (b'{"plan": "Gold"}', "APPLICATION/JSON; charset=utf-8", None),
    (b"not json", "application/json", "The body is not valid JSON."),
    (b'\xef\xbb\xbf{"phone": "1"}', "application/json", "The body is not valid JSON."),
    (b'{"phone": "\xff"}', "application/json", "The body is not valid JSON."),
    (b'{"phone": "\\udc00"}', "application/json", "The body is not valid JSON."),
    (b'{"billing_day": ' + b"1" * 5000 + b"}", "application/json", "The body is not valid JSON."),
    (b"[" * 100000, "application/json", "The body is not valid JSON."),
    (b'{"phone": "1", "phone": 2}', "application/json", "phone must be text."),
    (b'[{"phone": "1"}]', "application/json", 'The body must be a JSON object, like {"plan": "Home 50/10"}.'),
    (b'"phone"', "application/json", 'The body must be a JSON object, like {"plan": "Home 50/10"}.'),
    (b'{"Plan": "Gold"}', "application/json",
     "Unknown field: Plan. Allowed: full_name, email, phone, plan, status, billing_day."),
    (b'{"username": "amy2"}', "application/json",
     "A username cannot be changed with the API (it is the subscriber's login)."),
    (b'{"password": "x"}', "application/json", "Set a password with POST subscribers/<username>/password."),
    (b'{"full_name": ["A"]}', "application/json", "full_name must be text."),
    (b'{"billing_day": 15.0}', "application/json", "billing_day must be a whole number."),
    (b'{"billing_day": true}', "application/json", "billing_day must be a whole number."),
    (b'{"billing_day": "15"}', "application/json", "billing_day must be a whole number."),
    (b'{"status": "Suspended"}', "application/json", "status must be one of: active, suspended, cancelled."),
    (b"{}", "application/json", "Nothing to change: send at least one of full_name, email, phone, plan, status, billing_day."),
])
def test_bad_change_bodies(api, amy, saves, raw, content_type, why):
    Plan.objects.create(organization=amy.organization, name="Gold")
    answer = api.patch("subscribers/amy/", raw, content_type=content_type)
    if why is None:
        assert answer.status_code == 200
        return
    assert answer.status_code == 400 and error_of(answer)["code"] == "bad_request"
    assert error_of(answer)["why"] == why
    assert saves == [] and not AuditEvent.objects.exists()


def test_create_without_a_content_type(api, plan):
    answer = api.client.post("/api/v1/subscribers/", b'{"username": "x", "plan": "Home 50/10"}', content_type="",
                             HTTP_AUTHORIZATION="Bearer " + api.key.raw)
    assert error_of(answer)["why"] == "Send the body as JSON, with Content-Type: application/json."


# --- suspend and reactivate -------------------------------------------------------------------

@pytest.mark.parametrize("path, start, end, changed", [
    ("suspend", "active", "suspended", True),
    ("reactivate", "suspended", "active", True),
    ("reactivate", "cancelled", "active", True),
    ("suspend", "suspended", "suspended", False),
    ("reactivate", "active", "active", False),
])
@pytest.mark.clock
def test_status_endpoints(api, amy, saves, monkeypatch, path, start, end, changed):
    Subscriber.objects.filter(pk=amy.pk).update(status=start)
    RadAcct.objects.create(username="amy", acctsessionid="s1", nasipaddress="127.0.0.1", acctstarttime=timezone.now())
    monkeypatch.setattr(live, "disconnect_session", lambda session, actor: (False, "router did not answer"))
    answer = api.post("subscribers/amy/" + path)
    assert answer.status_code == 200
    body = answer.json()
    assert list(body) == SHAPE + ["live_sessions", "changed"]
    assert (body["status"], body["changed"]) == (end, changed)
    ended = changed and end == "suspended"
    assert body["live_sessions"] == ([{"ok": False, "message": "router did not answer"}] if ended else [])
    assert Subscriber.objects.get().status == end
    assert saves == (["prior", "store"] if changed else []) and AuditEvent.objects.count() == int(changed)


def test_extra_keys_keep_their_place(amy, key):
    from django.test import RequestFactory

    request = RequestFactory().post("/x")
    request.api_org, request.api_key = amy.organization, key.record
    answer = ganthel._save(request, {"full_name": "A"}, amy, {"status": "overridden", "added": 1})
    body = json.loads(answer.content)
    assert list(body) == SHAPE + ["live_sessions", "added"] and body["status"] == "overridden"
    assert list(json.loads(ganthel._save(request, {"phone": "2"}, Subscriber.objects.get(), {}).content)) == \
        SHAPE + ["live_sessions"]


# --- password ---------------------------------------------------------------------------------

def test_new_password(api, amy, caplog):
    caplog.set_level(logging.DEBUG)
    answer = api.post("subscribers/amy/password", {"password": " n3w secret "})
    assert answer.status_code == 200 and answer.json() == {"username": "amy", "password_changed": True}
    assert RadCheck.objects.get(username="amy", attribute="Cleartext-Password").value == " n3w secret "
    assert "n3w secret" not in str(AuditEvent.objects.get().changes)
    assert not any("n3w secret" in r.getMessage() for r in caplog.records)


@pytest.mark.parametrize("body, why", [
    ({"password": "x", "phone": "1"}, 'Send {"password": "..."} and nothing else.'),
    ({}, 'Send {"password": "..."} and nothing else.'),
    ({"password": ""}, "password must be text, and not empty."),
    ({"password": None}, "password must be text, and not empty."),
    ({"password": 1234}, "password must be text, and not empty."),
    (b"password=x", "The body is not valid JSON."),
])
def test_refused_passwords(api, amy, saves, body, why):
    answer = api.post("subscribers/amy/password", body)
    assert answer.status_code == 400 and error_of(answer)["why"] == why
    assert saves == [] and RadCheck.objects.get(username="amy", attribute="Cleartext-Password").value == "pw-amy"


@pytest.mark.parametrize("password, message", [
    ("x" * 129, "Ensure this value has at most 128 characters (it has 129)."),
    ("`%{exec:/bin/id}`", "Values wrapped in back-quotes are not allowed."),
    ("line\nbreak", "Control characters are not allowed."),
])
def test_a_password_radius_cannot_take_is_answered_invalid(api, amy, password, message):
    answer = api.post("subscribers/amy/password", {"password": password})
    assert answer.status_code == 400
    assert error_of(answer)["fields"] == {"password": [message]} and error_of(answer)["code"] == "invalid"
    assert RadCheck.objects.get(username="amy", attribute="Cleartext-Password").value == "pw-amy"


def test_a_blank_password_is_taken_as_given(api, amy):
    assert api.post("subscribers/amy/password", {"password": "   "}).status_code == 200
    assert RadCheck.objects.get(username="amy", attribute="Cleartext-Password").value == "   "


# --- disconnect -------------------------------------------------------------------------------

@pytest.mark.clock
def test_disconnect(api, amy, monkeypatch):
    assert api.post("subscribers/amy/disconnect").json() == {"username": "amy", "was_online": False, "live_sessions": []}
    for sid in ("first", "second"):
        RadAcct.objects.create(username="amy", acctsessionid=sid, nasipaddress="127.0.0.1", acctstarttime=timezone.now())
    actors = []

    def disconnect(session, actor):
        actors.append(actor)
        return (session.acctsessionid == "second", "about " + session.acctsessionid)

    monkeypatch.setattr(live, "disconnect_session", disconnect)
    answer = api.post("subscribers/amy/disconnect")
    assert answer.status_code == 200
    assert answer.json() == {"username": "amy", "was_online": True, "live_sessions": [
        {"ok": False, "message": "about first"}, {"ok": True, "message": "about second"}]}
    assert [a.name for a in actors] == ["API key billing"] * 2 and Subscriber.objects.get().status == "active"


# --- delete -----------------------------------------------------------------------------------

def test_delete_of_an_active_subscriber(api, amy):
    answer = api.delete("subscribers/amy/")
    assert answer.status_code == 409
    assert error_of(answer) | {"message": ""} == {"code": "not_cancelled", "message": "", "username": "amy",
                                                  "status": "active"}
    assert Subscriber.objects.exists()


def test_delete(api, amy, tenants):
    Subscriber.objects.filter(pk=amy.pk).update(status="cancelled")
    answer = api.delete("subscribers/amy/")
    assert answer.status_code == 200 and answer.json() == {"username": "amy", "deleted": True, "live_sessions": []}
    assert not Subscriber.objects.exists()
    assert UsernameOwner.objects.get(username="amy").deleted_at is not None
    assert AuditEvent.objects.get().event == "subscriber.deleted"
    assert api.delete("subscribers/amy/").status_code == 404


def test_delete_with_another_outcome_is_not_found(api, amy, monkeypatch):
    monkeypatch.setattr(actions, "delete", lambda org, sub, who: (actions.GONE, []))
    answer = api.delete("subscribers/amy/")
    assert answer.status_code == 404 and error_of(answer)["what"] == "Subscriber amy"


def test_host_functions_are_looked_up_at_each_call(api, amy, monkeypatch):
    monkeypatch.setattr(actions, "change", lambda org, subscriber, who, bind: (
        bind(subscriber), Subscriber.objects.get(), None, [(True, "fake")]))
    assert api.patch("subscribers/amy/", {"phone": "1"}).json()["live_sessions"] == [{"ok": True, "message": "fake"}]
    monkeypatch.setattr(ganthel, "fail", lambda code, **details: ganthel.respond(418, {"replaced": code}))
    assert api.patch("subscribers/zed/", {"phone": "1"}).status_code == 418


def test_shape_is_a_new_mapping_without_the_password(amy):
    from apps.api import shape

    first, second = shape.subscriber(amy), shape.subscriber(amy)
    assert first == second and first is not second and list(first) == SHAPE
    assert not any("password" in k for k in first)


def test_module_names():
    from apps.api import auth, shape, writes
    from apps.audit import who
    from apps.subscribers.forms import SubscriberForm

    assert (ganthel.W, ganthel.actions, ganthel.live, ganthel.S, ganthel.WR) == (who, actions, live, shape, writes)
    assert (ganthel.SubscriberForm, ganthel.Plan, ganthel.Subscriber) == (SubscriberForm, Plan, Subscriber)
    assert (ganthel.api_view, ganthel.fail, ganthel.respond) == (auth.api_view, auth.fail, auth.respond)
    assert all(getattr(ganthel, name).csrf_exempt for name in
               ("create", "change", "suspend", "reactivate", "password", "disconnect", "delete"))
