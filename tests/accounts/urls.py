"""The host's URL table plus what the middleware tests need: a "logout" inside a namespace, a
pattern without a name and an ordinary page."""
from django.http import HttpResponse
from django.urls import include, path

from host.urls import urlpatterns as host_urlpatterns


def page(request):
    return HttpResponse("an ordinary page")


elsewhere = ([path("logout/", page, name="logout")], "elsewhere")

urlpatterns = host_urlpatterns + [
    path("test/elsewhere/", include(elsewhere)),
    path("test/unnamed/", page),
    path("test/page/", page, name="test-page"),
]
