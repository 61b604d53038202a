import datetime as dt
import itertools

import pytest
from django.contrib.messages import get_messages
from django.utils import timezone

_ids = itertools.count(1)


@pytest.fixture
def names(tenants, clock):
    """User names of org A (anna, Anna2, joanna1, bob) and of org B (eve), as UsernameOwner rows;
    the pages and `ago` read the test's clock."""
    from apps.subscribers.models import UsernameOwner

    for name in ("anna", "Anna2", "joanna1", "bob"):
        UsernameOwner.objects.create(username=name, organization=tenants.org)
    UsernameOwner.objects.create(username="eve", organization=tenants.other_org)
    return tenants


def session(username, start=None, stop=None, nas="10.0.0.1", **fields):
    """One accounting row; open when `stop` is None."""
    from apps.radius.models import RadAcct

    n = next(_ids)
    return RadAcct.objects.create(username=username, nasipaddress=nas, acctsessionid="s%d" % n,
                                  acctuniqueid="u%d" % n, acctstarttime=start, acctstoptime=stop, **fields)


def ago(**delta):
    return timezone.now() - dt.timedelta(**delta)


def messages_of(response):
    return [(m.level_tag, m.message) for m in get_messages(response.wsgi_request)]
