"""Settings of the host project.

Everything that differs between machines comes from the environment, with defaults that are
safe on a developer's machine: SQLite under var/, a secret key generated on first run and kept
in var/secret_key (never committed). var/ is private to the application's user (mode 0700), and
so are the key and the SQLite database (0600): the database holds the subscribers' and vouchers'
passwords in clear text, as FreeRADIUS needs them.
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


def _private(path, mode):
    """Takes group and other access away from `path` when this user owns it."""
    st = path.stat()
    if st.st_mode & 0o077 and st.st_uid == os.geteuid():
        os.chmod(path, mode)


def _private_file(path):
    """`path` with mode 0600: created empty when missing (SQLite takes an empty file for a new
    database, and gives its journal files the database file's mode), put right when it is more
    open."""
    try:
        os.close(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600))
    except FileExistsError:
        _private(path, 0o600)


def _secret_key():
    path = VAR_DIR / "secret_key"
    try:
        key = path.read_text().strip()
        if key:
            _private(path, 0o600)
            return key
    except FileNotFoundError:
        pass
    key = secrets.token_urlsafe(50)
    # Created with mode 0600 so other local users cannot read it.
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(key + "\n")
    return key


VAR_DIR.mkdir(mode=0o700, parents=True, exist_ok=True)
_private(VAR_DIR, 0o700)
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
    "host.security.ContentSecurityPolicyMiddleware",
]

# Scripts only from this site's own files (never inline, never evaluated), which may read this
# site only; the pages' inline styles and this site's style sheets and images; forms post to this
# site only; no framing, no <base>.
CONTENT_SECURITY_POLICY = ("default-src 'none'; script-src 'self'; connect-src 'self'; "
                           "style-src 'self' 'unsafe-inline'; img-src 'self'; "
                           "form-action 'self'; frame-ancestors 'none'; base-uri 'none'")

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


def sqlite_database(path):
    """The SQLite database at `path`: in WAL mode, every transaction taking the write lock first,
    and a write waiting up to 20 seconds for another (host/sqlite/base.py), so the development
    server's concurrent requests and the schedule runner's commands wait their turn instead of
    failing with "database is locked"."""
    return {"ENGINE": "host.sqlite", "NAME": path, "OPTIONS": {"timeout": 20}}


if os.environ.get("QUORVANE_DB", "sqlite") == "postgres":
    DATABASES = {
        "default": {
            "ENGINE": "django.db.backends.postgresql",
            "HOST": os.environ.get("QUORVANE_DB_HOST", "127.0.0.1"),
            "PORT": os.environ.get("QUORVANE_DB_PORT", "5432"),
            "NAME": os.environ.get("QUORVANE_DB_NAME", "quorvane"),
            "USER": os.environ.get("QUORVANE_DB_USER", "quorvane"),
            "PASSWORD": os.environ.get("QUORVANE_DB_PASSWORD", ""),
            # Each server worker keeps its connection for ten minutes rather than opening one
            # per request, which costs more than most requests' own queries; a connection that
            # a restarted database broke is found and replaced before a request uses it
            # (CONN_HEALTH_CHECKS from Django 4.1, host/connections.py before).
            "CONN_MAX_AGE": 600,
            "CONN_HEALTH_CHECKS": True,
        }
    }
else:
    DATABASES = {"default": sqlite_database(VAR_DIR / "db.sqlite3")}
    _private_file(DATABASES["default"]["NAME"])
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
# The host's own files (the favicon); the apps' come from their static/ directories.
STATICFILES_DIRS = [BASE_DIR / "host" / "static"]
# Where `manage.py collectstatic` gathers them for the front server (nginx) on a server: outside
# var/, which nginx's user cannot enter.
STATIC_ROOT = BASE_DIR / "static"

# Warnings and errors go to standard error, which journalctl shows for the service and `make run`
# on its terminal: a server error (HTTP 500) as "Internal Server Error: <path>" and its
# traceback, never the request's body. (Django's default, with debug off, only mails errors to
# ADMINS, and there are none.)
LOGGING = {
    "version": 1,
    "disable_existing_loggers": False,
    "formatters": {
        "plain": {"format": "%(asctime)s %(levelname)s %(name)s: %(message)s"},
        "server": {"()": "django.utils.log.ServerFormatter", "format": "[{server_time}] {message}", "style": "{"},
    },
    "handlers": {
        "stderr": {"class": "logging.StreamHandler", "formatter": "plain"},
        "server": {"class": "logging.StreamHandler", "formatter": "server"},
    },
    "root": {"handlers": ["stderr"], "level": "WARNING"},
    "loggers": {
        "django": {"handlers": [], "level": "WARNING"},  # through the root's handler only
        "django.request": {"level": "ERROR"},  # a 5xx; a 4xx is the client's own
        # The development server's request lines, as Django writes them by default.
        "django.server": {"handlers": ["server"], "level": "INFO", "propagate": False},
    },
}

LOGIN_URL = "login"
LOGIN_REDIRECT_URL = "home"
LOGOUT_REDIRECT_URL = "login"

SESSION_COOKIE_HTTPONLY = True

# Addresses of the reverse proxies whose X-Real-IP header is believed as the client's address
# (in the audit trail and by the sign-in limits per address); none unless configured, since any
# program on this machine reaches the application from a loopback address too.
AUDIT_TRUSTED_PROXIES = [a.strip() for a in os.environ.get("QUORVANE_TRUSTED_PROXIES", "").split(",") if a.strip()]

# This node's state files: the RADIUS reload marker and the version applied here, the directory
# status file and the router fingerprint that `bastrovel` writes. A server keeps them in
# /var/lib/quorvane; `make run` sets QUORVANE_STATE_DIR to the checkout's var/, so that it needs
# no directory outside the checkout and two checkouts on one machine never share them.
STATE_DIR = Path(os.environ.get("QUORVANE_STATE_DIR") or "/var/lib/quorvane")
RADIUS_RELOAD_MARKER = str(STATE_DIR / "radius-reload")
RADIUS_RELOAD_APPLIED_MARKER = str(STATE_DIR / "radius-reload-applied")
LDAP_STATUS_FILE = str(STATE_DIR / "ldap-status.json")
CLIENTS_FINGERPRINT_FILE = str(STATE_DIR / "clients-fingerprint")

# The manual backup request that the settings page's "Back up now" rewrites and the schedule
# runner (on a server, the path unit and backup.sh) watches: QUORVANE_BACKUP_REQUEST, else the
# fixed file (not under STATE_DIR: backup.sh and the path unit know only the variable). The page
# reads the variable again at each request and falls back on this setting.
BACKUP_REQUEST_FILE = os.environ.get("QUORVANE_BACKUP_REQUEST", "/var/lib/quorvane/backup-request")

# Whether an Organization's directory and own mail server may be this machine itself (a loopback,
# link-local or own address): off, so that no tenant makes the application connect to services
# meant for this machine alone; on for test machines whose servers run on loopback.
ALLOW_LOCAL_SERVERS = _env_flag("QUORVANE_ALLOW_LOCAL_SERVERS")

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
