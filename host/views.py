"""The host's own pages."""
from django.shortcuts import render


def portal_login(request):
    """Where customers sign in to the customer portal; its address is shown to owners."""
    return render(request, "portal/login.html")
