"""Staff pages: the members of the current Organization, and the switch of the current
Organization for staff who belong to several.

Owners list the members, add a staff account (an existing one by its user name, or a new one
whose password is shown once, on the page that answers the addition), change a member's role and
remove a member; the Organization always keeps an owner. Changes are audited. The switch keeps
the chosen Organization in the session, where `get_organization` finds it.
"""
import secrets

from django import forms
from django.contrib import messages
from django.contrib.auth import get_user_model
from django.contrib.auth.decorators import login_required
from django.db import transaction
from django.http import Http404
from django.shortcuts import get_object_or_404, redirect, render
from django.views.decorators.cache import never_cache
from django.views.decorators.http import require_POST

from apps.accounts.models import Membership, Organization
from apps.accounts.permissions import SESSION_KEY, get_organization, owner_required
from apps.audit import record as audit

TEMPLATE = "accounts/staff.html"
LAST_OWNER = "%s is the last owner of %s, so they stay an owner. Make another member an owner first."


class AddStaffForm(forms.Form):
    username = forms.CharField(label="User name", max_length=150,
                               help_text="An existing staff account, or the name of a new one.")
    email = forms.EmailField(label="E-mail address", required=False, help_text="For a new account only.")
    role = forms.ChoiceField(label="Role", choices=Membership.Role.choices, initial=Membership.Role.OPERATOR)

    def clean_username(self):
        username = self.cleaned_data["username"].strip()
        get_user_model().username_validator(username)
        return username


class RoleForm(forms.Form):
    role = forms.ChoiceField(label="Role", choices=Membership.Role.choices)


def _org(request):
    org = get_organization(request)
    if org is None:
        raise Http404("No organization.")
    return org


def _page(request, org, form, new_account=None, status=200):
    members = list(Membership.objects.filter(organization=org).select_related("user")
                   .order_by("user__username", "id"))
    return render(request, TEMPLATE, {"organization": org, "members": members, "form": form,
                                      "new_account": new_account, "roles": Membership.Role.choices},
                  status=status)


def _role_label(role):
    return str(Membership.Role(role).label)


def _other_owner(org, member):
    """Whether the Organization has an owner besides `member`, asked with the Organization's row
    locked, so that two owners taking away each other's role one at a time never leave none."""
    Organization.objects.select_for_update().filter(pk=org.pk).exists()
    return Membership.objects.filter(organization=org, role=Membership.Role.OWNER).exclude(pk=member.pk).exists()


def _record(request, org, event, member, rows, created=False, deleted=False):
    from apps.audit import changes

    name = member.user.get_username()
    audit.record(request, org, event, name, changes.summary("staff member", name, rows, created, deleted), rows)


@never_cache  # the answer to a new account holds its password
@owner_required
def staff_list(request):
    org = _org(request)
    if request.method != "POST":
        return _page(request, org, AddStaffForm())
    form = AddStaffForm(request.POST)
    if not form.is_valid():
        return _page(request, org, form)
    users = get_user_model()
    username, role = form.cleaned_data["username"], form.cleaned_data["role"]
    password = None
    with transaction.atomic():
        user = users.objects.filter(username=username).first()
        if user is None:
            password = secrets.token_urlsafe(12)
            user = users.objects.create_user(username=username, email=form.cleaned_data["email"], password=password)
        elif Membership.objects.filter(user=user, organization=org).exists():
            form.add_error("username", "%s is already a member of %s." % (username, org.name))
            return _page(request, org, form)
        member = Membership.objects.create(user=user, organization=org, role=role)
        _record(request, org, "staff.added", member, [["Role", "", _role_label(role)]], created=True)
    if password is None:
        messages.success(request, "%s can now sign in to %s as %s." % (username, org.name, _role_label(role)))
        return redirect("staff-list")
    # Shown once, here, and never stored but as its hash (a flash message would keep it in a cookie).
    return _page(request, org, AddStaffForm(), new_account={"username": username, "password": password})


@require_POST
@owner_required
def staff_role(request, pk):
    org = _org(request)
    member = get_object_or_404(Membership.objects.select_related("user"), pk=pk, organization=org)
    form = RoleForm(request.POST, prefix="m%d" % member.pk)
    if not form.is_valid():
        messages.error(request, "Choose one of the roles for %s." % member.user.get_username())
        return redirect("staff-list")
    role, before = form.cleaned_data["role"], member.role
    name = member.user.get_username()
    if role == before:
        messages.success(request, "%s stays %s (nothing changed)." % (name, _role_label(role)))
        return redirect("staff-list")
    with transaction.atomic():
        if before == Membership.Role.OWNER and not _other_owner(org, member):
            messages.error(request, LAST_OWNER % (name, org.name))
            return redirect("staff-list")
        member.role = role
        member.save(update_fields=["role"])
        _record(request, org, "staff.changed", member, [["Role", _role_label(before), _role_label(role)]])
    messages.success(request, "%s is now %s of %s." % (name, _role_label(role), org.name))
    # An owner who gave up the role no longer reaches this page.
    return redirect("home" if member.user_id == request.user.pk else "staff-list")


@require_POST
@owner_required
def staff_remove(request, pk):
    org = _org(request)
    member = get_object_or_404(Membership.objects.select_related("user"), pk=pk, organization=org)
    name = member.user.get_username()
    with transaction.atomic():
        if member.role == Membership.Role.OWNER and not _other_owner(org, member):
            messages.error(request, LAST_OWNER % (name, org.name))
            return redirect("staff-list")
        _record(request, org, "staff.removed", member, [["Role", _role_label(member.role), ""]], deleted=True)
        member.delete()
    messages.success(request, "%s is no longer a member of %s." % (name, org.name))
    return redirect("staff-list" if member.user_id != request.user.pk else "home")


@require_POST
@login_required
def organization_switch(request):
    """Makes one of the staff member's Organizations the current one."""
    try:
        chosen = int(request.POST.get("organization", ""))
    except ValueError:
        raise Http404("No such organization.")
    membership = get_object_or_404(Membership.objects.select_related("organization"), user=request.user,
                                   organization_id=chosen)
    request.session[SESSION_KEY] = membership.organization_id
    messages.success(request, "You are now working in %s." % membership.organization.name)
    return redirect("home")
