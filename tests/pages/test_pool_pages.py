"""IPv6 pool list, create and edit pages."""
import pytest
from django.db.models.query import QuerySet
from django.http import Http404
from django.test import RequestFactory
from django.urls import reverse

from apps.audit.models import AuditEvent
from apps.subscribers.models import IPv6DelegationPool

from .conftest import messages_of


def pool_data(**changes):
    data = {"name": "Customers", "base_prefix": "2001:db8:ab00::/40", "delegation_length": "56", "is_active": "on"}
    data.update(changes)
    return data


@pytest.fixture
def pool(tenants):
    return IPv6DelegationPool.objects.create(organization=tenants.org, name="Customers",
                                             base_prefix="2001:db8:ab00::/40", delegation_length=56)


@pytest.fixture
def far_pool(tenants):
    return IPv6DelegationPool.objects.create(organization=tenants.other_org, name="Far",
                                             base_prefix="2001:db8:ff00::/40", delegation_length=56)


@pytest.mark.parametrize("name, method", [
    ("ipv6-pool-create", "get"), ("ipv6-pool-create", "post"), ("ipv6-pool-edit", "get"), ("ipv6-pool-edit", "post"),
])
def test_read_only_members_are_refused(reader_client, pool, name, method):
    url = reverse(name, args=[pool.pk] if name == "ipv6-pool-edit" else [])
    response = getattr(reader_client, method)(url, pool_data(name="Changed", base_prefix="2001:db8:1::/48"))
    assert response.status_code == 403
    assert list(IPv6DelegationPool.objects.values_list("name", flat=True)) == ["Customers"]
    assert not AuditEvent.objects.exists()


@pytest.mark.parametrize("method", ["get", "post"])
def test_pool_of_another_organization_is_not_found(outsider_client, pool, method):
    response = getattr(outsider_client, method)(reverse("ipv6-pool-edit", args=[pool.pk]), pool_data(name="Mine"))
    assert response.status_code == 404
    assert IPv6DelegationPool.objects.get().name == "Customers" and not AuditEvent.objects.exists()


def test_list(owner_client, reader_client, client, django_user_model, tenants, pool, far_pool):
    for c in (owner_client, reader_client):
        response = c.get(reverse("ipv6-pool-list"))
        assert response.status_code == 200 and response.context["organization"] == tenants.org
        assert isinstance(response.context["pools"], QuerySet) and list(response.context["pools"]) == [pool]
        assert b"2001:db8:ab00::/40" in response.content and b"2001:db8:ff00::/40" not in response.content
    client.force_login(django_user_model.objects.create_user("loner"))
    response = client.get(reverse("ipv6-pool-list"))
    assert response.context["organization"] is None and response.context["pools"] == []


@pytest.mark.parametrize("method", ["get", "head", "put"])
def test_form_pages_store_nothing_without_post(owner_client, tenants, pool, method):
    for url in (reverse("ipv6-pool-create"), reverse("ipv6-pool-edit", args=[pool.pk])):
        response = getattr(owner_client, method)(url)
        assert response.status_code == 200
    assert IPv6DelegationPool.objects.count() == 1 and not AuditEvent.objects.exists()


def test_create(owner_client, tenants, far_pool):
    # The same block as another tenant's pool is fine, and a posted organization is ignored.
    response = owner_client.post(reverse("ipv6-pool-create"),
                                 pool_data(base_prefix="2001:db8:ff00::/40", organization=tenants.other_org.pk))
    assert response.status_code == 302 and response["Location"] == reverse("ipv6-pool-list")
    created = IPv6DelegationPool.objects.get(organization=tenants.org)
    assert created.base_prefix == "2001:db8:ff00::/40"
    assert messages_of(response) == [("success", 'IPv6 pool "Customers" created.')]
    entry = AuditEvent.objects.get()
    assert (entry.organization, entry.event, entry.target, entry.summary) == (
        tenants.org, "ipv6pool.created", "Customers", "Added IPv6 pool Customers")
    assert ["Pool prefix (the block you own)", "", "2001:db8:ff00::/40"] in entry.changes
    assert ["Delegate each customer a /", "", 56] in entry.changes


def test_create_refuses_an_overlapping_pool(owner_client, pool):
    response = owner_client.post(reverse("ipv6-pool-create"), pool_data(name="Inner", base_prefix="2001:db8:ab00::/48"))
    assert response.status_code == 200 and "editing" not in response.context
    assert response.context["form"].errors["base_prefix"] == [
        "This pool's range overlaps another pool (2001:db8:ab00::/40) in this organization. Pools must not overlap."]
    assert b"overlaps another pool" in response.content
    assert IPv6DelegationPool.objects.count() == 1 and not AuditEvent.objects.exists() and messages_of(response) == []


def test_create_without_an_organization_is_not_found(db, django_user_model):
    from apps.subscribers import fendarra

    request = RequestFactory().post(reverse("ipv6-pool-create"), pool_data())
    request.user = django_user_model.objects.create_user("loner")
    request.session = {}
    with pytest.raises(Http404):
        fendarra.pool_create.__wrapped__(request)
    assert not IPv6DelegationPool.objects.exists()


def test_edit_renames_and_records_the_new_name(owner_client, tenants, pool):
    response = owner_client.get(reverse("ipv6-pool-edit", args=[pool.pk]))
    assert response.context["editing"] == pool and response.context["form"].instance == pool
    response = owner_client.post(reverse("ipv6-pool-edit", args=[pool.pk]), pool_data(name="Homes"))
    assert response.status_code == 302 and response["Location"] == reverse("ipv6-pool-list")
    assert messages_of(response) == [("success", 'IPv6 pool "Homes" updated.')]
    entry = AuditEvent.objects.get()
    assert (entry.event, entry.target, entry.summary, entry.changes) == (
        "ipv6pool.edited", "Homes", "Changed IPv6 pool Homes: name", [["Name", "Customers", "Homes"]])
    pool.refresh_from_db()
    assert pool.name == "Homes" and pool.organization == tenants.org


def test_edit_that_changes_nothing_is_still_recorded(owner_client, pool):
    response = owner_client.post(reverse("ipv6-pool-edit", args=[pool.pk]), pool_data())
    assert messages_of(response) == [("success", 'IPv6 pool "Customers" updated.')]
    entry = AuditEvent.objects.get()
    assert (entry.changes, entry.summary) == ([], "Saved IPv6 pool Customers (nothing changed)")


def test_refused_edit_shows_the_form_again(owner_client, tenants, pool):
    IPv6DelegationPool.objects.create(organization=tenants.org, name="Other", base_prefix="2001:db8:cd00::/40")
    response = owner_client.post(reverse("ipv6-pool-edit", args=[pool.pk]), pool_data(base_prefix="2001:db8:cd00::/44"))
    assert response.status_code == 200 and response.context["editing"].pk == pool.pk
    assert "base_prefix" in response.context["form"].errors
    assert IPv6DelegationPool.objects.get(pk=pool.pk).base_prefix == "2001:db8:ab00::/40"
    assert not AuditEvent.objects.exists()


@pytest.mark.postgres
@pytest.mark.django_db(transaction=True)
def test_failing_audit_entry_leaves_no_pool(owner_client, tenants, monkeypatch):
    from apps.audit import record

    def broken(*args, **kwargs):
        raise RuntimeError("audit log unavailable")

    monkeypatch.setattr(record, "record", broken)
    with pytest.raises(RuntimeError):
        owner_client.post(reverse("ipv6-pool-create"), pool_data())
    assert not IPv6DelegationPool.objects.exists()
