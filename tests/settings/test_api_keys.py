"""The API key facility: a raw key shown once with only its hash stored, refusals worded for
staff, revocation limited to the Organization's own keys."""
import hashlib
import re

import pytest
from django.test import RequestFactory

from apps.api import keys, manage
from apps.api.models import ApiKey
from apps.audit.models import AuditEvent


def _request(user):
    request = RequestFactory().post("/settings/organization/")
    request.user = user
    return request


def test_create_returns_the_raw_key_once_and_stores_its_hash(tenants):
    raw = manage.create(_request(tenants.owner), tenants.org, "  Billing  ", "write")
    assert re.fullmatch(r"qvk_[A-Za-z0-9_-]{43}", raw)
    key = ApiKey.objects.get()
    assert (key.organization, key.name, key.scope, key.revoked_at) == (tenants.org, "Billing", "write", None)
    assert key.key_hash == hashlib.sha256(raw.encode()).hexdigest() == keys.hash_key(raw)
    assert key.prefix == raw[:10] and raw not in repr(list(ApiKey.objects.values()))
    entry = AuditEvent.objects.get()
    assert (entry.event, entry.target, entry.summary, entry.actor_name) == (
        "api.key_created", "Billing", "Created API key Billing", "olivia")
    assert entry.changes == [["Name", "", "Billing"], ["Access", "", "Read and write"]] and raw not in repr(entry.changes)
    assert manage.create(_request(tenants.owner), tenants.org, "Billing", "read") != raw  # every key is new


@pytest.mark.parametrize("name, scope, message", [
    (None, "read", manage.NO_NAME),
    ("", "read", manage.NO_NAME),
    ("  \t ", "read", manage.NO_NAME),
    ("x" * 101, "read", manage.LONG_NAME),
    ("Billing", None, manage.BAD_SCOPE),
    ("Billing", "", manage.BAD_SCOPE),
    ("Billing", "READ", manage.BAD_SCOPE),
    ("Billing", "admin", manage.BAD_SCOPE),
    ("Billing", ["read"], manage.BAD_SCOPE),
])
def test_create_refuses_with_a_staff_sentence(tenants, name, scope, message):
    with pytest.raises(ValueError) as refused:
        manage.create(_request(tenants.owner), tenants.org, name, scope)
    assert str(refused.value) == message and message.endswith(".")
    assert not ApiKey.objects.exists() and not AuditEvent.objects.exists()


def test_a_name_of_exactly_the_limit_is_accepted(tenants):
    manage.create(_request(tenants.owner), tenants.org, "x" * manage.NAME_MAX, "read")
    assert ApiKey.objects.get().name == "x" * 100


def _key(org, name="Billing"):
    return ApiKey.objects.create(organization=org, name=name, scope="read", key_hash=keys.hash_key(keys.make_key()))


def test_revoke_marks_the_organizations_own_key_once(tenants):
    key = _key(tenants.org)
    assert manage.revoke(_request(tenants.owner), tenants.org, " %d " % key.pk) is True
    key.refresh_from_db()
    assert key.revoked_at is not None
    assert manage.revoke(_request(tenants.owner), tenants.org, str(key.pk)) is False  # already revoked
    assert list(AuditEvent.objects.values_list("event", "target", "summary")) == [
        ("api.key_revoked", "Billing", "Revoked API key Billing")]


@pytest.mark.parametrize("key_id", ["other org", None, "", "abc", "1.0", "-1", "0", "9" * 30, "１"])
def test_revoke_refuses_without_an_error(tenants, key_id):
    mine, theirs = _key(tenants.org), _key(tenants.other_org, "Theirs")
    if key_id == "other org":
        key_id = str(theirs.pk)
    assert manage.revoke(_request(tenants.owner), tenants.org, key_id) is False
    assert not ApiKey.objects.filter(revoked_at__isnull=False).exists() and not AuditEvent.objects.exists()
    assert mine.pk != theirs.pk


def test_hash_key_takes_text_only():
    with pytest.raises(TypeError):
        keys.hash_key(b"qvk_abc")
