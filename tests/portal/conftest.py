"""A subscriber of org A with a stored password, on a plan with a data allowance, and the
portal switched on for its Organization."""
from dataclasses import dataclass

import pytest
from django.test import Client

PASSWORD = "Old secret 1"


@dataclass
class Customer:
    subscriber: object
    plan: object
    org: object


def make_customer(org, username="carla", password=PASSWORD, **plan_fields):
    from apps.subscribers.models import Plan, Subscriber

    fields = dict(name="Fibre 50", download_mbps=50, upload_mbps=10, data_cap_gb=100)
    fields.update(plan_fields)
    plan = Plan.objects.create(organization=org, **fields)
    subscriber = Subscriber.objects.create(organization=org, plan=plan, username=username, full_name="Carla Diaz")
    if password is not None:
        subscriber.set_password(password)
    subscriber.sync_to_radius()
    return Customer(subscriber, plan, org)


@pytest.fixture
def customer(tenants, clock):
    """Carla, a subscriber of org A with a portal password; the portal reads the test's clock."""
    tenants.org.portal_enabled = True
    tenants.org.save()
    return make_customer(tenants.org)


@pytest.fixture
def portal(settings):
    """A client on the portal, which these tests reach over plain HTTP."""
    settings.PORTAL_ALLOW_HTTP = True
    return Client()


def sign_in(client, username="carla", password=PASSWORD, **extra):
    from django.urls import reverse

    return client.post(reverse("portal-login"), {"username": username, "password": password}, **extra)


def flashes(response):
    return [str(m) for m in response.context["messages"]] if response.context else []
