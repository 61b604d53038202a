"""The feature flag form and the mail settings form: fields, labels, the own-server checks, the
sender's name check, the password that is never drawn again, and the initial values."""
import re

import pytest
from django import forms

from apps.accounts import velmira
from apps.accounts.models import MailSettings

REQUIRED = "Required when using your own mail server."
HOST_FORMAT = "Enter a mail server name such as smtp.example.com."
WITH_USERNAME = "Required with a username."
CONTROL = "The sender's name cannot contain line breaks or other control characters."
ADDRESS_CHARACTER = "The sender's name cannot contain <, >, commas or double quotes."
FIELD_REQUIRED = "This field is required."
BAD_EMAIL = "Enter a valid email address."

OWN = {"mode": "own", "from_address": "noc@acme.example", "smtp_host": "smtp.acme.example", "smtp_port": "587",
       "smtp_security": "starttls", "smtp_username": "", "smtp_password": ""}


def test_feature_flag_form():
    form = velmira.OrganizationSettingsForm()
    assert list(form.fields) == velmira.OrganizationSettingsForm.Meta.fields == [
        "apply_to_live_sessions", "portal_enabled", "usage_alerts_enabled", "vouchers_enabled", "require_2fa"]
    assert [str(form[f].label) for f in form.fields] == [
        "Act on people who are online", "Customer portal", "Usage alerts", "Vouchers / hotspot",
        "Require two-factor authentication"]
    assert all(isinstance(f, forms.BooleanField) and not f.required for f in form.fields.values())
    assert velmira.OrganizationSettingsForm.Meta.labels["portal_enabled"] == "Customer portal"


def test_mail_form_fields():
    form = velmira.MailSettingsForm()
    assert list(form.fields) == ["mode", "from_name", "reply_to", "from_address", "smtp_host", "smtp_port",
                                 "smtp_security", "smtp_username", "smtp_password"]
    assert [str(f.label) for f in form.fields.values()] == [
        "Send emails through", "Sender's name", "Replies go to", "From address", "Mail server", "Port",
        "Encryption", "Username", "Password"]
    assert form.fields["mode"].choices == [("server", "This server's mail settings"), ("own", "Our own mail server")]
    assert form.fields["smtp_security"].choices == list(MailSettings.Security.choices)
    assert form.fields["smtp_host"].help_text == "For example smtp.example.com."
    assert [b.name for b in form.common_fields()] == list(velmira.MailSettingsForm.COMMON) == [
        "mode", "from_name", "reply_to"]
    assert [b.name for b in form.own_fields()] == list(velmira.MailSettingsForm.OWN)
    assert len(form.own_fields()) == 6 and form.own_fields() is not form.own_fields()
    assert isinstance(velmira.HOSTNAME, re.Pattern) and velmira.HOSTNAME.flags == re.UNICODE  # no flags given


def test_password_help_text_is_per_form_and_the_password_is_never_drawn():
    saved = velmira.MailSettingsForm(has_saved_password=True)
    fresh = velmira.MailSettingsForm()
    assert saved.fields["smtp_password"].help_text == "A password is saved (encrypted). Leave this blank to keep it."
    assert fresh.fields["smtp_password"].help_text == "Stored encrypted, never shown again."
    assert velmira.MailSettingsForm.base_fields["smtp_password"].help_text == ""
    assert (saved.has_saved_password, fresh.has_saved_password) == (True, False)

    bound = velmira.MailSettingsForm(dict(OWN, smtp_port="99999", smtp_password="hunter2-secret"))
    assert not bound.is_valid() and bound.cleaned_data["smtp_password"] == "hunter2-secret"
    html = str(bound["smtp_password"])
    assert 'type="password"' in html and 'autocomplete="new-password"' in html and "hunter2" not in html
    blanks = velmira.MailSettingsForm(dict(OWN, smtp_username="ann", smtp_password="   "))
    assert blanks.is_valid() and blanks.cleaned_data["smtp_password"] == "   "  # not stripped


@pytest.mark.parametrize("data, saved, errors", [
    ({"mode": "server"}, False, {}),
    ({"mode": "server", "from_address": "not-an-address"}, False, {"from_address": [BAD_EMAIL]}),
    ({"mode": "server", "smtp_port": "70000", "smtp_username": "ann"}, False,
     {"smtp_port": ["Ensure this value is less than or equal to 65535."]}),
    ({}, False, {"mode": [FIELD_REQUIRED]}),
    ({"mode": "Own"}, False, {"mode": ["Select a valid choice. Own is not one of the available choices."]}),
    (OWN, False, {}),
    (dict(OWN, smtp_host="  smtp.acme.example  "), False, {}),
    (dict(OWN, smtp_host="192.0.2.25"), False, {}),
    (dict(OWN, smtp_host="a" * 63 + ".example"), False, {}),
    (dict(OWN, smtp_host="smtp_relay.acme.example"), False, {"smtp_host": [HOST_FORMAT]}),
    (dict(OWN, smtp_host="smtp relay"), False, {"smtp_host": [HOST_FORMAT]}),
    (dict(OWN, smtp_host="smtp.acme.example."), False, {"smtp_host": [HOST_FORMAT]}),
    (dict(OWN, smtp_host=".acme.example"), False, {"smtp_host": [HOST_FORMAT]}),
    (dict(OWN, smtp_host="smtp..acme.example"), False, {"smtp_host": [HOST_FORMAT]}),
    (dict(OWN, smtp_host="-smtp.acme.example"), False, {"smtp_host": [HOST_FORMAT]}),
    (dict(OWN, smtp_host="smtp-.acme.example"), False, {"smtp_host": [HOST_FORMAT]}),
    (dict(OWN, smtp_host="smtp.acme.example:587"), False, {"smtp_host": [HOST_FORMAT]}),
    (dict(OWN, smtp_host="a" * 64 + ".example"), False, {"smtp_host": [HOST_FORMAT]}),
    (dict(OWN, smtp_host="smtp.acmé.example"), False, {"smtp_host": [HOST_FORMAT]}),
    (dict(OWN, smtp_host="smtp.acme.example\n"), False, {}),  # the field strips the line break
    (dict(OWN, smtp_host="x" * 254), False,
     {"smtp_host": ["Ensure this value has at most 253 characters (it has 254).", REQUIRED]}),
    (dict(OWN, smtp_host="   "), False, {"smtp_host": [REQUIRED]}),
    (dict(OWN, smtp_port=""), False, {"smtp_port": [REQUIRED]}),
    (dict(OWN, smtp_port="0"), False, {"smtp_port": ["Ensure this value is greater than or equal to 1.", REQUIRED]}),
    (dict(OWN, smtp_port="65536"), False,
     {"smtp_port": ["Ensure this value is less than or equal to 65535.", REQUIRED]}),
    (dict(OWN, smtp_port="587a"), False, {"smtp_port": ["Enter a whole number.", REQUIRED]}),
    (dict(OWN, smtp_security=""), False, {"smtp_security": [REQUIRED]}),
    (dict(OWN, smtp_security="ssl"), False,
     {"smtp_security": ["Select a valid choice. ssl is not one of the available choices.", REQUIRED]}),
    (dict(OWN, smtp_security="STARTTLS"), False,
     {"smtp_security": ["Select a valid choice. STARTTLS is not one of the available choices.", REQUIRED]}),
    (dict(OWN, from_address=""), False, {"from_address": [REQUIRED]}),
    (dict(OWN, from_address="noc"), False, {"from_address": [BAD_EMAIL]}),  # no "Required" after a failed check
    (dict(OWN, smtp_username="ann"), False, {"smtp_password": [WITH_USERNAME]}),
    (dict(OWN, smtp_username="ann"), True, {}),
    (dict(OWN, smtp_password="s3cret"), False, {}),  # a password without a username
    ({"mode": "own", "smtp_username": "ann"}, False,
     {"smtp_host": [REQUIRED], "smtp_port": [REQUIRED], "smtp_security": [REQUIRED], "from_address": [REQUIRED],
      "smtp_password": [WITH_USERNAME]}),
])
def test_mail_form_checks(data, saved, errors):
    form = velmira.MailSettingsForm(data, has_saved_password=saved)
    assert form.is_valid() == (not errors)
    assert {k: list(v) for k, v in form.errors.items()} == errors
    if form.is_valid() and data.get("mode") == "own":
        assert form.cleaned_data["smtp_host"] == data["smtp_host"].strip()


@pytest.mark.parametrize("name, error", [
    ("Acme NOC", None),
    ("Zoë's Café & Sons", None),
    ("  Acme NOC\n", None),  # blanks and line breaks at the ends are stripped first
    ("Acme\r\nBcc: victim@example.net", CONTROL),
    ("Acme\nNOC", CONTROL),
    ("Acme\rNOC", CONTROL),
    ("Acme\tNOC", CONTROL),
    ("Acme\x1b[1mNOC", CONTROL),
    ("Acme\x7fNOC", CONTROL),
    ("Acme\x1fNOC", CONTROL),
    ("Acme\u2028NOC", CONTROL),  # the line and paragraph separators of Unicode
    ("Acme\u2029NOC", CONTROL),
    ("Acme\x85NOC", CONTROL),
    ("Acme\x9bNOC", CONTROL),
    # what would read as an address, or several
    ("Sécurité <ceo@bank.example>", ADDRESS_CHARACTER),
    ("Beta Net <owner_b@beta.example>, É <x@evil.example>", ADDRESS_CHARACTER),
    ("Zoë's Café, Inc.", ADDRESS_CHARACTER),
    ('The "best" ISP', ADDRESS_CHARACTER),
    ("a > b", ADDRESS_CHARACTER),
])
@pytest.mark.parametrize("mode", ["server", "own"])
def test_senders_name_refuses_what_would_change_the_from_header(name, error, mode):
    form = velmira.MailSettingsForm(dict(OWN, mode=mode, from_name=name))
    assert form.is_valid() == (error is None)
    assert form.errors.get("from_name") == (None if error is None else [error])


def test_a_senders_name_of_101_characters():
    form = velmira.MailSettingsForm({"mode": "server", "from_name": "x" * 101})
    assert form.errors["from_name"] == ["Ensure this value has at most 100 characters (it has 101)."]


def test_mail_initial_values(tenants):
    assert velmira._mail_initial(None) == {"mode": "server", "smtp_port": 587, "smtp_security": "starttls"}
    row = MailSettings.objects.create(organization=tenants.org, use_own_server=False, from_name="Acme",
                                      reply_to="help@acme.example", from_address="noc@acme.example",
                                      smtp_host="smtp.acme.example", smtp_port=2525, smtp_security="tls",
                                      smtp_username="ann", smtp_password_encrypted="c1pher")
    initial = velmira._mail_initial(row)
    # Server mode still shows the stored own-server details; never the password.
    assert list(initial.items()) == [
        ("mode", "server"), ("from_name", "Acme"), ("reply_to", "help@acme.example"),
        ("from_address", "noc@acme.example"), ("smtp_host", "smtp.acme.example"), ("smtp_port", 2525),
        ("smtp_security", "tls"), ("smtp_username", "ann")]
    row.use_own_server = True
    assert velmira._mail_initial(row)["mode"] == "own"
    form = velmira.MailSettingsForm(initial=velmira._mail_initial(None))
    assert (form["mode"].value(), form["smtp_port"].value(), form["smtp_security"].value(), form["from_name"].value()) \
        == ("server", 587, "starttls", None)


def test_forms_subclass_from_python():
    class Stricter(velmira.MailSettingsForm):
        def clean(self):
            data = super().clean()
            if data.get("smtp_port") == 25:
                self.add_error("smtp_port", "Not port 25.")
            return data

    form = Stricter(dict(OWN, smtp_port="25"), has_saved_password=True)
    assert not form.is_valid() and form.errors == {"smtp_port": ["Not port 25."]}
    assert form.has_saved_password is True
    assert not Stricter(dict(OWN, smtp_host="bad_host")).is_valid()

    class Flags(velmira.OrganizationSettingsForm):
        class Meta(velmira.OrganizationSettingsForm.Meta):
            fields = ["portal_enabled"]

    assert list(Flags().fields) == ["portal_enabled"]
