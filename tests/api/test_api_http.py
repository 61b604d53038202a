"""The API over real HTTP: the stand-in served by gunicorn on 127.0.0.1 against PostgreSQL,
driven with curl and python3-requests and real API keys."""
import json
import shutil
import subprocess

import pytest
from django.forms.models import model_to_dict
from django.test import Client

from apps.audit.models import AuditEvent
from apps.radius.models import RadCheck
from apps.subscribers.models import Plan, Subscriber, UsernameOwner
from tests.peers.gunicorn import serve  # noqa: F401 (fixture)

from .conftest import make_key

pytestmark = [pytest.mark.postgres, pytest.mark.django_db(transaction=True)]

CURL = shutil.which("curl") or "/usr/bin/curl"


@pytest.fixture
def requests():
    return pytest.importorskip("requests")


@pytest.fixture
def world(tenants):
    Plan.objects.create(organization=tenants.org, name="Home 50/10", download_mbps=50, upload_mbps=10)
    far = Plan.objects.create(organization=tenants.other_org, name="Only far")
    bob = Subscriber.objects.create(organization=tenants.other_org, plan=far, username="bob", full_name="Bob",
                                    static_ipv4="100.64.9.9")
    bob.set_password("pw-bob")
    bob.sync_to_radius()
    return tenants


def curl(*args):
    return subprocess.run([CURL, "-sS", *args], capture_output=True, text=True, timeout=30)


def bob_as_stored():
    bob = Subscriber.objects.get(username="bob")
    return model_to_dict(bob), bob.updated_at, list(RadCheck.objects.filter(username="bob").values_list("value"))


def test_writes_over_http(serve, requests, world):
    server = serve()
    key, reader = make_key(world.org, "billing"), make_key(world.org, "reports", scope="read")
    auth = {"Authorization": "Bearer " + key.raw}

    # A create with no CSRF token: 201, the shape, no live_sessions, recorded under the key.
    created = requests.post(server.url + "/api/v1/subscribers/", json={
        "username": "amy", "plan": "Home 50/10", "password": "s3cret-over-http"}, headers=auth, timeout=30)
    assert created.status_code == 201, created.text
    assert created.json()["username"] == "amy" and "live_sessions" not in created.json()
    entry = AuditEvent.objects.get(event="subscriber.created")
    assert (entry.actor_name, entry.actor_kind, entry.address) == ("API key billing", "api", "127.0.0.1")

    # A change with curl, the content type spelled differently.
    changed = curl("-X", "PATCH", server.url + "/api/v1/subscribers/amy/", "-H", "Authorization: Bearer " + key.raw,
                   "-H", "Content-Type: Application/JSON; charset=utf-8", "--data-binary", '{"phone": "0700"}')
    assert json.loads(changed.stdout)["phone"] == "0700" and json.loads(changed.stdout)["live_sessions"] == []

    # A read-only key may read but not write.
    refused = requests.patch(server.url + "/api/v1/subscribers/amy/", json={"phone": "1"},
                             headers={"Authorization": "Bearer " + reader.raw}, timeout=30)
    assert refused.status_code == 403 and refused.json()["error"]["code"] == "forbidden"
    assert requests.get(server.url + "/api/v1/subscribers/amy/", headers={"Authorization": "Bearer " + reader.raw},
                        timeout=30).json()["phone"] == "0700"

    # A second create of the name, and one of a name another Organization gave up.
    UsernameOwner.objects.create(username="given-up", organization=world.other_org,
                                 deleted_at="2026-01-01T00:00:00Z")
    for name in ("amy", "given-up"):
        again = requests.post(server.url + "/api/v1/subscribers/", json={"username": name, "plan": "Home 50/10"},
                              headers=auth, timeout=30)
        assert again.status_code == 400
        assert again.json()["error"]["fields"] == {"username": ["Subscriber with this Username already exists."]}

    # A new password reaches RADIUS and no answer or log line.
    answer = requests.post(server.url + "/api/v1/subscribers/amy/password", json={"password": "n3w-over-http"},
                           headers=auth, timeout=30)
    assert answer.json() == {"username": "amy", "password_changed": True}
    assert RadCheck.objects.get(username="amy", attribute="Cleartext-Password").value == "n3w-over-http"
    assert "n3w-over-http" not in server.log() and "s3cret-over-http" not in server.log()


def test_tenant_isolation_over_http(serve, requests, world):
    server = serve()
    key = make_key(world.org, "billing")
    auth = {"Authorization": "Bearer " + key.raw}
    before = bob_as_stored()
    for body in ('{"full_name": "Taken over"}', "{not json", ""):
        answer = requests.patch(server.url + "/api/v1/subscribers/bob/", data=body.encode(),
                                headers=dict(auth, **{"Content-Type": "application/json"}), timeout=30)
        assert answer.status_code == 404
        assert answer.json()["error"] == {"code": "not_found", "message": "Not found; see what.",
                                          "what": "Subscriber bob"}
    for path in ("suspend", "password", "disconnect"):
        assert requests.post(server.url + "/api/v1/subscribers/bob/" + path, headers=auth,
                             timeout=30).status_code == 404
    assert requests.delete(server.url + "/api/v1/subscribers/bob/", headers=auth, timeout=30).status_code == 404
    plan = requests.post(server.url + "/api/v1/subscribers/", json={"username": "new", "plan": "Only far"},
                         headers=auth, timeout=30)
    assert plan.status_code == 400
    assert plan.json()["error"]["why"] == 'There is no plan named "Only far" (GET plans lists them).'
    assert bob_as_stored() == before and not AuditEvent.objects.exists()
    assert not Subscriber.objects.filter(username="new").exists()


def test_the_limit_per_minute_over_http(serve, requests, world):
    from apps.api import keys

    server = serve()
    key = make_key(world.org, "busy")
    statuses = []
    with requests.Session() as session:
        session.headers["Authorization"] = "Bearer " + key.raw
        # A minute may turn over during the run; two limits' worth always meets the limit once.
        for _ in range(2 * keys.LIMIT_PER_MINUTE + 1):
            statuses.append(session.get(server.url + "/api/v1/plans/", timeout=30).status_code)
            if statuses[-1] == 429:
                break
    assert statuses[-1] == 429 and set(statuses[:-1]) == {200}


def test_a_body_too_large_is_answered_not_cut_off(serve, requests, world):
    # 10 MiB, four times what the server takes: the answer is the documented error, and the
    # connection carries it (it used to be reset while the client was still sending).
    from django.conf import settings

    server = serve()
    key = make_key(world.org, "billing")
    body = b'{"username": "big", "plan": "Home 50/10", "full_name": "' + b"x" * (10 * 1024 * 1024) + b'"}'
    answer = requests.post(server.url + "/api/v1/subscribers/", data=body, timeout=60, headers={
        "Authorization": "Bearer " + key.raw, "Content-Type": "application/json"})
    assert answer.status_code == 413 and answer.headers["Content-Type"] == "application/json"
    assert answer.json()["error"] == {"code": "too_large", "message": "The body is larger than this server takes; "
                                      "see limit.", "limit": settings.DATA_UPLOAD_MAX_MEMORY_SIZE}
    assert not Subscriber.objects.filter(username="big").exists()


def test_a_database_outage_is_answered_in_json(serve, requests, world):
    from tests.peers.gunicorn import free_tcp_port

    server = serve(database={"PORT": free_tcp_port()})  # nothing listens there
    key = make_key(world.org, "billing")
    auth = {"Authorization": "Bearer " + key.raw}
    for method, path, body in [("GET", "plans/", None), ("POST", "subscribers/", {"username": "x", "plan": "p"}),
                               ("POST", "subscribers/bob/suspend", None)]:
        answer = requests.request(method, server.url + "/api/v1/" + path, json=body, headers=auth, timeout=30)
        assert (answer.status_code, answer.headers["Content-Type"]) == (503, "application/json"), answer.text[:300]
        assert answer.headers["Retry-After"] == "10" and answer.json()["error"]["code"] == "unavailable"


def _signed_in_cookie(user):
    client = Client()
    client.force_login(user)
    return "sessionid=" + client.cookies["sessionid"].value


def test_openapi_download_with_curl(serve, world, tmp_path):
    server = serve()
    cookie = _signed_in_cookie(world.owner)
    saved = subprocess.run([CURL, "-sS", "-OJ", "-b", cookie, server.url + "/api/openapi.json"], cwd=tmp_path,
                           capture_output=True, text=True, timeout=30)
    assert saved.returncode == 0, saved.stderr
    assert [p.name for p in tmp_path.iterdir() if p.suffix == ".json"] == ["quorvane-openapi.json"]
    doc = json.loads((tmp_path / "quorvane-openapi.json").read_text())
    assert doc["servers"][0]["url"] == server.url + "/api/v1"
    # The server joined with a path as the document gives them is an address of the API.
    key = make_key(world.org, "billing")
    listed = curl("-H", "Authorization: Bearer " + key.raw, doc["servers"][0]["url"] + "/plans")
    assert json.loads(listed.stdout)["results"][0]["name"] == "Home 50/10"
    head = curl("-I", "-b", cookie, server.url + "/api/openapi.json").stdout
    assert "\nContent-Type: application/json\n" in head  # no charset
    # Under another host name the document follows it; signed out, the sign-in page.
    other = curl("-b", cookie, "-H", "Host: localhost:%d" % server.port, server.url + "/api/openapi.json").stdout
    assert json.loads(other)["servers"][0]["url"] == "http://localhost:%d/api/v1" % server.port
    signed_out = curl("-o", "/dev/null", "-w", "%{http_code} %{redirect_url}", server.url + "/api/openapi.json").stdout
    assert signed_out.startswith("302 ") and "/accounts/login/" in signed_out


def test_openapi_under_a_script_prefix(serve, world):
    server = serve(script_name="/isp")
    cookie = _signed_in_cookie(world.owner)
    doc = json.loads(curl("-b", cookie, server.url + "/api/openapi.json").stdout)
    assert doc["servers"][0]["url"] == "http://127.0.0.1:%d/isp/api/v1" % server.port
    page = curl("-b", cookie, server.url + "/api/docs/").stdout
    assert "http://127.0.0.1:%d/isp/api/v1/subscribers/" % server.port in page
