"""The duplicate IPv6 prefix report: its text on stderr/stdout, its exit status, its queries."""
import io

import pytest
from django.core.management import call_command
from django.db import connection
from django.test.utils import CaptureQueriesContext

from apps.accounts.models import Organization
from apps.subscribers.models import Plan, Subscriber
from tests.peers import needs_postgres

ADVICE = "Give each a unique prefix (or blank it; a /56 can auto-allocate from a pool).\n"


def run():
    """Runs the command; returns (exit status, stdout, stderr)."""
    out, err = io.StringIO(), io.StringIO()
    try:
        call_command("brantholm", stdout=out, stderr=err)
        status = 0
    except SystemExit as exc:
        status = exc.code
    return status, out.getvalue(), err.getvalue()


@pytest.fixture
def add(tenants):
    plans = {}

    def add(username, org=None, delegated="", wan="", status=Subscriber.Status.ACTIVE):
        org = org or tenants.org
        if org.pk not in plans:
            plans[org.pk] = Plan.objects.create(organization=org, name="Home")
        return Subscriber.objects.create(organization=org, plan=plans[org.pk], username=username,
                                         delegated_ipv6_prefix=delegated, static_ipv6=wan, status=status)

    return add


@pytest.mark.parametrize("case", ["nobody", "blanks", "two_orgs", "two_spellings", "across_fields", "distinct"])
def test_nothing_to_report(tenants, add, case):
    p = "2001:db8:0:100::/56"
    if case == "blanks":
        for name in ("a", "b", "c"):
            add(name)
    elif case == "two_orgs":
        add("a", delegated=p)
        add("b", org=tenants.other_org, delegated=p)
    elif case == "two_spellings":
        add("a", delegated=p)
        add("b", delegated=p.upper())
    elif case == "across_fields":
        add("a", delegated=p)
        add("b", wan=p)
    elif case == "distinct":
        add("a", delegated=p, wan="2001:db8:ffff:1::/64")
        add("b", delegated="2001:db8:0:200::/56", wan="2001:db8:ffff:2::/64")
    assert run() == (0, "No duplicate IPv6 prefixes.\n", "")


def test_report_of_both_fields(tenants, add):
    # A second Organization with the same name: its group is reported on its own line.
    twin = Organization.objects.create(name=tenants.org.name, slug="northwind-2")
    shared = "2001:db8:0:100::/56"
    add("cust30", delegated=shared)
    add("cust17", delegated=shared, status=Subscriber.Status.SUSPENDED)
    add("cust21", delegated=shared, wan="2001:db8:ffff:1::/64", status=Subscriber.Status.CANCELLED)
    add("cust40", wan="2001:db8:ffff:1::/64")
    add("cust50")  # blank prefixes are never a duplicate
    add("cust51")
    add("twin1", org=twin, delegated=shared)
    add("twin2", org=twin, delegated=shared)
    add("far1", org=tenants.other_org, delegated="2001:db8:9::/56")
    add("far2", org=tenants.other_org, delegated="2001:db8:9::/56")

    status, out, err = run()

    assert (status, out) == (1, "")
    assert err == (
        "Duplicate delegated /56 prefixes (one per organization is required):\n"
        "  Northwind Net: 2001:db8:0:100::/56 used by cust17, cust21, cust30\n"
        "  Northwind Net: 2001:db8:0:100::/56 used by twin1, twin2\n"
        "  Southpole Link: 2001:db8:9::/56 used by far1, far2\n"
        "Duplicate WAN prefix prefixes (one per organization is required):\n"
        "  Northwind Net: 2001:db8:ffff:1::/64 used by cust21, cust40\n"
        + ADVICE
    )


def test_only_wan_duplicates(tenants, add):
    add("a", delegated="2001:db8:1::/56", wan="2001:db8:ffff:1::/64")
    add("b", delegated="2001:db8:2::/56", wan="2001:db8:ffff:1::/64")
    assert run() == (1, "", "Duplicate WAN prefix prefixes (one per organization is required):\n"
                            "  Northwind Net: 2001:db8:ffff:1::/64 used by a, b\n" + ADVICE)


@pytest.mark.postgres
def test_one_grouped_query_per_field_and_one_per_group(tenants, add, django_assert_num_queries):
    add("a", delegated="2001:db8:1::/56", wan="2001:db8:ffff:1::/64")
    add("b", delegated="2001:db8:1::/56", wan="2001:db8:ffff:1::/64")
    add("c", delegated="2001:db8:2::/56")
    add("d", delegated="2001:db8:2::/56")
    with CaptureQueriesContext(connection) as ctx:
        with django_assert_num_queries(2 + 3):  # two grouped queries, three reported groups
            assert run()[0] == 1
    grouped = [q["sql"] for q in ctx.captured_queries if "GROUP BY" in q["sql"]]
    assert len(grouped) == 2
    for sql in grouped:
        assert "HAVING" in sql and "COUNT(" in sql
    # No record is loaded whole: nothing beyond the grouping columns, the count and user names.
    for q in ctx.captured_queries:
        assert "full_name" not in q["sql"] and "billing_day" not in q["sql"]


@pytest.mark.postgres
def test_null_prefixes_are_not_a_duplicate(tenants, add, monkeypatch):
    # A host whose prefix column allows NULL: grouping would put every NULL in one group.
    needs_postgres("a column that can hold NULL: ALTER COLUMN is PostgreSQL's here")
    monkeypatch.setattr(Subscriber._meta.get_field("static_ipv6"), "null", True)
    with connection.cursor() as cursor:
        cursor.execute("ALTER TABLE subscribers_subscriber ALTER COLUMN static_ipv6 DROP NOT NULL")
    for name in ("a", "b", "c"):
        add(name)
    with connection.cursor() as cursor:
        cursor.execute("UPDATE subscribers_subscriber SET static_ipv6 = NULL")
    assert run() == (0, "No duplicate IPv6 prefixes.\n", "")
