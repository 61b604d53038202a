"""VoucherBatchForm: fields and titles, plan choices per Organization, the code prefix rule, and
the batch record's own validity and size checks."""
import pytest

pytestmark = [pytest.mark.django_db, pytest.mark.postgres]

PREFIX_MSG = ("The code prefix can use only letters, numbers, hyphen or underscore - no spaces or other "
              "characters - because it becomes part of each login name.")
FIRST_MSG = ("The code prefix must begin with a letter or a number, so that no code reads as a formula in a "
             "spreadsheet.")
ALLOWED = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"


@pytest.fixture
def forms():
    from apps.subscribers import forms

    return forms


@pytest.fixture
def plans(tenants):
    from apps.subscribers.models import Plan

    org, other = tenants.org, tenants.other_org
    return {
        "org": org,
        "mine": Plan.objects.create(organization=org, name="Hotspot"),
        "retired": Plan.objects.create(organization=org, name="Archive", is_active=False),
        "theirs": Plan.objects.create(organization=other, name="Theirs"),
    }


def batch_data(plan, **changes):
    data = {"name": "Reception - July", "plan": str(plan.pk), "quantity": "10", "code_prefix": "CAFE-",
            "validity_kind": "first_use", "duration_hours": "24", "simultaneous_use": "1"}
    data.update(changes)
    return {k: v for k, v in data.items() if v is not None}


def test_fields_and_titles(forms):
    from django import forms as dj

    form = forms.VoucherBatchForm()
    assert list(form.fields) == ["name", "plan", "quantity", "code_prefix", "validity_kind", "duration_hours",
                                 "starts_at", "ends_at", "data_cap_mb", "simultaneous_use", "price_display", "notes"]
    titles = {name: f.widget.attrs.get("title") for name, f in form.fields.items()}
    assert titles == {
        "name": "A label for this run of vouchers, e.g. 'Reception - July'.",
        "plan": "The speed plan every voucher in this batch uses.",
        "quantity": "How many voucher codes to generate.",
        "code_prefix": "Optional text at the start of every code, e.g. 'CAFE-'.",
        "validity_kind": "Count validity from first login, or over a fixed calendar window.",
        "duration_hours": "From first use: how long a voucher lasts after first login, in hours.",
        "starts_at": None, "ends_at": None,
        "data_cap_mb": "Total data for the whole voucher, in MB. Leave blank for unlimited.",
        "simultaneous_use": "How many devices may use one voucher at the same time.",
        "price_display": "A label only, e.g. '\u00a35'. No money is processed.",
        "notes": None,
    }
    kinds = {name: type(f.widget) for name, f in form.fields.items()}
    assert kinds["plan"] is dj.Select and kinds["validity_kind"] is dj.Select
    assert kinds["quantity"] is kinds["duration_hours"] is kinds["data_cap_mb"] is dj.NumberInput
    assert kinds["name"] is kinds["code_prefix"] is kinds["price_display"] is dj.TextInput
    assert kinds["notes"] is dj.Textarea  # the framework's default for a text field
    assert "organization" not in form.fields


def test_plan_choices_are_the_organizations_active_or_not(forms, plans):
    form = forms.VoucherBatchForm(organization=plans["org"])
    assert set(form.fields["plan"].queryset) == {plans["mine"], plans["retired"]}
    assert set(forms.VoucherBatchForm().fields["plan"].queryset) == {plans["mine"], plans["retired"], plans["theirs"]}
    foreign = forms.VoucherBatchForm(batch_data(plans["theirs"]), organization=plans["org"])
    assert foreign.errors["plan"] == ["Select a valid choice. That choice is not one of the available choices."]
    assert forms.VoucherBatchForm(batch_data(plans["retired"]), organization=plans["org"]).is_valid()


@pytest.mark.parametrize("entered, stored", [
    ("  CAFE-  ", "CAFE-"), ("", ""), ("   ", ""), (None, ""), (ALLOWED[:20], ALLOWED[:20]), ("x_1-Y", "x_1-Y"),
])
def test_accepted_code_prefixes_are_stored_stripped(forms, plans, entered, stored):
    form = forms.VoucherBatchForm(batch_data(plans["mine"], code_prefix=entered), organization=plans["org"])
    assert form.is_valid(), form.errors
    batch = form.save(commit=False)
    assert batch.code_prefix == stored and batch.organization_id is None
    batch.organization = plans["org"]
    batch.save()


@pytest.mark.parametrize("entered", ["CAFE 1", "a.b", "a/b", "caf\u00e9", "\u0410BC", "x+y", "ab\u00a0c", "%"])
def test_refused_code_prefixes(forms, plans, entered):
    form = forms.VoucherBatchForm(batch_data(plans["mine"], code_prefix=entered), organization=plans["org"])
    assert form.errors == {"code_prefix": [PREFIX_MSG]}


@pytest.mark.parametrize("entered, error", [
    ("-CAFE", True),  # every code would begin with "-", which a spreadsheet reads as a formula
    ("  -x ", True),
    ("_lobby", True),
    ("-", True),
    ("9-", False),
    ("x-", False),
])
def test_a_code_prefix_begins_with_a_letter_or_digit(forms, plans, entered, error):
    form = forms.VoucherBatchForm(batch_data(plans["mine"], code_prefix=entered), organization=plans["org"])
    assert form.errors == ({"code_prefix": [FIRST_MSG]} if error else {})


def test_every_allowed_character_passes_and_nothing_else_in_ascii(forms, plans):
    org, plan = plans["org"], plans["mine"]
    ok = set()
    for code in range(33, 127):
        c = chr(code)
        form = forms.VoucherBatchForm(batch_data(plan, code_prefix="A" + c), organization=org)
        if form.is_valid():
            ok.add(c)
    assert ok == set(ALLOWED)
    assert len(ALLOWED) == 64


@pytest.mark.parametrize("changes, errors", [
    ({"duration_hours": None}, {"duration_hours": ["Enter how many hours a voucher lasts after its first login."]}),
    ({"duration_hours": "0"}, {"duration_hours": ["Enter how many hours a voucher lasts after its first login."]}),
    ({"validity_kind": "window", "duration_hours": None, "starts_at": "2026-07-01 00:00"},
     {"ends_at": ["Enter when the vouchers stop being valid."]}),
    ({"validity_kind": "window", "starts_at": "2026-07-02 00:00", "ends_at": "2026-07-01 00:00"},
     {"ends_at": ["The end of the window must come after its start."]}),
    ({"validity_kind": "window", "starts_at": "2026-07-01 00:00", "ends_at": "2026-07-31 00:00"}, {}),
    ({"quantity": "10001"}, {"quantity": ["Ensure this value is less than or equal to 10000."]}),
    ({"quantity": "10000"}, {}),
])
def test_the_batch_record_checks_validity_and_size(forms, plans, changes, errors):
    form = forms.VoucherBatchForm(batch_data(plans["mine"], **changes), organization=plans["org"])
    assert dict(form.errors) == errors
