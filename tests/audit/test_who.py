"""Actor records: Who, the kinds, the client address behind trusted proxies, staff and API keys."""
import pickle
from types import SimpleNamespace

import pytest
from django.test import RequestFactory, override_settings

from apps.audit import who as W

HEADER_MISSING = object()


@pytest.fixture(autouse=True)
def module_default(settings):
    """The module's own rule for a host that names no proxies: the loopback addresses."""
    del settings.AUDIT_TRUSTED_PROXIES


def _request(remote="198.51.100.7", real_ip=HEADER_MISSING, user=None):
    request = RequestFactory().get("/")
    if remote is None:
        del request.META["REMOTE_ADDR"]
    else:
        request.META["REMOTE_ADDR"] = remote
    if real_ip is not HEADER_MISSING:
        request.META["HTTP_X_REAL_IP"] = real_ip
    if user is not None:
        request.user = user
    return request


def test_who_record_and_kinds():
    who = W.Who("olivia", W.STAFF, "192.0.2.1")
    assert W.Who._fields == ("name", "kind", "address")
    assert (who.name, who.kind, who.address) == tuple(who) == ("olivia", "staff", "192.0.2.1")
    assert who == W.Who(name="olivia", kind="staff", address="192.0.2.1") == ("olivia", "staff", "192.0.2.1")
    assert W.Who.__name__ == "Who" and W.Who.__module__ == "apps.audit.who"
    assert pickle.loads(pickle.dumps(who)) == who
    with pytest.raises(AttributeError):
        who.name = "mallory"
    assert (W.STAFF, W.CUSTOMER, W.SYSTEM, W.API) == ("staff", "customer", "system", "api")
    assert W.KINDS == ("staff", "customer", "system", "api")


@pytest.mark.parametrize("remote, real_ip, expected", [
    ("", "203.0.113.9", None),                      # no own address: none, whatever the headers
    (None, "203.0.113.9", None),
    ("127.0.0.1", "203.0.113.9", "203.0.113.9"),    # trusted proxy, header believed
    ("::1", "2001:db8::7", "2001:db8::7"),
    ("127.0.0.1", " 203.0.113.9 ", "203.0.113.9"),  # stripped
    ("127.0.0.1", "", "127.0.0.1"),                 # trusted proxy without the header: its own address
    ("127.0.0.1", HEADER_MISSING, "127.0.0.1"),
    ("198.51.100.7", "203.0.113.9", "198.51.100.7"),  # header of an untrusted peer is ignored
    ("198.51.100.7", HEADER_MISSING, "198.51.100.7"),
    # A forwarded value that is not one plain address is not believed.
    ("127.0.0.1", "<script>alert(1)</script>", "127.0.0.1"),
    ("127.0.0.1", "203.0.113.9, 198.51.100.1", "127.0.0.1"),
    ("127.0.0.1", "fe80::1%<b>eth0</b>", "127.0.0.1"),
    ("127.0.0.1", "unknown", "127.0.0.1"),
    ("127.0.0.1", "x" * 500, "127.0.0.1"),
    ("127.0.0.1", "010.0.0.1", "127.0.0.1"),
])
def test_address(remote, real_ip, expected):
    assert W.address(_request(remote, real_ip)) == expected
    assert W.address(request=_request(remote, real_ip)) == expected


def test_address_of_no_request():
    assert W.address(None) is None


def test_trusted_proxies_setting_is_read_at_each_call(settings):
    request = _request("10.0.0.5", "203.0.113.9")
    assert W.address(request) == "10.0.0.5"
    with override_settings(AUDIT_TRUSTED_PROXIES=["10.0.0.5"]):
        assert W.address(request) == "203.0.113.9"
        assert W.address(_request("127.0.0.1", "203.0.113.9")) == "127.0.0.1"
    # unset: the loopback addresses
    assert W.address(_request("::1", "203.0.113.9")) == "203.0.113.9"
    assert W.address(request) == "10.0.0.5"


def test_staff(tenants):
    request = _request("127.0.0.1", "203.0.113.9", user=tenants.owner)
    assert W.staff(request) == W.Who("olivia", "staff", "203.0.113.9")
    assert W.staff(request=_request(None, user=tenants.reader)) == ("rita", "staff", None)
    with pytest.raises(AttributeError):
        W.staff(_request())


def test_staff_and_api_key_ask_for_the_address_through_the_module(monkeypatch):
    monkeypatch.setattr(W, "address", lambda request: "patched")
    user = SimpleNamespace(get_username=lambda: "olivia")
    assert W.staff(SimpleNamespace(user=user)).address == "patched"
    assert W.api_key(None, "x").address == "patched"


def test_api_key():
    assert W.api_key(None, "Billing") == W.Who("API key Billing", "api", None)
    assert W.api_key(request=_request("192.0.2.4"), key_name=7) == ("API key 7", W.API, "192.0.2.4")
    assert W.api_key(None, ("a", "b")).name == "API key ('a', 'b')"


@pytest.mark.parametrize("actor, name", [
    (W.Who("API key Billing", "api", None), "API key Billing"),
    ("the allowance check", "the allowance check"),
    (None, None),
    (("olivia", "staff", None), ("olivia", "staff", None)),   # a plain tuple is not a Who
])
def test_name_of(actor, name):
    assert W.name_of(actor) == name
    assert W.name_of(actor=actor) == name
