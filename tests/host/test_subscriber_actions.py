"""The subscriber write path: one transaction for the record, its RADIUS rows and its audit
entry; live actions after the commit; deletion of cancelled subscribers."""
import pytest
from django.db import connection
from django.utils import timezone

from apps.audit.models import AuditEvent
from apps.audit.who import Who
from apps.radius.models import RadAcct, RadCheck, RadReply
from apps.subscribers import actions, live
from apps.subscribers.models import IPv6DelegationPool, Plan, Subscriber, SubscriberAttribute, UsernameOwner

KEY = Who("API key billing", "api", "203.0.113.5")


@pytest.fixture
def plan(tenants):
    return Plan.objects.create(organization=tenants.org, name="Home", download_mbps=50, upload_mbps=10)


def form_for(org, data, instance=None):
    from apps.subscribers.forms import SubscriberForm

    base = {"organization": str(org.pk), "username": "", "full_name": "", "email": "", "phone": "",
            "status": "active", "billing_day": "1", "plan": "", "password": ""}
    base.update(data)
    form = SubscriberForm(base, instance=instance, organization=org)
    assert form.is_valid(), form.errors
    return form


def stored(sub, **changes):
    """The form data of a stored subscriber, addresses and pool included."""
    data = {"username": sub.username, "full_name": sub.full_name, "email": sub.email, "phone": sub.phone,
            "status": sub.status, "billing_day": str(sub.billing_day), "plan": str(sub.plan_id),
            "static_ipv4": sub.static_ipv4 or "", "static_ipv6": sub.static_ipv6,
            "delegated_ipv6_prefix": sub.delegated_ipv6_prefix, "ipv6_pool": str(sub.ipv6_pool_id or "")}
    data.update(changes)
    return data


@pytest.fixture
def calls(monkeypatch):
    """Records the live layer's actions (and whether a transaction was open then)."""
    seen = []

    def disconnect(session, actor, reason=None):
        seen.append(("disconnect", session.acctsessionid, actor, connection.in_atomic_block))
        return (session.acctsessionid != "bad", "ended %s" % session.acctsessionid)

    def speed(organization, usernames, rate, actor, reason, headline):
        seen.append(("speed", list(usernames), rate, actor, connection.in_atomic_block))
        return (True, headline + " pushed")

    monkeypatch.setattr(live, "disconnect_session", disconnect)
    monkeypatch.setattr(live, "apply_speed", speed)
    return seen


def online(username, *sessions):
    for sid in sessions:
        RadAcct.objects.create(username=username, acctsessionid=sid, nasipaddress="127.0.0.1",
                               acctstarttime=timezone.now())


def test_create_records_under_the_given_actor(tenants, plan, calls):
    online("amy", "s1")  # a new subscriber's notices are never used: nothing is done live
    form = form_for(tenants.org, {"username": "amy", "plan": str(plan.pk), "password": "pw-amy",
                                  "organization": str(tenants.org.pk)})
    sub, notices = actions.save(tenants.org, form, KEY, None)
    assert notices == [] and calls == []
    assert Subscriber.objects.get() == sub and sub.organization == tenants.org
    assert RadCheck.objects.get(username="amy", attribute="Cleartext-Password").value == "pw-amy"
    entry = AuditEvent.objects.get()
    assert (entry.event, entry.summary, entry.actor_name, entry.actor_kind, entry.address) == (
        "subscriber.created", "Added subscriber amy", "API key billing", "api", "203.0.113.5")
    assert ["Password", "", "(changed)"] in entry.changes and "pw-amy" not in str(entry.changes)


def test_a_failed_resync_leaves_nothing(tenants, plan, monkeypatch):
    def broken(self):
        raise RuntimeError("RADIUS tables unavailable")

    monkeypatch.setattr(Subscriber, "sync_to_radius", broken)
    form = form_for(tenants.org, {"username": "amy", "plan": str(plan.pk), "password": "pw-amy"})
    with pytest.raises(RuntimeError):
        actions.save(tenants.org, form, KEY, None)
    assert not Subscriber.objects.exists() and not UsernameOwner.objects.exists()
    assert not RadCheck.objects.exists() and not AuditEvent.objects.exists()


def test_a_change_that_carries_the_stored_addresses_keeps_them(tenants, plan):
    pool = IPv6DelegationPool.objects.create(organization=tenants.org, name="P", base_prefix="2001:db8::/48")
    sub = Subscriber.objects.create(organization=tenants.org, plan=plan, username="amy", static_ipv4="100.64.0.9",
                                    static_ipv6="2001:db8:1:2::/64", delegated_ipv6_prefix="2001:db8:0:100::/56",
                                    ipv6_pool=pool)
    before = actions.prior(sub)
    saved, _ = actions.save(tenants.org, form_for(tenants.org, stored(sub, phone="0700"), sub), KEY, before)
    saved.refresh_from_db()
    assert (saved.phone, saved.static_ipv4, saved.static_ipv6, saved.delegated_ipv6_prefix, saved.ipv6_pool) == (
        "0700", "100.64.0.9", "2001:db8:1:2::/64", "2001:db8:0:100::/56", pool)
    assert RadReply.objects.get(username="amy", attribute="Framed-IP-Address").value == "100.64.0.9"
    assert AuditEvent.objects.get().changes == [["Phone", None, "0700"]]


@pytest.mark.django_db(transaction=True)
@pytest.mark.parametrize("change, expected", [
    ({"status": "suspended"}, [("disconnect", "s1"), ("disconnect", "bad")]),
    ({"status": "cancelled"}, [("disconnect", "s1"), ("disconnect", "bad")]),
    ({"full_name": "Amy Pond"}, []),
    ({"plan": "FAST"}, [("speed", ["amy"], "20M/200M")]),
    ({"plan": "FAST", "status": "suspended"}, [("disconnect", "s1"), ("disconnect", "bad")]),
    ({"plan": "SAME_RATE"}, []),
])
def test_live_actions_follow_the_commit(tenants, plan, calls, change, expected):
    fast = Plan.objects.create(organization=tenants.org, name="Fast", download_mbps=200, upload_mbps=20)
    same = Plan.objects.create(organization=tenants.org, name="Same", download_mbps=50, upload_mbps=10)
    change = {k: {"FAST": str(fast.pk), "SAME_RATE": str(same.pk)}.get(v, v) for k, v in change.items()}
    sub = Subscriber.objects.create(organization=tenants.org, plan=plan, username="amy")
    online("amy", "s1", "bad")
    before = actions.prior(sub)
    _, notices = actions.save(tenants.org, form_for(tenants.org, stored(sub, **change), sub), KEY, before)
    assert [c[:-2] for c in calls] == expected
    assert all(c[-2] == KEY and c[-1] is False for c in calls)  # the API key's actor, no open transaction
    if expected and expected[0][0] == "disconnect":
        assert notices == [(True, "ended s1"), (False, "ended bad")]
    elif expected:
        assert notices == [(True, 'Subscriber "amy" updated. pushed')]


def test_suspension_waits_for_the_next_login_when_the_organization_says_so(tenants, plan, calls):
    tenants.org.apply_to_live_sessions = False
    sub = Subscriber.objects.create(organization=tenants.org, plan=plan, username="amy")
    online("amy", "s1")
    _, notices = actions.save(tenants.org, form_for(tenants.org, stored(sub, status="suspended"), sub), KEY,
                              actions.prior(sub))
    assert notices == [] and calls == []


# --- delete -----------------------------------------------------------------------------------

@pytest.fixture
def cancelled(tenants, plan):
    sub = Subscriber.objects.create(organization=tenants.org, plan=plan, username="amy", status="cancelled")
    SubscriberAttribute.objects.create(subscriber=sub, attribute="Class", value="x")
    sub.set_password("pw-amy")
    sub.sync_to_radius()
    return sub


@pytest.mark.parametrize("status", ["active", "suspended"])
def test_only_a_cancelled_subscriber_is_deleted(tenants, cancelled, calls, status):
    Subscriber.objects.filter(pk=cancelled.pk).update(status=status)
    cancelled.refresh_from_db()
    online("amy", "s1")
    assert actions.delete(tenants.org, cancelled, KEY) == (actions.NOT_CANCELLED, [])
    assert Subscriber.objects.filter(pk=cancelled.pk).exists() and calls == [] and not AuditEvent.objects.exists()
    assert RadCheck.objects.filter(username="amy").exists()


def test_delete(tenants, plan, cancelled, calls):
    online("amy", "s1")
    outcome, notices = actions.delete(tenants.org, cancelled, KEY)
    assert (outcome, notices) == (actions.DELETED, [(True, "ended s1")])
    assert [c[:2] for c in calls] == [("disconnect", "s1")]
    assert not Subscriber.objects.exists() and not SubscriberAttribute.objects.exists()
    assert not RadCheck.objects.filter(username="amy").exists() and not RadReply.objects.filter(username="amy").exists()
    owner = UsernameOwner.objects.get(username="amy")
    assert owner.organization == tenants.org and owner.deleted_at is not None
    entry = AuditEvent.objects.get()
    assert (entry.event, entry.target, entry.summary, entry.actor_name) == (
        "subscriber.deleted", "amy", "Removed subscriber amy", "API key billing")
    assert ["Status", "Cancelled", ""] in entry.changes and ["Plan", "Home", ""] in entry.changes
    # The name stays the Organization's: another one cannot take it, it can take it back.
    with pytest.raises(ValueError):
        Subscriber.objects.create(organization=tenants.other_org,
                                  plan=Plan.objects.create(organization=tenants.other_org, name="P"), username="amy")
    Subscriber.objects.create(organization=tenants.org, plan=plan, username="amy")


def test_delete_of_a_record_that_is_already_gone(tenants, cancelled, calls):
    Subscriber.objects.filter(pk=cancelled.pk).delete()
    assert actions.delete(tenants.org, cancelled, KEY) == (actions.GONE, [])
    assert not AuditEvent.objects.exists()


def test_delete_never_reaches_into_another_organization(tenants, cancelled, calls):
    assert actions.delete(tenants.other_org, cancelled, KEY)[0] == actions.GONE
    assert Subscriber.objects.filter(pk=cancelled.pk).exists()
