"""The audit recorder: entries join the caller's transaction, actors come from the request or
the keywords, change rows mask secrets, old entries are pruned."""
import datetime

import pytest
from django.db import transaction
from django.test import RequestFactory
from django.utils import timezone

from apps.accounts.models import LdapAuthConfig
from apps.audit import record as audit
from apps.audit import retention
from apps.audit.models import AuditEvent


class Boom(Exception):
    pass


def test_entry_rolls_back_with_the_callers_transaction(tenants):
    with pytest.raises(Boom):
        with transaction.atomic():
            audit.record(None, tenants.org, "plan.created", "Gold", "Added plan Gold", [["Name", "", "Gold"]],
                         actor="the allowance check", actor_kind=AuditEvent.ActorKind.SYSTEM)
            assert AuditEvent.objects.count() == 1
            raise Boom
    assert AuditEvent.objects.count() == 0


def _request(user, addr="198.51.100.7"):
    request = RequestFactory().post("/plans/new/", REMOTE_ADDR=addr)
    request.user = user
    return request


@pytest.mark.parametrize("how, expected", [
    ("request", ("olivia", "staff", "198.51.100.7")),
    ("actor", ("the voucher check", "system", None)),
    ("by", ("import-admin", "system", None)),
    ("by nobody", ("the importer", "system", None)),
    ("nothing", ("system", "system", None)),
])
def test_actor(tenants, how, expected):
    args = {
        "request": ((_request(tenants.owner),), {}),
        "actor": ((None,), {"actor": "the voucher check", "actor_kind": AuditEvent.ActorKind.SYSTEM}),
        "by": ((None,), {"by": "import-admin"}),
        "by nobody": ((None,), {"by": None}),
        "nothing": ((None,), {}),
    }[how]
    audit.record(*args[0], tenants.org, "voucher.activated", "V-1", "Activated voucher V-1", **args[1])
    event = AuditEvent.objects.get()
    assert (event.actor_name, event.actor_kind, event.address) == expected
    assert (event.object_kind, event.event, event.changes) == ("voucher", "voucher.activated", [])


def test_change_rows_mask_secrets_and_store_plain_values(tenants):
    config = LdapAuthConfig.objects.create(organization=tenants.org, server_host="ldap.example.org",
                                           bind_password="hunter2", port=636)
    rows = audit.initial(config, only=("server_host", "bind_password", "port"))
    assert rows == [["Directory server", "", "ldap.example.org"], ["Port", "", 636],
                    ["Search account password", "", "(changed)"]]
    before = audit.snapshot(config)
    config.bind_password, config.port, config.search_base = "s3cret", 389, "dc=example,dc=org"
    labels = {"port": "Port", "bind_password": "Search account password", "server_host": "Server"}
    assert audit.changed(before, config, labels) == [["Port", 636, 389], ["Search account password", "", "(changed)"]]
    audit.record(None, tenants.org, "settings.authentication", tenants.org.name, "Changed",
                 [["When", "", datetime.date(2026, 1, 2)]])
    assert AuditEvent.objects.get().changes == [["When", "", "2026-01-02"]]


@pytest.mark.clock
def test_prune_removes_entries_older_than_thirteen_months(tenants):
    now = timezone.now()
    for days in (10, 380, 410, 500):
        AuditEvent.objects.create(organization=tenants.org, event="plan.edited", created_at=now - datetime.timedelta(days=days))
    assert retention.prune() == 2
    assert retention.prune() == 0
    assert AuditEvent.objects.count() == 2
