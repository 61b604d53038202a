"""The follow-on address after sign-in: the request's own host only, https kept on a secure
request, and no address a browser would read differently from the framework."""
import pytest
from django.core.exceptions import DisallowedHost
from django.test import RequestFactory

from apps.accounts.pendraxil import safe_next

FALLBACK = "/home/"
KEEP, FALL = "url", "fallback"


class NoHost:
    """A request that must not be consulted."""

    def get_host(self):
        raise AssertionError("get_host() was called")

    def is_secure(self):
        raise AssertionError("is_secure() was called")


def _request(secure=False, host="testserver"):
    return RequestFactory().get("/accounts/login/", secure=secure, HTTP_HOST=host)


@pytest.mark.parametrize("url, on_http, on_https", [
    ("/dashboard/", KEEP, KEEP),
    ("/plans/?page=2#top", KEEP, KEEP),
    ("/a b/", KEEP, KEEP),                            # an inner blank is the framework's business
    ("/%09/evil.example/", KEEP, KEEP),               # an escaped tab is only text in a path
    ("plans/", KEEP, KEEP),
    ("https://testserver/plans/", KEEP, KEEP),
    ("http://testserver/plans/", KEEP, FALL),         # no step down from https
    ("https://testserver:8443/plans/", FALL, FALL),   # another port is another host
    ("https://evil.example/", FALL, FALL),
    ("http://evil.example/", FALL, FALL),
    ("//evil.example/", FALL, FALL),
    ("///evil.example/", FALL, FALL),
    ("/\\evil.example", FALL, FALL),
    ("\\\\evil.example", FALL, FALL),
    ("\\/evil.example", FALL, FALL),
    ("javascript:alert(1)", FALL, FALL),
    ("ftp://testserver/x", FALL, FALL),
    ("mailto:a@testserver", FALL, FALL),
    ("/\t/evil.example/", FALL, FALL),                # browsers drop the tab: //evil.example/
    ("/\n/evil.example/", FALL, FALL),
    ("/\r\n/evil.example/", FALL, FALL),
    (" /dashboard/", FALL, FALL),                     # white space at either end
    ("/dashboard/ ", FALL, FALL),
    ("\u3000/dashboard/", FALL, FALL),
    ("/dashboard/\u00a0", FALL, FALL),
    ("/dash\x7fboard/", FALL, FALL),                  # DEL
])
def test_urls(url, on_http, on_https):
    for secure, outcome in ((False, on_http), (True, on_https)):
        answer = safe_next(_request(secure), url, FALLBACK)
        assert answer is (url if outcome == KEEP else FALLBACK), (url, secure)


@pytest.mark.parametrize("code", list(range(0x20)) + [0x7F])
def test_every_control_character_gives_the_fallback(code):
    for url in ("/a%sb/" % chr(code), chr(code) + "/a/", "/a/" + chr(code)):
        assert safe_next(_request(), url, FALLBACK) is FALLBACK, repr(url)


@pytest.mark.parametrize("url", ["", None])
def test_no_url_gives_the_fallback_without_asking_the_request(url):
    assert safe_next(NoHost(), url, FALLBACK) is FALLBACK
    assert safe_next(request=NoHost(), url=url, fallback=FALLBACK) is FALLBACK


def test_the_fallback_is_answered_as_it_is():
    odd = "//evil.example/"
    assert safe_next(_request(), "https://evil.example/", odd) is odd
    marker = object()
    assert safe_next(_request(), "//evil.example/", marker) is marker


def test_the_host_with_its_port(settings):
    settings.ALLOWED_HOSTS = ["127.0.0.1"]
    request = _request(host="127.0.0.1:8000")
    assert safe_next(request, "http://127.0.0.1:8000/x/", FALLBACK) == "http://127.0.0.1:8000/x/"
    assert safe_next(request, "http://127.0.0.1/x/", FALLBACK) is FALLBACK


def test_errors_of_the_request_reach_the_caller(settings):
    settings.ALLOWED_HOSTS = ["testserver"]
    with pytest.raises(DisallowedHost):
        safe_next(_request(host="evil.example"), "/dashboard/", FALLBACK)
