"""Staff sign-in: the password page, the two-factor code page and the TOTP set-up page.

Failed attempts are recorded as SignInFailure rows and counted over the throttle's window, per
account (or, for a name that is no account, per name as the sign-in reads it) and per client
address; a blocked attempt is answered with the throttle's message
and its password or code is not checked. A user with a confirmed TOTP device is signed in only
after the code page: the password page leaves the user's id in the session under PENDING_KEY.

A TOTP code is accepted once: the device keeps the last accepted time step, and a code of that
step or an earlier one is refused (the update that moves the step forward is conditional, so
two requests with one code cannot both pass). A recovery code is deleted when used, and a code
whose hash is empty (no letters or digits typed) never matches.
"""
import hmac
import time as _time

from django.conf import settings
from django.contrib import messages
from django.contrib.auth import get_user_model, login
from django.contrib.auth.decorators import login_required
from django.contrib.auth.forms import AuthenticationForm
from django.db import transaction
from django.http import HttpResponseRedirect
from django.shortcuts import redirect, render, resolve_url
from django.utils import timezone
from django.views.decorators.cache import never_cache
from django.views.decorators.csrf import csrf_protect
from django.views.decorators.debug import sensitive_post_parameters

PENDING_KEY = "signin_pending"
# How long the code page waits for the code after the password was accepted.
PENDING_SECONDS = 300

TOTP_STEP = 30

INVALID_CODE = "That code is not valid. Enter the current code from your authenticator app, or a recovery code."
REPLAYED_CODE = "That code has already been used. Wait for the next code and enter it."
SETUP_INVALID_CODE = "That code is not valid. Enter the code your authenticator app shows now."


def _modules():
    # Imported at call time, so the URL table loads even while a module is not built.
    from apps.accounts import pendraxil, throttle, totp

    return totp, throttle, pendraxil


def _address(request):
    from apps.audit.who import address

    return address(request)


def _fallback():
    return resolve_url(settings.LOGIN_REDIRECT_URL)


def _next_of(request):
    return request.POST.get("next") or request.GET.get("next") or ""


def _go_on(request, next_url):
    """The redirect after a sign-in: to `next_url` when it is safe, else to the landing page.
    The target is used as a URL, never looked up as a URL name (a `next` that happened to be a
    name would otherwise be resolved, or fail)."""
    _, _, pendraxil = _modules()
    target = pendraxil.safe_next(request, next_url, _fallback())
    if target == request.path:  # the sign-in page itself: it would send a signed-in user here again
        target = _fallback()
    return HttpResponseRedirect(target)


def _failures(kind, username, address):
    """Failures of `kind` within the throttle's window: (for the user name, from the address)."""
    from apps.accounts.models import SignInFailure

    _, throttle, _ = _modules()
    since = timezone.now() - timezone.timedelta(minutes=throttle.WINDOW_MINUTES)
    recent = SignInFailure.objects.filter(kind=kind, at__gte=since)
    by_name = recent.filter(username=username).count()
    by_address = recent.filter(address=address).count() if address else 0
    return by_name, by_address


def _record_failure(kind, username, address):
    from apps.accounts.models import SignInFailure

    SignInFailure.objects.create(kind=kind, username=username, address=address)


def _throttle_name(request):
    """The name a sign-in attempt counts under: the account the typed name signs in as, else the
    name as the sign-in reads it (the form strips it and applies NFKC, so " olivia" and a
    full-width "ｏlivia" are olivia), so that no spelling of a name gets a count of its own. A
    name that holds a NUL is no account's (the form refuses it with its field error); it is
    counted as the failure rows keep it."""
    from apps.accounts.models import SignInFailure

    users = get_user_model()
    name = AuthenticationForm.base_fields["username"].to_python(request.POST.get("username") or "")
    if "\x00" not in name:
        try:
            name = users._default_manager.get_by_natural_key(name).get_username()
        except users.DoesNotExist:
            pass
    return SignInFailure.name_of(name)


def _confirmed_device(user):
    from apps.accounts.models import TotpDevice

    return TotpDevice.objects.filter(user=user, confirmed=True).first()


def _matched_step(secret, code, now):
    """The latest time step within the verification window whose code is `code`, or None.

    It answers what `verify_totp_code` answers (the same window and the same code rule), for
    the one reading of the clock `now` that the caller also records, so a step boundary that
    passes between two readings cannot split the decision from the step recorded."""
    totp, _, _ = _modules()
    typed = code.strip()
    if not typed or not typed.isdigit():
        return None
    found = None
    for offset in (-1, 0, 1):
        moment = now + offset * TOTP_STEP
        if hmac.compare_digest(totp.get_totp_code(secret, moment).encode(), typed.encode("utf-8", "replace")):
            found = int(moment // TOTP_STEP)
    return found


def _accept_totp(device, code):
    """True when `code` is a valid code of a step after the device's last accepted one; that
    step becomes the last accepted. Returns (accepted, replayed)."""
    from apps.accounts import secrets
    from apps.accounts.models import TotpDevice

    if secrets.problem_of(device.secret) is not None:  # logged where it was read; recovery codes still work
        return False, False
    step = _matched_step(device.secret, code, _time.time())
    if step is None:
        return False, False
    moved = TotpDevice.objects.filter(pk=device.pk, last_step__lt=step).update(last_step=step)
    return moved == 1, moved == 0


def _accept_recovery_code(user, code):
    """True when `code` is one of the user's unused recovery codes; it is deleted."""
    from apps.accounts.models import RecoveryCode

    totp, _, _ = _modules()
    digest = totp.hash_recovery_code(code, settings.SECRET_KEY)
    if not digest:
        return False
    with transaction.atomic():
        row = RecoveryCode.objects.select_for_update().filter(user=user, code_hash=digest).first()
        if row is None:
            return False
        deleted, _ = RecoveryCode.objects.filter(pk=row.pk).delete()
    return deleted == 1


@sensitive_post_parameters("password")
@csrf_protect
@never_cache
def sign_in(request):
    _, throttle, _ = _modules()
    next_url = _next_of(request)
    if request.user.is_authenticated:
        return _go_on(request, next_url)
    locked = None
    form = AuthenticationForm(request, data=request.POST if request.method == "POST" else None)
    status = 200
    if request.method == "POST":
        username = _throttle_name(request)
        address = _address(request)
        if throttle.password_blocked(*_failures("password", username, address)):
            locked = throttle.LOCKED_MESSAGE
            form = AuthenticationForm(request)
            status = 429
        elif form.is_valid():
            user = form.get_user()
            if _confirmed_device(user) is not None:
                request.session[PENDING_KEY] = {
                    "user": user.pk, "backend": user.backend, "next": next_url, "at": _time.time(),
                }
                return redirect("totp-verify")
            login(request, user)
            return _go_on(request, next_url)
        else:
            _record_failure("password", username, address)
    return render(request, "accounts/login.html", {"form": form, "next": next_url, "locked": locked}, status=status)


def _pending_user(request):
    pending = request.session.get(PENDING_KEY)
    if not isinstance(pending, dict):
        return None, None
    if _time.time() - float(pending.get("at", 0)) > PENDING_SECONDS:
        request.session.pop(PENDING_KEY, None)
        return None, None
    user = get_user_model().objects.filter(pk=pending.get("user"), is_active=True).first()
    return user, pending


@sensitive_post_parameters("code")
@csrf_protect
@never_cache
def totp_verify(request):
    _, throttle, _ = _modules()
    user, pending = _pending_user(request)
    if user is None:
        messages.error(request, "Sign in with your password first.")
        return redirect("login")
    device = _confirmed_device(user)
    if device is None:  # two-factor was switched off meanwhile: the password is enough
        request.session.pop(PENDING_KEY, None)
        login(request, user, backend=pending["backend"])
        return _go_on(request, pending.get("next"))
    error, status = None, 200
    if request.method == "POST":
        username = user.get_username()
        address = _address(request)
        code = request.POST.get("code", "")
        if throttle.totp_blocked(*_failures("totp", username, address)):
            error, status = throttle.LOCKED_MESSAGE, 429
        else:
            accepted, replayed = _accept_totp(device, code)
            used_recovery = False
            if not accepted and not replayed:
                used_recovery = accepted = _accept_recovery_code(user, code)
            if accepted:
                request.session.pop(PENDING_KEY, None)
                login(request, user, backend=pending["backend"])
                if used_recovery:
                    from apps.accounts.models import RecoveryCode

                    left = RecoveryCode.objects.filter(user=user).count()
                    messages.warning(
                        request,
                        "You signed in with a recovery code; it cannot be used again. %d recovery code%s left."
                        % (left, "" if left == 1 else "s"),
                    )
                return _go_on(request, pending.get("next"))
            _record_failure("totp", username, address)
            error = REPLAYED_CODE if replayed else INVALID_CODE
    return render(request, "accounts/totp_verify.html", {"error": error}, status=status)


@sensitive_post_parameters("code")
@login_required
@csrf_protect
@never_cache
def totp_setup(request):
    """Enrols the signed-in user's authenticator. The secret lives in an unconfirmed device record
    (encrypted at rest) until a code made with it is entered; then the device is confirmed and
    the recovery codes are shown, this once."""
    from apps.accounts.models import RecoveryCode, TotpDevice

    totp, _, _ = _modules()
    user = request.user
    device = TotpDevice.objects.filter(user=user).first()
    if device is not None and device.confirmed:
        return render(request, "accounts/totp_setup.html", {"state": "enrolled"})
    if device is None or not device.secret:
        from apps.accounts import secrets

        try:
            device, _ = TotpDevice.objects.update_or_create(
                user=user, defaults={"secret": totp.generate_secret(), "confirmed": False, "last_step": 0}
            )
        except secrets.SecretsError as e:  # the authenticator's secret cannot be stored on this server
            return render(request, "accounts/totp_setup.html", {"state": "unavailable", "error": str(e)})
    error = None
    if request.method == "POST":
        code = request.POST.get("code", "")
        step = _matched_step(device.secret, code, _time.time())
        if step is not None:
            codes = totp.generate_recovery_codes()
            with transaction.atomic():
                confirmed = TotpDevice.objects.filter(pk=device.pk, confirmed=False).update(
                    confirmed=True, last_step=step
                )
                if confirmed:
                    RecoveryCode.objects.filter(user=user).delete()
                    RecoveryCode.objects.bulk_create(
                        RecoveryCode(user=user, code_hash=totp.hash_recovery_code(c, settings.SECRET_KEY))
                        for c in codes
                    )
            if not confirmed:  # a second request confirmed it first; its codes were the ones shown
                return render(request, "accounts/totp_setup.html", {"state": "enrolled"})
            messages.success(request, "Two-factor sign-in is set up.")
            return render(
                request, "accounts/totp_setup.html", {"state": "done", "recovery_codes": codes, "next": _fallback()}
            )
        error = SETUP_INVALID_CODE
    return render(
        request,
        "accounts/totp_setup.html",
        {
            "state": "enrol",
            "secret": device.secret,
            "uri": totp.provisioning_uri(device.secret, user.get_username()),
            "error": error,
        },
    )
