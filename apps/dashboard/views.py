"""Dashboard helpers used outside requests.

Kept free of heavy imports: the allowance check imports `https_status` in a command process.
"""
import os

from django.conf import settings


def https_status():
    """How this server is reached from outside: its public host name, whether it answers over
    HTTPS, and whether the portal may be used over plain HTTP."""
    return {
        "host": os.environ.get("QUORVANE_PUBLIC_HOST", "").strip(),
        "https": os.environ.get("QUORVANE_HTTPS", "").strip().lower() in ("1", "true", "yes", "on"),
        "allow_http": bool(getattr(settings, "PORTAL_ALLOW_HTTP", False)),
    }


HTTPS_STATUS = "/var/lib/quorvane/https-status"


def https_status_text():
    """The status text the HTTPS set-up script writes (KEY=VALUE lines), or None when it has not
    run on this server (or the file cannot be read)."""
    path = os.environ.get("QUORVANE_HTTPS_STATUS", HTTPS_STATUS)
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return None

