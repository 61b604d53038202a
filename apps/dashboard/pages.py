"""The dashboard page: the staff's landing page after sign-in.

It queries its figures itself and hands them to the card builders and figure functions of
apps.dashboard.summaries, with the directory status of apps.accounts.zerbanne and the HTTPS
set-up script's status text.
"""
from django.contrib.auth.decorators import login_required
from django.db.models import Q
from django.shortcuts import render
from django.utils import timezone

from apps.accounts.permissions import get_membership, get_organization
from apps.dashboard.views import https_status_text


# The pages the cards' texts name, by the words that name them.
CARD_PAGES = (("Authentication page", "auth-settings"), ("Routers page", "router-list"))


def _linked(card):
    """The card, with `link` (the text before the page's name, the name, the text after it and the
    page's address) when its text names one of CARD_PAGES."""
    from django.urls import reverse

    detail = card.get("detail") or ""
    for words, url_name in CARD_PAGES:
        before, found, after = detail.partition(words)
        if found:
            card["link"] = {"before": before, "text": words, "after": after, "url": reverse(url_name)}
            break
    return card


def _is_address(text):
    import ipaddress

    try:
        ipaddress.ip_address(text)
    except ValueError:
        return False
    return "%" not in text


def _week(org, names, today, zone):
    """The data moved by the Organization's subscribers on each day of the week, one query."""
    from django.db.models import F, Q, Sum

    from apps.dashboard import summaries
    from apps.radius.models import RadAcct

    days = summaries.week_days(today)
    starts = summaries.day_starts(days, zone)
    sums = {
        "d%d" % i: Sum(F("acctinputoctets") + F("acctoutputoctets"),
                       filter=Q(acctstarttime__gte=starts[i], acctstarttime__lt=starts[i + 1]))
        for i in range(len(days))
    }
    totals = RadAcct.objects.filter(username__in=names).aggregate(**sums)
    values = [totals["d%d" % i] or 0 for i in range(len(days))]
    heights = summaries.bar_heights(values)
    return [
        {"label": summaries.day_label(day, today), "date": summaries.day_text(day), "height": height,
         "bytes": summaries.format_bytes(value), "gb": summaries.gb_label(value)}
        for day, value, height in zip(days, values, heights)
    ]


def _routers(org, now):
    """The routers card: the Organization's own routers and when each last sent a session."""
    from django.db.models import Max

    from apps.dashboard import summaries
    from apps.radius.models import Nas, RadAcct

    routers = list(Nas.objects.filter(organization=org).order_by("shortname", "id").values_list("shortname", "nasname"))
    addresses = [address for _, address in routers if _is_address(address)]
    last_seen = {}
    if addresses:
        rows = (RadAcct.objects.filter(nasipaddress__in=addresses).values("nasipaddress")
                .annotate(start=Max("acctstarttime"), update=Max("acctupdatetime"), stop=Max("acctstoptime")))
        for row in rows:
            times = [t for t in (row["start"], row["update"], row["stop"]) if t is not None]
            last_seen[row["nasipaddress"]] = max(times) if times else None
    return summaries.routers_card([(name or address, address) for name, address in routers], last_seen, now)


@login_required
def dashboard(request):
    """The staff's landing page: the Organization's counts, this week's data, who is online and the
    status cards (secure address, directory login, RADIUS configuration, routers)."""
    from apps.accounts import zerbanne
    from apps.accounts.models import Organization
    from apps.dashboard import summaries
    from apps.radius import reload
    from apps.radius.models import Nas, RadAcct
    from apps.subscribers.models import IPv6DelegationPool, Plan, Subscriber, VoucherBatch
    from apps.subscribers.scoping import subscriber_usernames

    org = get_organization(request)
    context = {"organization": org, "membership": get_membership(request)}
    if org is None:
        return render(request, "dashboard/dashboard.html", context)
    now = timezone.now()
    counts = [
        ("Subscribers", Subscriber.objects.filter(organization=org).count(), "subscriber-list"),
        ("Plans", Plan.objects.filter(organization=org).count(), "plan-list"),
        ("IPv6 pools", IPv6DelegationPool.objects.filter(organization=org).count(), "ipv6-pool-list"),
        ("Voucher batches", VoucherBatch.objects.filter(organization=org).count(), "voucher-batch-list"),
    ]
    names = subscriber_usernames(org)
    online = list(RadAcct.objects.filter(acctstoptime__isnull=True, username__in=names)
                  .values_list("username", "nasipaddress"))
    router_names = {address: name for address, name in Nas.objects.filter(
        Q(organization=org) | Q(organization__isnull=True)).values_list("nasname", "shortname") if name}

    uses_ldap = org.auth_backend == Organization.AuthBackend.LDAP
    ldap = getattr(org, "ldap_config", None) if uses_ldap else None
    status = zerbanne.status_for_org(org.pk, reload.marker_path(), zerbanne.STATUS_FILE) if uses_ldap else None
    cards = [
        summaries.https_card(summaries.parse_https_status(https_status_text()), now),
        summaries.directory_card(uses_ldap, status, server=getattr(ldap, "server_host", None),
                                 security=getattr(ldap, "security", None)),
        summaries.radius_card(zerbanne.read_status(zerbanne.STATUS_FILE)),
        _routers(org, now),
    ]
    context.update({
        "counts": counts,
        "online": summaries.online_summary(online, router_names),
        "online_count": len(online),
        "week": _week(org, names, timezone.localdate(), timezone.get_current_timezone()),
        "cards": [_linked(card) for card in cards],
    })
    return render(request, "dashboard/dashboard.html", context)
