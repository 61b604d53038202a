"""What the records write for FreeRADIUS: the check and reply rows of subscribers and
vouchers, and the refusal of values that FreeRADIUS would expand or misparse."""
import datetime

import pytest

from apps.accounts.models import Organization
from apps.radius.models import RadCheck, RadReply
from apps.subscribers.models import (
    Plan, PlanAttribute, Subscriber, SubscriberAttribute, UsernameOwner, Voucher, VoucherBatch,
)


def rows(username):
    return (
        sorted(RadCheck.objects.filter(username=username).values_list("attribute", "op", "value")),
        sorted(RadReply.objects.filter(username=username).values_list("attribute", "op", "value")),
    )


@pytest.fixture
def plan(tenants):
    return Plan.objects.create(
        organization=tenants.org, name="Home 50/10", download_mbps=50, upload_mbps=10,
        simultaneous_use=2, session_timeout_minutes=60, idle_timeout_minutes=15,
        cap_action=Plan.CapAction.SLOW, cap_slow_download_mbps=5, cap_slow_upload_mbps=1,
    )


@pytest.fixture
def alice(tenants, plan):
    sub = Subscriber.objects.create(
        organization=tenants.org, plan=plan, username="alice", static_ipv4="203.0.113.10",
        static_ipv6="2001:db8:1:2::/64", delegated_ipv6_prefix="2001:db8:ab00::/56",
    )
    sub.set_password("pw-alice")
    return sub


def test_active_subscriber_rows(alice, plan):
    PlanAttribute.objects.create(plan=plan, attribute="Acct-Interim-Interval", value="300")
    SubscriberAttribute.objects.create(subscriber=alice, attribute="Framed-Pool", value="vip")
    alice.sync_to_radius()
    alice.sync_to_radius()  # rewriting twice leaves one set of rows
    assert rows("alice") == (
        [("Cleartext-Password", ":=", "pw-alice"), ("Simultaneous-Use", ":=", "2")],
        sorted([
            ("Mikrotik-Rate-Limit", "=", "10M/50M"),
            ("Session-Timeout", "=", "3600"),
            ("Idle-Timeout", "=", "900"),
            ("Acct-Interim-Interval", "=", "300"),
            ("Framed-IP-Address", "=", "203.0.113.10"),
            ("Framed-IPv6-Prefix", "=", "2001:db8:1:2::/64"),
            ("Delegated-IPv6-Prefix", "=", "2001:db8:ab00::/56"),
            ("Framed-Pool", ":=", "vip"),
        ]),
    )


@pytest.mark.parametrize("status, capped, cap_action, reply", [
    (Subscriber.Status.SUSPENDED, False, Plan.CapAction.CUT, ("Reply-Message", ":=", "quorvane: account suspended")),
    (Subscriber.Status.CANCELLED, False, Plan.CapAction.CUT, ("Reply-Message", ":=", "quorvane: account cancelled")),
    (Subscriber.Status.ACTIVE, True, Plan.CapAction.CUT, ("Reply-Message", ":=", "quorvane: allowance used up")),
])
def test_refused_logins_get_a_reject_row_and_keep_the_password(alice, plan, status, capped, cap_action, reply):
    plan.cap_action = cap_action
    plan.save()
    alice.status = status
    alice.capped_period = datetime.date(2026, 12, 1) if capped else None
    alice.save()
    alice.sync_to_radius()
    assert rows("alice") == (
        [("Auth-Type", ":=", "Reject"), ("Cleartext-Password", ":=", "pw-alice")],
        [reply],
    )


def test_capped_on_a_slowing_plan_gets_the_slowed_rate(alice):
    alice.capped_period = datetime.date(2026, 12, 1)
    alice.save()
    alice.sync_to_radius()
    assert ("Mikrotik-Rate-Limit", "=", "1M/5M") in rows("alice")[1]


@pytest.mark.parametrize("down, up, action, expected", [
    (5, 1, Plan.CapAction.SLOW, "1M/5M"),
    (None, 1, Plan.CapAction.SLOW, None),
    (5, 1, Plan.CapAction.CUT, None),
])
def test_slow_rate(alice, plan, down, up, action, expected):
    plan.cap_slow_download_mbps, plan.cap_slow_upload_mbps, plan.cap_action = down, up, action
    assert alice.slow_rate() == expected


def test_directory_organization_keeps_no_local_password(tenants, alice):
    tenants.org.auth_backend = Organization.AuthBackend.LDAP
    tenants.org.save()
    alice.organization.refresh_from_db()
    alice.sync_to_radius()
    assert not RadCheck.objects.filter(username="alice", attribute="Cleartext-Password").exists()


@pytest.mark.parametrize("field, value, message", [
    ("attribute", "`%{exec:/usr/bin/id}`", "back-quote"),
    ("attribute", "`%{sql:SELECT 1}", "back-quote"),
    ("attribute", "ok\r\nReply-Message = x", "Control characters"),
    ("attribute", "esc\x1b[31m", "Control characters"),
    ("attribute", "c1\x85next-line", "Control characters"),
    ("profile", "`%{exec:/usr/bin/id}`", "back-quote"),
    ("password", "pw\n", "Control characters"),
])
def test_unsafe_values_are_refused_and_old_rows_stay(alice, plan, field, value, message):
    alice.sync_to_radius()
    before = rows("alice")
    with pytest.raises(ValueError, match=message):
        if field == "attribute":
            SubscriberAttribute.objects.create(subscriber=alice, attribute="Class", value=value)
            alice.sync_to_radius()
        elif field == "profile":
            plan.primary_profile_name = value
            plan.save()
            plan.sync_to_radius()
        else:
            alice.set_password(value)
    assert rows("alice") == before


# The row writer refuses what the attribute forms refuse, with the forms' messages, so that no
# path (an import, a script, a form bypassed) writes a value FreeRADIUS would not send as typed.
@pytest.mark.parametrize("attribute, value, message", [
    ("Session-Timeout", "abc", "Enter a whole number from 0 to 4294967295."),
    ("Framed-MTU", "-5", "Enter a whole number from 0 to 4294967295."),
    ("Acct-Interim-Interval", "99999999999999999999", "Enter a whole number from 0 to 4294967295."),
    ("Reply-Message", '"line1\\nline2"', "Values wrapped in quotes are not allowed."),
    ("Filter-Id", "'gold'", "Values wrapped in quotes are not allowed."),
    ("Framed-Route", "10.0.0.0/8 \\n 1", "Backslashes are not allowed."),
    ("Class", "0x4142", "Values beginning with 0x are not allowed."),
    ("Reply-Message", "\u00e9" * 127, "Values longer than 253 bytes are not allowed."),
    ("Mikrotik-Address-List", "x" * 248, "Values longer than 247 bytes are not allowed."),
    ("Mikrotik-Group", "`%{sql:SELECT 1}`", "Values wrapped in back-quotes are not allowed."),
])
def test_values_of_the_wrong_form_are_refused_by_the_row_writer(alice, plan, attribute, value, message):
    alice.sync_to_radius()
    before = rows("alice")
    PlanAttribute.objects.create(plan=plan, attribute=attribute, value=value)
    with pytest.raises(ValueError) as refused:
        plan.sync_to_radius()
    assert str(refused.value) == message
    assert rows("alice") == before


@pytest.mark.parametrize("attribute, value", [
    ("Session-Timeout", "4294967295"), ("Framed-MTU", "01480"), ("Class", "a\\nb"), ("Filter-Id", 'say "hi"'),
    ("Reply-Message", "\u00e9" * 126), ("Mikrotik-Group", "x" * 247), ("Framed-IPv6-Route", "2001:db8::/48 :: 1"),
])
def test_values_that_fit_their_attribute_are_written_as_typed(alice, attribute, value):
    SubscriberAttribute.objects.create(subscriber=alice, attribute=attribute, value=value)
    alice.sync_to_radius()
    assert (attribute, ":=", value) in rows("alice")[1]


def test_a_user_name_keeps_backslashes_and_quotes(tenants, plan):
    """A user name is matched, never read as a value: DOMAIN\\user logins stay possible."""
    sub = Subscriber.objects.create(organization=tenants.org, plan=plan, username='CORP\\"amy"')
    sub.set_password("pw-amy")
    sub.sync_to_radius()
    assert ("Cleartext-Password", ":=", "pw-amy") in rows('CORP\\"amy"')[0]


def test_plan_sync_rewrites_its_subscribers_and_vouchers(tenants, alice, plan):
    batch = VoucherBatch.objects.create(organization=tenants.org, name="Lobby", plan=plan, quantity=1,
                                        duration_hours=24)
    Voucher.objects.create(organization=tenants.org, batch=batch, code="V-1", password="vpw")
    plan.download_mbps, plan.upload_mbps = 100, 20
    plan.save()
    plan.sync_to_radius()
    for name in ("alice", "V-1"):
        assert ("Mikrotik-Rate-Limit", "=", "20M/100M") in rows(name)[1]


@pytest.mark.parametrize("state, checks, replies", [
    (Voucher.State.UNUSED, [("Cleartext-Password", ":=", "vpw"), ("Simultaneous-Use", ":=", "1")],
     [("Mikrotik-Rate-Limit", "=", "10M/50M"), ("Session-Timeout", "=", "3600"), ("Idle-Timeout", "=", "900")]),
    (Voucher.State.EXPIRED, [("Auth-Type", ":=", "Reject")], [("Reply-Message", ":=", "quorvane: voucher expired")]),
    (Voucher.State.USED_UP, [("Auth-Type", ":=", "Reject")], [("Reply-Message", ":=", "quorvane: voucher used up")]),
])
def test_voucher_rows(tenants, plan, state, checks, replies):
    batch = VoucherBatch.objects.create(organization=tenants.org, name="Lobby", plan=plan, quantity=1,
                                        duration_hours=24)
    voucher = Voucher.objects.create(organization=tenants.org, batch=batch, code="V-2", password="vpw", state=state)
    voucher.sync_to_radius()
    assert rows("V-2") == (sorted(checks), sorted(replies))


@pytest.mark.clock
def test_a_given_up_name_or_a_voucher_code_cannot_be_taken_by_another_organization(tenants, alice, plan):
    from django.utils import timezone

    assert UsernameOwner.objects.filter(username="alice", organization=tenants.org).count() == 1
    alice.delete()
    UsernameOwner.objects.filter(username="alice").update(deleted_at=timezone.now())
    batch = VoucherBatch.objects.create(organization=tenants.org, name="Lobby", plan=plan, quantity=1,
                                        duration_hours=24)
    Voucher.objects.create(organization=tenants.org, batch=batch, code="V-3", password="vpw")
    other_plan = Plan.objects.create(organization=tenants.other_org, name="Other")
    for name, message in (("alice", "belongs to another Organization"), ("V-3", "is a voucher code")):
        with pytest.raises(ValueError, match=message):
            Subscriber.objects.create(organization=tenants.other_org, plan=other_plan, username=name)
    assert not Subscriber.objects.filter(organization=tenants.other_org).exists()


def test_a_user_name_is_fixed_once_created(alice):
    alice.username = "alicia"
    with pytest.raises(ValueError, match="cannot be changed"):
        alice.save()


def test_generate_skips_codes_that_are_taken_anywhere(tenants, alice, plan, monkeypatch):
    from apps.subscribers import vouchers

    batch = VoucherBatch.objects.create(organization=tenants.org, name="Lobby", plan=plan, quantity=2,
                                        duration_hours=24, code_prefix="L-")
    offered = iter(["alice", "L-1", "L-1", "L-2"])
    monkeypatch.setattr(vouchers, "make_code", lambda prefix: next(offered))
    made = batch.generate()
    assert [v.code for v in made] == ["L-1", "L-2"]
    assert ("Cleartext-Password", ":=", made[0].password) in rows("L-1")[0]
    assert not Voucher.objects.filter(code="alice").exists()
