"""The mapping of a FreeRADIUS-shaped export onto plans, subscribers and routers."""
import os
from decimal import Decimal

import pytest

from apps.importer import mapping, tsv
from apps.importer.mapping import PlanEntry, RouterEntry, SubscriberEntry

SAMPLE = os.path.join(os.path.dirname(__file__), "sample")


def sample_tables():
    tables = {}
    for name in os.listdir(os.path.join(SAMPLE, "tables")):
        with open(os.path.join(SAMPLE, "tables", name), encoding="utf-8") as f:
            tables[name[:-4]] = tsv.load(f.read())[1]
    with open(os.path.join(SAMPLE, "clients.tsv"), encoding="utf-8") as f:
        clients = tsv.load(f.read())[1]
    return tables, clients


def rows(*lines, header="groupname attribute op value"):
    names = header.split()
    return [dict(zip(names, line)) for line in lines]


def test_the_sample_export():
    got = mapping.build(*sample_tables())
    assert got.plans == [
        PlanEntry("home-50", "mikrotik", 50, 10, 1, 1440, None, None, [("ISP-Plan-Class", "residential")]),
        PlanEntry("biz-100", "mikrotik", 100, 50, 2, None, 15, None, [("Framed-Pool", "business")]),
    ]
    assert got.subscribers == [
        SubscriberEntry("home-50", "alice", "active", [("Cleartext-Password", ":=", "alice-pw")], [],
                        [("Framed-IP-Address", "=", "100.64.0.10")]),
        SubscriberEntry("biz-100", "bob", "active", [("Cleartext-Password", ":=", "bob-pw")], [],
                        [("Reply-Message", "=", "Welcome, business customer")]),
        SubscriberEntry("home-50", "carol", "suspended", [("Cleartext-Password", ":=", "carol-pw")], [], []),
        SubscriberEntry("trial", "dave", "active", [("Cleartext-Password", ":=", "dave-pw")], [], []),
    ]
    assert got.routers == [RouterEntry("core-router", "192.0.2.1", "mikrotik", "core-secret"),
                           RouterEntry("backup-router", "192.0.2.2", "cisco", "backup-secret")]
    assert got.warnings == []


@pytest.mark.parametrize("rate, speeds, extras, warning", [
    ("10M/50M", (50, 10), [], None),
    ("1G/2G", (2000, 1000), [], None),
    ("512k/2500k", (3, 1), [], "Plan p: the rate 512k/2500k was rounded to whole Mbit/s (1)."),
    ("10M/50M 20M/60M 8M/40M 10/10", (50, 10), [], None),   # burst settings after the rate
    ("0/0", (None, None), [], None),
    ("fast", (None, None), [("Mikrotik-Rate-Limit", "fast")],
     "Plan p: the rate fast is not readable; it is kept as an attribute."),
])
def test_rates(rate, speeds, extras, warning):
    got = mapping.build({"radgroupreply": rows(("p", "Mikrotik-Rate-Limit", "=", rate))}, [])
    plan = got.plans[0]
    assert (plan.download_mbps, plan.upload_mbps, plan.extras, plan.vendor) == (*speeds, extras, "mikrotik")
    assert got.warnings[:1] == ([warning] if warning else [])


def test_time_limits_and_unimported_checks():
    got = mapping.build({
        "radgroupreply": rows(("p", "Session-Timeout", "=", "90"), ("p", "Idle-Timeout", "=", "x"),
                              ("p", "Reply-Message", "=", "hi")),
        "radgroupcheck": rows(("p", "Max-All-Session", ":=", "5400"), ("p", "Simultaneous-Use", ":=", "3"),
                              ("p", "Login-Time", ":=", "Al0800-1800"), ("q", "Max-All-Session", ":=", "100")),
    }, [])
    p, q = got.plans
    assert (p.session_timeout_minutes, p.idle_timeout_minutes, p.simultaneous_use, p.time_cap_hours) == (
        2, None, 3, Decimal("1.5"))
    assert p.extras == [("Idle-Timeout", "x"), ("Reply-Message", "hi")] and p.vendor == "other"
    assert q.time_cap_hours == Decimal("0.0")
    assert got.warnings == [
        "Plan p: Session-Timeout of 90 seconds was rounded up to 2 minutes.",
        "Plan p: the check attribute Login-Time is not imported.",
        "Plan q: the time allowance of 100 seconds was rounded to 0.0 hours.",
    ]


def test_groups_by_priority_and_rows_of_users_without_a_group():
    got = mapping.build({
        "radusergroup": rows(("ann", "gold", "5"), ("ann", "silver", "1"), ("ann", "silver", "2"),
                             header="username groupname priority"),
        "radcheck": rows(("zed", "Auth-Type", ":=", "reject"), ("zed", "Simultaneous-Use", "", "2"),
                         ("zed", "NT-Password", None, "abc"), header="username attribute op value"),
        "radreply": rows(("zed", "Framed-Route", "+=", "10.0.0.0/24"), header="username attribute op value"),
    }, [])
    zed, ann = got.subscribers
    assert zed == SubscriberEntry(None, "zed", "suspended", [("NT-Password", "", "abc")],
                                  [("Simultaneous-Use", "", "2")], [("Framed-Route", "+=", "10.0.0.0/24")])
    assert (ann.plan_group, ann.status, ann.password_rows) == ("silver", "active", [])
    assert got.warnings == ["User ann is in several groups (silver, gold); the plan is silver."]


@pytest.mark.parametrize("name, why", [
    ("o'brien", "A username may use only letters (A-Z, a-z), digits (0-9) and the characters . - _ @ :"),
    ("amy pond", "A username may use only letters"),
    ("a/b", "A username may use only letters"),
    ("a\tb", "A username may use only letters"),
    ("amy.", "A username may not end with a dot or hold two dots in a row"),
    ("amy@isp", "A username may hold one @ only"),
])
def test_a_user_name_freeradius_would_not_match_is_refused(name, why):
    # FreeRADIUS would never find such a name's rows: the whole import is refused before anything
    # is saved, naming the user and the allowed characters.
    tables = {"radcheck": rows(("amy", "Cleartext-Password", ":=", "pw"), (name, "Cleartext-Password", ":=", "pw"),
                               header="username attribute op value")}
    with pytest.raises(ValueError) as refused:
        mapping.build(tables, [])
    assert str(refused.value).startswith("The user name %r cannot be imported: %s" % (name, why))


def test_clients_join_the_nas_rows():
    nas = rows(("10.0.0.1", "a", "mikrotik", "s1"), ("10.0.0.1", "a2", "", "s1"), header="nasname shortname type secret")
    clients = rows(("10.0.0.1", "c", "s1", "other"), ("10.0.0.1", "d", "s9", "other"), ("10.0.0.3", "", "s3", ""),
                   header="ipaddr shortname secret nastype")
    got = mapping.build({"nas": nas}, clients)
    # Repeated nas rows pass through (the import refuses them); a client the nas table already
    # has is left out.
    assert got.routers == [RouterEntry("a", "10.0.0.1", "mikrotik", "s1"), RouterEntry("a2", "10.0.0.1", "", "s1"),
                           RouterEntry("", "10.0.0.3", "", "s3")]
    assert got.warnings == ["The client 10.0.0.1 is listed twice with different secrets; the first one is kept."]


@pytest.mark.parametrize("facts, name", [
    ({"server": " radius1.example.net "}, "radius1.example.net"),
    ({"server": ""}, ""),
    ({"server": 7}, ""),
    ({}, ""),
    ([], ""),
])
def test_server_name(facts, name):
    assert mapping.server_name(facts) == name
