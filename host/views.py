"""The host's own pages."""
from django.contrib.auth.decorators import login_required
from django.shortcuts import render

from apps.accounts.permissions import get_membership, get_organization


@login_required
def home(request):
    org = get_organization(request)
    counts = None
    if org is not None:
        from apps.subscribers.models import IPv6DelegationPool, Plan, Subscriber, VoucherBatch

        counts = [
            ("Subscribers", Subscriber.objects.filter(organization=org).count()),
            ("Plans", Plan.objects.filter(organization=org).count()),
            ("IPv6 pools", IPv6DelegationPool.objects.filter(organization=org).count()),
            ("Voucher batches", VoucherBatch.objects.filter(organization=org).count()),
        ]
    return render(
        request,
        "home.html",
        {"organization": org, "membership": get_membership(request), "counts": counts},
    )

