"""The live-action layer: acts on open sessions through the routers they run on.

Pages, commands and the API call it after their own changes are stored. A session's router
is the `Nas` whose `nasname` is the session's `nasipaddress`, the Organization's own router
first, else a shared one. MikroTik routers get speed changes live (CoA with the rate-limit
attribute); other routers get the new speed at the subscriber's next login.

`apps.radius.coa` is imported at each call, so tests can patch it and this module loads
while the compiled client is not built yet. A request goes to the router's own Disconnect and
CoA port (its `ports`, set on the Routers page), else to the setting COA_PORT when present (tests
point it at a listener on a free port), else to coa's default port.

The router exchanges of one call run concurrently: each waits for its router's answer in a
thread of its own (coa's socket wait releases the GIL), so a speed change over many sessions on
a router that does not answer takes about one exchange's time-out, not one per session. The
records are all read beforehand in the calling thread; the threads only talk to routers.
"""
import importlib
import ipaddress
from concurrent.futures import ThreadPoolExecutor

from django.conf import settings
from django.db.models import Q

from apps.radius.models import Nas, RadAcct


def _coa():
    return importlib.import_module("apps.radius.coa")


def _exchange_options(router):
    port = router.ports or getattr(settings, "COA_PORT", None)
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


# How many router exchanges of one call run at the same time. A silent router holds each
# exchange for coa's whole time-out, so this is how many sessions one time-out covers.
EXCHANGES_AT_ONCE = 256


def _routers(sessions, organization_id):
    """The router of each session's address, in one query: the Organization's own router, else
    a shared one (the lowest id first); an address without one is missing from the result."""
    addresses = {str(s.nasipaddress) for s in sessions}
    if not addresses:
        return {}
    found = Nas.objects.filter(nasname__in=addresses)
    if organization_id is not None:
        found = found.filter(Q(organization_id=organization_id) | Q(organization__isnull=True))
    else:
        found = found.filter(organization__isnull=True)
    routers = {}
    for nas in sorted(found, key=lambda n: (n.organization_id is None, n.pk)):
        routers.setdefault(nas.nasname, nas)
    return routers


def _router(session, organization_id):
    """The router a session runs on: the Organization's own, else a shared one, else None."""
    return _routers([session], organization_id).get(str(session.nasipaddress))


def _all_at_once(calls):
    """The results of the zero-argument callables, in order, run concurrently (at most
    EXCHANGES_AT_ONCE at a time); an error is raised as the first call that failed raised it."""
    if len(calls) <= 1:
        return [call() for call in calls]
    with ThreadPoolExecutor(max_workers=min(EXCHANGES_AT_ONCE, len(calls)), thread_name_prefix="coa") as pool:
        futures = [pool.submit(call) for call in calls]
        return [future.result() for future in futures]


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
            router.nasname, router.secret.encode(), **_exchange_options(router), **_session_details(session)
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
    routers = _routers(sessions, organization.pk)
    live, next_login = [], 0
    for session in sessions:
        router = routers.get(str(session.nasipaddress))
        if not rate or router is None or (router.type or "").lower() != "mikrotik":
            next_login += 1
        else:
            live.append((session, router))

    def change(session, router):
        try:
            return coa.change_speed(
                router.nasname, router.secret.encode(), rate, **_exchange_options(router), **_session_details(session)
            ), None
        except ValueError as exc:
            return None, exc

    outcomes = _all_at_once([lambda s=s, r=r: change(s, r) for s, r in live])
    results = []
    for (session, router), (outcome, refusal) in zip(live, outcomes):
        if refusal is not None:
            results.append((
                False,
                "The speed change for %s to %s could not be made (%s)." % (session.username, _name(router), refusal),
            ))
        else:
            results.append(coa.describe_speed(outcome, session.username, _name(router), rate))
    return coa.speed_summary(headline, rate, results, next_login, True)


def current_rate(plan):
    """The plan's rate text, upload first ("10M/50M"); "" when the plan has no speed limit."""
    return plan.rate()
