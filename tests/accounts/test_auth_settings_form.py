"""The directory settings form and its storage: the fields as the page shows them, the per-field
checks for either choice, the checks that only the directory needs, and what a save writes."""
import pytest

from apps.accounts import orsquell, teskaro
from apps.accounts.models import LdapAuthConfig, Organization
from apps.accounts.teskaro import AuthenticationSettingsForm as Form
from tests.directory.conftest import CA, settings_post

LDAP, LOCAL = Organization.AuthBackend.LDAP, Organization.AuthBackend.LOCAL
REQUIRED = "Required when using LDAP."
USE_NAME = ("Use the directory's DNS name, not its IP address. A certificate is issued to a name, so connecting by "
            "IP address fails the certificate check.")
PASTE_CA = "Paste your directory's CA certificate, so its certificate can be checked."
CHOOSE = "Choose how the connection is secured."
AGAIN = "Enter the search account password again when you change the server, the port or the connection security."
AGAIN_CHECK = ("Enter the search account password again when you turn off the certificate check or change the CA "
               "certificate.")
FRAMING = ("This does not look like a certificate. It should start with -----BEGIN CERTIFICATE----- and end with "
           "-----END CERTIFICATE-----.")


def errors(data, **kwargs):
    form = Form(data, **kwargs)
    form.is_valid()
    return {name: list(e) for name, e in form.errors.items()}


def test_fields_as_the_page_shows_them():
    form = Form()
    text = {"autocomplete": "off"}
    expected = [
        ("auth_backend", "Where are your subscribers' passwords checked?", "RadioSelect", {}, ""),
        ("server_host", "Directory server name", "TextInput",
         dict(text, title="The DNS name of your directory server, for example ldap.example.com. With LDAPS or "
                          "StartTLS, use the name on its certificate, not the IP address."),
         "Its DNS name, such as ldap.example.com. With LDAPS or StartTLS, use the name on its certificate, not the "
         "IP address."),
        ("port", "Port", "NumberInput",
         dict(text, title="Usually 636 for LDAPS, or 389 for StartTLS.", min=1, max=65535),
         "Usually 636 for LDAPS, 389 for StartTLS."),
        ("security", "Connection security", "Select",
         {"title": "How the connection to your directory is encrypted. Without encryption, subscribers' passwords "
                   "cross the network in plain text."}, ""),
        ("ca_certificate", "CA certificate", "Textarea",
         dict(text, rows=8, cols=70, style="font-family:monospace;", placeholder="-----BEGIN CERTIFICATE-----",
              title="The certificate of the authority that signed your directory server's certificate."),
         "Paste the certificate of the authority that signed your directory server's certificate."),
        ("verify_certificate", "Check the server's certificate", "CheckboxInput",
         {"title": "Leave this on. Turning it off means anyone able to intercept the connection could impersonate "
                   "your directory server."}, "Leave this on. Only turn it off for testing."),
        ("bind_dn", "Search account (DN)", "TextInput",
         dict(text, title="A read-only account Quorvane uses to find a subscriber's entry in the directory, for "
                          "example cn=quorvane,ou=services,dc=example,dc=com.", maxlength="255"),
         "A read-only account that is allowed to search for your users."),
        ("bind_password", "Search account password", "PasswordInput", {"autocomplete": "new-password",
                                                                        "maxlength": "255"}, ""),
        ("search_base", "Where to look for users", "TextInput",
         dict(text, title="The part of the directory that holds your users, for example ou=people,dc=example,"
                          "dc=com.", maxlength="255"), "For example ou=people,dc=example,dc=com."),
        ("username_attribute", "Username attribute", "TextInput",
         dict(text, title="The directory field that holds the login name: usually uid, or sAMAccountName on "
                          "Active Directory.", maxlength="50"), "Usually uid, or sAMAccountName on Active Directory."),
    ]
    got = [(name, f.label, type(f.widget).__name__, f.widget.attrs, f.help_text) for name, f in form.fields.items()]
    assert got == expected
    for (name, _, _, attrs, _), f in zip(expected, form.fields.values()):  # the order shows in the page
        assert list(f.widget.attrs) == list(attrs), name
    assert teskaro.TEXT == {"autocomplete": "off"}
    assert form.fields["security"].choices[0] == ("", "---------")
    assert form.fields["security"].choices[1:] == list(LdapAuthConfig.Security.choices)
    assert form.fields["auth_backend"].choices == list(Organization.AuthBackend.choices)
    assert [form.fields[n].initial for n in ("port", "security", "verify_certificate", "username_attribute")] == [
        636, "ldaps", True, "uid"]
    assert 'value="' not in str(Form({"bind_password": "s3cret"})["bind_password"])  # never written back


def test_saved_password_help_text_is_this_forms_own():
    saved = Form(has_saved_password=True)
    assert saved.fields["bind_password"].help_text == "A password is already saved. Leave this blank to keep it."
    assert Form().fields["bind_password"].help_text == "" and saved.has_saved_password is True


def test_a_sound_post_is_cleaned_and_trimmed():
    form = Form(settings_post(server_host="  ldap.example.com ", bind_dn=" cn=q,dc=x ", search_base="\tou=p,dc=x ",
                     username_attribute=" uid ", bind_password="  pass word  ",
                     ca_certificate="  " + CA.replace("\n", "\r\n    ") + "\r\n"))
    assert form.is_valid(), form.errors
    cd = form.cleaned_data
    assert (cd["server_host"], cd["bind_dn"], cd["search_base"], cd["username_attribute"]) == (
        "ldap.example.com", "cn=q,dc=x", "ou=p,dc=x", "uid")
    assert cd["bind_password"] == "pass word" and cd["ca_certificate"] == CA
    assert (cd["port"], cd["security"], cd["verify_certificate"]) == (636, "ldaps", True)


def test_local_passwords_need_no_directory_field():
    empty = {k: "" for k in settings_post()}
    assert errors(dict(empty, auth_backend=LOCAL)) == {}
    # The field checks run for either choice.
    assert errors(dict(empty, auth_backend=LOCAL, bind_dn="cn='x'")) == {"bind_dn": [orsquell.unsafe_char_problem("'")]}
    assert errors({}) == {"auth_backend": ["This field is required."]}


def test_directory_chosen_on_an_empty_post():
    assert errors({"auth_backend": LDAP}) == {
        "server_host": [REQUIRED], "bind_dn": [REQUIRED], "search_base": [REQUIRED],
        "username_attribute": [REQUIRED], "bind_password": [REQUIRED], "port": [REQUIRED], "security": [CHOOSE]}


UNSAFE = [c for c in "'\"\\$%{}`"] + ["\t", "\n", "\r", "\x01", "\x1f"]


@pytest.mark.parametrize("field", ["bind_dn", "bind_password", "search_base"])
@pytest.mark.parametrize("char", UNSAFE)
def test_every_unsafe_character_in_each_text_field(field, char):
    value = "ou=a" + char + "b"
    for backend in (LDAP, LOCAL):
        assert errors(settings_post(auth_backend=backend, **{field: value})) == {field: [orsquell.unsafe_char_problem(value)]}


@pytest.mark.parametrize("field, value", [
    ("server_host", "ldap_1.example.com"), ("server_host", "ldap example.com"), ("server_host", "-ldap.example.com"),
    ("server_host", "ldap.example.com."), ("server_host", "a" * 254), ("server_host", "::1"),
    ("username_attribute", "1uid"), ("username_attribute", "uid;binary"), ("username_attribute", "sAM_Account"),
])
def test_server_and_attribute_shapes(field, value):
    check = orsquell.host_problem if field == "server_host" else orsquell.attribute_problem
    # Only the shape message: neither the required rule nor the address rule for that field.
    assert errors(settings_post(**{field: value})) == {field: [check(value)]}


def test_framework_limits_come_first():
    assert errors(settings_post(username_attribute="u" * 51)) == {
        "username_attribute": ["Ensure this value has at most 50 characters (it has 51)."]}
    assert errors(settings_post(bind_dn="cn=a\x00")) == {"bind_dn": ["Null characters are not allowed."]}


@pytest.mark.parametrize("port, message", [
    ("", REQUIRED),
    ("0", "Ensure this value is greater than or equal to 1."),
    ("65536", "Ensure this value is less than or equal to 65535."),
    ("abc", "Enter a whole number."),
])
def test_port(port, message):
    assert errors(settings_post(port=port)) == {"port": [message]}


def test_security_outside_the_choices_or_blank():
    assert errors(settings_post(security="LDAPS")) == {"security": [
        "Select a valid choice. LDAPS is not one of the available choices.", CHOOSE]}
    assert errors(settings_post(security="")) == {"security": [CHOOSE]}


@pytest.mark.parametrize("security, verify, host, ca, expected", [
    ("ldaps", "on", "192.0.2.1", "", {"server_host": [USE_NAME], "ca_certificate": [PASTE_CA]}),
    ("starttls", "on", "2001:db8::1", "", {"server_host": [orsquell.host_problem("2001:db8::1")],
                                          "ca_certificate": [PASTE_CA]}),
    ("none", "on", "192.0.2.1", "", {}),
    ("ldaps", None, "192.0.2.1", "", {}),
    ("ldaps", "on", "ldap.example.com", "MIIB\n-----END CERTIFICATE-----", {"ca_certificate": [FRAMING]}),
    ("none", None, "ldap.example.com", "-----BEGIN CERTIFICATE-----\nMII B\n-----END CERTIFICATE-----",
     {"ca_certificate": ["The certificate contains characters that should not be there. Copy it again, including "
                         "only the certificate text."]}),
    ("ldaps", "on", "ldap.example.com", CA + "\n" + CA, {}),
    ("ldaps", "on", "ldap.example.com", CA + "\n-----END CERTIFICATE-----",
     {"ca_certificate": ["The BEGIN and END lines do not match up - part of the certificate may be missing."]}),
])
def test_verified_connections_need_a_name_and_a_ca(security, verify, host, ca, expected):
    assert errors(settings_post(security=security, verify_certificate=verify, server_host=host, ca_certificate=ca)) == expected


def test_ca_text_is_normalised_whenever_given():
    form = Form(settings_post(security="none", verify_certificate=None, ca_certificate="\r\n  " + CA.replace("\n", "\r")))
    assert form.is_valid() and form.cleaned_data["ca_certificate"] == CA


SAVED = LdapAuthConfig(server_host="ldap.example.com", port=636, security="ldaps", verify_certificate=True,
                       ca_certificate=CA)
OTHER_CA = CA.replace("q0sq", "zzzz")


@pytest.mark.parametrize("changes, saved, expected", [
    ({}, True, {}),                                              # an empty field keeps the saved password
    ({}, False, {"bind_password": [REQUIRED]}),
    ({"ca_certificate": "  " + CA.replace("\n", "\r\n")}, True, {}),  # the same CA, pasted again
    ({"verify_certificate": None}, True, {"bind_password": [AGAIN_CHECK]}),
    ({"verify_certificate": None, "ca_certificate": ""}, True, {"bind_password": [AGAIN_CHECK]}),
    ({"ca_certificate": OTHER_CA}, True, {"bind_password": [AGAIN_CHECK]}),
    ({"ca_certificate": OTHER_CA, "bind_password": "typed"}, True, {}),
    ({"server_host": "evil.example.net"}, True, {"bind_password": [AGAIN]}),
    ({"port": "3636"}, True, {"bind_password": [AGAIN]}),
    ({"security": "none"}, True, {"bind_password": [AGAIN]}),
    ({"server_host": "evil.example.net", "bind_password": "typed"}, True, {}),
    ({"auth_backend": LOCAL, "server_host": "evil.example.net"}, True, {}),
])
def test_the_saved_password_stays_with_its_server(changes, saved, expected):
    data = settings_post(**dict({"bind_password": ""}, **changes))
    assert errors(data, has_saved_password=saved, saved_settings=SAVED if saved else None) == expected


def test_a_password_saved_without_a_checked_certificate_asks_for_nothing_more():
    unchecked = LdapAuthConfig(server_host="ldap.example.com", port=636, security="ldaps", verify_certificate=False,
                               ca_certificate="")
    for changes in ({"verify_certificate": None}, {"ca_certificate": OTHER_CA}):
        data = settings_post(**dict({"bind_password": ""}, **changes))
        assert errors(data, has_saved_password=True, saved_settings=unchecked) == {}


# --- _initial, _audit_view, _save ---------------------------------------------------------------

@pytest.fixture
def org(db):
    return Organization.objects.create(name="Northwind Net", slug="northwind")


def stored(org, **fields):
    values = dict(server_host="ldap.example.com", port=636, security="ldaps", ca_certificate=CA,
                  verify_certificate=True, bind_dn="cn=q,dc=x", bind_password="old-secret", search_base="ou=p,dc=x",
                  username_attribute="uid")
    values.update(fields)
    return LdapAuthConfig.objects.create(organization=org, **values)


def clean(data, saved=False):
    form = Form(data, has_saved_password=saved)
    assert form.is_valid(), form.errors
    return form.cleaned_data


def test_initial_values(org):
    assert teskaro._initial(org, None) == {"auth_backend": LOCAL}
    cfg = stored(org)
    assert teskaro._initial(org, cfg) == {
        "auth_backend": LOCAL, "server_host": "ldap.example.com", "port": 636, "security": "ldaps",
        "ca_certificate": CA, "verify_certificate": True, "bind_dn": "cn=q,dc=x", "search_base": "ou=p,dc=x",
        "username_attribute": "uid"}


def test_audit_view(org):
    values, labels = teskaro._audit_view(org)
    assert values == {"auth_backend": "Passwords stored in this system"}
    assert list(labels) == [f.name for f in LdapAuthConfig._meta.concrete_fields] + ["auth_backend"]
    assert labels["bind_password"] == "Search account password" and labels["auth_backend"] == "Passwords checked by"
    cfg = stored(org)
    values, _ = teskaro._audit_view(org)  # read afresh, not through a cached accessor
    assert values["bind_password"] == "old-secret" and values["server_host"] == cfg.server_host


def test_first_save_choosing_the_directory_creates_the_settings(org):
    teskaro._save(org, None, clean(settings_post()))
    org.refresh_from_db()
    cfg = LdapAuthConfig.objects.get(organization=org)
    assert org.auth_backend == LDAP
    assert (cfg.server_host, cfg.bind_password, cfg.ca_certificate, cfg.verify_certificate) == (
        "ldap.example.com", "s3cret", CA, True)


def test_an_empty_password_keeps_the_stored_one_and_a_typed_one_replaces_it(org):
    cfg = stored(org)
    teskaro._save(org, cfg, clean(settings_post(bind_password="", search_base="ou=staff,dc=x"), saved=True))
    cfg.refresh_from_db()
    assert (cfg.bind_password, cfg.search_base) == ("old-secret", "ou=staff,dc=x")
    teskaro._save(org, cfg, clean(settings_post(bind_password="new-secret"), saved=True))
    cfg.refresh_from_db()
    assert cfg.bind_password == "new-secret"
    assert LdapAuthConfig.objects.filter(organization=org).count() == 1


def test_switching_back_to_local_passwords_keeps_the_directory_settings(org):
    org.auth_backend = LDAP
    org.save()
    cfg = stored(org)
    before = {f.name: getattr(cfg, f.name) for f in LdapAuthConfig._meta.concrete_fields}
    org.alerts_problem = "written meanwhile by another writer"
    Organization.objects.filter(pk=org.pk).update(alerts_problem=org.alerts_problem)
    org.alerts_problem = ""
    teskaro._save(org, cfg, clean(settings_post(auth_backend=LOCAL, server_host="other.example.com", bind_password="x")))
    org.refresh_from_db()
    assert org.auth_backend == LOCAL
    assert org.alerts_problem == "written meanwhile by another writer"  # only auth_backend is written
    cfg.refresh_from_db()
    assert {f.name: getattr(cfg, f.name) for f in LdapAuthConfig._meta.concrete_fields} == before
