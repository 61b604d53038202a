"""SubscriberForm and SubscriberAttributeForm: construction rules, user-name ownership, the pool
check, and duplicate / overlapping IPv6 prefixes within an Organization."""
import pytest

pytestmark = [pytest.mark.django_db, pytest.mark.postgres]

TAKEN = "Subscriber with this Username already exists."
FULL = "This IPv6 delegation pool is full - no free /%d prefixes left."
DUP_56 = ("That /56 (%s) is already delegated to another subscriber. Leave it blank to auto-allocate from a pool, "
          "or choose a different prefix.")
DUP_WAN = "That WAN prefix (%s) is already assigned to another subscriber. Enter a different prefix, or leave it blank."
OVERLAP = "That %s (%s) overlaps %s, already assigned to another subscriber. Choose a prefix that does not overlap."
NOT_A_PREFIX = "Enter an IPv6 prefix with its length, such as 2001:db8:ab00::/56."
BAD_CHOICE = "Select a valid choice. That choice is not one of the available choices."
CHARACTERS = ("A username may use only letters (A-Z, a-z), digits (0-9) and the characters . - _ @ : - no "
              "spaces, slashes, accents or other characters - so that routers can log in with it and the API "
              "can reach it.")
DOTS = "A username may not end with a dot or hold two dots in a row: RADIUS refuses such a login."
REALM = ("A username may hold one @ only, followed by a domain with a dot in it (such as amy@example.net): "
         "RADIUS refuses other logins with an @.")


@pytest.fixture
def forms():
    from apps.subscribers import forms

    return forms


@pytest.fixture
def world(tenants):
    """The two Organizations, each with plans and pools; org A's subscriber "existing" holds prefixes."""
    from apps.subscribers.models import IPv6DelegationPool, Plan, Subscriber

    class W:
        pass

    w = W()
    w.org = tenants.org
    w.other = tenants.other_org
    w.plan = Plan.objects.create(organization=w.org, name="Home")
    w.old_plan = Plan.objects.create(organization=w.org, name="Archive", is_active=False)
    w.their_plan = Plan.objects.create(organization=w.other, name="Theirs")
    w.pool = IPv6DelegationPool.objects.create(organization=w.org, name="B pool", base_prefix="2001:db8:ab00::/48")
    w.tiny = IPv6DelegationPool.objects.create(organization=w.org, name="A tiny", base_prefix="2001:db8:ff00::/55")
    w.off = IPv6DelegationPool.objects.create(organization=w.org, name="Off", base_prefix="2001:db8:cc00::/48",
                                              is_active=False)
    w.their_pool = IPv6DelegationPool.objects.create(organization=w.other, name="Theirs", base_prefix="2001:db9::/48")

    def subscriber(username, org=None, **fields):
        org = org or w.org
        plan = w.plan if org == w.org else w.their_plan
        return Subscriber.objects.create(organization=org, plan=plan, username=username, **fields)

    w.subscriber = subscriber
    w.existing = subscriber("existing", delegated_ipv6_prefix="2001:db8:ab00::/56", static_ipv6="2001:db8:1:2::/64")
    return w


def data(w, **changes):
    d = {"organization": str(w.org.pk), "plan": str(w.plan.pk), "full_name": "Ada", "email": "", "phone": "",
         "username": "newbie", "static_ipv4": "", "static_ipv6": "", "delegated_ipv6_prefix": "",
         "ipv6_pool": "", "status": "active", "billing_day": "1", "password": ""}
    d.update(changes)
    return {k: v for k, v in d.items() if v is not None}


def test_fields_widgets_and_labels(forms, world):
    from django import forms as dj

    form = forms.SubscriberForm(organization=world.org)
    assert list(form.fields) == ["organization", "plan", "full_name", "email", "phone", "username", "static_ipv4",
                                 "static_ipv6", "delegated_ipv6_prefix", "ipv6_pool", "status", "billing_day",
                                 "password"]
    w = {n: f.widget for n, f in form.fields.items()}
    assert type(w["organization"]) is dj.HiddenInput
    assert type(w["email"]) is dj.EmailInput and "title" not in w["email"].attrs and "title" not in w["phone"].attrs
    assert [type(w[n]) for n in ("plan", "status", "billing_day")] == [dj.Select] * 3
    assert w["plan"].attrs["title"] == ("Which speed/service tier this subscriber is on. Determines their "
                                        "download/upload speed limits automatically.")
    assert w["username"].attrs["title"] == ("The login name this subscriber's router or device will authenticate "
                                            "with. Must be unique across the whole system.")
    assert list(w["static_ipv4"].attrs.items())[:2] == [
        ("title", "Optional fixed IPv4 address for this subscriber, e.g. 203.0.113.10. Sent as Framed-IP-Address. "
                  "Leave blank to use the router's pool."), ("placeholder", "e.g. 203.0.113.10")]
    assert list(w["static_ipv6"].attrs.items())[:2] == [
        ("title", "Optional IPv6 WAN prefix for this subscriber's link, in CIDR form, e.g. 2001:db8:1:2::/64. Sent "
                  "as Framed-IPv6-Prefix."), ("placeholder", "e.g. 2001:db8:1:2::/64")]
    assert list(w["delegated_ipv6_prefix"].attrs.items())[:2] == [
        ("title", "Optional IPv6 prefix delegated to this customer to subnet behind their router, e.g. "
                  "2001:db8:ab00::/56. Sent as Delegated-IPv6-Prefix."), ("placeholder", "e.g. 2001:db8:ab00::/56")]
    assert w["status"].attrs["title"].startswith("Suspended subscribers are instantly blocked")
    assert w["billing_day"].attrs["title"] == ("The day of the month this subscriber's data allowance resets. Leave "
                                               "at 1 to reset on the calendar month.")
    assert [str(form[n].label) for n in ("static_ipv4", "static_ipv6", "delegated_ipv6_prefix", "password")] == [
        "Static IP address", "IPv6 WAN prefix", "Delegated IPv6 prefix (/56)", "Password"]
    password = form.fields["password"]
    assert type(password) is dj.CharField and not password.required
    assert type(password.widget) is dj.PasswordInput
    assert password.widget.attrs["title"] == ("The password this subscriber's router/device will use to log in. "
                                              "Stored securely and never shown again after creation.")
    assert password.help_text == ("Leave blank when editing an existing subscriber to keep their current password "
                                  "unchanged.")
    bound = forms.SubscriberForm(data(world, password="s3cret"), organization=world.org)
    assert 's3cret' not in str(bound["password"])


def test_organization_is_a_required_keyword(forms, world):
    with pytest.raises(TypeError, match=r"missing 1 required keyword-only argument: 'organization'"):
        forms.SubscriberForm(data(world))


def test_choices_are_narrowed_to_the_organization(forms, world):
    form = forms.SubscriberForm(organization=world.org)
    assert form._organization is world.org
    assert list(form.fields["plan"].queryset) == [world.old_plan, world.plan]  # inactive included, by name
    assert list(form.fields["ipv6_pool"].queryset) == [world.tiny, world.pool]  # active only, by name
    assert form.fields["ipv6_pool"].empty_label == "\u2014 None (manual or router-assigned) \u2014"
    assert not form.fields["username"].disabled
    for field, value in [("plan", world.their_plan.pk), ("ipv6_pool", world.off.pk),
                         ("ipv6_pool", world.their_pool.pk), ("organization", world.other.pk)]:
        bad = forms.SubscriberForm(data(world, **{field: str(value)}), organization=world.org)
        assert bad.errors[field] == [BAD_CHOICE], field
    assert forms.SubscriberForm(data(world, plan=str(world.old_plan.pk)), organization=world.org).is_valid()


def test_a_posted_foreign_organization_does_not_steer_validation(forms, world):
    """The hidden field only offers the form's own Organization."""
    form = forms.SubscriberForm(data(world, organization=str(world.other.pk)), organization=world.org)
    assert form.errors == {"organization": [BAD_CHOICE]}


def test_editing_freezes_the_username(forms, world):
    form = forms.SubscriberForm(data(world, username="renamed"), instance=world.existing, organization=world.org)
    assert form.fields["username"].disabled
    assert form.fields["username"].help_text == (
        "The subscriber's login: it cannot be changed. For another username, add a new subscriber.")
    assert form.is_valid(), form.errors
    assert form.cleaned_data["username"] == "existing"


@pytest.mark.clock
def test_username_owned_now_or_before_by_another_organization(forms, world):
    from django.utils import timezone
    from apps.subscribers.models import UsernameOwner

    UsernameOwner.objects.create(username="given-up-there", organization=world.other, deleted_at=timezone.now())
    UsernameOwner.objects.create(username="given-up-here", organization=world.org, deleted_at=timezone.now())
    world.subscriber("theirs", org=world.other)
    cases = {"given-up-there": [TAKEN], "theirs": [TAKEN], "given-up-here": None, "brand-new": None}
    for name, errors in cases.items():
        form = forms.SubscriberForm(data(world, username=name), organization=world.org)
        assert form.errors.get("username") == errors, name
    # Editing validates the stored name, not the posted one.
    stored = world.subscriber("mine")
    UsernameOwner.objects.create(username="mine", organization=world.other, deleted_at=timezone.now())
    form = forms.SubscriberForm(data(world, username="brand-new"), instance=stored, organization=world.org)
    assert form.errors.get("username") == [TAKEN]


@pytest.mark.parametrize("name, error", [
    ("amy.pond-2_b:x", None),
    ("amy@isp.example", None),
    ("a\tb", CHARACTERS),  # which the RADIUS row writer refuses
    ("a/b", CHARACTERS),  # which the API's addresses cannot carry
    ("amy pond", CHARACTERS),
    ("o'brien", CHARACTERS),  # which FreeRADIUS's SQL module writes as o=27brien
    ("zo\u00eb", CHARACTERS),
    ("a\x00b", "Null characters are not allowed."),  # the field's own check comes first
    ("a..b", DOTS),
    ("..", DOTS),
    ("amy.", DOTS),
    ("amy@isp", REALM),
    ("amy@.isp.example", REALM),
    ("a@b.example@c.example", REALM),
])
def test_a_new_username_must_be_one_freeradius_matches(forms, world, name, error):
    from apps.subscribers.models import Subscriber

    form = forms.SubscriberForm(data(world, username=name), organization=world.org)
    assert form.errors.get("username") == (None if error is None else [error])
    # A stored subscriber keeps the name it has, and stays editable.
    stored = Subscriber.objects.create(organization=world.org, plan=world.plan,
                                       username=name.replace("\x00", "0") + "-stored")
    form = forms.SubscriberForm(data(world, username=stored.username, phone="0700"), instance=stored,
                                organization=world.org)
    assert form.is_valid(), form.errors


def test_the_record_unique_check_still_runs(forms, world):
    form = forms.SubscriberForm(data(world, username="existing"), organization=world.org)
    assert form.errors["username"] == [TAKEN]


def test_pool_check(forms, world, monkeypatch):
    from apps.subscribers.models import IPv6DelegationPool

    form = forms.SubscriberForm(data(world, ipv6_pool=str(world.pool.pk)), organization=world.org)
    assert form.is_valid(), form.errors
    assert form.cleaned_data["delegated_ipv6_prefix"] == ""  # nothing reserved or filled in

    world.subscriber("p1", delegated_ipv6_prefix="2001:db8:ff00::/56")
    world.subscriber("p2", delegated_ipv6_prefix="2001:db8:ff00:100::/56")
    full = forms.SubscriberForm(data(world, ipv6_pool=str(world.tiny.pk)), organization=world.org)
    assert full.errors == {"ipv6_pool": [FULL % 56]}

    # Editing passes the subscriber's own key, so its own prefix does not count as taken.
    seen = []
    real = IPv6DelegationPool.allocate
    monkeypatch.setattr(IPv6DelegationPool, "allocate",
                        lambda self, exclude_subscriber_pk=None: seen.append(exclude_subscriber_pk) or real(
                            self, exclude_subscriber_pk=exclude_subscriber_pk))
    p2 = world.existing.__class__.objects.get(username="p2")
    edit = forms.SubscriberForm(data(world, username="p2", ipv6_pool=str(world.tiny.pk)), instance=p2,
                                organization=world.org)
    assert edit.is_valid(), edit.errors
    assert seen == [p2.pk]

    # A typed prefix means the pool is not asked at all.
    seen.clear()
    typed = forms.SubscriberForm(data(world, ipv6_pool=str(world.tiny.pk), delegated_ipv6_prefix="2001:db8:ee00::/56"),
                                 organization=world.org)
    assert typed.is_valid(), typed.errors
    assert seen == []


def test_pool_check_lets_other_allocate_errors_through(forms, world, monkeypatch):
    from apps.subscribers.models import IPv6DelegationPool

    def broken(self, exclude_subscriber_pk=None):
        raise RuntimeError("database gone")

    monkeypatch.setattr(IPv6DelegationPool, "allocate", broken)
    form = forms.SubscriberForm(data(world, ipv6_pool=str(world.pool.pk)), organization=world.org)
    with pytest.raises(RuntimeError):
        form.is_valid()


@pytest.mark.parametrize("field, stored, entered, errors", [
    # Exact duplicates, compared as networks: any written form of the same prefix is a duplicate.
    ("delegated_ipv6_prefix", None, "2001:db8:ab00::/56", [DUP_56 % "2001:db8:ab00::/56"]),
    ("delegated_ipv6_prefix", None, " 2001:DB8:AB00:0000::/56", [DUP_56 % "2001:db8:ab00::/56"]),
    ("delegated_ipv6_prefix", "2001:DB8:AB00:0::/56", "2001:db8:ab00::/56", [DUP_56 % "2001:db8:ab00::/56"]),
    ("delegated_ipv6_prefix", "2001:db8:ab00::1/56", "2001:db8:ab00::/56", [DUP_56 % "2001:db8:ab00::/56"]),
    ("static_ipv6", None, "2001:0db8:0001:0002::/64", [DUP_WAN % "2001:db8:1:2::/64"]),
    # Overlaps name the other prefix as stored (canonical) and the entered one in canonical form.
    ("delegated_ipv6_prefix", None, "2001:db8:ab00:10::/60", [OVERLAP % ("/56", "2001:db8:ab00:10::/60",
                                                                         "2001:db8:ab00::/56")]),
    ("delegated_ipv6_prefix", None, "2001:DB8:AB00::/48", [OVERLAP % ("/56", "2001:db8:ab00::/48",
                                                                      "2001:db8:ab00::/56")]),
    ("static_ipv6", None, "2001:db8:1::/48", [OVERLAP % ("WAN prefix", "2001:db8:1::/48", "2001:db8:1:2::/64")]),
    ("delegated_ipv6_prefix", None, "2001:db8:ab00:100::/56", None),
    # A delegated prefix equal to another subscriber's WAN prefix is no error of this form.
    ("delegated_ipv6_prefix", None, "2001:db8:1:2::/64", None),
    # Not a prefix: one error, no duplicate or overlap message.
    ("delegated_ipv6_prefix", None, "2001:db8:ab00::1/56", [NOT_A_PREFIX]),
    ("delegated_ipv6_prefix", None, "2001:db8:ab00::", [NOT_A_PREFIX]),
    ("static_ipv6", None, "10.0.0.0/8", [NOT_A_PREFIX]),
    ("static_ipv6", None, "customer link", [NOT_A_PREFIX]),
])
def test_prefix_duplicates_and_overlaps(forms, world, field, stored, entered, errors):
    if stored is not None:
        world.existing.__class__.objects.filter(pk=world.existing.pk).update(**{field: stored})
    form = forms.SubscriberForm(data(world, **{field: entered}), organization=world.org)
    assert form.errors.get(field) == errors
    assert form.is_valid() is (errors is None)


def test_one_error_per_field_duplicate_wins_over_overlap(forms, world):
    world.subscriber("wide", delegated_ipv6_prefix="2001:db8:ab00::/48")
    form = forms.SubscriberForm(data(world, delegated_ipv6_prefix="2001:db8:ab00::/56"), organization=world.org)
    assert form.errors == {"delegated_ipv6_prefix": [DUP_56 % "2001:db8:ab00::/56"]}


def test_editing_without_changes_and_other_organizations_never_clash(forms, world):
    world.subscriber("far", org=world.other, delegated_ipv6_prefix="2001:db8:ee00::/56")
    e = world.existing
    form = forms.SubscriberForm(data(world, username="existing", delegated_ipv6_prefix=e.delegated_ipv6_prefix,
                                     static_ipv6=e.static_ipv6, ipv6_pool=str(world.pool.pk)),
                                instance=e, organization=world.org)
    assert form.is_valid(), form.errors
    other = forms.SubscriberForm(data(world, delegated_ipv6_prefix="2001:db8:ee00::/56"), organization=world.org)
    assert other.is_valid(), other.errors


def test_every_problem_of_a_pass_is_reported_and_values_are_saved_as_entered(forms, world):
    world.subscriber("p1", delegated_ipv6_prefix="2001:db8:ff00::/56")
    world.subscriber("p2", delegated_ipv6_prefix="2001:db8:ff00:100::/56")
    world.subscriber("theirs", org=world.other)
    form = forms.SubscriberForm(data(world, ipv6_pool=str(world.tiny.pk), static_ipv6="2001:db8:1:2::/64",
                                     username="theirs"), organization=world.org)
    assert list(form.errors) == ["username", "ipv6_pool", "static_ipv6"]
    good = forms.SubscriberForm(data(world, delegated_ipv6_prefix="2001:DB8:EE00::/56", password="pw"),
                                organization=world.org)
    assert good.is_valid(), good.errors
    assert good.cleaned_data["password"] == "pw"
    saved = good.save()
    assert saved.delegated_ipv6_prefix == "2001:DB8:EE00::/56"


def test_subscriber_attribute_form(forms, world):
    from django import forms as dj
    from apps.subscribers.models import ATTRIBUTE_CHOICES

    form = forms.SubscriberAttributeForm()
    assert list(form.fields) == ["attribute", "value"]
    assert type(form.fields["attribute"]) is dj.ChoiceField
    assert list(form.fields["attribute"].choices) == list(ATTRIBUTE_CHOICES)
    assert form.fields["value"].widget.attrs["title"] == (
        "The value to send for this attribute -- see the dropdown option's description above for the expected "
        "format.")
    cases = [("Framed-Route", "198.51.100.0/29 0.0.0.0 1", None),
             ("Reply-Message", "`%{sql:SELECT 1}`", "Values wrapped in back-quotes are not allowed."),
             ("Reply-Message", "two\nlines", "Control characters are not allowed."),
             ("Nope", "x", "attribute")]
    for attribute, value, error in cases:
        f = forms.SubscriberAttributeForm({"attribute": attribute, "value": value})
        if error is None:
            assert f.is_valid(), f.errors
            row = f.save(commit=False)
            row.subscriber = world.existing
            row.save()
        elif error == "attribute":
            assert list(f.errors) == ["attribute"]
        else:
            assert f.errors == {"value": [error]}
