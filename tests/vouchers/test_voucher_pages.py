"""The voucher batch pages: guard, list, creation and detail, within the staff member's
Organization."""
import pytest
from django.contrib.auth import get_user_model
from django.contrib.messages import get_messages
from django.db import connection
from django.http import Http404
from django.test import Client
from django.test.utils import CaptureQueriesContext
from django.urls import reverse

from apps.subscribers import nembrick

pytestmark = pytest.mark.clock

NOT_ENABLED = "Vouchers are not enabled for this organization."


def pages(batch_pk):
    return [
        reverse("voucher-batch-list"),
        reverse("voucher-batch-create"),
        reverse("voucher-batch-detail", args=[batch_pk]),
        reverse("voucher-sheet", args=[batch_pk]),
        reverse("voucher-sheet-csv", args=[batch_pk]),
    ]


def form_data(plan, **over):
    data = {"name": "Lobby May", "plan": plan.pk, "quantity": 3, "code_prefix": " LOBBY- ",
            "validity_kind": "first_use", "duration_hours": 24, "starts_at": "", "ends_at": "",
            "data_cap_mb": 500, "simultaneous_use": 1, "price_display": "5 EUR", "notes": ""}
    data.update(over)
    return data


def audit_events(org):
    from apps.audit.models import AuditEvent

    return list(AuditEvent.objects.filter(organization=org).values_list("event", "target", "summary", "actor_name"))


def test_guard():
    with pytest.raises(Http404, match="^Vouchers are not enabled for this organization.$"):
        nembrick._require_vouchers(None)
    with pytest.raises(Http404, match=NOT_ENABLED):
        nembrick._require_vouchers(org=type("Org", (), {"vouchers_enabled": False})())
    assert nembrick._require_vouchers(type("Org", (), {"vouchers_enabled": True})()) is None


def test_every_page_is_missing_without_an_organization(tenants, plan, make_batch):
    batch = make_batch(plan)
    user = get_user_model().objects.create_user("nomad", password="pw-nomad")
    client = Client()
    client.force_login(user)
    create = reverse("voucher-batch-create")
    for url in pages(batch.pk):
        if url != create:
            assert client.get(url).status_code == 404, url
    # the creation page sits behind the host's write check alone, which refuses first
    assert client.get(create).status_code in (403, 404)


def test_every_page_is_missing_with_vouchers_off(tenants, plan, make_batch, owner_client):
    from apps.subscribers.models import VoucherBatch

    batch = make_batch(plan)
    tenants.org.vouchers_enabled = False
    tenants.org.save()
    for url in pages(batch.pk):
        assert owner_client.get(url).status_code == 404, url
    response = owner_client.post(reverse("voucher-batch-create"), form_data(plan))
    assert response.status_code == 404
    assert VoucherBatch.objects.count() == 1 and audit_events(tenants.org) == []
    assert list(get_messages(response.wsgi_request)) == []


def test_signing_in_is_required(tenants, plan, make_batch):
    for url in pages(make_batch(plan).pk):
        response = Client().get(url)
        assert response.status_code == 302 and "/accounts/login/" in response["Location"], url


def test_read_only_staff_cannot_create(tenants, plan, reader_client):
    from apps.subscribers.models import VoucherBatch

    assert reader_client.get(reverse("voucher-batch-create")).status_code == 403
    assert reader_client.post(reverse("voucher-batch-create"), form_data(plan)).status_code == 403
    assert VoucherBatch.objects.count() == 0


def test_create_page_offers_the_organizations_plans(tenants, plan, other_plan, owner_client):
    from apps.subscribers.models import Plan

    retired = Plan.objects.create(organization=tenants.org, name="Old pass", is_active=False)
    response = owner_client.get(reverse("voucher-batch-create"))
    assert response.status_code == 200
    form = response.context["form"]
    assert not form.is_bound
    assert list(form.fields["plan"].queryset) == [plan, retired]
    assert 'name="csrfmiddlewaretoken"' in response.content.decode()


def test_create_makes_the_batch_and_reports_what_was_made(tenants, plan, other_plan, owner_client):
    from apps.subscribers.models import VoucherBatch

    # a posted Organization is ignored: the batch is the staff member's Organization's
    response = owner_client.post(reverse("voucher-batch-create"), form_data(plan, organization=tenants.other_org.pk))
    batch = VoucherBatch.objects.get()
    assert response.status_code == 302 and response["Location"] == reverse("voucher-batch-detail", args=[batch.pk])
    assert (batch.organization, batch.code_prefix, batch.vouchers.count()) == (tenants.org, "LOBBY-", 3)
    assert [str(m) for m in get_messages(response.wsgi_request)] == ['Batch "Lobby May" created with 3 vouchers.']
    assert audit_events(tenants.org) == [
        ("voucher_batch.created", "Lobby May", "Created voucher batch Lobby May (3 codes) on plan Day pass", "olivia")]


def test_counts_are_what_generate_returned(tenants, plan, owner_client, monkeypatch):
    from apps.subscribers.models import VoucherBatch

    monkeypatch.setattr(VoucherBatch, "generate", lambda self: list(range(25)))
    response = owner_client.post(reverse("voucher-batch-create"), form_data(plan, quantity=3), follow=True)
    assert [str(m) for m in response.context["messages"]] == ['Batch "Lobby May" created with 25 vouchers.']
    assert audit_events(tenants.org)[0][2] == "Created voucher batch Lobby May (25 codes) on plan Day pass"


def test_invalid_form_is_shown_again(tenants, plan, other_plan, owner_client):
    from apps.subscribers.models import VoucherBatch

    response = owner_client.post(reverse("voucher-batch-create"),
                                 form_data(other_plan, code_prefix="bad prefix!", quantity=""))
    assert response.status_code == 200
    form = response.context["form"]
    assert form.is_bound and set(form.errors) >= {"plan", "code_prefix", "quantity"}
    assert "because it becomes part of each login name" in response.content.decode()
    assert VoucherBatch.objects.count() == 0 and audit_events(tenants.org) == []
    assert list(get_messages(response.wsgi_request)) == []


def test_list_shows_own_batches_newest_first_in_one_query(tenants, plan, other_plan, make_batch, owner_client):
    import datetime as dt

    from apps.subscribers.models import VoucherBatch

    older, newer = make_batch(plan, name="Older"), make_batch(plan, name="Newer")
    VoucherBatch.objects.filter(pk=older.pk).update(created_at=newer.created_at - dt.timedelta(days=1))
    make_batch(other_plan, name="Theirs")
    response = owner_client.get(reverse("voucher-batch-list"))
    with CaptureQueriesContext(connection) as q:
        names = [b.name for b in response.context["batches"]]
        plans = [b.plan.name for b in response.context["batches"]]
    assert names == ["Newer", "Older"] and plans == ["Day pass", "Day pass"]
    assert len(q.captured_queries) <= 1
    html = response.content.decode()
    assert "Newer" in html and "Theirs" not in html and html.index("Newer") < html.index("Older")


def test_detail_counts_every_state_in_one_query(tenants, plan, make_batch, make_voucher, owner_client):
    from apps.subscribers.models import Voucher

    batch = make_batch(plan)
    for code in ("C-3", "A-1", "B-2"):
        make_voucher(batch, code, sync=False)
    make_voucher(batch, "0-ACTIVE", sync=False, state="active")
    with CaptureQueriesContext(connection) as q:
        response = owner_client.get(reverse("voucher-batch-detail", args=[batch.pk]))
    assert response.status_code == 200
    ctx = response.context
    assert ctx["batch"] == batch and ctx["organization"] == tenants.org
    assert [v.code for v in ctx["vouchers"]] == ["0-ACTIVE", "A-1", "B-2", "C-3"]
    assert list(ctx["counts"].items()) == [(label, {"unused": 3, "active": 1}.get(value, 0))
                                           for value, label in Voucher.State.choices]
    assert sum('FROM "subscribers_voucher"' in x["sql"] for x in q.captured_queries) == 1


def test_detail_of_an_empty_batch(tenants, plan, make_batch, owner_client):
    from apps.subscribers.models import Voucher

    response = owner_client.get(reverse("voucher-batch-detail", args=[make_batch(plan).pk]))
    assert list(response.context["counts"].items()) == [(label, 0) for _, label in Voucher.State.choices]


def test_other_organizations_batches_do_not_exist(tenants, plan, other_plan, make_batch, owner_client, outsider_client):
    ours = make_batch(plan)
    for url in pages(ours.pk)[2:]:
        assert outsider_client.get(url).status_code == 404, url
    missing = ours.pk + 1000
    for url in pages(missing)[2:]:
        assert owner_client.get(url).status_code == 404, url


def test_templates_and_their_context_keys(tenants, plan, make_batch, owner_client, monkeypatch):
    from django.http import HttpResponse

    batch = make_batch(plan)
    seen = []

    def render(request, template, context):
        seen.append((template, list(context)))
        return HttpResponse("rendered")

    monkeypatch.setattr(nembrick, "render", render)
    for url in pages(batch.pk)[:4]:
        assert owner_client.get(url).status_code == 200
    assert seen == [
        ("subscribers/voucher_batch_list.html", ["organization", "batches"]),
        ("subscribers/voucher_batch_form.html", ["form", "organization"]),
        ("subscribers/voucher_batch_detail.html", ["organization", "batch", "vouchers", "counts"]),
        ("subscribers/voucher_sheet.html", ["organization", "batch", "vouchers"]),
    ]


def batch_records():
    from apps.audit.models import AuditEvent
    from apps.radius.models import RadCheck
    from apps.subscribers.models import Voucher, VoucherBatch

    return (VoucherBatch.objects.count(), Voucher.objects.count(), RadCheck.objects.count(),
            AuditEvent.objects.filter(event="voucher_batch.created").count())


def test_a_batch_whose_audit_entry_fails_leaves_nothing(tenants, plan, owner_client, monkeypatch):
    from apps.audit import record

    def broken(*args, **kwargs):
        raise RuntimeError("audit log unavailable")

    monkeypatch.setattr(record, "record", broken)
    with pytest.raises(RuntimeError):
        owner_client.post(reverse("voucher-batch-create"), form_data(plan, quantity=20))
    assert batch_records() == (0, 0, 0, 0)


@pytest.mark.postgres
@pytest.mark.django_db(transaction=True)
def test_a_worker_killed_while_it_makes_a_batch_leaves_no_batch(tenants, plan):
    """The page in a process of its own, killed (SIGKILL) once the vouchers are written and before
    their RADIUS rows: nothing of the batch remains, the list shows no empty batch."""
    from tests.cluster.conftest import needs_postgres, node_env, run_node, script_argv

    needs_postgres()
    child = script_argv("""
        import os, signal
        from django.contrib.auth import get_user_model
        from django.test import Client
        from django.test.utils import setup_test_environment
        from django.urls import reverse
        from apps.subscribers import models

        real = models._insert_rows

        def dying(model, columns, rows):
            if model._meta.db_table == "radcheck":
                os.kill(os.getpid(), signal.SIGKILL)
            return real(model, columns, rows)

        models._insert_rows = dying
        setup_test_environment()
        client = Client()
        client.force_login(get_user_model().objects.get(username="olivia"))
        client.post(reverse("voucher-batch-create"), %r)
    """ % form_data(plan, quantity=500))
    done = run_node(child, node_env())
    assert done.returncode == -9, done.stderr
    assert batch_records() == (0, 0, 0, 0)
