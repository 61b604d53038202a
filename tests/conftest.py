"""Shared fixtures: two Organizations and their staff, signed-in clients, a router record.

`tenants` holds org A with its owner and a read-only member, and org B with its owner (the
outsider), so that every cross-tenant check is one line:

    def test_other_org_gets_404(tenants, outsider_client):
        assert outsider_client.get(url_of_an_org_a_record).status_code == 404
"""
import io
import os
from dataclasses import dataclass

import pytest
from django.conf import settings
from django.contrib.auth import get_user_model
from django.core.management import call_command
from django.test import Client

ROUTER_SECRET = "s3cret-test"

# The directories and mail servers of these tests run on loopback: allowed here (and in the
# application processes the tests start), refused by default. A test of the refusal turns it off.
os.environ["QUORVANE_ALLOW_LOCAL_SERVERS"] = "on"
settings.ALLOW_LOCAL_SERVERS = True

# Under REQUIRE_PEERS=1 a skipped test fails, but for "needs PostgreSQL" on the SQLite run; every
# page a browser test reaches is checked by axe-core and the Nu Html Checker.
pytest_plugins = ["tests.peers", "tests.peers.browser"]


@dataclass
class Tenants:
    org: object
    other_org: object
    owner: object
    reader: object
    outsider: object


def _member(username, org, role):
    from apps.accounts.models import Membership

    user = get_user_model().objects.create_user(username=username, email=username + "@example.org",
                                                password="pw-" + username)
    Membership.objects.create(user=user, organization=org, role=role)
    return user


@pytest.fixture
def tenants(db):
    from apps.accounts.models import Membership, Organization

    org = Organization.objects.create(name="Northwind Net", slug="northwind", vouchers_enabled=True)
    other_org = Organization.objects.create(name="Southpole Link", slug="southpole", vouchers_enabled=True)
    return Tenants(
        org=org,
        other_org=other_org,
        owner=_member("olivia", org, Membership.Role.OWNER),
        reader=_member("rita", org, Membership.Role.VIEWER),
        outsider=_member("oscar", other_org, Membership.Role.OWNER),
    )


def _client_for(user):
    client = Client()
    client.force_login(user)
    return client


@pytest.fixture
def owner_client(tenants):
    return _client_for(tenants.owner)


@pytest.fixture
def reader_client(tenants):
    return _client_for(tenants.reader)


@pytest.fixture
def outsider_client(tenants):
    return _client_for(tenants.outsider)


# Chromium keeps its own clock: a test that drives it keeps to the clock it sets, and is not run
# again at the moments of tools/test-clock.
BROWSER_FIXTURES = {"browser", "browsers", "live_server"}


def pytest_collection_modifyitems(items):
    """A test that sets the clock depends on it: tools/test-clock runs it at its moments too."""
    for item in items:
        fixtures = set(getattr(item, "fixturenames", ()))
        if "clock" in fixtures and not fixtures & BROWSER_FIXTURES:
            item.add_marker(pytest.mark.clock)


@pytest.fixture
def clock(request, monkeypatch):
    """The time the code under test reads (tests/clock.py), standing at an ordinary moment or at
    the one a test gives through `@pytest.mark.parametrize("clock", [...], indirect=True)`."""
    from tests.clock import DEFAULT, Clock

    return Clock(getattr(request, "param", DEFAULT)).install(monkeypatch)


@pytest.fixture
def status_files(tmp_path, monkeypatch, settings):
    """The HTTPS status text, the directory status file and the reload marker that the dashboard
    reads, in a scratch directory instead of this machine's."""
    from apps.accounts import zerbanne

    https = tmp_path / "https-status"
    ldap = tmp_path / "ldap-status.json"
    monkeypatch.setenv("QUORVANE_HTTPS_STATUS", str(https))
    monkeypatch.setattr(zerbanne, "STATUS_FILE", str(ldap))
    settings.RADIUS_RELOAD_MARKER = str(tmp_path / "radius-reload")
    return https, ldap


@pytest.fixture
def make_nas(db):
    """Writes a router record; by default a MikroTik of no Organization on 127.0.0.1."""
    from apps.radius.models import Nas

    def make(nasname="127.0.0.1", secret=ROUTER_SECRET, type="mikrotik", organization=None,
             shortname="test-router"):
        return Nas.objects.create(nasname=nasname, secret=secret, type=type, organization=organization,
                                  shortname=shortname)

    return make


@pytest.fixture
def router_nas(tenants, make_nas):
    """Org A's MikroTik router on 127.0.0.1 with the shared secret ROUTER_SECRET."""
    return make_nas(organization=tenants.org)


def command_lines(name, *args, **options):
    """Runs the management command `name` and returns the lines it wrote to stdout."""
    out = io.StringIO()
    call_command(name, *args, stdout=out, **options)
    return out.getvalue().splitlines()
