"""Subscriber list, create and edit pages, extra attributes, suspend and reactivate."""
import pytest
from django.db import connection
from django.test.utils import CaptureQueriesContext
from django.urls import reverse
from django.utils import timezone

from apps.audit.models import AuditEvent
from apps.radius.models import RadAcct, RadCheck, RadReply
from apps.subscribers.models import IPv6DelegationPool, Plan, Subscriber, SubscriberAttribute, UsernameOwner

from .conftest import messages_of


def make(org, plan, username, **fields):
    return Subscriber.objects.create(organization=org, plan=plan, username=username, **fields)


@pytest.fixture
def amy(tenants, plan):
    sub = make(tenants.org, plan, "amy", full_name="Amy Pond", email="amy@example.org", phone="+44 1234")
    sub.set_password("pw-amy")
    sub.sync_to_radius()
    return sub


def post_data(org, plan, **changes):
    """Everything the subscriber form posts, valid as it stands."""
    data = {
        "organization": str(org.pk), "plan": str(getattr(plan, "pk", plan)), "full_name": "Rory Williams", "email": "",
        "phone": "", "username": "rory", "static_ipv4": "", "static_ipv6": "", "delegated_ipv6_prefix": "",
        "ipv6_pool": "", "status": "active", "billing_day": "1", "password": "",
    }
    data.update({k: ("" if v is None else str(v)) for k, v in changes.items()})
    return data


def data_of(sub, **changes):
    stored = dict(full_name=sub.full_name, email=sub.email, phone=sub.phone, username=sub.username,
                  status=sub.status, billing_day=sub.billing_day)
    plan = changes.pop("plan", sub.plan_id)
    return post_data(sub.organization, plan, **{**stored, **changes})


@pytest.fixture
def disconnects(monkeypatch):
    """Replaces live.disconnect_session by a recorder that answers `.answer`."""
    from apps.subscribers import live

    class Recorder(list):
        answer = (True, "amy was disconnected from test-router.")

        def __call__(self, session, actor, reason=None):
            self.append({"session": session.acctsessionid, "actor": actor,
                         "in_transaction": connection.in_atomic_block,
                         "status": Subscriber.objects.get(username=session.username).status})
            return self.answer

    recorder = Recorder()
    monkeypatch.setattr(live, "disconnect_session", recorder)
    return recorder


def online(username, session_id="s1"):
    return RadAcct.objects.create(username=username, acctsessionid=session_id, nasipaddress="127.0.0.1",
                                  acctstarttime=timezone.now())


def urls_of(sub, row=None):
    urls = [reverse("subscriber-edit", args=[sub.pk]), reverse("subscriber-suspend", args=[sub.pk]),
            reverse("subscriber-reactivate", args=[sub.pk]), reverse("subscriber-attribute-add", args=[sub.pk])]
    if row is not None:
        urls.append(reverse("subscriber-attribute-delete", args=[sub.pk, row.pk]))
    return urls


# --- who reaches which page -------------------------------------------------------------------

@pytest.mark.parametrize("who, status", [("reader", 403), ("outsider", 404)])
@pytest.mark.parametrize("method", ["get", "post"])
def test_others_get_no_form_and_no_action(request, amy, plan, who, status, method):
    client = request.getfixturevalue(who + "_client")
    row = SubscriberAttribute.objects.create(subscriber=amy, attribute="Session-Timeout", value="60")
    data = data_of(amy, full_name="Taken over", status="suspended", attribute="Idle-Timeout", value="5")
    for url in urls_of(amy, row):
        assert getattr(client, method)(url, data).status_code == status, url
    if who == "reader":
        assert client.get(reverse("subscriber-create")).status_code == 403
        assert client.post(reverse("subscriber-create"), post_data(amy.organization, plan)).status_code == 403
    amy.refresh_from_db()
    assert (amy.full_name, amy.status) == ("Amy Pond", "active")
    assert list(amy.extra_attributes.all()) == [row] and Subscriber.objects.count() == 1
    assert not AuditEvent.objects.exists()


def test_signed_out_visitors_are_sent_to_sign_in(client, amy):
    for url in [reverse("subscriber-list"), reverse("subscriber-create")] + urls_of(amy):
        response = client.get(url)
        assert response.status_code == 302 and response["Location"].startswith(reverse("login")), url


def test_posts_need_the_csrf_token(amy, tenants):
    from django.test import Client

    client = Client(enforce_csrf_checks=True)
    client.force_login(tenants.owner)
    assert client.post(reverse("subscriber-suspend", args=[amy.pk])).status_code == 403
    assert Subscriber.objects.get().status == "active"
    page = client.get(reverse("subscriber-edit", args=[amy.pk])).content.decode()
    assert page.count('name="csrfmiddlewaretoken"') == page.count("<form method=\"post\"")


# --- list -------------------------------------------------------------------------------------

def test_read_only_members_see_the_list_without_actions(reader_client, owner_client, amy, other_plan, tenants):
    make(tenants.other_org, other_plan, "faraway")
    reader_page = reader_client.get(reverse("subscriber-list"))
    assert reader_page.status_code == 200
    assert [s.username for s in reader_page.context["page_obj"].object_list] == ["amy"]
    text = reader_page.content.decode()
    assert "Amy Pond" in text and "faraway" not in text
    assert reverse("subscriber-create") not in text and reverse("subscriber-edit", args=[amy.pk]) not in text
    owner_text = owner_client.get(reverse("subscriber-list")).content.decode()
    assert reverse("subscriber-create") in owner_text and reverse("subscriber-edit", args=[amy.pk]) in owner_text


@pytest.fixture
def crowd(tenants, plan):
    gold = Plan.objects.create(organization=tenants.org, name="Gold")
    make(tenants.org, plan, "bob", full_name="Robert Smith", phone="0700 111")
    make(tenants.org, gold, "carol", email="carol@smith.example", status="suspended")
    make(tenants.org, gold, "dave", full_name="Dave", status="cancelled")
    make(tenants.org, plan, "erin", phone="0800 SMITH")
    return gold


@pytest.mark.parametrize("query, expected", [
    ({}, ["erin", "dave", "carol", "bob"]),                       # newest change first
    ({"order": "username"}, ["bob", "carol", "dave", "erin"]),
    ({"q": "smith", "order": "username"}, ["bob", "carol", "erin"]),  # name, e-mail and phone, any case
    ({"q": "DAV"}, ["dave"]),                                     # user name
    ({"q": "0700"}, ["bob"]),
    ({"status": "suspended"}, ["carol"]),
    ({"plan": "GOLD", "order": "username"}, ["carol", "dave"]),
    ({"plan": "GOLD", "status": "active"}, []),
    ({"status": "Suspended", "order": "username"}, ["bob", "carol", "dave", "erin"]),  # unknown: ignored
    ({"plan": "OTHER", "order": "username"}, ["bob", "carol", "dave", "erin"]),  # another tenant's plan
    ({"q": "  "}, ["erin", "dave", "carol", "bob"]),
])
def test_search_filters_and_order(owner_client, crowd, other_plan, query, expected):
    query = {k: {"GOLD": crowd.pk, "OTHER": other_plan.pk}.get(v, v) for k, v in query.items()}
    page = owner_client.get(reverse("subscriber-list"), query).context["page_obj"]
    assert [s.username for s in page.object_list] == expected


def test_a_change_moves_a_subscriber_to_the_top(owner_client, crowd):
    bob = Subscriber.objects.get(username="bob")
    bob.phone = "0700 222"
    bob.save()
    page = owner_client.get(reverse("subscriber-list")).context["page_obj"]
    assert [s.username for s in page.object_list][0] == "bob"


def bulk(org, plan, n):
    Subscriber.objects.bulk_create(
        [Subscriber(organization=org, plan=plan, username="user%04d" % i) for i in range(n)])


def test_pages_of_fifty_keep_the_filters(owner_client, tenants, plan):
    bulk(tenants.org, plan, 120)
    response = owner_client.get(reverse("subscriber-list"), {"q": "user", "order": "username", "page": "3"})
    page = response.context["page_obj"]
    assert [s.username for s in page.object_list] == ["user%04d" % i for i in range(100, 120)]
    assert page.paginator.count == 120 and page.paginator.num_pages == 3
    assert "?q=user&amp;order=username&amp;page=2" in response.content.decode()
    # A page number out of range or not a number shows the last or first page.
    assert owner_client.get(reverse("subscriber-list"), {"page": "99"}).context["page_obj"].number == 3
    assert owner_client.get(reverse("subscriber-list"), {"page": "x"}).context["page_obj"].number == 1


def test_the_list_costs_the_same_queries_for_ten_or_a_thousand(owner_client, tenants, plan):
    gold = Plan.objects.create(organization=tenants.org, name="Gold")

    def queries():
        with CaptureQueriesContext(connection) as seen:
            response = owner_client.get(reverse("subscriber-list"), {"q": "user", "order": "username"})
        assert response.status_code == 200
        return [q["sql"] for q in seen.captured_queries]

    bulk(tenants.org, plan, 10)
    few = queries()
    Subscriber.objects.filter(username="user0003").update(plan=gold)
    Subscriber.objects.bulk_create(
        [Subscriber(organization=tenants.org, plan=gold, username="user%04d" % i) for i in range(10, 1000)])
    many = queries()
    assert len(few) == len(many)
    # The plan names come with the subscribers and the total is counted once.
    assert sum("COUNT(" in sql.upper() for sql in many) == 1
    assert not any('FROM "subscribers_plan"' in sql and '"subscribers_plan"."id" =' in sql for sql in many)


def test_list_without_an_organization(client, django_user_model, amy):
    client.force_login(django_user_model.objects.create_user("loner"))
    response = client.get(reverse("subscriber-list"))
    assert response.status_code == 200 and b"amy" not in response.content


# --- create -----------------------------------------------------------------------------------

def test_create_stores_the_subscriber_in_the_staff_members_organization(owner_client, tenants, plan):
    data = post_data(tenants.org, plan, organization=tenants.other_org.pk, password="s3cret pass",
                     email="rory@example.org")
    response = owner_client.post(reverse("subscriber-create"), data)
    sub = Subscriber.objects.get()
    assert response.status_code == 302 and response["Location"] == reverse("subscriber-edit", args=[sub.pk])
    assert (sub.organization, sub.plan, sub.username, sub.full_name) == (tenants.org, plan, "rory", "Rory Williams")
    assert messages_of(response) == [("success", 'Subscriber "rory" created.')]
    assert RadCheck.objects.get(username="rory", attribute="Cleartext-Password").value == "s3cret pass"
    assert RadReply.objects.filter(username="rory", attribute="Mikrotik-Rate-Limit", value="10M/50M").exists()
    assert UsernameOwner.objects.filter(username="rory", organization=tenants.org).exists()
    entry = AuditEvent.objects.get()
    assert (entry.organization, entry.event, entry.target, entry.summary, entry.actor_name, entry.actor_kind) == (
        tenants.org, "subscriber.created", "rory", "Added subscriber rory", "olivia", "staff")
    assert ["Password", "", "(changed)"] in entry.changes and ["Plan", "", "Home 50/10"] in entry.changes
    assert "s3cret pass" not in str(entry.changes)
    page = owner_client.get(response["Location"]).content.decode()
    assert "s3cret pass" not in page


def test_create_form_offers_only_the_organizations_plans(owner_client, tenants, plan, other_plan):
    response = owner_client.get(reverse("subscriber-create"))
    assert response.status_code == 200
    assert list(response.context["form"].fields["plan"].queryset) == [plan]
    refused = owner_client.post(reverse("subscriber-create"), post_data(tenants.org, other_plan))
    assert refused.status_code == 200 and "plan" in refused.context["form"].errors
    assert not Subscriber.objects.exists()


@pytest.fixture
def taken_names(tenants, other_plan, plan):
    """Names the form must refuse: held by org B, given up by org B, a voucher code, and one
    already taken in org A itself."""
    from apps.subscribers.models import Voucher, VoucherBatch

    make(tenants.other_org, other_plan, "held-far")
    UsernameOwner.objects.create(username="given-up-far", organization=tenants.other_org, deleted_at=timezone.now())
    batch = VoucherBatch.objects.create(organization=tenants.org, name="Lobby", plan=plan, quantity=1,
                                        duration_hours=1)
    Voucher.objects.create(organization=tenants.org, batch=batch, code="LOBBY-1234", password="x")
    make(tenants.org, plan, "here")


@pytest.mark.parametrize("username", ["held-far", "given-up-far", "LOBBY-1234", "here"])
def test_taken_names_are_refused_on_the_field(owner_client, tenants, plan, taken_names, username):
    before = Subscriber.objects.count()
    response = owner_client.post(reverse("subscriber-create"), post_data(tenants.org, plan, username=username))
    assert response.status_code == 200
    assert response.context["form"].errors["username"] == ["Subscriber with this Username already exists."]
    assert b"Subscriber with this Username already exists." in response.content
    assert Subscriber.objects.count() == before and not AuditEvent.objects.exists()


@pytest.mark.parametrize("username", ["a\tb", "a/b", "o'brien", "amy@isp"])
def test_names_freeradius_cannot_match_are_refused_on_the_field(owner_client, tenants, plan, username):
    response = owner_client.post(reverse("subscriber-create"), post_data(tenants.org, plan, username=username))
    assert response.status_code == 200
    assert response.context["form"].errors["username"][0].startswith("A username may ")
    assert not Subscriber.objects.exists() and not AuditEvent.objects.exists()


def test_a_name_taken_between_the_check_and_the_save_is_shown_not_raised(owner_client, tenants, plan, monkeypatch):
    # As if another tenant took the name after the form was validated: the record refuses it.
    from apps.subscribers.forms import SubscriberForm

    monkeypatch.setattr(SubscriberForm, "clean_username", lambda form: form.cleaned_data["username"])
    UsernameOwner.objects.create(username="raced", organization=tenants.other_org)
    response = owner_client.post(reverse("subscriber-create"), post_data(tenants.org, plan, username="raced"))
    assert response.status_code == 200
    assert response.context["form"].non_field_errors() == [
        "Not saved: the username raced belongs to another Organization. Check the form and try again."]
    assert not Subscriber.objects.exists() and not AuditEvent.objects.exists()


@pytest.mark.clock
def test_a_name_the_organization_gave_up_itself_can_be_taken_again(owner_client, tenants, plan):
    UsernameOwner.objects.create(username="again", organization=tenants.org, deleted_at=timezone.now())
    response = owner_client.post(reverse("subscriber-create"), post_data(tenants.org, plan, username="again"))
    assert response.status_code == 302 and Subscriber.objects.filter(username="again").exists()


def test_invalid_create_shows_the_errors_and_stores_nothing(owner_client, tenants, plan):
    data = post_data(tenants.org, plan, email="not-an-address", billing_day="29", password="pw-shown-never")
    response = owner_client.post(reverse("subscriber-create"), data)
    assert response.status_code == 200
    assert set(response.context["form"].errors) == {"email", "billing_day"}
    assert b"Enter a valid email address." in response.content
    assert b"pw-shown-never" not in response.content
    assert not Subscriber.objects.exists() and not AuditEvent.objects.exists() and not RadCheck.objects.exists()


def test_pool_without_a_typed_prefix_hands_out_a_free_one(owner_client, tenants, plan):
    pool = IPv6DelegationPool.objects.create(organization=tenants.org, name="Customers",
                                             base_prefix="2001:db8:ab00::/55", delegation_length=56)
    make(tenants.org, plan, "first", delegated_ipv6_prefix="2001:db8:ab00::/56")
    data = post_data(tenants.org, plan, ipv6_pool=pool.pk)
    assert owner_client.post(reverse("subscriber-create"), data).status_code == 302
    rory = Subscriber.objects.get(username="rory")
    assert (rory.ipv6_pool, rory.delegated_ipv6_prefix) == (pool, "2001:db8:ab00:100::/56")
    assert RadReply.objects.get(username="rory", attribute="Delegated-IPv6-Prefix").value == "2001:db8:ab00:100::/56"
    # Now full: the form says so.
    full = owner_client.post(reverse("subscriber-create"), post_data(tenants.org, plan, username="third",
                                                                     ipv6_pool=pool.pk))
    assert full.context["form"].errors["ipv6_pool"] == ["This IPv6 delegation pool is full - no free /56 prefixes left."]
    # Editing keeps the subscriber's own prefix: it is not handed out again.
    again = owner_client.post(reverse("subscriber-edit", args=[rory.pk]), data_of(rory, ipv6_pool=pool.pk,
                                                                                  delegated_ipv6_prefix=""))
    assert again.status_code == 302
    assert Subscriber.objects.get(pk=rory.pk).delegated_ipv6_prefix == "2001:db8:ab00:100::/56"


def test_fields_are_never_marked_safe(owner_client, tenants, plan):
    evil = "<script>alert(1)</script>"
    sub = make(tenants.org, plan, "evil", full_name=evil, phone=evil)
    SubscriberAttribute.objects.create(subscriber=sub, attribute="Class", value=evil)
    for url in (reverse("subscriber-list"), reverse("subscriber-edit", args=[sub.pk])):
        text = owner_client.get(url).content.decode()
        assert evil not in text and "&lt;script&gt;alert(1)&lt;/script&gt;" in text, url


# --- edit -------------------------------------------------------------------------------------

def test_edit_form(owner_client, tenants, amy):
    row = SubscriberAttribute.objects.create(subscriber=amy, attribute="Session-Timeout", value="3600")
    online("amy")
    response = owner_client.get(reverse("subscriber-edit", args=[amy.pk]))
    ctx = response.context
    assert ctx["editing"] == amy and ctx["form"].instance == amy and not ctx["form"].is_bound
    assert ctx["form"].fields["username"].disabled
    assert list(ctx["extra_attributes"]) == [row] and len(ctx["live_sessions"]) == 1
    text = response.content.decode()
    assert "pw-amy" not in text and "1 live session" in text
    for url in (reverse("subscriber-attribute-delete", args=[amy.pk, row.pk]),
                reverse("subscriber-attribute-add", args=[amy.pk]), reverse("subscriber-suspend", args=[amy.pk])):
        assert url in text


def test_edit_keeps_the_name_and_a_blank_password(owner_client, tenants, amy, speed_calls):
    data = data_of(amy, username="renamed", full_name="Amy Williams", organization=tenants.other_org.pk)
    response = owner_client.post(reverse("subscriber-edit", args=[amy.pk]), data)
    assert response.status_code == 302 and response["Location"] == reverse("subscriber-edit", args=[amy.pk])
    amy.refresh_from_db()
    assert (amy.username, amy.full_name, amy.organization) == ("amy", "Amy Williams", tenants.org)
    assert RadCheck.objects.get(username="amy", attribute="Cleartext-Password").value == "pw-amy"
    assert messages_of(response) == [("success", 'Subscriber "amy" updated and re-synced to RADIUS.')]
    entry = AuditEvent.objects.get()
    assert (entry.event, entry.changes, entry.summary) == (
        "subscriber.edited", [["Full name", "Amy Pond", "Amy Williams"]], "Changed subscriber amy: full name")
    assert speed_calls == []


def test_edit_changes_the_password_without_showing_it(owner_client, amy):
    response = owner_client.post(reverse("subscriber-edit", args=[amy.pk]), data_of(amy, password="n3w-secret"))
    assert response.status_code == 302
    assert RadCheck.objects.get(username="amy", attribute="Cleartext-Password").value == "n3w-secret"
    entry = AuditEvent.objects.get()
    assert entry.changes == [["Password", "", "(changed)"]] and "n3w-secret" not in entry.summary
    assert b"n3w-secret" not in owner_client.get(response["Location"]).content


def test_a_changed_pool_is_named_as_the_form_names_it(owner_client, tenants, amy):
    pool = IPv6DelegationPool.objects.create(organization=tenants.org, name="Customers",
                                             base_prefix="2001:db8:ab00::/40")
    data = data_of(amy, full_name="Amy Williams", ipv6_pool=pool.pk, delegated_ipv6_prefix="2001:db8:ab00::/56")
    assert owner_client.post(reverse("subscriber-edit", args=[amy.pk]), data).status_code == 302
    assert AuditEvent.objects.get().summary == (
        "Changed subscriber amy: full name, delegated IPv6 prefix (/56), IPv6 delegation pool")


def test_the_password_help_fits_the_page(owner_client, amy):
    create = owner_client.get(reverse("subscriber-create")).content.decode()
    edit = owner_client.get(reverse("subscriber-edit", args=[amy.pk])).content.decode()
    assert "Leave blank when editing" not in create and "never shown again after creation" in create
    assert "Leave blank when editing an existing subscriber" in edit


def test_invalid_edit_shows_the_errors_with_the_stored_record(owner_client, amy):
    response = owner_client.post(reverse("subscriber-edit", args=[amy.pk]),
                                 data_of(amy, email="nope", status="suspended"))
    assert response.status_code == 200 and list(response.context["form"].errors) == ["email"]
    assert response.context["editing"].status == "active"
    assert Subscriber.objects.get().email == "amy@example.org" and not AuditEvent.objects.exists()


@pytest.mark.django_db(transaction=True)  # so that "after the commit" is outside any transaction
@pytest.mark.parametrize("capped, pushed", [(False, True), (True, False)])
def test_plan_change_with_a_new_rate_is_pushed_after_the_commit(owner_client, tenants, amy, speed_calls,
                                                                capped, pushed):
    import datetime

    if capped:
        Subscriber.objects.filter(pk=amy.pk).update(capped_period=datetime.date(2026, 12, 1))
    fast = Plan.objects.create(organization=tenants.org, name="Fast", download_mbps=200, upload_mbps=20)
    speed_calls.answer = (True, 'Subscriber "amy" updated. The new speed (20M/200M) was applied.')
    response = owner_client.post(reverse("subscriber-edit", args=[amy.pk]), data_of(amy, plan=fast.pk))
    assert response.status_code == 302 and Subscriber.objects.get().plan == fast
    if pushed:
        [call] = speed_calls
        assert (call["organization"], call["usernames"], call["rate"], call["headline"]) == (
            tenants.org, ["amy"], "20M/200M", 'Subscriber "amy" updated.')
        assert (call["actor"].name, call["actor"].kind, call["in_transaction"]) == ("olivia", "staff", False)
        assert messages_of(response) == [("success", speed_calls.answer[1])]
    else:
        assert speed_calls == []
    assert AuditEvent.objects.get().changes == [["Plan", "Home 50/10", "Fast"]]


# --- suspend and reactivate -------------------------------------------------------------------

@pytest.mark.django_db(transaction=True)
def test_suspend_disconnects_after_the_commit_and_shows_the_summary(owner_client, tenants, amy, disconnects):
    online("amy", "s1")
    online("amy", "s2")
    disconnects.answer = (False, "test-router did not answer (no reply).")
    response = owner_client.post(reverse("subscriber-suspend", args=[amy.pk]))
    assert response.status_code == 302 and response["Location"] == reverse("subscriber-edit", args=[amy.pk])
    assert Subscriber.objects.get().status == "suspended"
    assert RadCheck.objects.get(username="amy", attribute="Auth-Type").value == "Reject"
    assert [c["session"] for c in disconnects] == ["s1", "s2"]
    assert all(c["status"] == "suspended" and not c["in_transaction"] for c in disconnects)
    assert disconnects[0]["actor"].name == "olivia"
    assert messages_of(response) == [("error", "amy was suspended, but 2 of 2 live sessions could not be "
                                      "disconnected, so they may still be online until they log out: "
                                      "test-router did not answer (no reply). test-router did not answer (no reply).")]
    entry = AuditEvent.objects.get()
    assert (entry.event, entry.summary, entry.changes) == (
        "subscriber.edited", "Suspended subscriber amy", [["Status", "Active", "Suspended"]])


def test_suspend_when_the_organization_waits_for_the_next_login(owner_client, tenants, amy, disconnects):
    tenants.org.apply_to_live_sessions = False
    tenants.org.save()
    online("amy")
    response = owner_client.post(reverse("subscriber-suspend", args=[amy.pk]))
    assert disconnects == [] and Subscriber.objects.get().status == "suspended"
    [(level, text)] = messages_of(response)
    assert level == "success" and text.startswith("amy was suspended, but is still online (1 live session)")


@pytest.mark.parametrize("name, start, end, message", [
    ("subscriber-suspend", "active", "suspended", "amy was suspended. They were not online."),
    ("subscriber-reactivate", "suspended", "active", 'Subscriber "amy" was reactivated.'),
    ("subscriber-reactivate", "cancelled", "active", 'Subscriber "amy" was reactivated.'),
    ("subscriber-suspend", "suspended", "suspended", 'Subscriber "amy" is already suspended.'),
    ("subscriber-reactivate", "active", "active", 'Subscriber "amy" is already active.'),
])
def test_status_actions(owner_client, amy, disconnects, name, start, end, message):
    Subscriber.objects.filter(pk=amy.pk).update(status=start)
    response = owner_client.post(reverse(name, args=[amy.pk]))
    assert response.status_code == 302 and Subscriber.objects.get().status == end
    assert [text for _, text in messages_of(response)] == [message]
    assert AuditEvent.objects.count() == (0 if start == end else 1)


def test_status_actions_are_post_only(owner_client, amy):
    for name in ("subscriber-suspend", "subscriber-reactivate"):
        response = owner_client.get(reverse(name, args=[amy.pk]))
        assert response.status_code == 302 and response["Location"] == reverse("subscriber-edit", args=[amy.pk])
    assert Subscriber.objects.get().status == "active" and not AuditEvent.objects.exists()


def test_suspend_keeps_the_stored_addresses(owner_client, tenants, amy):
    pool = IPv6DelegationPool.objects.create(organization=tenants.org, name="P", base_prefix="2001:db8::/48")
    Subscriber.objects.filter(pk=amy.pk).update(static_ipv4="100.64.0.9", static_ipv6="2001:db8:1:2::/64",
                                                delegated_ipv6_prefix="2001:db8:0:100::/56", ipv6_pool=pool)
    owner_client.post(reverse("subscriber-suspend", args=[amy.pk]))
    amy.refresh_from_db()
    assert (amy.status, amy.static_ipv4, amy.static_ipv6, amy.delegated_ipv6_prefix, amy.ipv6_pool) == (
        "suspended", "100.64.0.9", "2001:db8:1:2::/64", "2001:db8:0:100::/56", pool)


# --- extra attributes -------------------------------------------------------------------------

def test_add_and_remove_an_attribute(owner_client, tenants, amy):
    response = owner_client.post(reverse("subscriber-attribute-add", args=[amy.pk]),
                                 {"attribute": "Session-Timeout", "value": "7200"})
    assert response.status_code == 302 and response["Location"] == reverse("subscriber-edit", args=[amy.pk])
    row = SubscriberAttribute.objects.get()
    assert (row.subscriber, row.attribute, row.value) == (amy, "Session-Timeout", "7200")
    assert RadReply.objects.get(username="amy", attribute="Session-Timeout").value == "7200"
    assert messages_of(response) == [("success", "Added Session-Timeout to amy.")]
    owner_client.get(response["Location"])  # shows (and so uses up) the message
    response = owner_client.post(reverse("subscriber-attribute-delete", args=[amy.pk, row.pk]))
    assert not SubscriberAttribute.objects.exists()
    assert not RadReply.objects.filter(username="amy", attribute="Session-Timeout").exists()
    assert messages_of(response) == [("success", "Removed Session-Timeout from amy.")]
    added, removed = AuditEvent.objects.order_by("id")
    assert (added.event, added.summary, added.changes) == (
        "subscriber.attribute_added", "Added attribute Session-Timeout to subscriber amy",
        [["Attribute", "", "Session-Timeout"], ["Value", "", "7200"]])
    assert (removed.event, removed.summary, removed.changes) == (
        "subscriber.attribute_removed", "Removed attribute Session-Timeout from subscriber amy",
        [["Attribute", "Session-Timeout", ""], ["Value", "7200", ""]])
    assert {added.actor_name, removed.actor_name} == {"olivia"}


@pytest.mark.parametrize("data, problem", [
    ({"attribute": "Cisco-AVPair", "value": "x"}, "Select a valid choice."),
    ({"attribute": "Class", "value": "`%{exec:/bin/id}`"}, "Values wrapped in back-quotes are not allowed."),
    ({"attribute": "Class", "value": ""}, "This field is required."),
])
def test_refused_attribute_says_why(owner_client, amy, data, problem):
    response = owner_client.post(reverse("subscriber-attribute-add", args=[amy.pk]), data)
    assert response.status_code == 302 and not SubscriberAttribute.objects.exists()
    [(level, text)] = messages_of(response)
    assert level == "error" and problem in text
    assert not AuditEvent.objects.exists()


def test_attribute_change_rolls_back_with_a_failed_resync(owner_client, amy, monkeypatch):
    def broken(self):
        raise RuntimeError("RADIUS tables unavailable")

    monkeypatch.setattr(Subscriber, "sync_to_radius", broken)
    with pytest.raises(RuntimeError):
        owner_client.post(reverse("subscriber-attribute-add", args=[amy.pk]),
                          {"attribute": "Session-Timeout", "value": "60"})
    assert not SubscriberAttribute.objects.exists() and not AuditEvent.objects.exists()


def test_attribute_of_another_subscriber_is_not_found(owner_client, tenants, plan, amy):
    other = make(tenants.org, plan, "bob")
    row = SubscriberAttribute.objects.create(subscriber=other, attribute="Class", value="x")
    assert owner_client.post(reverse("subscriber-attribute-delete", args=[amy.pk, row.pk])).status_code == 404
    assert SubscriberAttribute.objects.filter(pk=row.pk).exists()
