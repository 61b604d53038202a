"""The API's addresses, included under /api/v1/. Writes are the compiled endpoints of
apps.api.ganthel, reads those of apps.api.views; each address answers only its methods."""
from django.urls import path

from apps.api.views import by_method

GANTHEL = "apps.api.ganthel"
READS = "apps.api.views"

urlpatterns = [
    path("subscribers/", by_method(GET=READS + ":subscriber_list", POST=GANTHEL + ":create"),
         name="api-subscribers"),
    path("subscribers/<str:username>/",
         by_method(GET=READS + ":subscriber_detail", PATCH=GANTHEL + ":change", DELETE=GANTHEL + ":delete"),
         name="api-subscriber"),
    path("subscribers/<str:username>/password", by_method(POST=GANTHEL + ":password"),
         name="api-subscriber-password"),
    path("subscribers/<str:username>/suspend", by_method(POST=GANTHEL + ":suspend"), name="api-subscriber-suspend"),
    path("subscribers/<str:username>/reactivate", by_method(POST=GANTHEL + ":reactivate"),
         name="api-subscriber-reactivate"),
    path("subscribers/<str:username>/disconnect", by_method(POST=GANTHEL + ":disconnect"),
         name="api-subscriber-disconnect"),
    path("plans/", by_method(GET=READS + ":plan_list"), name="api-plans"),
]
