"""Sign-in, home and the lazy routing of pages served by compiled modules."""
import re

import pytest
from django.test import RequestFactory
from django.urls import reverse

from host.urls import lazy


def test_sign_in_page_and_signing_in(db, django_user_model):
    django_user_model.objects.create_user("paula", password="correct horse")
    from django.test import Client

    client = Client()
    page = client.get(reverse("login"))
    assert page.status_code == 200 and b'name="password"' in page.content
    answer = client.post(reverse("login"), {"username": "paula", "password": "correct horse"})
    assert answer.status_code == 302 and answer["Location"] == reverse("home")


def test_home_shows_the_organization_and_its_counts(owner_client, tenants):
    page = owner_client.get(reverse("home"))
    assert page.status_code == 200
    text = page.content.decode()
    assert "Northwind Net" in text and "Southpole Link" not in text
    assert "Subscribers" in text and reverse("plan-list") in text and reverse("logout") in text


def test_home_needs_sign_in(client):
    page = client.get(reverse("home"))
    assert page.status_code == 302 and page["Location"].startswith(reverse("login"))


def test_sign_out_is_a_post(owner_client):
    assert owner_client.post(reverse("logout")).status_code in (200, 302)
    assert owner_client.get(reverse("home")).status_code == 302


def _signed_in(client):
    return client.get(reverse("home")).status_code == 200


@pytest.mark.parametrize("method, with_token, status, signed_out", [
    ("get", False, 405, False),   # a link or an image on another site signs nobody out
    ("head", False, 405, False),
    ("post", False, 403, False),  # a form on another site has no CSRF token
    ("post", True, 302, True),
])
def test_sign_out_only_by_a_post_with_the_csrf_token(tenants, method, with_token, status, signed_out):
    from django.test import Client

    client = Client(enforce_csrf_checks=True)
    client.force_login(tenants.owner)
    page = client.get(reverse("home")).content.decode()
    # The layout's sign-out is a small form that posts the token.
    form = re.search(r'<form method="post" action="%s">(.*?)</form>' % reverse("logout"), page, re.S)
    token = re.search(r'name="csrfmiddlewaretoken" value="([^"]+)"', form.group(1)).group(1)
    data = {"csrfmiddlewaretoken": token} if with_token else {}
    answer = getattr(client, method)(reverse("logout"), data)
    assert answer.status_code == status
    assert _signed_in(client) is (not signed_out)


@pytest.mark.parametrize("name, args, path", [
    ("plan-edit", [7], "/plans/7/"),
    ("plan-attribute-delete", [7, 3], "/plans/7/attributes/3/delete/"),
    ("ipv6-pool-list", [], "/ipv6-pools/"),
    ("voucher-batch-detail", [5], "/vouchers/5/"),
    ("voucher-sheet-csv", [5], "/vouchers/5/csv/"),
    ("audit-export", [], "/audit/export/"),
])
def test_page_names_reverse(name, args, path):
    assert reverse(name, args=args) == path


def test_lazy_view_of_a_module_not_built_answers_503():
    view = lazy("apps.subscribers.not_built_here", "page")
    answer = view(RequestFactory().get("/"))
    assert answer.status_code == 503


def test_lazy_view_does_not_hide_a_broken_import(tmp_path, monkeypatch):
    (tmp_path / "lazy_probe_broken.py").write_text("import no_such_dependency_anywhere\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    with pytest.raises(ModuleNotFoundError):
        lazy("lazy_probe_broken", "page")(RequestFactory().get("/"))


def test_lazy_view_passes_the_url_arguments(tmp_path, monkeypatch):
    (tmp_path / "lazy_probe_ok.py").write_text(
        "from django.http import HttpResponse\n"
        "def page(request, *args, **kwargs):\n"
        "    return HttpResponse(repr((args, kwargs)))\n"
    )
    monkeypatch.syspath_prepend(str(tmp_path))
    answer = lazy("lazy_probe_ok", "page")(RequestFactory().get("/"), pk=4)
    assert answer.content == b"((), {'pk': 4})"
