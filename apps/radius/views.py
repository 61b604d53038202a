"""Staff pages for an Organization's routers (the `Nas` rows FreeRADIUS takes requests from): the
list, add, edit and remove.

Operators and owners change them; read-only members see the list. A router is always fetched
together with the staff member's Organization, so another tenant's router answers 404. The shared
secret is never shown back (the list and the form show its last two characters at most) and the
audit trail records only that it changed. FreeRADIUS reads the routers when it starts, so every
change requests a RADIUS reload after its commit.
"""
import ipaddress

from django import forms
from django.contrib import messages
from django.contrib.auth.decorators import login_required
from django.db import transaction
from django.http import Http404
from django.shortcuts import get_object_or_404, redirect, render

from apps.accounts.permissions import get_membership, get_organization, write_required
from apps.audit import record as audit
from apps.radius.models import Nas

DEFAULT_COA_PORT = 3799
TYPES = [("mikrotik", "MikroTik"), ("cisco", "Cisco"), ("juniper", "Juniper"), ("other", "Other")]
FORM = "radius/router_form.html"


def secret_hint(secret):
    """What may be shown of a shared secret: its last two characters, for a secret long enough
    that they give little away."""
    return "ends in \u201c%s\u201d" % secret[-2:] if len(secret or "") >= 8 else "set"


class RouterForm(forms.ModelForm):
    secret = forms.CharField(
        label="Shared secret", required=False, strip=False, max_length=128,
        # Never sent back to the browser, and not filled in from the staff member's own saved password.
        widget=forms.PasswordInput(render_value=False, attrs={"autocomplete": "new-password"}),
    )
    type = forms.ChoiceField(label="Type", choices=TYPES, initial="mikrotik",
                             help_text="MikroTik routers get speed changes during a session; others at the next login.")
    ports = forms.IntegerField(label="Disconnect and CoA port", required=False, min_value=1, max_value=65535,
                               help_text="Where the router takes Disconnect and CoA requests; empty: %d."
                               % DEFAULT_COA_PORT)

    class Meta:
        model = Nas
        fields = ["shortname", "nasname", "secret", "type", "ports", "description"]
        labels = {"shortname": "Name", "nasname": "Address", "description": "Description"}
        help_texts = {"nasname": "The IP address the router sends its RADIUS requests from."}
        widgets = {"shortname": forms.TextInput(attrs={"maxlength": 64}), "nasname": forms.TextInput(),
                   "description": forms.TextInput(attrs={"maxlength": 200})}

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.stored_secret = self.instance.secret if self.instance.pk else ""
        if self.stored_secret:
            self.fields["secret"].help_text = "Stored (%s); leave empty to keep it." % secret_hint(self.stored_secret)

    def clean_shortname(self):
        name = self.cleaned_data["shortname"].strip()
        if not name:
            raise forms.ValidationError("Give the router a name.")
        if len(name) > 64:
            raise forms.ValidationError("Keep the name to 64 characters.")
        return name

    def clean_nasname(self):
        try:
            address = str(ipaddress.ip_address(self.cleaned_data["nasname"].strip()))
        except ValueError:
            raise forms.ValidationError("Enter the router's IP address, such as 192.0.2.1.")
        # FreeRADIUS keeps one client per address and ignores a second one as a duplicate, whichever
        # their Organizations: requests from there would be checked with the first one's secret.
        if Nas.objects.filter(nasname=address).exclude(pk=self.instance.pk).exists():
            raise forms.ValidationError("A router with this address is already set up here.")
        return address

    def clean_secret(self):
        secret = self.cleaned_data["secret"]
        if not secret:
            if self.stored_secret:
                return self.stored_secret
            raise forms.ValidationError("Enter the shared secret the router is set up with.")
        if any(ord(c) < 32 or ord(c) == 127 for c in secret):
            raise forms.ValidationError("The shared secret cannot hold line breaks or other control characters.")
        return secret

    def clean_description(self):
        return (self.cleaned_data.get("description") or "").strip()


def _mine(request, pk):
    org = get_organization(request)
    if org is None:
        raise Http404("No organization.")
    return org, get_object_or_404(Nas, pk=pk, organization=org)


def _reloaded(request, done):
    """Asks for the RADIUS reload after the commit, and flashes `done` with its outcome."""
    from apps.radius import reload

    if reload.request_radius_reload():
        messages.success(request, done + " The RADIUS server was asked to reload its routers.")
    else:
        messages.warning(request, done + " The RADIUS server could not be told to reload, so it does not know of "
                                         "this change yet. Ask whoever runs the server to check it.")


@login_required
def router_list(request):
    membership = get_membership(request)
    org = membership.organization if membership is not None else None
    routers = list(Nas.objects.filter(organization=org).order_by("shortname", "id")) if org is not None else []
    for router in routers:
        router.secret_hint = secret_hint(router.secret)
        router.type_label = dict(TYPES).get(router.type, router.type)
    return render(request, "radius/router_list.html", {
        "organization": org, "routers": routers, "can_write": membership is not None and membership.can_write,
        "default_port": DEFAULT_COA_PORT,
    })


@write_required
def router_create(request):
    from apps.audit import changes

    org = get_organization(request)
    if org is None:
        raise Http404("No organization.")
    form = RouterForm(request.POST if request.method == "POST" else None)
    if form.is_valid():
        with transaction.atomic():
            router = form.save(commit=False)
            router.organization = org
            router.save()
            rows = audit.initial(router, audit.labels_of(form))
            audit.record(request, org, "router.created", router.shortname,
                         changes.summary("router", router.shortname, rows, True, False), rows)
        _reloaded(request, 'Router "%s" added.' % router.shortname)
        return redirect("router-list")
    return render(request, FORM, {"form": form, "organization": org})


@write_required
def router_edit(request, pk):
    from apps.audit import changes

    org, router = _mine(request, pk)
    before = audit.snapshot(router)
    form = RouterForm(request.POST if request.method == "POST" else None, instance=router)
    if form.is_bound:
        if form.is_valid():
            with transaction.atomic():
                router = form.save()
                rows = audit.changed(before, router, audit.labels_of(form))
                if rows:
                    audit.record(request, org, "router.edited", router.shortname,
                                 changes.summary("router", router.shortname, rows, False, False), rows)
            if rows:
                _reloaded(request, 'Router "%s" saved.' % router.shortname)
            else:
                messages.success(request, 'Router "%s" saved (nothing changed).' % router.shortname)
            return redirect("router-list")
        # Shown with the stored values, not those the refused form wrote into the record.
        router = Nas.objects.get(pk=router.pk)
    return render(request, FORM, {"form": form, "organization": org, "editing": router})


@write_required
def router_delete(request, pk):
    from apps.audit import changes

    org, router = _mine(request, pk)
    if request.method != "POST":
        return redirect("router-edit", pk)
    name = router.shortname
    with transaction.atomic():
        router.delete()
        audit.record(request, org, "router.deleted", name, changes.summary("router", name, [], False, True))
    _reloaded(request, 'Router "%s" removed.' % name)
    return redirect("router-list")
