"""The import commit: what one import writes, in which order, with which defaults, and that a
refused or failing import leaves nothing behind (the Organization's slug included)."""
import decimal
from types import SimpleNamespace

import pytest

from apps.accounts.models import Membership, Organization
from apps.audit.models import AuditEvent
from apps.importer import commit
from apps.importer.bundle import Bundle
from apps.importer.mapping import Mapped, PlanEntry, RouterEntry, SubscriberEntry
from apps.radius.models import Nas, RadCheck, RadReply
from apps.subscribers.models import Plan, PlanAttribute, Subscriber, UsernameOwner, Voucher, VoucherBatch

pytestmark = pytest.mark.django_db


def plan(name="home", **kw):
    fields = dict(vendor="mikrotik", download_mbps=50, upload_mbps=10, simultaneous_use=1, session_timeout_minutes=60,
                  idle_timeout_minutes=None, time_cap_hours=None, extras=[])
    fields.update(kw)
    return PlanEntry(name=name, **fields)


def subscriber(username="ann", plan_group="home", status="active", password_rows=None, check_rows=(), reply_rows=()):
    rows = [("Cleartext-Password", "", "pw-" + username)] if password_rows is None else password_rows
    return SubscriberEntry(plan_group, username, status, rows, list(check_rows), list(reply_rows))


def router(nasname="10.0.0.1", shortname="core", type="mikrotik", secret="s3cret"):
    return RouterEntry(shortname, nasname, type, secret)


@pytest.fixture
def mapped(monkeypatch):
    """Makes do_import see the given mapped import (the mapping itself has its own tests)."""
    state = SimpleNamespace(value=Mapped([], [], [], []), server="radius-old", calls=[])

    def build(tables, clients):
        state.calls.append((tables, clients))
        return state.value

    monkeypatch.setattr(commit, "mapping", SimpleNamespace(build=build, server_name=lambda facts: state.server))
    return state


def test_an_import_writes_every_record(mapped, tenants):
    warnings = ["Plan x: something"]
    mapped.value = Mapped(
        plans=[plan(extras=[("Framed-Pool", "home-pool"), ("ISP-Plan-Class", "residential")]),
               plan("biz", vendor="", simultaneous_use=0, download_mbps=None, upload_mbps=None,
                    time_cap_hours=decimal.Decimal("1.5"))],
        subscribers=[subscriber("ann", check_rows=[("Simultaneous-Use", "", "2")],
                                reply_rows=[("Framed-IP-Address", "", "100.64.0.5"), ("Class", ":=", "gold")]),
                     subscriber("bob", plan_group="trial", status="suspended", password_rows=[])],
        routers=[router(), router("10.0.0.0/29", shortname="", type="", secret="t")],
        warnings=warnings)
    bundle = Bundle(tables={"radcheck": []}, clients=[{"ipaddr": "x"}], facts={"server": "ignored"})

    result = commit.do_import(bundle, "North Point", owner=tenants.owner)

    assert mapped.calls == [(bundle.tables, bundle.clients)]
    assert list(result.items()) == [("organization", "North Point"), ("plans", 2), ("subscribers", 2),
                                    ("routers", 2), ("warnings", warnings)]
    assert result["warnings"] is warnings
    org = Organization.objects.get(name="North Point")
    assert org.slug == "north-point"
    assert list(Membership.objects.filter(organization=org).values_list("user__username", "role")) == [
        ("olivia", Membership.Role.OWNER)]
    plans = {p.name: p for p in Plan.objects.filter(organization=org)}
    assert sorted(plans) == ["biz", "home", "trial"]
    assert (plans["biz"].vendor, plans["biz"].simultaneous_use, plans["biz"].time_cap_hours) == (
        "other", 1, decimal.Decimal("1.5"))
    assert (plans["trial"].vendor, plans["trial"].simultaneous_use, plans["trial"].download_mbps) == ("other", 1, None)
    assert list(PlanAttribute.objects.filter(plan=plans["home"]).order_by("id").values_list("attribute", "value")) == [
        ("Framed-Pool", "home-pool"), ("ISP-Plan-Class", "residential")]
    ann = Subscriber.objects.get(username="ann")
    assert (ann.organization, ann.plan, ann.status, ann.full_name, ann.email, ann.phone) == (
        org, plans["home"], "active", "", "", "")
    assert Subscriber.objects.get(username="bob").plan == plans["trial"]
    # The subscriber's own re-sync first (its plan's rows), then the imported rows in order.
    assert list(RadCheck.objects.filter(username="ann").order_by("id").values_list("attribute", "op", "value")) == [
        ("Simultaneous-Use", ":=", "1"), ("Cleartext-Password", ":=", "pw-ann"), ("Simultaneous-Use", ":=", "2")]
    replies = list(RadReply.objects.filter(username="ann").order_by("id").values_list("attribute", "op", "value"))
    assert replies[-2:] == [("Framed-IP-Address", "=", "100.64.0.5"), ("Class", ":=", "gold")]
    assert ("Mikrotik-Rate-Limit", "=", "10M/50M") in replies and ("Framed-Pool", "=", "home-pool") in replies
    assert list(Nas.objects.filter(organization=org).order_by("id").values_list("shortname", "nasname", "type", "secret")) == [
        ("core", "10.0.0.1", "mikrotik", "s3cret"), ("10.0.0.0/29", "10.0.0.0/29", "other", "t")]
    assert sorted(UsernameOwner.objects.filter(organization=org).values_list("username", "deleted_at")) == [
        ("ann", None), ("bob", None)]
    event = AuditEvent.objects.get(organization=org)
    assert (event.event, event.target, event.actor_name, event.actor_kind) == (
        "import.completed", "North Point", "the importer", AuditEvent.ActorKind.SYSTEM)
    assert event.summary == "Imported 2 subscribers, 2 plans and 2 routers from radius-old"
    assert event.changes == [["Subscribers", "", "2"], ["Plans", "", "2"], ["Routers", "", "2"], ["From", "", "radius-old"]]


def test_an_empty_import_from_an_unnamed_server(mapped):
    for server in ("", None):
        mapped.server = server
        result = commit.do_import(Bundle(), "Empty " + str(server), True, False, None, None)
        assert result["plans"] == result["subscribers"] == result["routers"] == 0
        org = Organization.objects.get(name="Empty " + str(server))
        assert not Membership.objects.filter(organization=org).exists()
        event = AuditEvent.objects.get(organization=org)
        assert event.summary == "Imported 0 subscribers, 0 plans and 0 routers from an old server"
        assert event.changes[-1] == ["From", "", "an old server"]


def test_the_actor_passed_as_who_is_named(mapped):
    from apps.audit.who import Who

    commit.do_import(Bundle(), "North", who=Who("a staff member", "staff", "192.0.2.7"))
    event = AuditEvent.objects.get(event="import.completed")
    assert (event.actor_name, event.actor_kind, event.address) == ("a staff member", "staff", "192.0.2.7")


@pytest.mark.parametrize("name, taken, slug", [
    ("North Point", [], "north-point"),
    ("North Point", ["north-point"], "north-point-2"),
    ("North Point", ["north-point", "north-point-2"], "north-point-3"),
    ("North Point", ["north-point-2"], "north-point"),
    ("", [], "imported"),
    ("!!!", ["imported"], "imported-2"),
    ("Ünïcode Näme", [], "unicode-name"),
])
def test_unique_slug(name, taken, slug):
    for s in taken:
        Organization.objects.create(name=s, slug=s)
    assert commit._unique_slug(name) == slug


@pytest.mark.parametrize("keep, attributes", [
    (True, ["ISP-Plan-Class", "isp-plan-class", "Framed-Pool"]),
    (False, ["isp-plan-class", "Framed-Pool"]),
])
def test_the_plan_class_attribute_can_be_left_out(mapped, keep, attributes):
    extras = [("ISP-Plan-Class", "a"), ("isp-plan-class", "b"), ("Framed-Pool", "c")]
    mapped.value = Mapped([plan(extras=extras)], [], [], [])
    commit.do_import(Bundle(), "North", keep_plan_class=keep)
    assert list(PlanAttribute.objects.order_by("id").values_list("attribute", flat=True)) == attributes


def test_plans_by_group(mapped):
    mapped.value = Mapped(
        [plan("dup", download_mbps=1), plan("dup", download_mbps=2)],
        [subscriber("a", plan_group="dup"), subscriber("b", plan_group=None), subscriber("c", plan_group=""),
         subscriber("d", plan_group=None), subscriber("e", plan_group="gold"), subscriber("f", plan_group="gold")],
        [], [])
    result = commit.do_import(Bundle(), "North")
    assert result["plans"] == 2
    plan_of = {s.username: s.plan for s in Subscriber.objects.select_related("plan")}
    assert plan_of["a"].download_mbps == 2            # the later plan of a repeated name
    assert plan_of["b"] == plan_of["d"] != plan_of["c"]   # None and "" are two groups ...
    assert plan_of["b"].name == plan_of["c"].name == "imported"   # ... each with its own plan "imported"
    assert plan_of["e"] == plan_of["f"] and plan_of["e"].name == "gold"
    assert Plan.objects.count() == 5


@pytest.mark.parametrize("rows, details", [
    ([{"username": "ann", "full_name": " Ann One ", "email": " ann@x.org ", "phone": " 1 "}],
     {"ann": {"full_name": "Ann One", "email": "ann@x.org", "phone": "1"}}),
    ([{"username": "", "login": "bob", "name": "Bob", "telephone": "22"}],
     {"bob": {"full_name": "Bob", "email": "", "phone": "22"}}),
    ([{"user": "cy", "first_name": "Cy", "last_name": None}], {"cy": {"full_name": "Cy", "email": "", "phone": ""}}),
    ([{"user": "dee", "first_name": " Dee", "last_name": "Dot "}], {"dee": {"full_name": "Dee Dot", "email": "", "phone": ""}}),
    ([{"username": None, "login": "", "full_name": "nobody"}], {}),
    ([{"username": " ed "}], {" ed ": {"full_name": "", "email": "", "phone": ""}}),
    ([{"username": "fay", "full_name": "Old"}, {"username": "fay", "full_name": "New"}],
     {"fay": {"full_name": "New", "email": "", "phone": ""}}),
])
def test_customer_details(rows, details):
    assert commit._customer_details(Bundle(tables={"customers": rows})) == details


def test_customer_details_fill_subscribers_only_when_asked(mapped):
    customers = [{"username": "ann", "full_name": "Ann", "email": "a@x.org", "phone": "1"},
                 {"username": " bob ", "full_name": "Bob"}]
    mapped.value = Mapped([], [subscriber("ann"), subscriber("bob")], [], [])
    bundle = Bundle(tables={"customers": customers})
    commit.do_import(bundle, "Without")
    assert set(Subscriber.objects.values_list("full_name", "email", "phone")) == {("", "", "")}
    Subscriber.objects.all().delete()
    UsernameOwner.objects.all().delete()
    commit.do_import(bundle, "With", customers_as_details=True)
    assert dict(Subscriber.objects.values_list("username", "full_name")) == {"ann": "Ann", "bob": ""}
    assert commit._customer_details(Bundle()) == {}


def _other_tenants_name(tenants, username, given_up):
    from django.utils import timezone

    UsernameOwner.objects.create(username=username, organization=tenants.other_org,
                                 deleted_at=timezone.now() if given_up else None)


def _voucher_code(tenants, code):
    other_plan = Plan.objects.create(organization=tenants.other_org, name="v")
    batch = VoucherBatch.objects.create(organization=tenants.other_org, name="b", plan=other_plan, quantity=1,
                                        duration_hours=1)
    Voucher.objects.create(organization=tenants.other_org, batch=batch, code=code, password="x")


def refusal(value, attribute):
    """The host's own reason for refusing a RADIUS value of that attribute."""
    from apps.subscribers.models import radius_value

    try:
        radius_value(value, attribute)
    except ValueError as e:
        return str(e)
    raise AssertionError("the host accepts %r" % value)


# Each case: what the mapped import holds, what is already there, and the error it ends in.
REFUSED = [
    ("a plan attribute of three parts", dict(plans=[plan(extras=[("A", "b", "c")])]), None,
     ValueError, "too many values to unpack (expected 2)"),
    ("a row of two parts", dict(subscribers=[subscriber(reply_rows=[("Class", "x")])]), None,
     ValueError, "not enough values to unpack (expected 3, got 2)"),
    ("an entry without a status", dict(subscribers=[SimpleNamespace(plan_group="home", username="ann")]), None,
     AttributeError, "status"),
    ("a back-quoted reply value", dict(subscribers=[subscriber(reply_rows=[("Reply-Message", "", "`%{exec:/bin/id}`")])]),
     None, ValueError, "The Reply-Message value of subscriber ann is refused: " + refusal("`%{exec:/bin/id}`", "Reply-Message")),
    ("a control character in a check value", dict(subscribers=[subscriber(check_rows=[("Login-Time", "", "Al\n0800")])]),
     None, ValueError, "The Login-Time value of subscriber ann is refused: " + refusal("Al\n0800", "Login-Time")),
    ("a back-quoted password", dict(subscribers=[subscriber(password_rows=[("Cleartext-Password", "", "`x`")])]),
     None, ValueError, "The Cleartext-Password value of subscriber ann is refused: " + refusal("`x`", "Cleartext-Password")),
    ("a back-quoted plan attribute", dict(plans=[plan(extras=[("Filter-Id", "`date`")])]), None,
     ValueError, "The Filter-Id value of plan home is refused: " + refusal("`date`", "Filter-Id")),
    ("a plan attribute its type refuses", dict(plans=[plan(extras=[("Framed-MTU", "large")])]), None,
     ValueError, "The Framed-MTU value of plan home is refused: " + refusal("large", "Framed-MTU")),
    ("a status the records do not know", dict(subscribers=[subscriber(status="Active")]), None,
     ValueError, "Subscriber ann has the status 'Active', which is not one of active, suspended, cancelled."),
    ("a name another Organization holds", dict(subscribers=[subscriber("taken")]),
     lambda t: _other_tenants_name(t, "taken", False), ValueError,
     "The user name taken belongs, or belonged, to another Organization."),
    ("a name another Organization gave up", dict(subscribers=[subscriber("given-up")]),
     lambda t: _other_tenants_name(t, "given-up", True), ValueError,
     "The user name given-up belongs, or belonged, to another Organization."),
    ("a voucher code", dict(subscribers=[subscriber("VOUCHER1")]), lambda t: _voucher_code(t, "VOUCHER1"),
     ValueError, "The user name VOUCHER1 is a voucher code."),
    ("a user name twice", dict(subscribers=[subscriber("ann"), subscriber("ann")]), None, Exception, ""),
    ("a router without a secret", dict(routers=[router(), router("10.0.0.2", secret="")]), None,
     ValueError, "Router core has no shared secret."),
    ("a router address another tenant has", dict(routers=[router("192.0.2.1/32")]),
     lambda t: Nas.objects.create(nasname="192.0.2.1", shortname="theirs", secret="x", organization=t.other_org),
     ValueError, "Router core: the address 192.0.2.1/32 is already a router of this server."),
    ("a router address twice", dict(routers=[router("10.0.0.1"), router("10.0.0.1/32", shortname="again")]), None,
     ValueError, "Router again: the address 10.0.0.1/32 appears twice in the import."),
    ("a router address that is no address", dict(routers=[router("router.example.net")]), None,
     ValueError, "Router core: router.example.net is not an IP address or prefix."),
]


def _counts():
    models = [Organization, Membership, Plan, PlanAttribute, Subscriber, UsernameOwner, RadCheck, RadReply, Nas, AuditEvent]
    return {m.__name__: m.objects.count() for m in models}


@pytest.mark.postgres
@pytest.mark.parametrize("what, parts, before, error, message", REFUSED, ids=[c[0] for c in REFUSED])
def test_a_refused_import_leaves_nothing(mapped, tenants, what, parts, before, error, message):
    if before:
        before(tenants)
    full = dict(plans=[plan()], subscribers=[subscriber("zoe")], routers=[router("10.9.9.9")], warnings=[])
    for key, extra in parts.items():
        full[key] = full[key] + extra
    mapped.value = Mapped(**full)
    counts = _counts()
    with pytest.raises(error) as e:
        commit.do_import(Bundle(), "North Point", owner=tenants.owner)
    assert message in str(e.value)
    assert _counts() == counts
    assert not RadCheck.objects.filter(username="zoe").exists()
    # The slug is free again: the next import takes it.
    mapped.value = Mapped([], [], [], [])
    commit.do_import(Bundle(), "North Point")
    assert Organization.objects.get(name="North Point").slug == "north-point"


@pytest.mark.postgres
def test_a_failure_at_the_last_step_rolls_everything_back(mapped, tenants, monkeypatch):
    """The audit entry is the last write: when the recorder fails, nothing of the import stays."""
    mapped.value = Mapped([plan()], [subscriber("zoe")], [router()], [])
    counts = _counts()

    def failing_record(*args, **kwargs):
        raise RuntimeError("recorder unavailable")

    monkeypatch.setattr(commit.audit, "record", failing_record)
    with pytest.raises(RuntimeError, match="recorder unavailable"):
        commit.do_import(Bundle(), "North Point")
    assert _counts() == counts


def test_no_result_when_the_commit_itself_fails(mapped, monkeypatch):
    """A commit that fails (a deferred constraint, a lost connection) is an error, never a result."""
    from django.db import transaction

    class FailingCommit:
        def __enter__(self):
            self.inner = transaction.atomic()
            return self.inner.__enter__()

        def __exit__(self, *exc):
            if exc[0] is not None:
                return self.inner.__exit__(*exc)
            failure = RuntimeError("commit failed")
            self.inner.__exit__(RuntimeError, failure, None)
            raise failure

    monkeypatch.setattr(commit, "transaction", SimpleNamespace(atomic=FailingCommit))
    with pytest.raises(RuntimeError, match="commit failed"):
        commit.do_import(Bundle(), "North")
    assert not Organization.objects.filter(name="North").exists()
