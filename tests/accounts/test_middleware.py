"""Two-factor enrolment: staff of an Organization that requires it reach only the set-up page,
sign-out and static and media files until their device is confirmed."""
import pytest
from django.contrib.messages import get_messages
from django.contrib.messages.storage.fallback import FallbackStorage
from django.db import connection
from django.http import HttpResponse
from django.test import RequestFactory
from django.test.utils import CaptureQueriesContext
from django.urls import reverse

from apps.accounts.middleware import Require2FAMiddleware

pytestmark = pytest.mark.urls("tests.accounts.urls")

MESSAGE = "Your organization requires two-factor authentication. Set it up now to continue."
SETUP = "/accounts/two-factor/setup/"


class Next:
    """The next handler: records what reached it."""

    def __init__(self):
        self.seen = []

    def __call__(self, request):
        self.seen.append(request.path)
        return HttpResponse("passed")


def membership_queries(queries):
    return [q["sql"] for q in queries if "accounts_membership" in q["sql"]]


def _request(user=None, path="/test/page/", method="get", **extra):
    request = getattr(RequestFactory(), method)(path, **extra)
    if user is not None:
        request.user = user
    request.session = {}
    request._messages = FallbackStorage(request)
    return request


def run(request, middleware_class=Require2FAMiddleware):
    after = Next()
    middleware = middleware_class(after)
    with CaptureQueriesContext(connection) as queries:
        response = middleware(request)
    return response, after.seen, membership_queries(queries.captured_queries)


def flashes(request):
    return [(m.level_tag, m.message) for m in get_messages(request)]


@pytest.fixture
def strict(tenants):
    """Org A requires two-factor sign-in; its owner has no device."""
    tenants.org.require_2fa = True
    tenants.org.save()
    return tenants


def device(user, confirmed):
    from apps.accounts.models import TotpDevice

    return TotpDevice.objects.create(user=user, secret="JBSWY3DPEHPK3PXP", confirmed=confirmed)


def test_constructed_with_the_next_handler_only():
    after = Next()
    middleware = Require2FAMiddleware(after)
    assert middleware.get_response is after
    assert Require2FAMiddleware.__module__ == "apps.accounts.middleware"
    assert Require2FAMiddleware.__mro__[1:] == (object,)


def test_anonymous_and_userless_requests_pass_without_a_query(strict):
    from django.contrib.auth.models import AnonymousUser

    for request in (_request(AnonymousUser()), _request()):
        with CaptureQueriesContext(connection) as queries:
            response, seen, _ = run(request)
        assert response.content == b"passed" and seen == ["/test/page/"]
        assert queries.captured_queries == []


def test_a_confirmed_device_passes_everywhere_without_a_membership_query(strict):
    device(strict.owner, confirmed=True)
    for path in ("/test/page/", "/test/unnamed/", "/no/such/page/", reverse("plan-list")):
        response, seen, memberships = run(_request(strict.owner, path))
        assert seen == [path] and memberships == []


@pytest.mark.parametrize("has_device", [False, True])
def test_held_to_the_set_up_page(strict, has_device):
    if has_device:
        device(strict.owner, confirmed=False)
    request = _request(strict.owner)
    response, seen, memberships = run(request)
    assert seen == [] and response.status_code == 302 and response["Location"] == SETUP
    assert flashes(request) == [("error", MESSAGE)]
    # one existence query, which fetches no rows
    assert len(memberships) == 1 and "LIMIT 1" in memberships[0].upper()


@pytest.mark.parametrize("path, passes", [
    (SETUP, True),
    ("/accounts/logout/", True),
    ("/test/elsewhere/logout/", True),   # "logout" in a namespace: the name counts, not the namespace
    ("/static/app.css", True),
    ("/static", False),
    ("/test/page/", False),
    ("/test/unnamed/", False),           # a pattern without a name
    ("/no/such/page/", False),           # matches no pattern
    ("/accounts/two-factor/", False),    # the code page of a sign-in is not the set-up page
    ("/", False),
])
def test_paths(strict, path, passes):
    request = _request(strict.owner, path)
    response, seen, memberships = run(request)
    assert (seen == [path]) is passes
    if not passes:
        assert response.status_code == 302 and response["Location"] == SETUP
        assert flashes(request) == [("error", MESSAGE)]
    # the query comes before the path tests, on allowed paths too
    assert len(memberships) == 1


def test_a_post_is_held_like_a_get(strict):
    response, seen, _ = run(_request(strict.owner, "/plans/new/", method="post", data={"name": "x"}))
    assert seen == [] and response.status_code == 302 and response["Location"] == SETUP


def test_any_organization_of_the_user_counts(strict):
    from apps.accounts.models import Membership

    Membership.objects.create(user=strict.owner, organization=strict.other_org, role=Membership.Role.VIEWER)
    for current in (strict.org.pk, strict.other_org.pk):
        request = _request(strict.owner)
        request.session["organization_id"] = current
        response, seen, _ = run(request)
        assert seen == [] and response["Location"] == SETUP


def test_members_of_other_organizations_pass(strict):
    response, seen, memberships = run(_request(strict.outsider))
    assert seen == ["/test/page/"] and len(memberships) == 1


@pytest.mark.parametrize("superuser", [False, True])
def test_users_without_memberships_pass(strict, django_user_model, superuser):
    make = django_user_model.objects.create_superuser if superuser else django_user_model.objects.create_user
    user = make("nobody", "nobody@example.org", "pw")
    assert run(_request(user))[1] == ["/test/page/"]


def test_a_superuser_of_a_strict_organization_is_held(strict, django_user_model):
    from apps.accounts.models import Membership

    root = django_user_model.objects.create_superuser("root", "root@example.org", "pw")
    Membership.objects.create(user=root, organization=strict.org, role=Membership.Role.OWNER)
    assert run(_request(root))[1] == []


@pytest.mark.parametrize("static_url, media_url, path, passes", [
    ("/static/", "/media/", "/media/a.png", True),
    ("/static/", "/media/", "/static/a.css", True),
    ("/static/", None, "/media/a.png", False),        # MEDIA_URL absent: only STATIC_URL is tested
    ("/static/", None, "/static/a.css", True),
    ("/static/", "", "/media/a.png", False),          # an empty MEDIA_URL lets nothing through
    ("/static/", "", "/test/page/", False),
    ("/", "/media/", "/test/page/", False),           # a prefix of "/" would let every path through
    ("/static/", "/", "/test/page/", False),
    ("/assets/", "/media/", "/static/a.css", False),
    ("/static/", "/media/", "/Static/a.css", False),  # a plain, case-sensitive prefix
])
def test_static_and_media_prefixes(strict, settings, static_url, media_url, path, passes):
    settings.STATIC_URL = static_url
    if media_url is None:
        del settings.MEDIA_URL
    else:
        settings.MEDIA_URL = media_url
    assert (run(_request(strict.owner, path))[1] == [path]) is passes


@pytest.fixture
def script_prefix():
    """The prefix the WSGI handler sets from SCRIPT_NAME (the test client does not)."""
    from django.urls import get_script_prefix, set_script_prefix

    before = get_script_prefix()
    set_script_prefix("/app/")
    yield
    set_script_prefix(before)


def test_under_a_script_prefix_the_set_up_page_is_reached(strict, client, script_prefix):
    client.force_login(strict.owner)
    # SCRIPT_NAME "/app": path is /app/accounts/..., the URL table sees path_info. The framework
    # reads the unset MEDIA_URL as the prefix itself, "/app/", which must not exempt the site.
    answer = client.get("/test/page/", SCRIPT_NAME="/app")
    assert answer.status_code == 302 and answer["Location"] == "/app" + SETUP
    page = client.get(SETUP, SCRIPT_NAME="/app")
    assert page.status_code == 200 and b"totp-secret" in page.content


@pytest.mark.parametrize("path_info", ["/subscribers/", "/audit/export/", "/check-login/"])
def test_a_script_name_the_client_chose_exempts_nothing(strict, client, path_info):
    # What a WSGI server makes of a request for /static/x<path> that carries the header
    # "SCRIPT_NAME: /static/x": the whole path begins with STATIC_URL, the path within the
    # application does not.
    client.force_login(strict.owner)
    answer = client.get(path_info, SCRIPT_NAME="/static/x")
    assert answer.wsgi_request.path == "/static/x" + path_info
    assert answer.status_code == 302 and answer["Location"].endswith(SETUP)


def test_under_a_script_prefix_static_files_are_found_within_the_application(strict, settings, script_prefix):
    settings.STATIC_URL = "/app/static/"  # as the framework gives a relative STATIC_URL under the prefix
    for path_info, passes in [("/static/a.css", True), ("/app/static/a.css", False), ("/test/page/", False)]:
        request = _request(strict.owner, path_info, SCRIPT_NAME="/app")
        assert (run(request)[1] == [request.path]) is passes, path_info


def test_through_the_host_chain(strict, client):
    client.force_login(strict.owner)
    answer = client.get(reverse("plan-list"), follow=True)
    assert answer.redirect_chain == [(SETUP, 302)]
    assert [(m.level_tag, m.message) for m in answer.context["messages"]] == [("error", MESSAGE)]
    assert client.post(reverse("logout")).status_code in (200, 302)
    assert client.get(reverse("plan-list"))["Location"].startswith(reverse("login"))


def test_without_the_message_middleware_the_redirect_fails(strict, settings, client):
    from django.contrib.messages.api import MessageFailure

    settings.MIDDLEWARE = [m for m in settings.MIDDLEWARE if "MessageMiddleware" not in m]
    client.force_login(strict.owner)
    with pytest.raises(MessageFailure):
        client.get("/test/page/")


def test_a_subclass_may_replace_the_hooks(strict):
    class Relaxed(Require2FAMiddleware):
        def _is_allowed(self, request):
            return request.path == "/test/page/" or super()._is_allowed(request)

    assert run(_request(strict.owner, "/test/page/"), Relaxed)[1] == ["/test/page/"]
    assert run(_request(strict.owner, "/test/unnamed/"), Relaxed)[1] == []
    assert run(_request(strict.owner, SETUP), Relaxed)[1] == [SETUP]

    class Never(Require2FAMiddleware):
        def _enforce(self, request):
            return HttpResponse("held", status=403)

    response, seen, _ = run(_request(strict.owner, SETUP), Never)
    assert response.status_code == 403 and seen == []
