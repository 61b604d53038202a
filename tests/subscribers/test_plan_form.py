"""PlanForm and PlanAttributeForm: fields, widgets, labels, the slow-down rule and RADIUS-safe texts."""
import pytest

pytestmark = [pytest.mark.django_db, pytest.mark.postgres]

SPEED_MSG = "Enter the speed to slow down to, in Mbps."
VENDOR_MSG = "Slowing down is only available on MikroTik plans for now; choose Cut off."
BACKQUOTE_MSG = "Values wrapped in back-quotes are not allowed."
CONTROL_MSG = "Control characters are not allowed."
QUOTED_MSG = "Values wrapped in quotes are not allowed."
BACKSLASH_MSG = "Backslashes are not allowed."
INTEGER_MSG = "Enter a whole number from 0 to 4294967295."


@pytest.fixture
def org(tenants):
    return tenants.org


@pytest.fixture
def forms():
    from apps.subscribers import forms

    return forms


def plan_data(org, **changes):
    data = {"organization": str(org.pk), "name": "Home 50/10", "vendor": "mikrotik", "download_mbps": "50",
            "upload_mbps": "10", "simultaneous_use": "1", "cap_counts": "False", "cap_action": "cut",
            "is_active": "on"}
    data.update(changes)
    return {k: v for k, v in data.items() if v is not None}


def test_fields_widgets_and_labels(forms):
    from django import forms as dj

    form = forms.PlanForm()
    assert list(form.fields) == [
        "organization", "name", "vendor", "download_mbps", "upload_mbps", "primary_profile_name",
        "secondary_profile_name", "shaping_rate_kbps", "simultaneous_use", "session_timeout_minutes",
        "idle_timeout_minutes", "data_cap_gb", "time_cap_hours", "cap_counts", "cap_action",
        "cap_slow_download_mbps", "cap_slow_upload_mbps", "is_active"]
    assert list(forms.PlanForm.Meta.fields) == list(form.fields)
    w = {name: field.widget for name, field in form.fields.items()}
    assert type(w["organization"]) is dj.HiddenInput
    for name in ("name", "primary_profile_name", "secondary_profile_name"):
        assert type(w[name]) is dj.TextInput
    for name in ("vendor", "cap_counts", "cap_action"):
        assert type(w[name]) is dj.Select
    for name in ("download_mbps", "upload_mbps", "shaping_rate_kbps", "simultaneous_use", "data_cap_gb",
                 "time_cap_hours", "cap_slow_download_mbps", "cap_slow_upload_mbps"):
        assert type(w[name]) is dj.NumberInput
    assert "title" not in w["session_timeout_minutes"].attrs and "title" not in w["is_active"].attrs
    assert list(w["vendor"].attrs.items())[:2] == [
        ("id", "id_vendor"),
        ("title", "Which router platform this plan's settings are formatted for. Must match the type of router "
                  "your subscribers actually connect through.")]
    assert list(w["cap_action"].attrs.items())[:2] == [
        ("id", "id_cap_action"),
        ("title", "Slow down keeps them online at a lower speed; cut off ends their access until the allowance "
                  "resets.")]
    assert list(w["time_cap_hours"].attrs.items())[:2] == [
        ("step", "0.1"),
        ("title", "How many hours a subscriber may be connected per billing period. Leave blank for no limit.")]
    assert w["name"].attrs["title"] == "A short name for this plan, e.g. 'Home 50/10'. Shown to staff."
    assert w["secondary_profile_name"].attrs["title"] == (
        "Cisco only: the outbound QoS policy-map name (separate from the inbound one).")
    assert w["cap_slow_upload_mbps"].attrs["title"] == "Upload speed after the allowance is used up, in Mbps."
    labels = {name: str(form[name].label) for name in form.fields}
    assert {k: labels[k] for k in forms.PlanForm.Meta.labels} == {
        "download_mbps": "Download speed (Mbps)", "upload_mbps": "Upload speed (Mbps)",
        "data_cap_gb": "Data allowance (GB)", "time_cap_hours": "Time allowance (hours)",
        "cap_counts": "What counts towards the data allowance", "cap_action": "When an allowance is used up",
        "cap_slow_download_mbps": "Slowed download speed (Mbps)", "cap_slow_upload_mbps": "Slowed upload speed (Mbps)"}
    assert 'id="id_vendor"' in str(form["vendor"]) and 'step="0.1"' in str(form["time_cap_hours"])


@pytest.mark.parametrize("changes, errors", [
    ({"cap_action": "slow"}, {}),  # no allowance: slow is harmless
    ({"cap_action": "slow", "data_cap_gb": "0", "time_cap_hours": "0"}, {}),  # zero is no allowance
    ({"cap_action": "slow", "time_cap_hours": "1.5", "vendor": "cisco"},
     {"cap_action": [VENDOR_MSG], "cap_slow_download_mbps": [SPEED_MSG], "cap_slow_upload_mbps": [SPEED_MSG]}),
    ({"cap_action": "slow", "data_cap_gb": "100", "cap_slow_download_mbps": "2"},
     {"cap_slow_upload_mbps": [SPEED_MSG]}),
    ({"cap_action": "slow", "data_cap_gb": "100", "cap_slow_download_mbps": "0", "cap_slow_upload_mbps": "1"},
     {"cap_slow_download_mbps": [SPEED_MSG]}),
    ({"cap_action": "slow", "data_cap_gb": "100", "vendor": "juniper", "cap_slow_download_mbps": "2",
      "cap_slow_upload_mbps": "1"}, {"cap_action": [VENDOR_MSG]}),
    ({"cap_action": "slow", "data_cap_gb": "100", "cap_slow_download_mbps": "2", "cap_slow_upload_mbps": "1"}, {}),
    ({"cap_action": "cut", "data_cap_gb": "100", "vendor": "cisco"}, {}),
    # A slowed speed that fails its own cleaning also counts as blank here.
    ({"cap_action": "slow", "data_cap_gb": "100", "cap_slow_download_mbps": "fast", "cap_slow_upload_mbps": "1"},
     {"cap_slow_download_mbps": ["Enter a whole number.", SPEED_MSG]}),
    # An allowance that fails its own cleaning counts as no allowance.
    ({"cap_action": "slow", "data_cap_gb": "lots"}, {"data_cap_gb": ["Enter a whole number."]}),
])
def test_slow_down_rule(forms, org, changes, errors):
    form = forms.PlanForm(plan_data(org, **changes))
    assert form.is_valid() is (not errors)
    assert dict(form.errors) == errors


def test_clean_returns_the_cleaned_data_unchanged(forms, org):
    form = forms.PlanForm(plan_data(org, name="  Home  ", time_cap_hours="2.5"))
    assert form.is_valid(), form.errors
    assert form.cleaned_data["name"] == "Home"
    plan = form.save()
    assert plan.organization == org and str(plan.time_cap_hours) == "2.5"


def test_unbound_with_initial_organization_and_around_a_plan(forms, org):
    from apps.subscribers.models import Plan

    form = forms.PlanForm(initial={"organization": org})
    assert f'value="{org.pk}"' in str(form["organization"])
    plan = Plan.objects.create(organization=org, name="Old")
    form = forms.PlanForm(plan_data(org, name="New"), instance=plan)
    assert form.is_valid(), form.errors
    assert form.save().pk == plan.pk


RADIUS_CASES = [
    ("`%{sql:SELECT count(*) FROM radcheck}`", BACKQUOTE_MSG),
    ("  `%{echo:/usr/bin/id -un}`", BACKQUOTE_MSG),  # the field strips the blanks first
    ("`not closed", BACKQUOTE_MSG),
    ("line\nbreak", CONTROL_MSG),
    ("carriage\rreturn", CONTROL_MSG),
    ("tab\there", CONTROL_MSG),
    ("bell\x07", CONTROL_MSG),
    ("del\x7f", CONTROL_MSG),
    ("c1\x85control", CONTROL_MSG),
    ("\"line1\\nline2\"", QUOTED_MSG),  # FreeRADIUS unquotes it and sends a real line feed
    ("'gold' or 'silver'", QUOTED_MSG),
    ("c:\\temp\\new", BACKSLASH_MSG),  # its escapes are read outside quotes too
    ("trailing\\", BACKSLASH_MSG),
    ("inner`quote`", None),
    ("plain-profile_1 2/3", None),
    ("Ünïcode £ ok", None),
    ("say \"hi\"", None),
    ("'", None),
]


@pytest.mark.parametrize("field", ["primary_profile_name", "secondary_profile_name"])
@pytest.mark.parametrize("value, error", RADIUS_CASES)
def test_profile_names_that_reach_radius_are_checked(forms, org, field, value, error):
    form = forms.PlanForm(plan_data(org, **{field: value}))
    assert form.is_valid() is (error is None)
    assert form.errors.get(field) == ([error] if error else None)


@pytest.mark.parametrize("field", ["primary_profile_name", "secondary_profile_name"])
def test_profile_names_fit_a_vendor_attribute(forms, org, field):
    """A router's profile travels in a vendor attribute, which holds 247 bytes."""
    assert forms.PlanForm(plan_data(org, **{field: "\u20ac" * 82})).is_valid()  # 246 bytes
    form = forms.PlanForm(plan_data(org, **{field: "\u20ac" * 83}))
    assert form.errors == {field: ["Values longer than 247 bytes are not allowed."]}


def test_plan_attribute_form(forms):
    from django import forms as dj
    from apps.subscribers.models import PLAN_ATTRIBUTE_CHOICES

    form = forms.PlanAttributeForm()
    assert list(form.fields) == ["attribute", "value"]
    attribute = form.fields["attribute"]
    assert type(attribute) is dj.ChoiceField and attribute.required
    assert list(attribute.choices) == list(PLAN_ATTRIBUTE_CHOICES)
    assert type(form.fields["value"].widget) is dj.TextInput
    assert form.fields["value"].widget.attrs["title"] == (
        "The value to send for this attribute -- see the dropdown option's description above for the expected "
        "format.")
    assert forms.PlanAttributeForm({"attribute": "Session-Timeout", "value": "3600"}).is_valid()
    bad = forms.PlanAttributeForm({"attribute": "Cleartext-Password", "value": "x"})
    assert not bad.is_valid()
    assert bad.errors["attribute"] == [
        "Select a valid choice. Cleartext-Password is not one of the available choices."]


@pytest.mark.parametrize("value, error", RADIUS_CASES)
def test_plan_attribute_values_that_reach_radius_are_checked(forms, value, error):
    form = forms.PlanAttributeForm({"attribute": "Reply-Message", "value": value})
    assert form.is_valid() is (error is None)
    assert form.errors.get("value") == ([error] if error else None)


# A value FreeRADIUS cannot read as the attribute's type would reject every login on the plan.
ATTRIBUTE_TYPE_CASES = [
    ("Session-Timeout", "86400", None),
    ("Session-Timeout", "0", None),
    ("Framed-MTU", "4294967295", None),
    ("Session-Timeout", "abc", INTEGER_MSG),
    ("Idle-Timeout", "1.5", INTEGER_MSG),
    ("Acct-Interim-Interval", "-5", INTEGER_MSG),
    ("Framed-MTU", "99999999999999999999", INTEGER_MSG),
    ("Framed-MTU", "4294967296", INTEGER_MSG),
    ("Session-Timeout", "0x10", INTEGER_MSG),
    ("Session-Timeout", "\u0663", INTEGER_MSG),  # a digit, but not one FreeRADIUS reads
    ("Session-Timeout", "`%{sql:SELECT 1}`", BACKQUOTE_MSG),
    ("Session-Timeout", "'5'", QUOTED_MSG),
    ("Class", "0x4142", "Values beginning with 0x are not allowed."),
    ("Class", "a\\b", None),  # octets keep backslashes
    ("Filter-Id", "0x41", None),
    ("Filter-Id", "a\\b", BACKSLASH_MSG),
    ("Mikrotik-Address-List", "x" * 247, None),
    ("Mikrotik-Group", "x" * 248, "Values longer than 247 bytes are not allowed."),
    ("Reply-Message", "x" * 248, None),
    ("Reply-Message", "\u20ac" * 85, "Values longer than 253 bytes are not allowed."),
]


@pytest.mark.parametrize("form_name", ["PlanAttributeForm", "SubscriberAttributeForm"])
@pytest.mark.parametrize("attribute, value, error", ATTRIBUTE_TYPE_CASES)
def test_attribute_values_must_suit_the_attributes_type(forms, form_name, attribute, value, error):
    form = getattr(forms, form_name)({"attribute": attribute, "value": value})
    assert form.is_valid() is (error is None)
    assert form.errors.get("value") == ([error] if error else None)


def test_every_attribute_offered_has_its_type():
    from apps.subscribers.models import ATTRIBUTE_CHOICES, ATTRIBUTE_TYPES

    assert set(ATTRIBUTE_TYPES) == {value for value, _ in ATTRIBUTE_CHOICES}
    assert set(ATTRIBUTE_TYPES.values()) == {"text", "integer", "octets"}


def test_a_refused_attribute_leaves_only_its_own_error(forms):
    form = forms.PlanAttributeForm({"attribute": "Cleartext-Password", "value": "abc"})
    assert list(form.errors) == ["attribute"]


def test_plan_attribute_form_saves_with_the_plan_set_by_the_caller(forms, org):
    from apps.subscribers.models import Plan

    plan = Plan.objects.create(organization=org, name="Home")
    form = forms.PlanAttributeForm({"attribute": "Filter-Id", "value": "  gold "})
    assert form.is_valid()
    attr = form.save(commit=False)
    attr.plan = plan
    attr.save()
    assert (attr.attribute, attr.value) == ("Filter-Id", "gold")
