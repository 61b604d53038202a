"""The live-action layer: acts on open sessions through the routers they run on.

Pages, commands and the API call it after their own changes are stored. A session's router
is the `Nas` whose `nasname` is the session's `nasipaddress`, the Organization's own router
first, else a shared one. MikroTik routers get speed changes live (CoA with the rate-limit
attribute); other routers get the new speed at the subscriber's next login.

`apps.radius.coa` is imported at each call, so tests can patch it and this module loads
while the compiled client is not built yet. The setting COA_PORT, when present, overrides
the routers' dynamic-authorization port (tests point it at a listener on a free port).
"""
import importlib
import ipaddress

from django.conf import settings
from django.db.models import Q

from apps.radius.models import Nas, RadAcct


def _coa():
    return importlib.import_module("apps.radius.coa")


def _exchange_options():
    port = getattr(settings, "COA_PORT", None)
    return {"port": int(port)} if port else {}


def _subscriber_names(organization):
    from apps.subscribers.models import UsernameOwner

    return UsernameOwner.objects.filter(organization=organization).values("username")


def _voucher_codes(organization):
    from apps.subscribers.models import Voucher

    return Voucher.objects.filter(organization=organization).values("code")


def _open_sessions(names, usernames):
    return RadAcct.objects.filter(acctstoptime__isnull=True, username__in=names).filter(
        username__in=usernames
    ).order_by("acctstarttime", "radacctid")


def live_sessions(organization, username):
    """The open sessions of one of the Organization's subscribers."""
    if organization is None:
        return []
    return list(_open_sessions(_subscriber_names(organization), [username]))


def live_voucher_sessions(organization, code):
    """The open sessions of one of the Organization's vouchers."""
    if organization is None:
        return []
    return list(_open_sessions(_voucher_codes(organization), [code]))


def _owner_of(username):
    from apps.subscribers.models import UsernameOwner, Voucher

    owner = (
        UsernameOwner.objects.filter(username=username, deleted_at__isnull=True)
        .values_list("organization_id", flat=True)
        .first()
    )
    if owner is None:
        owner = Voucher.objects.filter(code=username).values_list("organization_id", flat=True).first()
    return owner


def _router(session, organization_id):
    """The router a session runs on: the Organization's own, else a shared one, else None."""
    found = Nas.objects.filter(nasname=str(session.nasipaddress))
    if organization_id is not None:
        found = found.filter(Q(organization_id=organization_id) | Q(organization__isnull=True))
    else:
        found = found.filter(organization__isnull=True)
    routers = sorted(found, key=lambda n: (n.organization_id is None, n.pk))
    return routers[0] if routers else None


def _ipv4(value):
    try:
        return str(ipaddress.IPv4Address(str(value))) if value else None
    except ValueError:
        return None


def _session_details(session):
    return {
        "user_name": session.username or None,
        "session_id": session.acctsessionid or None,
        "framed_ip": _ipv4(session.framedipaddress),
        "nas_ip": _ipv4(session.nasipaddress),
    }


def _name(router):
    return router.shortname or router.nasname


def disconnect_session(session, actor, reason=None):
    """End one open session on its router; returns (ok, text) as coa.describe words it."""
    coa = _coa()
    router = _router(session, _owner_of(session.username))
    if router is None:
        return (
            False,
            "No router with the address %s is set up here, so %s could not be disconnected. "
            "Add the router or check its address." % (session.nasipaddress, session.username),
        )
    try:
        outcome = coa.disconnect(
            router.nasname, router.secret.encode(), **_exchange_options(), **_session_details(session)
        )
    except ValueError as exc:
        return (
            False,
            "The disconnect request for %s to %s could not be made (%s). Check the router's address and "
            "shared secret." % (session.username, _name(router), exc),
        )
    return coa.describe(outcome, session.username, _name(router))


def apply_speed(organization, usernames, rate, actor, reason, headline):
    """Push a new rate to the open sessions of `usernames`; returns (ok, text) as
    coa.speed_summary words it. An Organization that applies changes from the next login
    gets nothing sent."""
    coa = _coa()
    names = [u for u in usernames]
    sessions = list(_open_sessions(_subscriber_names(organization), names)) if names else []
    if not organization.apply_to_live_sessions:
        return coa.speed_summary(headline, rate, [], len(sessions), False)
    results, next_login = [], 0
    for session in sessions:
        router = _router(session, organization.pk)
        if not rate or router is None or (router.type or "").lower() != "mikrotik":
            next_login += 1
            continue
        try:
            outcome = coa.change_speed(
                router.nasname, router.secret.encode(), rate, **_exchange_options(), **_session_details(session)
            )
        except ValueError as exc:
            results.append((
                False,
                "The speed change for %s to %s could not be made (%s)." % (session.username, _name(router), exc),
            ))
            continue
        results.append(coa.describe_speed(outcome, session.username, _name(router), rate))
    return coa.speed_summary(headline, rate, results, next_login, True)


def current_rate(plan):
    """The plan's rate text, upload first ("10M/50M"); "" when the plan has no speed limit."""
    return plan.rate()
