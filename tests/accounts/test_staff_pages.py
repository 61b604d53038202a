"""The Staff page (owners manage their Organization's members; the Organization always keeps an
owner) and the switch of the current Organization for staff in several."""
import threading

import pytest
from django.contrib.auth import get_user_model
from django.db import connection
from django.test import Client
from django.urls import reverse

from apps.accounts.models import Membership
from apps.accounts.permissions import get_organization
from apps.audit.models import AuditEvent
from apps.subscribers.models import Plan
from tests.pages.conftest import messages_of

OWNER, ADMIN, OPERATOR, VIEWER = (Membership.Role.OWNER, Membership.Role.ADMIN, Membership.Role.OPERATOR,
                                  Membership.Role.VIEWER)


def member(tenants, user):
    return Membership.objects.get(organization=tenants.org, user=user)


def role_post(membership, role):
    return {"m%d-role" % membership.pk: role}


@pytest.mark.parametrize("name", ["staff-list", "staff-role", "staff-remove"])
def test_only_owners_reach_the_staff_pages(reader_client, outsider_client, tenants, name):
    target = member(tenants, tenants.reader)
    url = reverse(name, args=[] if name == "staff-list" else [target.pk])
    data = {"username": "intruder", "role": OWNER, **role_post(target, OWNER)}
    assert reader_client.post(url, data).status_code == 403
    if name != "staff-list":
        # Another Organization's owner: the member is not found in their Organization.
        assert outsider_client.post(url, data).status_code == 404
    assert reader_client.get(reverse("staff-list")).status_code == 403
    assert member(tenants, tenants.reader).role == VIEWER
    assert not get_user_model().objects.filter(username="intruder").exists() and not AuditEvent.objects.exists()


def test_the_list_shows_the_organizations_members_only(owner_client, tenants):
    response = owner_client.get(reverse("staff-list"))
    assert [m.user.username for m in response.context["members"]] == ["olivia", "rita"]
    assert "oscar" not in response.content.decode()


def test_a_new_account_is_added_with_a_password_shown_once(owner_client, tenants):
    response = owner_client.post(reverse("staff-list"), {"username": "nina", "email": "nina@example.org",
                                                          "role": OPERATOR})
    assert response.status_code == 200  # answered on the page itself, not through a redirect
    assert response["Cache-Control"].startswith("max-age=0") and "no-store" in response["Cache-Control"]
    password = response.context["new_account"]["password"]
    assert len(password) >= 16 and password in response.content.decode()
    nina = get_user_model().objects.get(username="nina")
    assert nina.check_password(password) and nina.email == "nina@example.org"
    assert member(tenants, nina).role == OPERATOR
    entry = AuditEvent.objects.get()
    assert (entry.organization, entry.event, entry.target, entry.summary, entry.changes) == (
        tenants.org, "staff.added", "nina", "Added staff member nina", [["Role", "", "Operator"]])
    assert password not in str(entry.changes) + entry.summary
    # The next page does not show it again.
    assert password not in owner_client.get(reverse("staff-list")).content.decode()


def test_an_existing_account_is_added_by_its_name(owner_client, tenants):
    response = owner_client.post(reverse("staff-list"), {"username": "oscar", "role": VIEWER})
    assert response.url == reverse("staff-list")
    assert messages_of(response) == [("success", "oscar can now sign in to Northwind Net as Viewer (read only).")]
    assert member(tenants, tenants.outsider).role == VIEWER
    assert tenants.outsider.check_password("pw-oscar")  # the account itself is unchanged
    response = owner_client.post(reverse("staff-list"), {"username": "oscar", "role": OWNER})
    assert response.context["form"].errors == {"username": ["oscar is already a member of Northwind Net."]}
    assert member(tenants, tenants.outsider).role == VIEWER and AuditEvent.objects.count() == 1


def test_changing_a_role_and_removing_a_member(owner_client, tenants):
    rita = member(tenants, tenants.reader)
    response = owner_client.post(reverse("staff-role", args=[rita.pk]), role_post(rita, ADMIN))
    assert messages_of(response) == [("success", "rita is now Administrator of Northwind Net.")]
    assert member(tenants, tenants.reader).role == ADMIN
    response = owner_client.post(reverse("staff-remove", args=[rita.pk]))
    assert response.url == reverse("staff-list")
    assert not Membership.objects.filter(pk=rita.pk).exists() and get_user_model().objects.filter(username="rita")
    assert [(e.event, e.summary, e.changes) for e in AuditEvent.objects.order_by("id")] == [
        ("staff.changed", "Changed staff member rita: role", [["Role", "Viewer (read only)", "Administrator"]]),
        ("staff.removed", "Removed staff member rita", [["Role", "Administrator", ""]]),
    ]


def test_the_last_owner_cannot_be_demoted_or_removed(owner_client, tenants):
    olivia = member(tenants, tenants.owner)
    refusal = [("error", "olivia is the last owner of Northwind Net, so they stay an owner. Make another member "
                         "an owner first.")]
    assert messages_of(owner_client.post(reverse("staff-role", args=[olivia.pk]), role_post(olivia, VIEWER))) == refusal
    assert messages_of(owner_client.post(reverse("staff-remove", args=[olivia.pk])))[-1:] == refusal
    assert member(tenants, tenants.owner).role == OWNER and not AuditEvent.objects.exists()
    # With a second owner, the first may step down, and then no longer reaches the page.
    rita = member(tenants, tenants.reader)
    owner_client.post(reverse("staff-role", args=[rita.pk]), role_post(rita, OWNER))
    response = owner_client.post(reverse("staff-role", args=[olivia.pk]), role_post(olivia, OPERATOR))
    assert response.url == reverse("home") and member(tenants, tenants.owner).role == OPERATOR
    assert owner_client.get(reverse("staff-list")).status_code == 403


@pytest.mark.postgres
@pytest.mark.django_db(transaction=True)
def test_two_owners_demoting_each_other_at_once_leave_one_owner(tenants):
    """Another session demotes rita and holds its transaction open; olivia's demotion meanwhile
    must wait for it and then see that she is the last owner."""
    from tests.peers import needs_postgres

    needs_postgres("row locks")
    olivia, rita = member(tenants, tenants.owner), member(tenants, tenants.reader)
    Membership.objects.filter(pk=rita.pk).update(role=OWNER)
    client = Client()
    client.force_login(tenants.owner)
    other = connection.copy()
    other.connect()
    done = {}
    try:
        with other.cursor() as cursor:
            cursor.execute("BEGIN")
            cursor.execute("SELECT id FROM accounts_organization WHERE id = %s FOR UPDATE", [tenants.org.pk])
            cursor.execute("UPDATE accounts_membership SET role = 'operator' WHERE id = %s", [rita.pk])
            def post():
                try:
                    done["response"] = client.post(reverse("staff-role", args=[olivia.pk]), role_post(olivia, OPERATOR))
                finally:
                    connection.close()  # this thread's own

            demote = threading.Thread(target=post)
            demote.start()
            # Until the page's request waits for the lock (or, without one, has finished).
            with connection.cursor() as watch:
                for _ in range(500):
                    watch.execute("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'")
                    if watch.fetchone()[0] or not demote.is_alive():
                        break
                    demote.join(0.02)
            cursor.execute("COMMIT")
        demote.join(30)
    finally:
        other.close()
    assert Membership.objects.filter(organization=tenants.org, role=OWNER).count() == 1
    assert member(tenants, tenants.owner).role == OWNER
    assert messages_of(done["response"])[0][0] == "error"


def test_staff_in_several_organizations_switch_between_them(tenants):
    Membership.objects.create(user=tenants.reader, organization=tenants.other_org, role=OPERATOR)
    Plan.objects.create(organization=tenants.other_org, name="Far plan", download_mbps=5, upload_mbps=1)
    client = Client()
    client.force_login(tenants.reader)
    page = client.get(reverse("plan-list")).content.decode()
    assert 'id="switch-organization"' in page and "Far plan" not in page
    assert client.post(reverse("organization-switch"), {"organization": tenants.other_org.pk}).url == reverse("home")
    assert "Far plan" in client.get(reverse("plan-list")).content.decode()
    assert get_organization(client.get(reverse("home")).wsgi_request) == tenants.other_org
    # Write access follows the chosen Organization's role: an operator there, a reader here.
    assert client.get(reverse("plan-create")).status_code == 200
    client.post(reverse("organization-switch"), {"organization": tenants.org.pk})
    assert client.get(reverse("plan-create")).status_code == 403
    # An Organization the user is not a member of cannot be chosen.
    loner = Client()
    loner.force_login(tenants.outsider)
    assert loner.post(reverse("organization-switch"), {"organization": tenants.org.pk}).status_code == 404
    assert loner.post(reverse("organization-switch"), {"organization": "x"}).status_code == 404
    assert get_organization(loner.get(reverse("home")).wsgi_request) == tenants.other_org
    assert 'id="switch-organization"' not in loner.get(reverse("home")).content.decode()
    assert client.get(reverse("organization-switch")).status_code == 405
