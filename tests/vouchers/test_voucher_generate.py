"""The host's batch generation: codes unique among every login name, RADIUS rows per voucher,
and subscribers kept off voucher codes."""
import pytest

from apps.subscribers import vouchers

pytestmark = pytest.mark.clock


def test_generate_makes_the_batch_with_logins(tenants, plan, make_batch):
    from apps.radius.models import RadCheck

    batch = make_batch(plan, quantity=5, code_prefix="CAFE-")
    made = batch.generate()
    assert len(made) == 5 and batch.vouchers.count() == 5
    codes = [v.code for v in made]
    assert len(set(codes)) == 5
    for v in made:
        assert v.code.startswith("CAFE-") and len(v.code) == 13 and set(v.code[5:]) <= set(vouchers.ALPHABET)
        assert (v.organization, v.state, v.batch) == (tenants.org, "unused", batch)
        assert len(v.password) >= 8
        rows = dict(RadCheck.objects.filter(username=v.code).values_list("attribute", "value"))
        assert rows == {"Cleartext-Password": v.password, "Simultaneous-Use": "1"}
    assert len({v.password for v in made}) == 5


def test_passwords_avoid_look_alike_characters(tenants, plan, make_batch):
    made = make_batch(plan, quantity=40).generate()
    assert not set("".join(v.password for v in made)) & set("0O1lIo")


def test_codes_skip_every_name_already_in_use(tenants, plan, other_plan, make_batch, make_voucher, acct,
                                             monkeypatch):
    """Another Organization's voucher, a subscriber of any Organization, a name given up long
    ago, and any name with RADIUS rows or sessions are all taken: a code equal to one would
    merge two logins' RADIUS rows or count the other login's sessions."""
    from django.utils import timezone

    from apps.subscribers.models import Subscriber, UsernameOwner

    from apps.radius.models import RadCheck

    make_voucher(make_batch(other_plan), "TAKEN-VOUCHER")
    Subscriber.objects.create(organization=tenants.other_org, plan=other_plan, username="TAKEN-SUB")
    UsernameOwner.objects.create(username="TAKEN-OLD", organization=tenants.org, deleted_at=timezone.now())
    RadCheck.objects.create(username="TAKEN-ROW", attribute="Cleartext-Password", op=":=", value="x")
    # sessions of a code whose batch was deleted: the voucher check counts every session of a code
    acct("TAKEN-SESSIONS", timezone.now())
    offered = iter(["TAKEN-VOUCHER", "TAKEN-SUB", "TAKEN-OLD", "TAKEN-ROW", "TAKEN-SESSIONS",
                    "FREE-1", "FREE-1", "FREE-2"])
    monkeypatch.setattr(vouchers, "make_code", lambda prefix="", length=8, pick=None: next(offered))
    made = make_batch(plan, quantity=2).generate()
    assert [v.code for v in made] == ["FREE-1", "FREE-2"]


def test_generation_stops_when_no_new_code_is_found(tenants, plan, make_batch, make_voucher, monkeypatch):
    make_voucher(make_batch(plan, name="Old"), "SAME")
    monkeypatch.setattr(vouchers, "make_code", lambda prefix="", length=8, pick=None: "SAME")
    batch = make_batch(plan, quantity=3)
    assert batch.generate() == []
    assert batch.vouchers.count() == 0


def test_a_subscriber_cannot_take_a_voucher_code(tenants, plan, other_plan, make_batch, make_voucher):
    from apps.subscribers.models import Subscriber

    make_voucher(make_batch(plan), "LOBBY-XYZW")
    for org, p in ((tenants.org, plan), (tenants.other_org, other_plan)):
        with pytest.raises(ValueError, match="voucher code"):
            Subscriber.objects.create(organization=org, plan=p, username="LOBBY-XYZW")
    assert not Subscriber.objects.filter(username="LOBBY-XYZW").exists()


def test_generation_costs_the_same_queries_for_any_size(tenants, plan, make_batch):
    """One query per source of names and bulk writes: the work in the database does not grow
    with the number of vouchers."""
    from django.db import connection
    from django.test.utils import CaptureQueriesContext

    counts = []
    for n in (3, 60):
        with CaptureQueriesContext(connection) as queries:
            assert len(make_batch(plan, name="Run %d" % n, quantity=n).generate()) == n
        counts.append(len(queries) - 1)  # the batch's own insert
    assert counts[0] == counts[1] and counts[0] <= 16


@pytest.mark.postgres
@pytest.mark.django_db(transaction=True)
def test_a_failed_write_leaves_no_voucher_and_no_row(tenants, plan, make_batch, monkeypatch):
    from apps.radius.models import RadCheck, RadReply
    from apps.subscribers import models
    from apps.subscribers.models import Voucher

    batch = make_batch(plan, quantity=25)
    insert = models._insert_rows

    def last_write_fails(model, columns, rows):
        insert(model, columns, rows)
        if model is RadReply:  # the vouchers and their check rows are written by now
            raise RuntimeError("disk full")

    monkeypatch.setattr(models, "_insert_rows", last_write_fails)
    with pytest.raises(RuntimeError):
        batch.generate()
    assert not Voucher.objects.exists() and not RadCheck.objects.exists() and not RadReply.objects.exists()


def test_a_plan_value_that_cannot_be_written_stops_the_batch_before_anything_is_written(
        tenants, plan, make_batch):
    from apps.subscribers.models import PlanAttribute, Voucher

    PlanAttribute.objects.create(plan=plan, attribute="Session-Timeout", value="soon")
    with pytest.raises(ValueError, match="whole number"):
        make_batch(plan, quantity=4).generate()
    assert not Voucher.objects.exists()
