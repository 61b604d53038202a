"""URL table of the host project.

Pages served by compiled modules are routed through `lazy`, which imports the module when a
request arrives: the table loads (and reverse() works) even while a module is not built yet.
"""
import importlib

from django.contrib.auth import views as auth_views
from django.http import HttpResponse
from django.urls import include, path

from host import views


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


SORRELIX = "apps.subscribers.sorrelix"
FENDARRA = "apps.subscribers.fendarra"
NEMBRICK = "apps.subscribers.nembrick"
AUDIT_VIEWS = "apps.audit.views"
LOTHMERE = "apps.subscribers.lothmere"
VELMIRA = "apps.accounts.velmira"
TESKARO = "apps.accounts.teskaro"
CULTAVERE = "apps.subscribers.cultavere"

# The HTTP API's routes, all under /api/v1/.
API_V1 = []

urlpatterns = [
    path("", views.home, name="home"),
    path(
        "accounts/login/",
        auth_views.LoginView.as_view(template_name="registration/login.html", redirect_authenticated_user=True),
        name="login",
    ),
    path("accounts/logout/", auth_views.LogoutView.as_view(), name="logout"),
    # Plans and their RADIUS attributes.
    path("plans/", lazy(SORRELIX, "plan_list"), name="plan-list"),
    path("plans/new/", lazy(SORRELIX, "plan_create"), name="plan-create"),
    path("plans/<int:pk>/", lazy(SORRELIX, "plan_edit"), name="plan-edit"),
    path("plans/<int:plan_pk>/attributes/add/", lazy(SORRELIX, "plan_attribute_add"), name="plan-attribute-add"),
    path(
        "plans/<int:plan_pk>/attributes/<int:pk>/delete/",
        lazy(SORRELIX, "plan_attribute_delete"),
        name="plan-attribute-delete",
    ),
    # IPv6 delegation pools.
    path("ipv6-pools/", lazy(FENDARRA, "pool_list"), name="ipv6-pool-list"),
    path("ipv6-pools/new/", lazy(FENDARRA, "pool_create"), name="ipv6-pool-create"),
    path("ipv6-pools/<int:pk>/", lazy(FENDARRA, "pool_edit"), name="ipv6-pool-edit"),
    # Voucher batches.
    path("vouchers/", lazy(NEMBRICK, "voucher_batch_list"), name="voucher-batch-list"),
    path("vouchers/new/", lazy(NEMBRICK, "voucher_batch_create"), name="voucher-batch-create"),
    path("vouchers/<int:pk>/", lazy(NEMBRICK, "voucher_batch_detail"), name="voucher-batch-detail"),
    path("vouchers/<int:pk>/sheet/", lazy(NEMBRICK, "voucher_sheet"), name="voucher-sheet"),
    path("vouchers/<int:pk>/csv/", lazy(NEMBRICK, "voucher_sheet_csv"), name="voucher-sheet-csv"),
    # Sessions.
    path("sessions/", lazy(LOTHMERE, "session_list"), name="session-list"),
    path("sessions/<int:radacctid>/disconnect/", lazy(LOTHMERE, "disconnect_session"), name="session-disconnect"),
    path("sessions/<int:radacctid>/close/", lazy(LOTHMERE, "close_stuck_session"), name="session-close"),
    # Audit log.
    path("audit/", lazy(AUDIT_VIEWS, "audit_list"), name="audit-list"),
    path("audit/export/", lazy(AUDIT_VIEWS, "audit_export"), name="audit-export"),
    # Organization settings, and the addresses that page shows: the customer portal's sign-in
    # page and the HTTP API's prefix.
    path("settings/organization/", lazy(VELMIRA, "organization_settings"), name="organization-settings"),
    path("portal/login/", views.portal_login, name="portal-login"),
    # Where subscribers' passwords are checked (the directory settings), and the login check.
    path("settings/authentication/", lazy(TESKARO, "teskaro_view"), name="auth-settings"),
    path("check-login/", lazy(CULTAVERE, "check_login"), name="check-login"),
    path("api/v1/", include(API_V1)),
]
