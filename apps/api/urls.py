"""The API's addresses, included under /api/v1/. Writes are the compiled endpoints of
apps.api.ganthel, reads those of apps.api.views; each address answers only its methods.

Every address is served with and without a final slash, as the same operation (the OpenAPI
document gives them without one), and any other address under /api/v1/ is answered with the
JSON error not_found: no answer of the API is a redirect or a page.
"""
from django.urls import path, re_path

from apps.api.views import by_method, unknown_address

GANTHEL = "apps.api.ganthel"
READS = "apps.api.views"


def _address(route, view, name):
    """The route with a final slash (the name reverses to it) and without one."""
    return [path(route + "/", view, name=name), path(route, view)]


urlpatterns = [
    *_address("subscribers", by_method(GET=READS + ":subscriber_list", POST=GANTHEL + ":create"), "api-subscribers"),
    *_address("subscribers/<str:username>",
              by_method(GET=READS + ":subscriber_detail", PATCH=GANTHEL + ":change", DELETE=GANTHEL + ":delete"),
              "api-subscriber"),
    *_address("subscribers/<str:username>/password", by_method(POST=GANTHEL + ":password"),
              "api-subscriber-password"),
    *_address("subscribers/<str:username>/suspend", by_method(POST=GANTHEL + ":suspend"), "api-subscriber-suspend"),
    *_address("subscribers/<str:username>/reactivate", by_method(POST=GANTHEL + ":reactivate"),
              "api-subscriber-reactivate"),
    *_address("subscribers/<str:username>/disconnect", by_method(POST=GANTHEL + ":disconnect"),
              "api-subscriber-disconnect"),
    *_address("plans", by_method(GET=READS + ":plan_list"), "api-plans"),
    re_path(r"", unknown_address),
]
