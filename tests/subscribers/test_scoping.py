"""The per-Organization user-name queries: one column, unevaluated, used as subqueries."""
import pytest
from django.db import connection
from django.test.utils import CaptureQueriesContext
from django.utils import timezone

pytestmark = [pytest.mark.django_db, pytest.mark.postgres]


@pytest.fixture
def scoping():
    from apps.subscribers import scoping

    return scoping


@pytest.fixture
def names(tenants):
    """Org A owns alice, gave up bob (now org B's); org B owns carol. Vouchers in every state."""
    from apps.subscribers.models import Plan, UsernameOwner, Voucher, VoucherBatch

    org, other = tenants.org, tenants.other_org
    UsernameOwner.objects.create(username="alice", organization=org)
    UsernameOwner.objects.create(username="bob", organization=org, deleted_at=timezone.now())
    UsernameOwner.objects.create(username="bob", organization=other)
    UsernameOwner.objects.create(username="carol", organization=other)
    for o, codes in ((org, ["A-UNUSED", "A-ACTIVE", "A-EXPIRED", "A-USEDUP"]), (other, ["B-1"])):
        plan = Plan.objects.create(organization=o, name="Hotspot")
        batch = VoucherBatch.objects.create(organization=o, name="Run", plan=plan, quantity=1,
                                            duration_hours=1)
        for code, state in zip(codes, [s for s, _ in Voucher.State.choices]):
            Voucher.objects.create(organization=o, batch=batch, code=code, password="pw", state=state)
    return tenants


@pytest.mark.parametrize("func, field", [("subscriber_usernames", "username"), ("voucher_usernames", "code")])
def test_queries_are_unevaluated_one_column_values(scoping, names, django_assert_num_queries, func, field):
    with django_assert_num_queries(0):
        qs = getattr(scoping, func)(names.org)
        empty = getattr(scoping, func)(None)
        by_keyword = getattr(scoping, func)(org=names.org)
    for q in (qs, empty, by_keyword):
        assert q._result_cache is None
        assert list(q.query.values_select) == [field]
    rows = list(qs)
    assert rows and all(list(row) == [field] for row in rows)
    assert list(empty) == []


def test_subscriber_usernames_include_given_up_names_and_nothing_foreign(scoping, names):
    mine = sorted(r["username"] for r in scoping.subscriber_usernames(names.org))
    theirs = sorted(r["username"] for r in scoping.subscriber_usernames(names.other_org))
    assert mine == ["alice", "bob"]
    assert theirs == ["bob", "carol"]


def test_voucher_usernames_hold_every_state_of_own_vouchers_only(scoping, names):
    codes = sorted(r["code"] for r in scoping.voucher_usernames(names.org))
    assert codes == ["A-ACTIVE", "A-EXPIRED", "A-UNUSED", "A-USEDUP"]


@pytest.mark.clock
def test_duplicate_owner_rows_are_not_collapsed(scoping, names):
    from apps.subscribers.models import UsernameOwner

    UsernameOwner.objects.create(username="alice", organization=names.org, deleted_at=timezone.now())
    assert [r["username"] for r in scoping.subscriber_usernames(names.org)].count("alice") == 2


def test_organization_without_records_gives_empty_results(scoping, names):
    from apps.accounts.models import Organization

    empty_org = Organization.objects.create(name="Empty", slug="empty")
    assert list(scoping.subscriber_usernames(empty_org)) == []
    assert list(scoping.voucher_usernames(empty_org)) == []


def test_used_as_subquery_in_one_statement(scoping, names):
    from apps.radius.models import RadAcct, RadPostAuth

    for user in ("alice", "bob", "carol", "A-EXPIRED", "B-1", "stranger"):
        RadAcct.objects.create(username=user, nasipaddress="127.0.0.1", acctsessionid="s-" + user)
        RadPostAuth.objects.create(username=user, reply="Access-Accept")
    with CaptureQueriesContext(connection) as ctx:
        subs = sorted(RadAcct.objects.filter(username__in=scoping.subscriber_usernames(names.org))
                      .values_list("username", flat=True))
    assert subs == ["alice", "bob"]
    assert len(ctx.captured_queries) == 1
    assert "IN (SELECT" in ctx.captured_queries[0]["sql"].upper()
    codes = RadAcct.objects.filter(username__in=scoping.voucher_usernames(names.org))
    assert list(codes.values_list("username", flat=True)) == ["A-EXPIRED"]
    for func in (scoping.subscriber_usernames, scoping.voucher_usernames):
        assert not RadAcct.objects.filter(username__in=func(None)).exists()
        assert not RadPostAuth.objects.filter(username__in=func(None)).exists()


@pytest.mark.parametrize("func", ["subscriber_usernames", "voucher_usernames"])
def test_no_organization_is_an_identity_test_not_a_truth_test(scoping, func):
    """Only None gives the empty query; a falsy key (0) is still filtered on."""
    assert getattr(scoping, func)(None).query.is_empty()
    falsy = getattr(scoping, func)(0)
    assert not falsy.query.is_empty()
    assert "organization_id" in str(falsy.query)
