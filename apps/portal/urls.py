"""The customer portal's pages, under portal/ in the host's URL table."""
from django.urls import path

from apps.portal import views

urlpatterns = [
    path("", views.portal_home, name="portal-home"),
    path("login/", views.portal_login, name="portal-login"),
    path("logout/", views.portal_logout, name="portal-logout"),
]
