"""URL table of the host project.

Pages served by compiled modules are routed through `lazy`, which imports the module when a
request arrives: the table loads (and reverse() works) even while a module is not built yet.
"""
import importlib

from django.contrib.auth import views as auth_views
from django.http import HttpResponse
from django.templatetags.static import static
from django.urls import include, path, register_converter
from django.views import defaults
from django.views.decorators.cache import never_cache
from django.views.decorators.http import require_POST
from django.views.generic.base import RedirectView

from apps.accounts import signin, staff
from apps.dashboard import pages as dashboard_pages
from apps.radius import views as routers


def lazy(module, name, csrf_exempt=False):
    """A view that looks up `module.name` at each request and calls it.

    The CSRF check runs before the module is imported, so a route whose view is exempt
    (API endpoints authenticated by key) must say so here.
    """

    def view(request, *args, **kwargs):
        try:
            target = importlib.import_module(module)
        except ModuleNotFoundError as exc:
            if exc.name != module:
                raise
            return HttpResponse(
                "This page is not installed on this server yet.", status=503, content_type="text/plain"
            )
        return getattr(target, name)(request, *args, **kwargs)

    view.__name__ = name
    view.__qualname__ = name
    view.__module__ = module
    if csrf_exempt:
        view.csrf_exempt = True
    return view


class RecordId:
    """A record id in a path: digits up to the largest 64-bit key. A larger number matches no
    route (404), as on PostgreSQL, instead of overflowing SQLite's integer in the lookup."""

    regex = "[0-9]+"
    largest = 2 ** 63 - 1

    def to_python(self, value):
        number = int(value)
        if number > self.largest:
            raise ValueError("no such record")
        return number

    def to_url(self, value):
        return str(value)


register_converter(RecordId, "id")

SORRELIX = "apps.subscribers.sorrelix"
FENDARRA = "apps.subscribers.fendarra"
NEMBRICK = "apps.subscribers.nembrick"
AUDIT_VIEWS = "apps.audit.views"
LOTHMERE = "apps.subscribers.lothmere"
OMBRISCA = "apps.subscribers.ombrisca"
VELMIRA = "apps.accounts.velmira"
SUBSCRIBER_VIEWS = "apps.subscribers.views"
YARROWEND = "apps.api.yarrowend"
TESKARO = "apps.accounts.teskaro"
CULTAVERE = "apps.subscribers.cultavere"

urlpatterns = [
    path("", dashboard_pages.dashboard, name="home"),
    # Asked for by browsers on pages that name no icon (a JSON answer, say).
    path("favicon.ico", RedirectView.as_view(url=static("favicon.svg"), permanent=True)),
    path("accounts/login/", signin.sign_in, name="login"),
    path("accounts/two-factor/", signin.totp_verify, name="totp-verify"),
    path("accounts/two-factor/setup/", signin.totp_setup, name="totp-setup"),
    # Only by POST (the layout's sign-out button posts with its CSRF token), so another site
    # cannot sign staff out with a link or an image.
    path("accounts/logout/", require_POST(auth_views.LogoutView.as_view()), name="logout"),
    # Subscribers, their RADIUS attributes and status.
    path("subscribers/", lazy(SUBSCRIBER_VIEWS, "subscriber_list"), name="subscriber-list"),
    path("subscribers/new/", lazy(SUBSCRIBER_VIEWS, "subscriber_create"), name="subscriber-create"),
    path("subscribers/<id:pk>/", lazy(SUBSCRIBER_VIEWS, "subscriber_edit"), name="subscriber-edit"),
    path("subscribers/<id:pk>/suspend/", lazy(SUBSCRIBER_VIEWS, "subscriber_suspend"), name="subscriber-suspend"),
    path("subscribers/<id:pk>/reactivate/", lazy(SUBSCRIBER_VIEWS, "subscriber_reactivate"),
         name="subscriber-reactivate"),
    path("subscribers/<id:pk>/attributes/add/", lazy(SUBSCRIBER_VIEWS, "subscriber_attribute_add"),
         name="subscriber-attribute-add"),
    path("subscribers/<id:pk>/attributes/<id:attribute_pk>/delete/",
         lazy(SUBSCRIBER_VIEWS, "subscriber_attribute_delete"), name="subscriber-attribute-delete"),
    # Plans and their RADIUS attributes.
    path("plans/", lazy(SORRELIX, "plan_list"), name="plan-list"),
    path("plans/new/", lazy(SORRELIX, "plan_create"), name="plan-create"),
    path("plans/<id:pk>/", lazy(SORRELIX, "plan_edit"), name="plan-edit"),
    path("plans/<id:plan_pk>/attributes/add/", lazy(SORRELIX, "plan_attribute_add"), name="plan-attribute-add"),
    path(
        "plans/<id:plan_pk>/attributes/<id:pk>/delete/",
        lazy(SORRELIX, "plan_attribute_delete"),
        name="plan-attribute-delete",
    ),
    # IPv6 delegation pools.
    path("ipv6-pools/", lazy(FENDARRA, "pool_list"), name="ipv6-pool-list"),
    path("ipv6-pools/new/", lazy(FENDARRA, "pool_create"), name="ipv6-pool-create"),
    path("ipv6-pools/<id:pk>/", lazy(FENDARRA, "pool_edit"), name="ipv6-pool-edit"),
    # Voucher batches.
    path("vouchers/", lazy(NEMBRICK, "voucher_batch_list"), name="voucher-batch-list"),
    path("vouchers/new/", lazy(NEMBRICK, "voucher_batch_create"), name="voucher-batch-create"),
    path("vouchers/<id:pk>/", lazy(NEMBRICK, "voucher_batch_detail"), name="voucher-batch-detail"),
    # The sheet and the CSV hold passwords: no cache (browser or proxy) may keep a copy.
    path("vouchers/<id:pk>/sheet/", never_cache(lazy(NEMBRICK, "voucher_sheet")), name="voucher-sheet"),
    path("vouchers/<id:pk>/csv/", never_cache(lazy(NEMBRICK, "voucher_sheet_csv")), name="voucher-sheet-csv"),
    # Sessions.
    path("sessions/", lazy(LOTHMERE, "session_list"), name="session-list"),
    path("sessions/<id:radacctid>/disconnect/", lazy(LOTHMERE, "disconnect_session"), name="session-disconnect"),
    path("sessions/<id:radacctid>/close/", lazy(LOTHMERE, "close_stuck_session"), name="session-close"),
    # Reports.
    path("reports/top-users/", lazy(OMBRISCA, "top_users"), name="top-users"),
    path("reports/connection-log/", lazy(OMBRISCA, "connection_log"), name="connection-log"),
    # Audit log.
    path("audit/", lazy(AUDIT_VIEWS, "audit_list"), name="audit-list"),
    path("audit/export/", never_cache(lazy(AUDIT_VIEWS, "audit_export")), name="audit-export"),
    # Routers (FreeRADIUS's clients), the Organization's staff and the switch between Organizations.
    path("routers/", routers.router_list, name="router-list"),
    path("routers/new/", routers.router_create, name="router-create"),
    path("routers/<id:pk>/", routers.router_edit, name="router-edit"),
    path("routers/<id:pk>/delete/", routers.router_delete, name="router-delete"),
    path("staff/", staff.staff_list, name="staff-list"),
    path("staff/<id:pk>/role/", staff.staff_role, name="staff-role"),
    path("staff/<id:pk>/remove/", staff.staff_remove, name="staff-remove"),
    path("organization/switch/", staff.organization_switch, name="organization-switch"),
    # Organization settings, and the addresses that page shows: the customer portal's sign-in
    # page and the HTTP API's prefix.
    path("settings/organization/", lazy(VELMIRA, "organization_settings"), name="organization-settings"),
    path("portal/", include("apps.portal.urls")),
    # The HTTP API (programs, by key) and its documentation (staff).
    path("api/v1/", include("apps.api.urls")),
    path("api/docs/", lazy(YARROWEND, "docs"), name="api-docs"),
    path("api/openapi.json", lazy(YARROWEND, "openapi"), name="api-openapi"),
    # Where subscribers' passwords are checked (the directory settings), and the login check.
    path("settings/authentication/", lazy(TESKARO, "teskaro_view"), name="auth-settings"),
    path("check-login/", lazy(CULTAVERE, "check_login"), name="check-login"),
]


def server_error(request):
    """The answer to a fault: under the API's prefix its JSON error (every answer of the API is
    JSON), elsewhere the plain error page."""
    if request.path_info.startswith("/api/v1/"):
        from apps.api.auth import fail

        return fail("server_error")
    return defaults.server_error(request)


handler500 = server_error
