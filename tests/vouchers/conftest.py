"""Voucher records and accounting rows for the voucher tests."""
import datetime as dt
import itertools

import pytest

_session_ids = itertools.count(1)


@pytest.fixture
def plan(tenants):
    from apps.subscribers.models import Plan

    return Plan.objects.create(organization=tenants.org, name="Day pass", download_mbps=20, upload_mbps=5)


@pytest.fixture
def other_plan(tenants):
    from apps.subscribers.models import Plan

    return Plan.objects.create(organization=tenants.other_org, name="Week pass", download_mbps=10, upload_mbps=2)


@pytest.fixture
def make_batch():
    from apps.subscribers.models import VoucherBatch

    def make(plan, name="Lobby", **fields):
        fields.setdefault("quantity", 3)
        fields.setdefault("validity_kind", VoucherBatch.Validity.FROM_FIRST_USE)
        fields.setdefault("duration_hours", 24)
        return VoucherBatch.objects.create(organization=plan.organization, plan=plan, name=name, **fields)

    return make


@pytest.fixture
def make_voucher():
    from apps.subscribers.models import Voucher

    def make(batch, code, password="pw-12345", sync=True, **fields):
        voucher = Voucher.objects.create(
            organization=batch.organization, batch=batch, code=code, password=password, **fields
        )
        if sync:
            voucher.sync_to_radius()
        return voucher

    return make


@pytest.fixture
def acct():
    """Writes one accounting row of `username`; open (no stop time) unless `stop` is given."""
    from apps.radius.models import RadAcct

    def make(username, start, down=0, up=0, stop=None, nas="127.0.0.1"):
        n = next(_session_ids)
        return RadAcct.objects.create(
            username=username,
            acctsessionid="s%06d" % n,
            acctuniqueid="u%06d-%s" % (n, username),
            nasipaddress=nas,
            acctstarttime=start,
            acctstoptime=stop,
            acctoutputoctets=down,
            acctinputoctets=up,
        )

    return make


def aware(*args):
    return dt.datetime(*args, tzinfo=dt.timezone.utc)
