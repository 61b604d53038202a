"""The customer portal: a subscriber signs in with the RADIUS user name and password, sees the
plan, its speed and this billing period's usage, and changes the password.

A portal session is two keys of the framework's session: the subscriber's id and the mark of
the stored password at sign-in (`passwords.mark`). Every portal request compares that mark with
the stored password's current one, so a password changed anywhere else (by staff, the API or
another portal session) signs this session out. Subscribers of a directory Organization have
no stored password here: their mark is the empty text and they change the password at the
directory.

The portal answers only over HTTPS, unless the PORTAL_ALLOW_HTTP setting is on. Failed
sign-ins, and wrong current passwords on the change form, are recorded as SignInFailure rows
of their own kind and throttled with the staff sign-in's limits (`apps.accounts.throttle`), per
user name and per client address.
"""
import hmac

from django.conf import settings
from django.contrib import messages
from django.core.exceptions import ObjectDoesNotExist
from django.db import transaction
from django.middleware.csrf import rotate_token
from django.shortcuts import redirect, render
from django.utils import timezone
from django.views.decorators.cache import never_cache
from django.views.decorators.csrf import csrf_protect
from django.views.decorators.debug import sensitive_post_parameters

SUBSCRIBER_KEY = "portal_subscriber"
MARK_KEY = "portal_mark"

WRONG_LOGIN = "The username or password is not correct."
EMPTY_LOGIN = "Please enter your username and password."
INSECURE = "The customer portal only works over a secure connection (https)."
# This server does not answer over HTTPS itself (behind a proxy that ends TLS, with QUORVANE_HTTPS
# on, plain HTTP is redirected before it gets here), so no https:// link would work.
INSECURE_REMEDY = ("This server is not set up for HTTPS. Its operator can serve it behind a reverse proxy that "
                   "ends TLS and set QUORVANE_HTTPS=on, or set QUORVANE_PORTAL_ALLOW_HTTP=on to allow plain HTTP.")
SIGNED_OUT_CHANGED = "Your password was changed, so you have been signed out. Please sign in with your new password."
SIGNED_OUT = "You have been signed out."
BUSY = "Your password could not be checked just now. Please try again in a moment."
# FreeRADIUS runs a value that begins with a back-quote as a command, so none is stored.
BACK_QUOTE = "Your new password cannot begin with a back-quote (`)."


def _passwords():
    # Imported at call time, so the URL table loads even while the module is not built.
    from apps.portal import passwords

    return passwords


def _throttle():
    from apps.accounts import throttle

    return throttle


def _secure_enough(request):
    return request.is_secure() or bool(getattr(settings, "PORTAL_ALLOW_HTTP", False))


def _insecure(request):
    return render(request, "portal/insecure.html", {"message": INSECURE, "remedy": INSECURE_REMEDY}, status=403)


def _address(request):
    from apps.audit.who import address

    return address(request)


def _is_directory(org):
    from apps.accounts.models import Organization

    return org.auth_backend == Organization.AuthBackend.LDAP


def _stored_password(subscriber):
    """The subscriber's stored password (its Cleartext-Password row), or None."""
    from apps.radius.models import RadCheck
    from apps.subscribers.models import PASSWORD_ATTRIBUTE

    return (
        RadCheck.objects.filter(username=subscriber.username, attribute=PASSWORD_ATTRIBUTE)
        .order_by("id")
        .values_list("value", flat=True)
        .first()
    )


def _same(typed, stored):
    return hmac.compare_digest(typed.encode("utf-8", "surrogatepass"), stored.encode("utf-8", "surrogatepass"))


def _mark_of(subscriber):
    stored = None if _is_directory(subscriber.organization) else _stored_password(subscriber)
    return _passwords().mark(settings.SECRET_KEY, subscriber.pk, stored)


# --- throttling -------------------------------------------------------------------------------

def _failure_name(username):
    from apps.accounts.models import SignInFailure

    return SignInFailure.name_of(username)


def _blocked(username, address):
    from apps.accounts.models import SignInFailure

    throttle = _throttle()
    since = timezone.now() - timezone.timedelta(minutes=throttle.WINDOW_MINUTES)
    recent = SignInFailure.objects.filter(kind=SignInFailure.Kind.PORTAL, at__gte=since)
    by_name = recent.filter(username=_failure_name(username)).count()
    by_address = recent.filter(address=address).count() if address else 0
    return throttle.password_blocked(by_name, by_address)


def _record_failure(username, address):
    from apps.accounts.models import SignInFailure

    SignInFailure.objects.create(kind=SignInFailure.Kind.PORTAL, username=_failure_name(username), address=address)


# --- the portal session -----------------------------------------------------------------------

def _sign_out(request):
    request.session.pop(SUBSCRIBER_KEY, None)
    request.session.pop(MARK_KEY, None)
    request.session.cycle_key()


def _current(request):
    """The signed-in subscriber, or None. A session whose subscriber is gone or cancelled, whose
    Organization closed its portal, or whose password mark no longer matches is signed out."""
    from apps.subscribers.models import Subscriber

    pk = request.session.get(SUBSCRIBER_KEY)
    if pk is None:
        return None
    subscriber = Subscriber.objects.filter(pk=pk).select_related("organization", "plan").first()
    kept = MARK_KEY in request.session and subscriber is not None and _may_use_portal(subscriber)
    if kept and hmac.compare_digest(str(request.session[MARK_KEY]), _mark_of(subscriber)):
        return subscriber
    _sign_out(request)
    messages.info(request, SIGNED_OUT_CHANGED if kept else SIGNED_OUT)
    return None


def _may_use_portal(subscriber):
    from apps.subscribers.models import Subscriber

    return subscriber.organization.portal_enabled and subscriber.status != Subscriber.Status.CANCELLED


def _directory_accepts(subscriber, password):
    """Whether the Organization's directory accepts the password: True, False, or None when it is
    busy with other checks (nothing was asked of it). False when it cannot say."""
    org = subscriber.organization
    try:
        from apps.accounts import havrento
        from apps.accounts.dorvanth import OrgLdap

        cfg = org.ldap_config
    except (ImportError, ObjectDoesNotExist):
        return False
    settings_record = OrgLdap(
        org_id=org.pk, server_host=cfg.server_host, port=cfg.port, security=cfg.security,
        ca_certificate=cfg.ca_certificate, verify_certificate=cfg.verify_certificate, bind_dn=cfg.bind_dn,
        bind_password=cfg.bind_password, search_base=cfg.search_base, username_attribute=cfg.username_attribute,
    )
    ok, text = havrento.check_password(settings_record, subscriber.username, password)
    if not ok and text == havrento.MSG_BUSY:
        return None
    return bool(ok)


def _check_sign_in(request, username, password):
    """(subscriber, None) when the sign-in is accepted, else (None, message)."""
    from apps.subscribers.models import Subscriber

    if not username or not password:
        return None, EMPTY_LOGIN
    address = _address(request)
    if _blocked(username, address):
        return None, _throttle().LOCKED_MESSAGE
    # No stored user name holds a NUL (PostgreSQL would refuse the lookup): no such subscriber.
    subscriber = None if "\x00" in username else (
        Subscriber.objects.filter(username=username).select_related("organization", "plan").first()
    )
    message = WRONG_LOGIN
    accepted = False
    # The password of an account that may not use the portal is never checked.
    if subscriber is not None and _may_use_portal(subscriber):
        if _is_directory(subscriber.organization):
            accepted = _directory_accepts(subscriber, password)
            if accepted is None:  # no password was checked: nothing to count against the name
                return None, BUSY
        else:
            stored = _stored_password(subscriber)
            if stored is None:
                message = _passwords().NOT_SET
            else:
                accepted = _same(password, stored)
    if not accepted:
        _record_failure(username, address)
        return None, message
    return subscriber, None


# --- pages ------------------------------------------------------------------------------------

@sensitive_post_parameters("password")
@csrf_protect
@never_cache
def portal_login(request):
    if not _secure_enough(request):
        return _insecure(request)
    if _current(request) is not None:
        return redirect("portal-home")
    username, error = "", None
    if request.method == "POST":
        username = (request.POST.get("username") or "").strip()
        subscriber, error = _check_sign_in(request, username, request.POST.get("password") or "")
        if subscriber is not None:
            # A new session key and CSRF token for the signed-in session, as the staff sign-in does.
            request.session.cycle_key()
            rotate_token(request)
            request.session[SUBSCRIBER_KEY] = subscriber.pk
            request.session[MARK_KEY] = _mark_of(subscriber)
            return redirect("portal-home")
    return render(request, "portal/login.html", {"username": username, "error": error})


@csrf_protect
@never_cache
def portal_logout(request):
    if request.method == "POST" and request.session.get(SUBSCRIBER_KEY) is not None:
        _sign_out(request)
        messages.info(request, SIGNED_OUT)
    return redirect("portal-login")


def _change_password(request, subscriber):
    """Problems of the posted password change as {field: message} ("__all__" for the form as a
    whole); an empty mapping when the password was changed."""
    from apps.audit import record as audit
    from apps.audit.models import AuditEvent
    from apps.audit.who import Who

    passwords = _passwords()
    org = subscriber.organization
    if _is_directory(org):
        return {"__all__": passwords.DIRECTORY}
    stored = _stored_password(subscriber)
    if stored is None:
        return {"__all__": passwords.NOT_SET}
    address = _address(request)
    current = request.POST.get("current_password") or ""
    new = request.POST.get("new_password") or ""
    problems = dict(passwords.problems(current, new, request.POST.get("new_password_again") or "",
                                       subscriber.username))
    if current and "current_password" not in problems:
        if _blocked(subscriber.username, address):
            return {"__all__": _throttle().LOCKED_MESSAGE}
        if not _same(current, stored):
            _record_failure(subscriber.username, address)
            problems = {"current_password": passwords.CURRENT_WRONG, **problems}
    if not problems and new.startswith("`"):
        problems = {"new_password": BACK_QUOTE}
    if problems:
        return problems
    actor = Who(subscriber.username, AuditEvent.ActorKind.CUSTOMER, address)
    with transaction.atomic():
        subscriber.set_password(new)
        subscriber.sync_to_radius()
        audit.record(None, org, "subscriber.changed", subscriber.username,
                     "Changed the password in the customer portal", [["Password", "", "(changed)"]], by=actor)
    request.session[MARK_KEY] = _mark_of(subscriber)
    return {}


def _usage(subscriber):
    """(period start, reset date, usage phrase) of the current billing period."""
    from apps.subscribers import allowance, usage

    plan = subscriber.plan
    totals = allowance.period_usage(subscriber.organization, [subscriber])[subscriber.username]
    phrase = usage.describe_all(totals["used"], plan.data_cap_gb, totals["seconds"], plan.time_cap_hours,
                                totals["reset"])
    return totals["start"], totals["reset"], phrase


@sensitive_post_parameters("current_password", "new_password", "new_password_again")
@csrf_protect
@never_cache
def portal_home(request):
    from apps.subscribers import wexmoor

    if not _secure_enough(request):
        return _insecure(request)
    subscriber = _current(request)
    if subscriber is None:
        return redirect("portal-login")
    problems = {}
    if request.method == "POST":
        problems = _change_password(request, subscriber)
        if not problems:
            messages.success(request, _passwords().CHANGED)
            return redirect("portal-home")
    plan = subscriber.plan
    start, reset, phrase = _usage(subscriber)
    directory = _is_directory(subscriber.organization)
    return render(request, "portal/home.html", {
        "subscriber": subscriber,
        "organization": subscriber.organization,
        "plan": plan,
        "speed": wexmoor.speed_text(plan.download_mbps, plan.upload_mbps),
        "period_start": start,
        "period_reset": reset,
        "usage": phrase,
        "directory": directory,
        "directory_message": _passwords().DIRECTORY if directory else None,
        "rules": _passwords().RULES,
        "problems": problems,
        "form_error": problems.get("__all__"),
    })
