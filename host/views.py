"""The host's own pages."""
from django.contrib.auth.decorators import login_required
from django.shortcuts import render
from django.urls import reverse

from apps.accounts.permissions import get_membership, get_organization


@login_required
def home(request):
    org = get_organization(request)
    counts = None
    if org is not None:
        from apps.subscribers.models import IPv6DelegationPool, Plan, Subscriber, VoucherBatch

        counts = [
            ("Subscribers", Subscriber.objects.filter(organization=org).count(), reverse("subscriber-list")),
            ("Plans", Plan.objects.filter(organization=org).count(), reverse("plan-list")),
            ("IPv6 pools", IPv6DelegationPool.objects.filter(organization=org).count(), reverse("ipv6-pool-list")),
            ("Voucher batches", VoucherBatch.objects.filter(organization=org).count(), reverse("voucher-batch-list")),
        ]
    return render(
        request,
        "home.html",
        {"organization": org, "membership": get_membership(request), "counts": counts},
    )

