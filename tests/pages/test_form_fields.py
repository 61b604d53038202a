"""The shared form fields template, on every page with a form, blank and sent with errors: each
message is tied to its field (aria-invalid, aria-describedby naming ids on the page), a help
text is shown once and never repeated in a `title`, radio buttons are a fieldset with a legend,
and number inputs offer the bounds the server keeps."""
from html.parser import HTMLParser

import pytest
from django.urls import reverse

WIDGETS = ("input", "select", "textarea")


class Page(HTMLParser):
    """The elements of a page: (tag, attributes) in order, and the ids on it."""

    def __init__(self, html):
        super().__init__()
        self.elements, self.ids = [], set()
        self.feed(html)

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        self.elements.append((tag, attrs))
        if "id" in attrs:
            self.ids.add(attrs["id"])

    def widgets(self, name):
        return [a for t, a in self.elements if t in WIDGETS and a.get("name") == name]


@pytest.fixture
def forms_of(owner_client, tenants, plan):
    """Each form page: its address, and a post to it that the form refuses."""
    from apps.subscribers.models import IPv6DelegationPool

    pool = IPv6DelegationPool.objects.create(organization=tenants.org, name="Customers", base_prefix="2001:db8::/40")
    return [
        (reverse("subscriber-create"), {"organization": tenants.org.pk, "email": "nope", "billing_day": "40"}),
        (reverse("plan-create"), {"name": "", "simultaneous_use": "0"}),
        (reverse("plan-edit", args=[plan.pk]), {"name": "", "vendor": "other", "data_cap_gb": "5",
                                                 "cap_action": "slow"}),
        (reverse("ipv6-pool-create"), {"base_prefix": "2001:db8::/44", "delegation_length": "300"}),
        (reverse("ipv6-pool-edit", args=[pool.pk]), {"name": ""}),
        (reverse("voucher-batch-create"), {"quantity": "0", "code_prefix": "a b", "validity_kind": "window"}),
        (reverse("organization-settings"), {"section": "mail", "mode": "own", "smtp_port": "70000"}),
        (reverse("auth-settings"), {"auth_backend": "ldap", "port": "0"}),
        (reverse("login"), {"username": "olivia", "password": "wrong"}),
    ]


def test_every_form_ties_its_messages_to_its_fields(owner_client, client, forms_of):
    for url, post in forms_of:
        visitor = client if url == reverse("login") else owner_client
        blank, refused = visitor.get(url), visitor.post(url, post)
        assert refused.status_code == 200, url
        for response in (blank, refused):
            page = Page(response.content.decode())
            for tag, attrs in page.elements:
                if tag in WIDGETS:
                    assert "title" not in attrs, (url, attrs)
                    named = attrs.get("aria-describedby", "").split()
                    assert set(named) <= page.ids, (url, attrs)
        page = Page(refused.content.decode())
        forms = [refused.context[k] for k in ("form", "mail_form") if refused.context.get(k) is not None]
        errors = {name for form in forms for name in form.errors if name != "__all__"}
        assert errors or url == reverse("login"), url
        for name in errors:
            for attrs in page.widgets(name):
                assert attrs.get("aria-invalid") == "true", (url, name)
                assert "id_%s_errors" % name in attrs["aria-describedby"].split(), (url, name)


def test_help_is_shown_once_and_the_title_is_the_help_of_a_field_without_one(owner_client):
    from apps.subscribers.forms import VoucherBatchForm

    html = owner_client.get(reverse("voucher-batch-create")).content.decode()
    helps = {name: str(field.help_text or field.widget.attrs.get("title", ""))
             for name, field in VoucherBatchForm.base_fields.items()}
    for name, text in helps.items():
        shown = text.replace("'", "&#x27;")
        if text:  # once under each field that has it (the two ends of a window share theirs)
            assert html.count(shown) == list(helps.values()).count(text), name
            assert '<small class="help" id="id_%s_help">%s</small>' % (name, shown) in html, name
    quantity, = Page(html).widgets("quantity")
    assert (quantity["min"], quantity["max"], quantity["aria-describedby"]) == ("1", "10000", "id_quantity_help")


def test_radio_buttons_are_a_group_with_a_legend(owner_client):
    html = owner_client.get(reverse("auth-settings")).content.decode()
    page = Page(html)
    group = html[html.index('<fieldset class="field choices" id="field-auth_backend">'):]
    group = group[:group.index("</fieldset>")]
    assert "<legend>Where are your subscribers&#x27; passwords checked?</legend>" in group
    radios = [a for a in page.widgets("auth_backend") if a.get("type") == "radio"]
    assert len(radios) == 2 and all('id="%s"' % r["id"] in group for r in radios)
    labels = [a["for"] for t, a in page.elements if t == "label" and a.get("for", "").startswith("id_auth_backend")]
    assert sorted(labels) == sorted(r["id"] for r in radios)  # one label each, the option's own
