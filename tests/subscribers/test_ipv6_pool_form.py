"""IPv6PoolForm: fields and widgets, the no-overlap rule within an Organization, and pool bounds."""
import sys
from pathlib import Path

import pytest

pytestmark = [pytest.mark.django_db, pytest.mark.postgres]

OVERLAP = "This pool's range overlaps another pool (%s) in this organization. Pools must not overlap."
BAD_BASE = "Enter the block as an IPv6 prefix with its length, e.g. 2001:db8:ab00::/40."


@pytest.fixture
def orgs(tenants):
    return (tenants.org, tenants.other_org)


@pytest.fixture
def forms():
    from apps.subscribers import forms

    return forms


def pool(org, base, name="Pool", n=56, active=True):
    from apps.subscribers.models import IPv6DelegationPool

    return IPv6DelegationPool.objects.create(organization=org, name=name, base_prefix=base,
                                             delegation_length=n, is_active=active)


def data(base, n="56", name="Customers"):
    return {"name": name, "base_prefix": base, "delegation_length": n, "is_active": "on"}


def test_fields_widgets_and_labels(forms):
    from django import forms as dj

    form = forms.IPv6PoolForm()
    assert list(form.fields) == ["name", "base_prefix", "delegation_length", "is_active"]
    assert form._organization is None
    w = {name: f.widget for name, f in form.fields.items()}
    assert type(w["name"]) is dj.TextInput and type(w["base_prefix"]) is dj.TextInput
    assert type(w["delegation_length"]) is dj.NumberInput
    assert list(w["name"].attrs.items())[:2] == [
        ("title", "A label for this pool, for your own reference, e.g. 'Customer delegations'."),
        ("placeholder", "e.g. Customer delegations")]
    assert list(w["base_prefix"].attrs.items())[:2] == [
        ("title", "The IPv6 block you own, in CIDR form. Delegated prefixes are carved from this."),
        ("placeholder", "e.g. 2001:db8:ab00::/40")]
    assert list(w["delegation_length"].attrs.items()) == [
        ("title", "Size of each delegated prefix as a prefix length. 56 = a /56 per customer."),
        ("min", 1), ("max", 128)]
    assert 'min="1"' in str(form["delegation_length"]) and 'max="128"' in str(form["delegation_length"])
    assert "title" not in w["is_active"].attrs
    assert [str(form[n].label) for n in ("base_prefix", "delegation_length", "is_active")] == [
        "Pool prefix (the block you own)", "Delegate each customer a /", "Active (hand out new prefixes)"]


@pytest.mark.parametrize("existing, base, clash", [
    ("2001:db8:ab00::/40", "2001:DB8:AB00:0::/40", "2001:db8:ab00::/40"),  # the same block, another spelling
    ("2001:db8:ab00::/40", "2001:db8:ab12::/48", "2001:db8:ab00::/40"),  # nested inside
    ("2001:db8:ab12::/48", "2001:db8:ab00::/40", "2001:db8:ab12::/48"),  # containing it
    ("2001:0db8:ab12:0000::/48", "2001:db8:ab00::/40", "2001:db8:ab12::/48"),  # message shows the canonical form
    ("2001:db8:ab00::/40", "2001:db8:ac00::/40", None),
])
def test_overlap_with_another_pool_of_the_organization(forms, orgs, existing, base, clash):
    pool(orgs[0], existing)
    form = forms.IPv6PoolForm(data(base), organization=orgs[0])
    assert form.is_valid() is (clash is None)
    assert form.errors.get("base_prefix") == ([OVERLAP % clash] if clash else None)


def test_inactive_pools_block_and_other_organizations_never_do(forms, orgs):
    pool(orgs[0], "2001:db8:1::/48", active=False)
    pool(orgs[1], "2001:db8:2::/48")
    assert forms.IPv6PoolForm(data("2001:db8:1::/56"), organization=orgs[0]).errors["base_prefix"] == [
        OVERLAP % "2001:db8:1::/48"]
    assert forms.IPv6PoolForm(data("2001:db8:2::/48"), organization=orgs[0]).is_valid()


def test_editing_a_pool_leaves_itself_out(forms, orgs):
    mine = pool(orgs[0], "2001:db8:ab00::/40")
    form = forms.IPv6PoolForm(data("2001:db8:ab00::/40", n="60"), instance=mine, organization=orgs[0])
    assert form.is_valid(), form.errors
    assert form.save().delegation_length == 60


def test_without_an_organization_no_overlap_check(forms, orgs):
    pool(orgs[0], "2001:db8:ab00::/40")
    form = forms.IPv6PoolForm(data("2001:db8:ab00::/40"))
    assert form.is_valid(), form.errors


def test_base_prefix_is_saved_as_entered(forms, orgs):
    form = forms.IPv6PoolForm(data("2001:DB8:AB00::/40"), organization=orgs[0])
    assert form.is_valid()
    saved = form.save(commit=False)
    assert saved.base_prefix == "2001:DB8:AB00::/40"
    assert form.cleaned_data["base_prefix"] == "2001:DB8:AB00::/40"


@pytest.mark.parametrize("base, n, errors", [
    ("2001:db8:ab00::", "56", {"base_prefix": [BAD_BASE]}),  # no length
    ("2001:db8:ab00::1/40", "56", {"base_prefix": [BAD_BASE]}),  # host bits
    ("10.0.0.0/8", "56", {"base_prefix": [BAD_BASE]}),
    ("customers", "56", {"base_prefix": [BAD_BASE]}),
    ("2001:db8::%eth0/48", "56", {"base_prefix": [BAD_BASE]}),  # a zone index: one machine's link
    ("fe80::%1/64", "80", {"base_prefix": [BAD_BASE]}),
    ("2001:db8::/48", "48", {"delegation_length": [
        "Delegation length must be longer than the pool prefix (/48) and at most 128."]}),
    ("2001:db8::/64", "56", {"delegation_length": [
        "Delegation length must be longer than the pool prefix (/64) and at most 128."]}),
    ("2001:db8::/48", "129", {"delegation_length": [
        "Delegation length must be longer than the pool prefix (/48) and at most 128."]}),
    ("2001:db8::/48", "0", {"delegation_length": [
        "Delegation length must be longer than the pool prefix (/48) and at most 128."]}),
    ("2001:db8::/48", "9223372036854775808", {"delegation_length": [
        "Delegation length must be longer than the pool prefix (/48) and at most 128."]}),
    ("2001:db8::/48", "", {"delegation_length": ["This field is required."]}),
    ("", "56", {"base_prefix": ["This field is required."]}),
    ("2001:db8::/127", "128", {}),
])
def test_a_pool_must_be_able_to_hand_out_prefixes(forms, orgs, base, n, errors):
    form = forms.IPv6PoolForm(data(base, n=n), organization=orgs[0])
    assert dict(form.errors) == errors


def test_an_unusable_base_gets_no_overlap_message_too(forms, orgs):
    pool(orgs[0], "2001:db8::/32")
    form = forms.IPv6PoolForm(data("2001:db8::1/48"), organization=orgs[0])
    assert form.errors["base_prefix"] == [BAD_BASE]


def test_ipv6_is_imported_only_when_a_pool_form_validates():
    import subprocess

    code = ("import django, sys; django.setup(); import apps.subscribers.forms as f; "
            "print('apps.subscribers.ipv6' in sys.modules); "
            "f.IPv6PoolForm({'name': 'x', 'base_prefix': '2001:db8::/48', 'delegation_length': '56'}).is_valid(); "
            "print('apps.subscribers.ipv6' in sys.modules)")
    root = Path(__file__).resolve().parents[2]
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True, cwd=root,
                         env={"DJANGO_SETTINGS_MODULE": "host.settings", "QUORVANE_DB": "sqlite",
                              "PATH": "/usr/bin:/bin", "PYTHONPATH": str(root)})
    assert out.stdout.split() == ["False", "True"]
