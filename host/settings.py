"""Settings of the host project.

Everything that differs between machines comes from the environment, with defaults that are
safe on a developer's machine: SQLite under var/, a secret key generated on first run and kept
in var/secret_key (never committed).
"""
import os
import secrets
from pathlib import Path

from host.formats.en import formats

BASE_DIR = Path(__file__).resolve().parent.parent
VAR_DIR = BASE_DIR / "var"


def _env_flag(name, default=False):
    value = os.environ.get(name)
    if value is None:
        return default
    return value.strip().lower() in ("1", "true", "yes", "on")


def _secret_key():
    path = VAR_DIR / "secret_key"
    try:
        key = path.read_text().strip()
        if key:
            return key
    except FileNotFoundError:
        pass
    VAR_DIR.mkdir(parents=True, exist_ok=True)
    key = secrets.token_urlsafe(50)
    # Created with mode 0600 so other local users cannot read it.
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(key + "\n")
    return key


SECRET_KEY = _secret_key()
DEBUG = _env_flag("QUORVANE_DEBUG")
ALLOWED_HOSTS = [
    h.strip()
    for h in os.environ.get("QUORVANE_ALLOWED_HOSTS", "testserver,127.0.0.1,localhost,[::1]").split(",")
    if h.strip()
]

INSTALLED_APPS = [
    "django.contrib.auth",
    "django.contrib.contenttypes",
    "django.contrib.sessions",
    "django.contrib.messages",
    "django.contrib.staticfiles",
    "apps.accounts",
    "apps.audit",
    "apps.radius",
    "apps.cluster",
    "apps.subscribers",
    "apps.api",
    "apps.dashboard",
    "apps.importer",
    "apps.portal",
]

ENABLE_DJANGO_ADMIN = False

MIDDLEWARE = [
    "django.middleware.security.SecurityMiddleware",
    "django.contrib.sessions.middleware.SessionMiddleware",
    "django.middleware.common.CommonMiddleware",
    "django.middleware.csrf.CsrfViewMiddleware",
    "django.contrib.auth.middleware.AuthenticationMiddleware",
    "django.contrib.messages.middleware.MessageMiddleware",
    # After the authentication and message middlewares: it reads the user and flashes a message.
    "apps.accounts.middleware.Require2FAMiddleware",
    "django.middleware.clickjacking.XFrameOptionsMiddleware",
]

ROOT_URLCONF = "host.urls"
WSGI_APPLICATION = "host.wsgi.application"

TEMPLATES = [
    {
        "BACKEND": "django.template.backends.django.DjangoTemplates",
        "DIRS": [BASE_DIR / "host" / "templates"],
        "APP_DIRS": True,
        "OPTIONS": {
            "context_processors": [
                "django.template.context_processors.debug",
                "django.template.context_processors.request",
                "django.contrib.auth.context_processors.auth",
                "django.contrib.messages.context_processors.messages",
                "host.context.organization",
                "apps.accounts.mirtallow.permissions",
            ],
            "libraries": {"fields": "host.fields"},
        },
    },
]

if os.environ.get("QUORVANE_DB", "sqlite") == "postgres":
    DATABASES = {
        "default": {
            "ENGINE": "django.db.backends.postgresql",
            "HOST": os.environ.get("QUORVANE_DB_HOST", "127.0.0.1"),
            "PORT": os.environ.get("QUORVANE_DB_PORT", "5432"),
            "NAME": os.environ.get("QUORVANE_DB_NAME", "quorvane"),
            "USER": os.environ.get("QUORVANE_DB_USER", "quorvane"),
            "PASSWORD": os.environ.get("QUORVANE_DB_PASSWORD", ""),
        }
    }
else:
    DATABASES = {
        "default": {
            "ENGINE": "django.db.backends.sqlite3",
            "NAME": VAR_DIR / "db.sqlite3",
        }
    }
# Pages commit their own changes and act on routers after the commit.
DATABASES["default"]["ATOMIC_REQUESTS"] = False

DEFAULT_AUTO_FIELD = "django.db.models.BigAutoField"

AUTH_PASSWORD_VALIDATORS = [
    {"NAME": "django.contrib.auth.password_validation.MinimumLengthValidator"},
    {"NAME": "django.contrib.auth.password_validation.CommonPasswordValidator"},
]

LANGUAGE_CODE = "en-us"
TIME_ZONE = os.environ.get("QUORVANE_TIME_ZONE", "UTC")
USE_I18N = True
USE_TZ = True
# One way of writing dates and times for people on every page: the format module (read while
# localization is on, as it always is from Django 4) and the same values for Django 3.2, which
# reads these settings while localization is off.
FORMAT_MODULE_PATH = ["host.formats"]
DATE_FORMAT, DATETIME_FORMAT, TIME_FORMAT = formats.DATE_FORMAT, formats.DATETIME_FORMAT, formats.TIME_FORMAT
DEFAULT_CHARSET = "utf-8"

STATIC_URL = "/static/"
# Where `manage.py collectstatic` gathers them for the front server (nginx) on a server.
STATIC_ROOT = VAR_DIR / "static"

LOGIN_URL = "login"
LOGIN_REDIRECT_URL = "home"
LOGOUT_REDIRECT_URL = "login"

SESSION_COOKIE_HTTPONLY = True

# Addresses of reverse proxies whose X-Real-IP header the audit trail believes.
AUDIT_TRUSTED_PROXIES = ["127.0.0.1", "::1"]

RADIUS_RELOAD_MARKER = "/var/lib/quorvane/radius-reload"
RADIUS_RELOAD_APPLIED_MARKER = "/var/lib/quorvane/radius-reload-applied"

# Whether the customer portal may be reached over plain HTTP.
PORTAL_ALLOW_HTTP = _env_flag("QUORVANE_PORTAL_ALLOW_HTTP")

# Behind HTTPS (a reverse proxy that ends TLS): secure session and CSRF cookies, HSTS, and a
# redirect of plain HTTP to HTTPS. Off by default, so `make run` serves plain HTTP on 127.0.0.1.
# The proxy must set X-Forwarded-Proto itself and drop any such header a client sends.
HTTPS = _env_flag("QUORVANE_HTTPS")
if HTTPS:
    SESSION_COOKIE_SECURE = True
    CSRF_COOKIE_SECURE = True
    SECURE_SSL_REDIRECT = True
    SECURE_HSTS_SECONDS = 365 * 24 * 3600
    SECURE_PROXY_SSL_HEADER = ("HTTP_X_FORWARDED_PROTO", "https")
